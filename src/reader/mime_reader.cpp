// The reader's MIME command: vmime parses the message and every leaf part
// is answered with its type, charset, name parameters (as written, with
// their charset; the program decodes them) and payload without its
// transfer encoding. The shape is checked again before vmime sees it.
#include <sstream>
#include <vmime/contentDispositionField.hpp>
#include <vmime/contentTypeField.hpp>
#include <vmime/vmime.hpp>

#include "src/core/mime_shape.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/text.hpp"
#include "src/reader/reader_commands.hpp"

namespace korvana::reader {
namespace {

void mime_reader_word(const vmime::word* w, std::string& out) {
  core::put_frame(out, w ? w->getBuffer() : std::string());
  core::put_frame(out, w ? w->getCharset().getName() : std::string());
}

// Depth-first over the parts, with an explicit stack.
void mime_reader_walk(const vmime::shared_ptr<const vmime::bodyPart>& root, std::string& out) {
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
    std::string type = "text/plain", charset;
    vmime::shared_ptr<const vmime::word> name, filename;
    if (auto f = header->findField(vmime::fields::CONTENT_TYPE)) {
      auto ct = vmime::dynamicCast<vmime::contentTypeField>(f);
      type = core::lower(f->getValue<vmime::mediaType>()->generate());
      if (ct && ct->hasParameter("charset")) charset = ct->getCharset().getName();
      if (ct && ct->hasParameter("name"))
        name = vmime::make_shared<vmime::word>(ct->getParameter("name")->getValue());
    }
    if (auto f = header->findField(vmime::fields::CONTENT_DISPOSITION)) {
      auto cd = vmime::dynamicCast<vmime::contentDispositionField>(f);
      if (cd && cd->hasParameter("filename"))
        filename = vmime::make_shared<vmime::word>(cd->getParameter("filename")->getValue());
    }
    std::ostringstream os;
    vmime::utility::outputStreamAdapter adapter(os);
    body->getContents()->extract(adapter);
    core::put_frame(out, type);
    core::put_frame(out, charset);
    mime_reader_word(name.get(), out);
    mime_reader_word(filename.get(), out);
    core::put_frame(out, os.str());
  }
}

}  // namespace

int mime_command(const std::vector<std::string>& args, const std::string& input, std::string& out) {
  core::MimeShape shape = core::mime_shape(input, std::stoi(args.at(1)), std::stoi(args.at(2)));
  if (!shape.within) return refuse(out, shape.refusal);
  auto msg = vmime::make_shared<vmime::message>();
  msg->parse(input);
  mime_reader_walk(msg, out);
  return 0;
}

}  // namespace korvana::reader
