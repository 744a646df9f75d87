#include "src/core/mime_shape.hpp"

#include <algorithm>
#include <utility>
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

// Skips blanks and (possibly nested) comments from `i`.
void mime_shape_skip(std::string_view v, size_t& i) {
  while (i < v.size()) {
    const char c = v[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '(') {
      int level = 0;
      for (; i < v.size(); ++i) {
        if (v[i] == '\\') {
          ++i;
        } else if (v[i] == '(') {
          ++level;
        } else if (v[i] == ')' && --level == 0) {
          ++i;
          break;
        }
      }
    } else {
      return;
    }
  }
}

// A quoted string at `i` (on its opening quote), unescaped; `i` moves past it.
std::string mime_shape_quoted(std::string_view v, size_t& i) {
  std::string out;
  for (++i; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (v[i] == '"') {
      ++i;
      break;
    } else {
      out += v[i];
    }
  }
  return out;
}

// "%41" escapes of an extended (RFC 2231) value decoded.
std::string mime_shape_percent(std::string_view v) {
  std::string out;
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The media type and boundary of a Content-Type value, its parameters read
// as a MIME parser reads them: whole names in any case, quoted values with
// escapes, comments and folding blanks between the pieces, and RFC 2231
// forms ("boundary*=utf-8''b1", "boundary*0=b; boundary*1=1"), whose
// sections are joined in order and win over a plain "boundary".
MimeShapeHeader mime_shape_content_type(std::string_view v) {
  MimeShapeHeader h;
  size_t i = 0;
  mime_shape_skip(v, i);
  while (i < v.size() && v[i] != ';' && v[i] != '(' && v[i] != ' ' && v[i] != '\t') {
    h.media += static_cast<char>(v[i] >= 'A' && v[i] <= 'Z' ? v[i] - 'A' + 'a' : v[i]);
    ++i;
  }
  std::string plain;
  bool has_plain = false;
  std::vector<std::pair<int, std::string>> sections;  // RFC 2231 sections of "boundary"
  while (i < v.size()) {
    // To the next ";" outside quotes and comments.
    while (i < v.size() && v[i] != ';') {
      if (v[i] == '"') {
        mime_shape_quoted(v, i);
      } else if (v[i] == '(') {
        mime_shape_skip(v, i);
      } else {
        ++i;
      }
    }
    if (i >= v.size()) break;
    ++i;  // the ";"
    mime_shape_skip(v, i);
    size_t name_start = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';' && v[i] != '"' && v[i] != '(' &&
           v[i] != ' ' && v[i] != '\t')
      ++i;
    const std::string name = lower(v.substr(name_start, i - name_start));
    mime_shape_skip(v, i);
    if (i >= v.size() || v[i] != '=') continue;
    ++i;
    mime_shape_skip(v, i);
    std::string value;
    if (i < v.size() && v[i] == '"') {
      value = mime_shape_quoted(v, i);
    } else {
      const size_t start = i;
      while (i < v.size() && v[i] != ';' && v[i] != ' ' && v[i] != '\t' && v[i] != '(' &&
             v[i] != '\r' && v[i] != '\n')
        ++i;
      value = std::string(v.substr(start, i - start));
    }
    if (name == "boundary") {
      plain = value;
      has_plain = true;
      continue;
    }
    if (name.rfind("boundary*", 0) != 0) continue;
    // "boundary*", "boundary*N" or "boundary*N*" (extended: percent escapes,
    // and in the first section a charset'language' prefix).
    std::string_view rest = std::string_view(name).substr(9);
    const bool extended = !rest.empty() && rest.back() == '*';
    if (extended || rest.empty()) rest = rest.substr(0, rest.empty() ? 0 : rest.size() - 1);
    int index = 0;
    if (!rest.empty()) {
      const auto n = parse_int(rest);
      if (!n || *n < 0 || *n > 999) continue;
      index = static_cast<int>(*n);
    }
    if (extended || name == "boundary*") {
      if (index == 0) {
        const size_t q1 = value.find('\'');
        const size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
        if (q2 != std::string::npos) value = value.substr(q2 + 1);
      }
      value = mime_shape_percent(value);
    }
    sections.emplace_back(index, std::move(value));
  }
  if (!sections.empty()) {
    std::stable_sort(sections.begin(), sections.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, part] : sections) h.boundary += part;
  } else if (has_plain) {
    h.boundary = plain;
  }
  return h;
}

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
  return mime_shape_content_type(content_type);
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

MimeShape mime_shape(std::string_view raw, int max_depth, int max_parts,
                     std::vector<MimeLeafSpan>* leaves) {
  MimeShape shape;
  // Open containers, innermost last: a boundary, or "" for an embedded
  // message (it ends with the part that holds it).
  std::vector<std::string> open;
  size_t pos = 0;
  // The leaf being read: where its part began, and how many containers
  // were open then (a boundary line of one of those ends it).
  bool in_leaf = false;
  size_t leaf_begin = 0, leaf_level = 0;
  // `boundary`: the leaf ends where a boundary line begins, and the line
  // break before that line belongs to the boundary.
  auto end_leaf = [&](size_t end, bool boundary) {
    if (!in_leaf) return;
    in_leaf = false;
    if (boundary && end > leaf_begin && raw[end - 1] == '\n') --end;
    if (boundary && end > leaf_begin && raw[end - 1] == '\r') --end;
    if (leaves) leaves->push_back({leaf_begin, end});
  };
  auto enter = [&](size_t part_begin) {
    MimeShapeHeader h = mime_shape_header(raw, pos);
    bool own_header = true;
    // A part's header block, then as many embedded messages as it opens.
    while (true) {
      bool multipart = h.media.rfind("multipart/", 0) == 0;
      bool message = h.media == "message/rfc822" || h.media == "message/global";
      if (multipart && h.boundary.empty()) h.boundary = mime_shape_guess(raw, pos);
      if (own_header && !(multipart && !h.boundary.empty()) && !in_leaf) {
        in_leaf = true;
        leaf_begin = part_begin;
        leaf_level = open.size();
      }
      own_header = false;
      if (!multipart && !message) return true;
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
  if (!enter(0)) return shape;
  while (pos < raw.size() && !open.empty()) {
    const size_t line_begin = pos;
    std::string_view line = mime_shape_line(raw, pos);
    if (line.size() < 3 || line[0] != '-' || line[1] != '-') continue;
    std::string_view rest = line.substr(2);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    for (size_t k = open.size(); k-- > 0;) {
      const std::string& b = open[k];
      if (b.empty() || rest.size() < b.size() || rest.substr(0, b.size()) != b) continue;
      std::string_view tail = rest.substr(b.size());
      if (tail != "--" && !tail.empty()) continue;
      if (k < leaf_level) end_leaf(line_begin, true);
      if (tail == "--") {
        open.resize(k);
      } else {
        open.resize(k + 1);
        if (++shape.parts > max_parts) {
          shape.within = false;
          shape.refusal = "more than " + std::to_string(max_parts) + " MIME parts";
          return shape;
        }
        if (!enter(pos)) return shape;
      }
      break;
    }
  }
  end_leaf(raw.size(), false);
  return shape;
}

}  // namespace korvana::core
