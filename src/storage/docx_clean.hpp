// The copy of a Word file (.docx) the converter gets: only what is known to
// be inert, built one member at a time.
//
//   const core::ReaderSlot slot("soffice");
//   auto copy = docx_convert_stripped(slot, source, work_dir);   // nothing: refused
#pragma once
#include <filesystem>
#include <optional>

namespace korvana::core {
class ReaderSlot;
}

namespace korvana::storage {

// A copy of the Word file `source` in `dir` (same file name) holding only:
// the document's XML parts of known kinds (main document, styles, settings,
// fonts, numbering, notes, headers, footers, themes), their relationship
// parts, and pictures whose bytes are of their named media type (PNG, JPEG,
// GIF, BMP). Every other member is dropped. A relationship is kept only
// when its type is the one of the member it names and its target, resolved
// against its part, names a member kept in the copy, whatever its
// TargetMode says; it is written back with that target alone. Each XML part
// keeps only the elements and attributes known to be inert for its kind
// (text, runs, tables, lists, styles, sections, notes, content controls,
// revisions, pictures and text boxes, formulas; a few layout settings; font
// names; a theme's colours and fonts): every other element goes with what
// it holds, those of unknown namespaces alike, and every attribute that is
// not known goes. Smart tags, custom XML markup and simple fields give way
// to what they hold, field instructions are emptied, and
// markup-compatibility alternatives are resolved to a choice of known
// namespaces or the fallback; elements and attributes are matched by
// namespace, never by prefix. The content types are written anew for what
// is kept. Each part is parsed alone under the markup and nesting bounds of
// the Word readers, within the archive bounds. Nothing (with a warning)
// when it is no such file, has no main document left, or a part is past a
// bound. `slot`: the reader slot held for this work (none runs without one).
std::optional<std::filesystem::path> docx_convert_stripped(const core::ReaderSlot& slot,
                                                           const std::filesystem::path& source,
                                                           const std::filesystem::path& dir);

}  // namespace korvana::storage
