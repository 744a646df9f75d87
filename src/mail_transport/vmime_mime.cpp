// MIME parsing for the reader program's "mime" command (src/core/mime_leaves.hpp):
// vmime parses the message and every leaf part is handed back with its type,
// charset, name parameters (as written, with their charset; the program
// decodes them) and payload without its transfer encoding. The reader has
// checked the message's shape before this runs.
#include <cstring>
#include <new>
#include <sstream>
#include <string>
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

}  // namespace

extern "C" __attribute__((visibility("default"))) int korvana_mime_leaves(
    const char* data, size_t size, korvana::core::MimeLeafFn leaf, void* ctx, char* error,
    size_t error_size) {
  try {
    auto msg = vmime::make_shared<vmime::message>();
    msg->parse(std::string(data, size));
    vmime_mime_walk(msg, leaf, ctx);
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
