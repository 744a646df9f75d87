#include "src/core/mime_shape.hpp"

#include <vector>

#include "src/core/text.hpp"

namespace korvana::core {
namespace {

// A line of `raw` from `pos` without its line break; `pos` moves past it.
std::string_view mime_shape_line(std::string_view raw, size_t& pos) {
  size_t end = raw.find('\n', pos);
  std::string_view line = raw.substr(pos, end == std::string_view::npos ? raw.size() - pos : end - pos);
  pos = end == std::string_view::npos ? raw.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct MimeShapeHeader {
  std::string media;     // lower case, "multipart/mixed"
  std::string boundary;  // "" when none
};

// Reads a header block from `pos` up to and past its blank line.
MimeShapeHeader mime_shape_header(std::string_view raw, size_t& pos) {
  std::string content_type;
  bool in_type = false;
  while (pos < raw.size()) {
    std::string_view line = mime_shape_line(raw, pos);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (in_type) content_type += line;
      continue;
    }
    in_type = false;
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-type")) {
      content_type = std::string(line.substr(colon + 1));
      in_type = true;
    }
  }
  MimeShapeHeader h;
  std::string lower_type = lower(content_type);
  h.media = std::string(trim(std::string_view(lower_type).substr(0, lower_type.find(';'))));
  auto at = lower_type.find("boundary");
  while (at != std::string::npos) {
    size_t v = at + 8;
    while (v < lower_type.size() && (lower_type[v] == ' ' || lower_type[v] == '\t')) ++v;
    if (v < lower_type.size() && lower_type[v] == '=') {
      ++v;
      while (v < lower_type.size() && (lower_type[v] == ' ' || lower_type[v] == '\t')) ++v;
      size_t end;
      if (v < content_type.size() && content_type[v] == '"') {
        ++v;
        end = content_type.find('"', v);
      } else {
        end = content_type.find_first_of("; \t", v);
      }
      if (end == std::string::npos) end = content_type.size();
      h.boundary = content_type.substr(v, end - v);
      break;
    }
    at = lower_type.find("boundary", at + 8);
  }
  return h;
}

// The first "--" line of the body from `pos` (as a parser that guesses a
// missing boundary would take it).
std::string mime_shape_guess(std::string_view raw, size_t pos) {
  while (pos < raw.size()) {
    std::string_view line = mime_shape_line(raw, pos);
    if (line.size() > 2 && line.substr(0, 2) == "--") return std::string(trim(line.substr(2)));
  }
  return "";
}

}  // namespace

MimeShape mime_shape(std::string_view raw, int max_depth, int max_parts) {
  MimeShape shape;
  // Open containers, innermost last: a boundary, or "" for an embedded
  // message (it ends with the part that holds it).
  std::vector<std::string> open;
  size_t pos = 0;
  auto enter = [&](MimeShapeHeader h) {
    // A part's header block, then as many embedded messages as it opens.
    while (true) {
      bool multipart = h.media.rfind("multipart/", 0) == 0;
      bool message = h.media == "message/rfc822" || h.media == "message/global";
      if (!multipart && !message) return true;
      if (multipart && h.boundary.empty()) h.boundary = mime_shape_guess(raw, pos);
      if (multipart && h.boundary.empty()) return true;
      open.push_back(multipart ? h.boundary : std::string());
      shape.depth = std::max(shape.depth, static_cast<int>(open.size()));
      if (shape.depth > max_depth) {
        shape.within = false;
        shape.refusal = "MIME parts nested deeper than " + std::to_string(max_depth) + " levels";
        return false;
      }
      if (multipart) return true;
      h = mime_shape_header(raw, pos);
    }
  };
  if (!enter(mime_shape_header(raw, pos))) return shape;
  while (pos < raw.size() && !open.empty()) {
    std::string_view line = mime_shape_line(raw, pos);
    if (line.size() < 3 || line[0] != '-' || line[1] != '-') continue;
    std::string_view rest = line.substr(2);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    for (size_t k = open.size(); k-- > 0;) {
      const std::string& b = open[k];
      if (b.empty() || rest.size() < b.size() || rest.substr(0, b.size()) != b) continue;
      std::string_view tail = rest.substr(b.size());
      if (tail == "--") {
        open.resize(k);
      } else if (tail.empty()) {
        open.resize(k + 1);
        if (++shape.parts > max_parts) {
          shape.within = false;
          shape.refusal = "more than " + std::to_string(max_parts) + " MIME parts";
          return shape;
        }
        if (!enter(mime_shape_header(raw, pos))) return shape;
      } else {
        continue;
      }
      break;
    }
  }
  return shape;
}

}  // namespace korvana::core
