/*
 * Turns a form body into fields and files. parse_form chooses the parser by content type;
 * parse_multipart walks the body from delimiter to delimiter, reads each part's headers with
 * header_param and sorts the part into files or fields. Malformed multipart input ends in an
 * HttpException through bad.
 */
#include "src/http/multipart.hpp"

#include "src/core/text.hpp"
#include "src/http/response.hpp"

namespace korvana::http {
namespace {

using core::lower;

// The value of `key` in a header value like `form-data; name="a"; b=c`
// (the leading token is skipped); "" when absent.
std::string header_param(std::string_view value, std::string_view key) {
  // Names are lowercased before the comparison, so `key` must be given in lower case. The first
  // match wins.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return {};
    std::string name = lower(core::trim(value.substr(pos, eq - pos)));
    size_t v = eq + 1;
    while (v < value.size() && value[v] == ' ') ++v;
    std::string out;
    size_t end;
    if (v < value.size() && value[v] == '"') {
      size_t i = v + 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
      }
      // The search resumes behind the closing quote, so a semicolon inside quotes, as in
      // filename="a;b.txt", stays part of the value.
      end = value.find(';', i);
    } else {
      end = value.find(';', v);
      out = std::string(core::trim(value.substr(v, end == std::string_view::npos ? end : end - v)));
    }
    if (name == key) return out;
    pos = end;
  }
  return {};
}

[[noreturn]] void bad(std::string_view why) {
  throw HttpException(400, Json(std::string("Invalid multipart body: ") + std::string(why)));
}

Form parse_multipart(std::string_view content_type, std::string_view body) {
  std::string boundary = header_param(content_type, "boundary");
  if (boundary.empty()) bad("no boundary");
  const std::string delim = "--" + boundary;
  Form form;
  // Anything before the first delimiter is skipped.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) bad("no boundary in body");
  pos += delim.size();
  while (true) {
    // pos stands right behind a delimiter. "--" ends the form and a line break opens another part.
    // With boundary X and a body ending in "hi\r\n--X--", the last part holds "hi" and the loop
    // stops here.
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") bad("bad delimiter line");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) bad("unterminated part headers");
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data, so line breaks
    // inside the content survive and no extra one is added to the end.
    size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) bad("unterminated part");
    std::string_view data = body.substr(data_start, next - data_start);
    std::string disposition, part_type;
    for (const auto& line : core::split(head, "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(core::trim(std::string_view(line).substr(0, colon)));
      std::string value(core::trim(std::string_view(line).substr(colon + 1)));
      if (name == "content-disposition") disposition = value;
      if (name == "content-type") part_type = value;
    }
    std::string field = header_param(disposition, "name");
    bool is_file = disposition.find("filename") != std::string::npos;
    if (is_file) {
      // Checked before the part is copied into the form. The message rounds down: 25000000 bytes
      // are shown as 23MB.
      if (data.size() > kMaxUploadBytes) {
        throw HttpException(
            413, Json("文件过大（" + std::to_string(data.size() / 1048576) + "MB），上限 20MB"));
      }
      // The extended form wins over plain `filename`. Its charset and language prefix ends at the
      // two quotes and is cut off: UTF-8''a%20b.txt gives "a b.txt".
      std::string filename = header_param(disposition, "filename*");
      if (!filename.empty()) {
        size_t quote = filename.find("''");
        filename =
            percent_decode(quote == std::string::npos ? filename : filename.substr(quote + 2));
      } else {
        filename = header_param(disposition, "filename");
      }
      form.files.push_back(UploadedFile{field, filename, part_type, std::string(data)});
    } else {
      form.fields.emplace_back(field, std::string(data));
    }
    pos = next + 2 + delim.size();
  }
  return form;
}

}  // namespace

Form parse_form(std::string_view content_type, std::string_view body) {
  // Only the type itself is lowercased. The full header goes on to parse_multipart because the
  // boundary is case-sensitive.
  std::string type = lower(core::trim(content_type.substr(0, content_type.find(';'))));
  if (type == "multipart/form-data") return parse_multipart(content_type, body);
  Form form;
  if (type == "application/x-www-form-urlencoded") form.fields = parse_query(body);
  return form;
}

}  // namespace korvana::http
