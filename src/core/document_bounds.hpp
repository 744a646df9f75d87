// Bounded reading of documents from outside (Word files, ZIP members, XML
// parts): every reader of such files goes through these, so a packed bomb,
// a node bomb or a deeply nested part is refused with a clear error before
// it can take memory or stack, and refusing it again costs as little.
//
//   auto xml = core::read_zip_entry(path, "word/document.xml");  // nullopt: no member
//   core::check_xml_markup(*xml);            // before parsing
//   pugi::xml_document doc; doc.load_buffer(xml->data(), xml->size());
//   core::check_xml_depth(doc);              // before any recursive walk
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pugi {
class xml_node;
}

namespace korvana::core {

// Unpacked bytes of one archive read (all members read in one call).
inline constexpr uint64_t kArchiveMaxUnpackedBytes = 64ull * 1024 * 1024;
// Members an archive may list.
inline constexpr size_t kArchiveMaxEntries = 10000;
// Element nesting of an XML part.
inline constexpr size_t kXmlMaxDepth = 256;
// Tags ("<") and attributes of an XML part together, counted before it is
// parsed: the parsed tree costs about 64 bytes for each, so a part at the
// bound costs at most a few times the archive's unpack bound.
inline constexpr size_t kXmlMaxTags = 2000000;
// Bytes of attribute values of an XML part (between their quotes).
inline constexpr size_t kXmlMaxAttributeBytes = 16ull * 1024 * 1024;

// Text read from one document (all its parts together): a reader stops
// there and keeps what it read.
inline constexpr size_t kDocumentMaxTextBytes = 16ull * 1024 * 1024;

// A document past one of the bounds above; the message names the bound.
class DocumentLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member `name` of the ZIP archive at `path`, or nothing when the
// archive has no such member. Inflation stops at the member's declared size
// and at `max_bytes`: a member declaring more is refused before inflating,
// one that inflates past what it declared is refused at that point. Throws
// std::runtime_error when the file is no ZIP archive, DocumentLimitError
// past a bound.
std::optional<std::string> read_zip_entry(const std::filesystem::path& path,
                                          const std::string& name,
                                          uint64_t max_bytes = kArchiveMaxUnpackedBytes);

// Every member whose name `wanted` accepts, as (name, bytes) in archive
// order; `max_bytes` bounds the sum of their unpacked sizes. Same errors.
std::vector<std::pair<std::string, std::string>> read_zip_entries(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& wanted,
    uint64_t max_bytes = kArchiveMaxUnpackedBytes);

// Like read_zip_entries, but one member at a time: `visit` gets each
// wanted member's name and bytes (its own to keep or drop) and answers
// whether to go on; a member is inflated only once the previous one was
// let go of. Same bounds, same errors.
void visit_zip_entries(const std::filesystem::path& path,
                       const std::function<bool(std::string_view)>& wanted,
                       const std::function<bool(std::string_view, std::string&)>& visit,
                       uint64_t max_bytes = kArchiveMaxUnpackedBytes);

// A file name from outside made safe to store and to name things after:
// the last path segment (either slash), C0 and C1 control characters
// (NUL included) and Unicode format characters (category Cf: bidirectional
// controls, zero-width characters, U+FEFF) removed, blanks trimmed; "upload" when nothing usable is left. A name
// longer than 60 characters (or 180 bytes) keeps the first 50 characters
// of its stem and 10 of its extension, fewer for wide characters.
std::string clean_file_name(std::string_view name);

// Throws DocumentLimitError when `xml` holds more than kXmlMaxTags tags
// and attributes, or more than kXmlMaxAttributeBytes of attribute values.
// One pass, nothing built.
void check_xml_markup(std::string_view xml);
// Throws DocumentLimitError when elements below `root` nest deeper than
// kXmlMaxDepth. Walks without recursion.
void check_xml_depth(const pugi::xml_node& root);

}  // namespace korvana::core
