// MIME parsing for the reader program's "mime" command (src/core/mime_leaves.hpp):
// vmime parses each leaf part the shape scan placed, on its own (never the
// whole tree, which it would read again at every level of nesting), and
// every leaf part is handed back with its type, charset, name parameters
// (as written, with their charset; the program decodes them) and payload
// without its transfer encoding. The reader has checked the message's
// shape before this runs.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <vmime/contentDispositionField.hpp>
#include <vmime/contentTypeField.hpp>
#include <vmime/utility/inputStreamByteBufferAdapter.hpp>
#include <vmime/utility/outputStreamStringAdapter.hpp>
#include <vmime/utility/seekableInputStream.hpp>
#include <vmime/vmime.hpp>

#include "src/core/mime_leaves.hpp"

namespace {

std::string vmime_mime_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The fields of a leaf part that its header gives (all but the payload).
void vmime_mime_fields(const vmime::header& header, std::string* fields) {
  fields[0] = "text/plain";
  if (auto f = header.findField(vmime::fields::CONTENT_TYPE)) {
    auto ct = vmime::dynamicCast<vmime::contentTypeField>(f);
    fields[0] = vmime_mime_lower(f->getValue<vmime::mediaType>()->generate());
    if (ct && ct->hasParameter("charset")) fields[1] = ct->getCharset().getName();
    if (ct && ct->hasParameter("name")) {
      const vmime::word name = ct->getParameter("name")->getValue();
      fields[2] = name.getBuffer();
      fields[3] = name.getCharset().getName();
    }
  }
  if (auto f = header.findField(vmime::fields::CONTENT_DISPOSITION)) {
    auto cd = vmime::dynamicCast<vmime::contentDispositionField>(f);
    if (cd && cd->hasParameter("filename")) {
      const vmime::word name = cd->getParameter("filename")->getValue();
      fields[4] = name.getBuffer();
      fields[5] = name.getCharset().getName();
    }
  }
}

void vmime_mime_emit(std::string* fields, korvana::core::MimeLeafFn leaf, void* ctx) {
  const char* data[korvana::core::kMimeLeafFields];
  size_t sizes[korvana::core::kMimeLeafFields];
  for (size_t i = 0; i < korvana::core::kMimeLeafFields; ++i) {
    data[i] = fields[i].data();
    sizes[i] = fields[i].size();
  }
  leaf(ctx, data, sizes);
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
    std::string fields[korvana::core::kMimeLeafFields];
    vmime_mime_fields(*part->getHeader(), fields);
    // Decoded straight into the field (room for the encoded length taken
    // once, which the decoded payload never exceeds), not through a
    // stream buffer copied out whole.
    fields[6].reserve(body->getContents()->getLength());
    vmime::utility::outputStreamStringAdapter out(fields[6]);
    body->getContents()->extract(out);
    vmime_mime_emit(fields, leaf, ctx);
  }
}

// A leaf part read from its header alone: the payload is decoded from the
// body where it lies in the message, by the encoder its header names, so
// the body is never copied before it is decoded (the parser, handed a
// whole part, copies its body twice over as it parses it: a mail of 100
// MB cost the reader 320 MB instead of 250 MB). False, with nothing
// handed back, for a part that holds parts (or an encoding the library
// does not know): such a part is parsed whole.
bool vmime_mime_leaf_alone(const std::string& head, std::string_view body,
                           korvana::core::MimeLeafFn leaf, void* ctx) {
  vmime::header header;
  header.parse(head);
  std::string fields[korvana::core::kMimeLeafFields];
  vmime_mime_fields(header, fields);
  if (fields[0].rfind("multipart/", 0) == 0 || fields[0].rfind("message/", 0) == 0) return false;
  vmime::encoding encoding;  // 7bit when the header names none
  if (auto f = header.findField(vmime::fields::CONTENT_TRANSFER_ENCODING))
    encoding = *f->getValue<vmime::encoding>();
  vmime::shared_ptr<vmime::utility::encoder::encoder> decoder;
  try {
    decoder = encoding.getEncoder();
  } catch (const vmime::exceptions::no_encoder_available&) {
    return false;
  }
  vmime::utility::inputStreamByteBufferAdapter in(
      reinterpret_cast<const vmime::byte_t*>(body.data()), body.size());
  fields[6].reserve(body.size());
  vmime::utility::outputStreamStringAdapter out(fields[6]);
  decoder->decode(in, out);
  vmime_mime_emit(fields, leaf, ctx);
  return true;
}

