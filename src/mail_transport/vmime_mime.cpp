// MIME parsing for the reader program's "mime" command (src/core/mime_leaves.hpp):
// vmime parses each leaf part the shape scan placed, on its own (never the
// whole tree, which it would read again at every level of nesting), and
// every leaf part is handed back with its type, charset, name parameters
// (as written, with their charset; the program decodes them) and payload
// without its transfer encoding. The reader has checked the message's
// shape before this runs.
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <vmime/contentDispositionField.hpp>
#include <vmime/contentTypeField.hpp>
#include <vmime/vmime.hpp>

#include "src/core/mime_leaves.hpp"

namespace {

std::string vmime_mime_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Depth-first over the parts, with an explicit stack.
void vmime_mime_walk(const vmime::shared_ptr<const vmime::bodyPart>& root,
                     korvana::core::MimeLeafFn leaf, void* ctx) {
  std::vector<vmime::shared_ptr<const vmime::bodyPart>> todo{root};
  while (!todo.empty()) {
    auto part = todo.back();
    todo.pop_back();
    auto body = part->getBody();
    if (body->getPartCount() > 0) {
      for (size_t i = body->getPartCount(); i-- > 0;) todo.push_back(body->getPartAt(i));
      continue;
    }
    auto header = part->getHeader();
    std::string fields[korvana::core::kMimeLeafFields];
    fields[0] = "text/plain";
    if (auto f = header->findField(vmime::fields::CONTENT_TYPE)) {
      auto ct = vmime::dynamicCast<vmime::contentTypeField>(f);
      fields[0] = vmime_mime_lower(f->getValue<vmime::mediaType>()->generate());
      if (ct && ct->hasParameter("charset")) fields[1] = ct->getCharset().getName();
      if (ct && ct->hasParameter("name")) {
        const vmime::word name = ct->getParameter("name")->getValue();
        fields[2] = name.getBuffer();
        fields[3] = name.getCharset().getName();
      }
    }
    if (auto f = header->findField(vmime::fields::CONTENT_DISPOSITION)) {
      auto cd = vmime::dynamicCast<vmime::contentDispositionField>(f);
      if (cd && cd->hasParameter("filename")) {
        const vmime::word name = cd->getParameter("filename")->getValue();
        fields[4] = name.getBuffer();
        fields[5] = name.getCharset().getName();
      }
    }
    std::ostringstream os;
    vmime::utility::outputStreamAdapter adapter(os);
    body->getContents()->extract(adapter);
    fields[6] = os.str();
    const char* data[korvana::core::kMimeLeafFields];
    size_t sizes[korvana::core::kMimeLeafFields];
    for (size_t i = 0; i < korvana::core::kMimeLeafFields; ++i) {
      data[i] = fields[i].data();
      sizes[i] = fields[i].size();
    }
    leaf(ctx, data, sizes);
  }
}

bool vmime_mime_content_field(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon > 64) return false;
  std::string name = vmime_mime_lower(std::string(line.substr(0, colon)));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name == "content-type" || name == "content-disposition" ||
         name == "content-transfer-encoding";
}

// The part at [begin, end) of `raw` as the parser is given it: of its
// header block only the fields that say how to read it (type,
// disposition, transfer encoding, with their folded lines), then its body.
// Addresses, subjects and the like are read by the program itself; a
// parser reading each of them again would cost many times their length.
std::string vmime_mime_part(std::string_view raw, size_t begin, size_t end) {
  std::string part;
  size_t pos = begin;
  bool keep = false;
  while (pos < end) {
    size_t eol = raw.substr(0, end).find('\n', pos);
    if (eol == std::string_view::npos) eol = end;
    std::string_view line(raw.data() + pos, eol - pos);
    const size_t next = eol < end ? eol + 1 : end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      part += "\r\n";
      part.append(raw.substr(next, end - next));
      return part;
    }
    if (line[0] != ' ' && line[0] != '\t') keep = vmime_mime_content_field(line);
    if (keep) {
      part.append(line);
      part += "\r\n";
    }
    pos = next;
  }
  return part;  // a header block without a body
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int korvana_mime_leaves(
    const char* data, size_t size, const size_t* spans, size_t span_count,
    korvana::core::MimeLeafFn leaf, void* ctx, char* error, size_t error_size) {
  try {
    const std::string_view raw(data, size);
    for (size_t i = 0; i < span_count; ++i) {
      const size_t begin = spans[2 * i], end = spans[2 * i + 1];
      if (begin > end || end > raw.size()) throw std::out_of_range("leaf part out of the message");
      auto part = vmime::make_shared<vmime::bodyPart>();
      part->parse(vmime_mime_part(raw, begin, end));
      vmime_mime_walk(part, leaf, ctx);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return 2;
  } catch (const std::exception& e) {
    if (error_size > 0) {
      std::strncpy(error, e.what(), error_size - 1);
      error[error_size - 1] = '\0';
    }
    return 1;
  }
}
