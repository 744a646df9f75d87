// The site's promotion pop-ups (desktop-client downloads, VIP offers) and
// the two page scripts that remove them. Only boxes that carry one of the
// known signatures (class names or texts) are touched; short generic words
// such as "我知道了" never count, because ordinary business dialogs use them.
//
//   page.evaluate(overlay_killer_js());   // persistent, one per document
//   int closed = dismiss_overlays(page);  // one pass now, every frame
#pragma once
#include <string>

namespace korvana::browser::cdp {
class Page;
}

namespace korvana::browser {

// An expression that installs the persistent killer in the document: a
// pass 100 ms after installation and after every change below the body,
// over the document and its same-origin frames, for boxes of at least
// 280x180 pixels. Answers {"ok": true, "installed": true}, or
// {"ok": true, "already": true} when the document already has one.
const std::string& overlay_killer_js();

// An expression for one pass over one document, for boxes of at least
// 300x200 pixels. Answers one record per closed box:
// {"kw": signature ("class:" prefix for a class match), "cls": first 80
// characters of the class name, "w", "h": rounded box size}.
const std::string& dismiss_overlays_js();

// Runs the one-pass script in the page and in every other frame (failures
// ignored), prints one line per closed box, presses Escape and answers the
// number of boxes closed. Never throws.
int dismiss_overlays(const cdp::Page& page);

}  // namespace korvana::browser
