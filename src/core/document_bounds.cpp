#include "src/core/document_bounds.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <pugixml.hpp>

#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"

namespace korvana::core {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

std::string bounds_mb(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

[[noreturn]] void bounds_refuse_size(const std::string& name, uint64_t max_bytes) {
  throw DocumentLimitError("压缩包内容解压后超过上限 " + bounds_mb(max_bytes) + "（" + name + "）");
}

ZipHandle bounds_open(const std::filesystem::path& path) {
  int err = 0;
  ZipHandle z(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!z) throw std::runtime_error("not a ZIP archive (libzip error " + std::to_string(err) + ")");
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n < 0 || static_cast<uint64_t>(n) > kArchiveMaxEntries)
    throw DocumentLimitError("压缩包成员超过上限 " + std::to_string(kArchiveMaxEntries) + " 个");
  return z;
}

// Inflates member `index` into `out`, `budget` bytes at most.
void bounds_inflate(zip_t* z, zip_uint64_t index, const std::string& name, uint64_t& budget,
                    uint64_t max_bytes, std::string& out) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    throw std::runtime_error("unreadable ZIP member " + name);
  if (st.size > budget) bounds_refuse_size(name, max_bytes);
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) throw std::runtime_error("cannot open ZIP member " + name);
  out.reserve(static_cast<size_t>(st.size));
  char buf[65536];
  uint64_t got_total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(f.get(), buf, sizeof buf);
    if (got < 0) throw std::runtime_error("cannot inflate ZIP member " + name);
    if (got == 0) break;
    got_total += static_cast<uint64_t>(got);
    // More than the member declared is a lie; more than the budget a bomb.
    if (got_total > st.size || got_total > budget) bounds_refuse_size(name, max_bytes);
    out.append(buf, static_cast<size_t>(got));
  }
  budget -= got_total;
}

}  // namespace

std::optional<std::string> read_zip_entry(const std::filesystem::path& path,
                                          const std::string& name, uint64_t max_bytes) {
  ZipHandle z = bounds_open(path);
  const zip_int64_t index = zip_name_locate(z.get(), name.c_str(), 0);
  if (index < 0) return std::nullopt;
  std::string out;
  uint64_t budget = max_bytes;
  bounds_inflate(z.get(), static_cast<zip_uint64_t>(index), name, budget, max_bytes, out);
  return out;
}

void visit_zip_entries(const std::filesystem::path& path,
                       const std::function<bool(std::string_view)>& wanted,
                       const std::function<bool(std::string_view, std::string&)>& visit,
                       uint64_t max_bytes) {
  ZipHandle z = bounds_open(path);
  uint64_t budget = max_bytes;
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!raw || !wanted(raw)) continue;
    const std::string name = raw;
    std::string bytes;
    bounds_inflate(z.get(), static_cast<zip_uint64_t>(i), raw, budget, max_bytes, bytes);
    if (!visit(name, bytes)) return;
  }
}

std::vector<std::pair<std::string, std::string>> read_zip_entries(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& wanted,
    uint64_t max_bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  visit_zip_entries(
      path, wanted,
      [&out](std::string_view name, std::string& bytes) {
        out.emplace_back(std::string(name), std::move(bytes));
        return true;
      },
      max_bytes);
  return out;
}

std::string clean_file_name(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  // C0 and C1 controls and format characters (bidirectional controls that
  // would show "王五\u202excod.pdf" as another name, zero-width characters)
  // go, as in every name the program shows or types.
  std::string base = std::string(trim(drop_control_and_format(name)));
  if (base.empty() || base == "." || base == "..") return "upload";
  constexpr size_t kChars = 60, kBytes = 180;
  if (utf8_length(base) <= kChars && base.size() <= kBytes) return base;
  const size_t dot = base.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? base.substr(0, dot) : base;
  const std::string ext = has_ext ? utf8_prefix(base.substr(dot), 10) : "";
  for (size_t n = 50; n > 0; --n) {
    const std::string shorter = utf8_prefix(stem, n);
    if (shorter.size() + ext.size() <= kBytes) return std::string(trim(shorter)) + ext;
  }
  return "upload" + ext;
}

void check_xml_markup(std::string_view xml) {
  size_t items = 0;  // tags plus attributes
  size_t attribute_bytes = 0;
  const auto too_many = [] {
    throw DocumentLimitError("XML 标签与属性超过上限 " + std::to_string(kXmlMaxTags) + " 个");
  };
  size_t i = 0;
  const size_t n = xml.size();
  while (i < n) {
    const size_t open = xml.find('<', i);
    if (open == std::string_view::npos) break;
    if (++items > kXmlMaxTags) too_many();
    i = open + 1;
    // Comments, declarations and instructions hold no attributes the
    // parser keeps; their "<" is counted like any other.
    if (i < n && (xml[i] == '!' || xml[i] == '?')) continue;
    // Inside a tag: each "=" outside quotes is an attribute, the quoted
    // bytes its value. A "<" ends the scan (the parser refuses such a
    // tag anyway), so every byte is looked at once.
    while (i < n && xml[i] != '>' && xml[i] != '<') {
      const char c = xml[i];
      if (c == '"' || c == '\'') {
        size_t close = xml.find(c, i + 1);
        if (close == std::string_view::npos) close = n;
        attribute_bytes += close - i - 1;
        if (attribute_bytes > kXmlMaxAttributeBytes)
          throw DocumentLimitError("XML 属性值超过上限 " + bounds_mb(kXmlMaxAttributeBytes));
        i = close + 1;
        continue;
      }
      if (c == '=' && ++items > kXmlMaxTags) too_many();
      ++i;
    }
  }
}

void check_xml_depth(const pugi::xml_node& root) {
  // Parent links make the walk iterative: down to the first child, else
  // across to the next sibling, else up until a sibling is found.
  size_t depth = 0;
  pugi::xml_node cur = root.first_child();
  if (!cur) return;
  depth = 1;
  while (cur) {
    if (depth > kXmlMaxDepth)
      throw DocumentLimitError("XML 嵌套超过上限 " + std::to_string(kXmlMaxDepth) + " 层");
    if (pugi::xml_node child = cur.first_child()) {
      cur = child;
      ++depth;
      continue;
    }
    while (cur && !cur.next_sibling()) {
      cur = cur.parent();
      --depth;
      if (cur == root) return;
    }
    if (cur) cur = cur.next_sibling();
  }
}

}  // namespace korvana::core
