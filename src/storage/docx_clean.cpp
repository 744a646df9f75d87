#include "src/storage/docx_clean.hpp"

#include <zip.h>

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/document_bounds.hpp"
#include "src/core/log.hpp"
#include "src/core/reader_process.hpp"

namespace korvana::storage {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> docx_clean_log() {
  return core::logger("src.storage.docx_convert");
}

constexpr std::string_view kDocxCleanRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kDocxCleanWml =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.";
constexpr const char* kDocxCleanPackageRels =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kDocxCleanContentTypes =
    "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kDocxCleanRelsType =
    "application/vnd.openxmlformats-package.relationships+xml";

// Namespaces whose elements and attributes the cleaning acts on: the Word
// main namespace and the relationships namespace, each in its transitional
// and strict form, and VML's office namespace.
bool docx_clean_is_wml(std::string_view uri) {
  return uri == "http://schemas.openxmlformats.org/wordprocessingml/2006/main" ||
         uri == "http://purl.oclc.org/ooxml/wordprocessingml/main";
}
bool docx_clean_is_rel(std::string_view uri) {
  return uri == "http://schemas.openxmlformats.org/officeDocument/2006/relationships" ||
         uri == "http://purl.oclc.org/ooxml/officeDocument/relationships";
}

// What a member of the copy is: its content type and the type of the
// relationship that names it.
struct DocxCleanKind {
  std::string content_type, relationship;
  bool picture = false;
};

bool docx_clean_digits(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// `name` is `prefix` + digits (maybe none) + `suffix`.
bool docx_clean_numbered(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) &&
         docx_clean_digits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// The kind of a member by its name; nothing for a member the copy drops.
std::optional<DocxCleanKind> docx_clean_kind(std::string_view name) {
  const auto wml = [](std::string_view part, std::string_view rel) {
    return DocxCleanKind{std::string(kDocxCleanWml) + std::string(part) + "+xml",
                         std::string(kDocxCleanRel) + std::string(rel), false};
  };
  if (docx_clean_numbered(name, "word/document", ".xml"))
    return wml("document.main", "officeDocument");
  static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> fixed = {
      {"word/styles.xml", {"styles", "styles"}},
      {"word/settings.xml", {"settings", "settings"}},
      {"word/webSettings.xml", {"webSettings", "webSettings"}},
      {"word/fontTable.xml", {"fontTable", "fontTable"}},
      {"word/numbering.xml", {"numbering", "numbering"}},
      {"word/footnotes.xml", {"footnotes", "footnotes"}},
      {"word/endnotes.xml", {"endnotes", "endnotes"}},
  };
  if (const auto it = fixed.find(name); it != fixed.end())
    return wml(it->second.first, it->second.second);
  if (docx_clean_numbered(name, "word/header", ".xml")) return wml("header", "header");
  if (docx_clean_numbered(name, "word/footer", ".xml")) return wml("footer", "footer");
  if (name == "word/stylesWithEffects.xml")
    return DocxCleanKind{"application/vnd.ms-word.stylesWithEffects+xml",
                         "http://schemas.microsoft.com/office/2007/relationships/stylesWithEffects",
                         false};
  if (docx_clean_numbered(name, "word/theme/theme", ".xml"))
    return DocxCleanKind{"application/vnd.openxmlformats-officedocument.theme+xml",
                         std::string(kDocxCleanRel) + "theme", false};
  if (name == "docProps/core.xml")
    return DocxCleanKind{
        "application/vnd.openxmlformats-package.core-properties+xml",
        "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
        false};
  if (name == "docProps/app.xml")
    return DocxCleanKind{"application/vnd.openxmlformats-officedocument.extended-properties+xml",
                         std::string(kDocxCleanRel) + "extended-properties", false};
  constexpr std::string_view media = "word/media/";
  if (name.starts_with(media)) {
    const std::string_view file = name.substr(media.size());
    const size_t dot = file.rfind('.');
    if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
    for (char c : file.substr(0, dot))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
        return std::nullopt;
    std::string ext(file.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::map<std::string, std::string, std::less<>> pictures = {
        {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
        {"gif", "image/gif"}, {"bmp", "image/bmp"}};
    if (const auto it = pictures.find(ext); it != pictures.end())
      return DocxCleanKind{it->second, std::string(kDocxCleanRel) + "image", true};
  }
  return std::nullopt;
}

// Whether a picture's bytes are of its media type (the converter decides
// what a picture is by its bytes, not its name).
bool docx_clean_picture_bytes(std::string_view type, std::string_view bytes) {
  if (type == "image/png") return bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (type == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
  if (type == "image/gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  if (type == "image/bmp") return bytes.starts_with("BM");
  return false;
}

// The part a relationship part describes ("" for the package's own
// `_rels/.rels`); nothing when `name` is no relationship part.
std::optional<std::string> docx_clean_rels_source(std::string_view name) {
  if (name == "_rels/.rels") return std::string();
  if (!name.ends_with(".rels")) return std::nullopt;
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view dir = name.substr(0, slash);
  if (!(dir == "_rels" || dir.ends_with("/_rels"))) return std::nullopt;
  const std::string_view file = name.substr(slash + 1, name.size() - slash - 1 - 5);
  return std::string(dir.substr(0, dir.size() - 5)) + std::string(file);
}

// A relationship target resolved against the folder of its source part: a
// member name, or nothing when it is no name inside the package (a scheme,
// a host, a backslash, an escape, a query, or "../" above the root).
std::optional<std::string> docx_clean_resolve(std::string_view source, std::string_view target) {
  if (target.empty()) return std::nullopt;
  for (char c : target)
    if (c == ':' || c == '\\' || c == '%' || c == '?' || c == '#' ||
        static_cast<unsigned char>(c) < 0x20)
      return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = target;
  if (rest.front() == '/') {
    rest.remove_prefix(1);
  } else {
    std::string_view base = source.substr(0, source.rfind('/') == std::string_view::npos
                                                 ? 0
                                                 : source.rfind('/'));
    while (!base.empty()) {
      const size_t cut = base.find('/');
      parts.emplace_back(base.substr(0, cut));
      base = cut == std::string_view::npos ? std::string_view() : base.substr(cut + 1);
    }
  }
  for (;;) {
    const size_t cut = rest.find('/');
    const std::string_view seg = rest.substr(0, cut);
    if (seg.empty()) return std::nullopt;  // "//host", "a//b", a trailing "/"
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (seg != ".") {
      parts.emplace_back(seg);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  if (out.empty()) return std::nullopt;
  return out;
}

// The namespace of a qualified name's prefix in `scope`.
std::string_view docx_clean_uri(const std::map<std::string, std::string, std::less<>>& scope,
                                std::string_view prefix) {
  const auto it = scope.find(prefix);
  return it == scope.end() ? std::string_view() : std::string_view(it->second);
}

// VML's office namespace (its OLE objects).
bool docx_clean_is_office(std::string_view uri) {
  return uri == "urn:schemas-microsoft-com:office:office";
}
// Word 2012's namespace (its data bindings).
bool docx_clean_is_w15(std::string_view uri) {
  return uri == "http://schemas.microsoft.com/office/word/2012/wordml";
}

// Word elements the copy never holds, with all they contain: embedded
// packages, settings that make the converter read or refresh from
// elsewhere (mail merge and its data source, updating fields on open),
// ActiveX controls and bindings to outside data.
bool docx_clean_dropped_wml(std::string_view local) {
  return local == "altChunk" || local == "mailMerge" || local == "updateFields" ||
         local == "control" || local == "dataBinding";
}

std::pair<std::string_view, std::string_view> docx_clean_split(std::string_view qname) {
  const size_t colon = qname.find(':');
  if (colon == std::string_view::npos) return {std::string_view(), qname};
  return {qname.substr(0, colon), qname.substr(colon + 1)};
}

// One XML part without field instructions, embedded packages, picture
// source attributes, base addresses, hyperlinks to other documents, mail
// merge, field updating, OLE objects, ActiveX controls and data bindings,
// written to `to`. False when it does not parse (the
// part is then left out); throws DocumentLimitError past a bound.
bool docx_clean_part(std::string& bytes, const fs::path& to) {
  core::check_xml_markup(bytes);
  pugi::xml_document doc;
  // Parsed in place: the part is not copied a second time.
  if (!doc.load_buffer_inplace(bytes.data(), bytes.size(),
                               pugi::parse_default | pugi::parse_ws_pcdata))
    return false;
  core::check_xml_depth(doc);
  using Scope = std::map<std::string, std::string, std::less<>>;
  std::vector<pugi::xml_node> drop, unwrap;
  struct Todo {
    pugi::xml_node node;
    std::shared_ptr<const Scope> scope;
  };
  std::vector<Todo> todo{{doc.document_element(), std::make_shared<const Scope>()}};
  while (!todo.empty()) {  // no recursion: nesting is outside data
    Todo t = std::move(todo.back());
    todo.pop_back();
    pugi::xml_node node = t.node;
    std::shared_ptr<const Scope> scope = t.scope;
    for (pugi::xml_attribute a : node.attributes()) {
      const std::string_view name = a.name();
      if (name == "xmlns" || name.starts_with("xmlns:")) {
        auto wider = std::make_shared<Scope>(*scope);
        (*wider)[std::string(name == "xmlns" ? "" : name.substr(6))] = a.value();
        scope = std::move(wider);
      }
    }
    const auto [prefix, local] = docx_clean_split(node.name());
    if (docx_clean_is_wml(docx_clean_uri(*scope, prefix))) {
      if (local == "instrText" || local == "delInstrText") {
        while (node.first_child()) node.remove_child(node.first_child());
        continue;
      }
      if (docx_clean_dropped_wml(local)) {
        drop.push_back(node);
        continue;
      }
      if (local == "fldSimple") unwrap.push_back(node);
    } else {
      const std::string_view uri = docx_clean_uri(*scope, prefix);
      if ((docx_clean_is_office(uri) && local == "OLEObject") ||
          (docx_clean_is_w15(uri) && local == "dataBinding")) {
        drop.push_back(node);
        continue;
      }
    }
    for (pugi::xml_attribute a = node.first_attribute(); a;) {
      const pugi::xml_attribute next = a.next_attribute();
      const auto [aprefix, alocal] = docx_clean_split(a.name());
      // xml:base (the prefix is fixed by XML itself) would resolve every
      // address below it elsewhere; a hyperlink's docLocation names
      // another document.
      const bool linking =
          alocal == "href" || alocal == "src" || (aprefix == "xml" && alocal == "base") ||
          (alocal == "docLocation" && docx_clean_is_wml(docx_clean_uri(*scope, aprefix))) ||
          (alocal == "link" && !aprefix.empty() && docx_clean_is_rel(docx_clean_uri(*scope, aprefix)));
      if (linking && aprefix != "xmlns") node.remove_attribute(a);
      a = next;
    }
    for (pugi::xml_node child : node.children())
      if (child.type() == pugi::node_element) todo.push_back({child, scope});
  }
  for (pugi::xml_node node : drop) node.parent().remove_child(node);
  // Innermost first: a simple field inside another is moved out with it.
  for (auto it = unwrap.rbegin(); it != unwrap.rend(); ++it) {
    pugi::xml_node node = *it;
    pugi::xml_node parent = node.parent();
    if (!parent) continue;
    while (pugi::xml_node child = node.first_child()) parent.insert_move_before(child, node);
    parent.remove_child(node);
  }
  return doc.save_file(to.c_str(), "", pugi::format_raw);
}

// A relationship part of `source` with only the relationships whose type
// is the kind of a kept member its target names, written to `to` (each
// with its Id, Type and resolved Target alone). False when it does not
// parse; throws DocumentLimitError past a bound.
bool docx_clean_rels(std::string& bytes, const std::string& source,
                     const std::map<std::string, DocxCleanKind>& kept, const fs::path& to,
                     bool& names_main) {
  core::check_xml_markup(bytes);
  pugi::xml_document in;
  if (!in.load_buffer_inplace(bytes.data(), bytes.size())) return false;
  core::check_xml_depth(in);
  const pugi::xml_node root = in.document_element();
  const auto [root_prefix, root_local] = docx_clean_split(root.name());
  const std::string root_ns_attr =
      root_prefix.empty() ? "xmlns" : "xmlns:" + std::string(root_prefix);
  if (root_local != "Relationships" ||
      std::string_view(root.attribute(root_ns_attr.c_str()).value()) != kDocxCleanPackageRels)
    return false;
  pugi::xml_document out;
  pugi::xml_node rels = out.append_child("Relationships");
  rels.append_attribute("xmlns") = kDocxCleanPackageRels;
  std::set<std::string> ids;
  for (pugi::xml_node r : root.children()) {
    if (r.type() != pugi::node_element) continue;
    const auto [prefix, local] = docx_clean_split(r.name());
    if (prefix != root_prefix || local != "Relationship") continue;
    const std::string id = r.attribute("Id").value();
    const std::string type = r.attribute("Type").value();
    const auto target = docx_clean_resolve(source, r.attribute("Target").value());
    if (id.empty() || !target || !ids.insert(id).second) continue;
    const auto it = kept.find(*target);
    if (it == kept.end() || it->second.relationship != type) continue;
    if (source.empty() && type == std::string(kDocxCleanRel) + "officeDocument") names_main = true;
    pugi::xml_node k = rels.append_child("Relationship");
    k.append_attribute("Id") = id.c_str();
    k.append_attribute("Type") = type.c_str();
    k.append_attribute("Target") = ("/" + *target).c_str();
  }
  return out.save_file(to.c_str(), "", pugi::format_raw);
}

// The output archive: members come from files written one at a time.
class DocxCleanZip {
 public:
  explicit DocxCleanZip(const fs::path& path) {
    int err = 0;
    z_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  }
  ~DocxCleanZip() {
    if (z_) zip_discard(z_);
  }
  DocxCleanZip(const DocxCleanZip&) = delete;
  DocxCleanZip& operator=(const DocxCleanZip&) = delete;
  bool ok() const { return z_ != nullptr; }
  bool add(const std::string& name, const fs::path& file) {
    zip_source_t* src = zip_source_file(z_, file.c_str(), 0, -1);
    if (!src) return false;
    if (zip_file_add(z_, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      return false;
    }
    return true;
  }
  bool close() {
    if (zip_close(z_) != 0) return false;
    z_ = nullptr;
    return true;
  }

 private:
  zip_t* z_ = nullptr;
};

}  // namespace

std::optional<fs::path> docx_convert_stripped(const core::ReaderSlot& /*slot*/,
                                              const fs::path& source, const fs::path& dir) {
  const fs::path parts = dir / "parts";
  const fs::path copy = dir / source.filename();
  std::error_code ec;
  fs::create_directories(parts, ec);
  try {
    // The members' names first (nothing is inflated): a relationship is
    // judged by the members the copy keeps.
    std::map<std::string, DocxCleanKind> known;
    std::map<std::string, std::string> rels_of;  // relationship part -> its source
    core::visit_zip_entries(
        source,
        [&](std::string_view name) {
          if (auto kind = docx_clean_kind(name)) known.emplace(std::string(name), std::move(*kind));
          return false;
        },
        [](std::string_view, std::string&) { return true; });
    DocxCleanZip zip(copy);
    if (!zip.ok()) return std::nullopt;
    std::map<std::string, DocxCleanKind> kept;
    int n = 0;
    const auto file = [&] { return parts / std::to_string(++n); };
    // The parts and pictures, one at a time.
    core::visit_zip_entries(
        source, [&](std::string_view name) { return known.count(std::string(name)) > 0; },
        [&](std::string_view name, std::string& bytes) {
          const std::string member(name);
          const DocxCleanKind& kind = known.at(member);
          const fs::path to = file();
          bool ok = false;
          if (kind.picture) {
            if (docx_clean_picture_bytes(kind.content_type, bytes)) {
              std::ofstream out(to, std::ios::binary);
              out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
              ok = static_cast<bool>(out);
            }
          } else {
            ok = docx_clean_part(bytes, to);
          }
          if (ok && zip.add(member, to)) kept.emplace(member, kind);
          return true;
        });
    // Their relationships, now that what they may name is known.
    bool names_main = false;
    core::visit_zip_entries(
        source,
        [&](std::string_view name) {
          const auto of = docx_clean_rels_source(name);
          return of && (of->empty() || kept.count(*of) > 0);
        },
        [&](std::string_view name, std::string& bytes) {
          const std::string of = *docx_clean_rels_source(name);
          const fs::path to = file();
          if (docx_clean_rels(bytes, of, kept, to, names_main)) zip.add(std::string(name), to);
          return true;
        });
    if (!names_main) {
      docx_clean_log()->warn("[docx2pdf] {}: no main document to convert",
                             source.filename().string());
      return std::nullopt;
    }
    pugi::xml_document types;
    pugi::xml_node root = types.append_child("Types");
    root.append_attribute("xmlns") = kDocxCleanContentTypes;
    pugi::xml_node rels = root.append_child("Default");
    rels.append_attribute("Extension") = "rels";
    rels.append_attribute("ContentType") = kDocxCleanRelsType;
    for (const auto& [name, kind] : kept) {
      pugi::xml_node o = root.append_child("Override");
      o.append_attribute("PartName") = ("/" + name).c_str();
      o.append_attribute("ContentType") = kind.content_type.c_str();
    }
    const fs::path types_file = file();
    if (!types.save_file(types_file.c_str(), "", pugi::format_raw) ||
        !zip.add("[Content_Types].xml", types_file) || !zip.close())
      return std::nullopt;
  } catch (const core::DocumentLimitError& e) {
    docx_clean_log()->warn("[docx2pdf] refused: {}", e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    docx_clean_log()->warn("[docx2pdf] not a Word file to convert: {}", e.what());
    return std::nullopt;
  }
  fs::remove_all(parts, ec);
  return copy;
}

}  // namespace korvana::storage
