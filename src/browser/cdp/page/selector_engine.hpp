// The selector engine injected into each frame's utility world (a script
// world of its own: the site's scripts never see it).
//
// Selectors: CSS, with the pseudo-classes :has-text("x") (case-insensitive
// substring of the normalised text), :visible and :has(sel) (also with the
// former inside); text="x" (exact normalised text, case-sensitive) and text=x
// (case-insensitive substring), both answering the innermost matching
// elements; xpath=... or //...; chains "a >> b" searching b inside each a;
// "nth=i" in a chain (negative counts from the end).
#pragma once
#include <string_view>

namespace korvana::browser::cdp {

// Script that defines globalThis.__korvanaSel once; evaluating it twice is
// harmless. The object offers query(sel, root), queryAll(sel, root),
// isVisible(el) and text(el).
std::string_view selector_engine_source();

}  // namespace korvana::browser::cdp