bool vmime_mime_content_field(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon > 64) return false;
  std::string name = vmime_mime_lower(std::string(line.substr(0, colon)));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name == "content-type" || name == "content-disposition" ||
         name == "content-transfer-encoding";
}

// The header block of the part at [begin, end) of `raw` as the parser is
// given it: only the fields that say how to read it (type, disposition,
// transfer encoding, with their folded lines), then the blank line.
// Addresses, subjects and the like are read by the program itself; a
// parser reading each of them again would cost many times their length.
// `body` gets where the part's body starts (`end` when it has none).
std::string vmime_mime_head(std::string_view raw, size_t begin, size_t end, size_t& body) {
  std::string head;
  size_t pos = begin;
  bool keep = false;
  while (pos < end) {
    size_t eol = raw.substr(0, end).find('\n', pos);
    if (eol == std::string_view::npos) eol = end;
    std::string_view line(raw.data() + pos, eol - pos);
    const size_t next = eol < end ? eol + 1 : end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      head += "\r\n";
      body = next;
      return head;
    }
    if (line[0] != ' ' && line[0] != '\t') keep = vmime_mime_content_field(line);
    if (keep) {
      head.append(line);
      head += "\r\n";
    }
    pos = next;
  }
  body = end;  // a header block without a body
  return head;
}

// A part as the parser reads it: its kept header block, then its body
// where it lies in the message (a string handed to the parser would be
// copied once more, whole).
class VmimePartStream : public vmime::utility::seekableInputStream {
 public:
  VmimePartStream(std::string head, std::string_view body)
      : head_(std::move(head)), body_(body) {}

  size_t size() const { return head_.size() + body_.size(); }
  bool eof() const override { return pos_ >= size(); }
  void reset() override { pos_ = 0; }
  size_t read(vmime::byte_t* const data, const size_t count) override {
    size_t done = 0;
    while (done < count && pos_ < size()) {
      const bool in_head = pos_ < head_.size();
      const char* from = in_head ? head_.data() + pos_ : body_.data() + (pos_ - head_.size());
      const size_t n = std::min(count - done, (in_head ? head_.size() : size()) - pos_);
      std::memcpy(data + done, from, n);
      done += n;
      pos_ += n;
    }
    return done;
  }
  size_t skip(const size_t count) override {
    const size_t n = std::min(count, size() - std::min(pos_, size()));
    pos_ += n;
    return n;
  }
  size_t getPosition() const override { return pos_; }
  void seek(const size_t pos) override { pos_ = std::min(pos, size()); }

 private:
  const std::string head_;
  const std::string_view body_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int korvana_mime_leaves(
    const char* data, size_t size, const size_t* spans, size_t span_count,
    korvana::core::MimeLeafFn leaf, void* ctx, char* error, size_t error_size) {
  try {
    const std::string_view raw(data, size);
    for (size_t i = 0; i < span_count; ++i) {
      const size_t begin = spans[2 * i], end = spans[2 * i + 1];
      if (begin > end || end > raw.size()) throw std::out_of_range("leaf part out of the message");
      size_t body = end;
      std::string head = vmime_mime_head(raw, begin, end, body);
      if (vmime_mime_leaf_alone(head, raw.substr(body, end - body), leaf, ctx)) continue;
      auto stream = vmime::make_shared<VmimePartStream>(std::move(head),
                                                        raw.substr(body, end - body));
      auto part = vmime::make_shared<vmime::bodyPart>();
      part->parse(stream, 0, stream->size());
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
