// Reading received mail: header blocks, RFC 2047 words, charsets, dates and
// the leaf parts of a MIME message (transfer encoding removed). Messages are
// parsed by the reader program (src/core/reader_process.hpp) under memory
// and time limits, after their nesting and part count were checked on the
// raw bytes.
//
//   ParsedMail m = parse_mail(raw_bytes);
//   std::string subject = decode_header_text(m.header("Subject"));
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/clock.hpp"

namespace korvana::domains::hr::mail {

// Most bytes of one header field's raw text that are kept and decoded; a
// field folded on past it keeps its start only.
inline constexpr size_t kMailHeaderFieldBytes = 64 << 10;

// Header fields of a header block, unfolded, in order (each value at most
// kMailHeaderFieldBytes).
using HeaderFields = std::vector<std::pair<std::string, std::string>>;
HeaderFields parse_header_block(std::string_view block);
// The first field of that name (any case), raw; "" when absent.
std::string header_value(const HeaderFields& fields, std::string_view name);

// Bytes in `charset` as UTF-8. Undecodable bytes become U+FFFD when
// `replace`, else they are dropped. An unknown charset is read as UTF-8.
std::string to_utf8(std::string_view bytes, std::string_view charset, bool replace);
// An unstructured header value with its encoded words decoded (charset of
// each word, UTF-8 when none); other bytes read as UTF-8 with replacement.
// Only its first kMailHeaderFieldBytes are read.
std::string decode_header_text(std::string_view raw);

// A mail's Date header: its UTC time, and the ISO text it is shown as
// (with "+HH:MM" when the header had a zone).
struct MailDate {
  core::Timestamp utc;
  std::string iso;
  bool has_zone = false;
};
std::optional<MailDate> parse_mail_date(std::string_view text);
// An IMAP INTERNALDATE ("16-Dec-2026 06:00:00 +0800", the day possibly
// blank-padded) as UTC; nothing for any other text.
std::optional<core::Timestamp> parse_internal_date(std::string_view text);

// The file a parsed mail's payloads stay in (the reader's answer, no name
// on disk, the owner's only): closed with the last leaf that refers to it.
struct MailAnswerFile;

// A non-container part of a message. Its payload (transfer encoding
// removed) is `payload` for a leaf made in memory; a leaf parsed from a
// mail leaves it in the reader's answer file (`answer`, at `offset`, of
// `size` bytes), read or copied from there only when asked for: a mail's
// files never pass through the program's memory whole.
struct MimeLeaf {
  std::string content_type;  // lower case, "text/plain"
  std::string charset;       // declared charset, "" when none
  std::string filename;      // decoded file name, "" when none
  std::string payload;
  std::shared_ptr<const MailAnswerFile> answer;
  uint64_t offset = 0;
  uint64_t size = 0;
};
// The leaf's payload, read whole.
std::string leaf_payload(const MimeLeaf& leaf);
size_t leaf_payload_size(const MimeLeaf& leaf);
// Writes the payload to `file`, the owner's only (paths::write_private_file),
// a piece at a time; throws std::runtime_error when it cannot.
void save_leaf_payload(const MimeLeaf& leaf, const std::filesystem::path& file);
struct ParsedMail {
  HeaderFields headers;
  std::vector<MimeLeaf> leaves;
  std::string header(std::string_view name) const { return header_value(headers, name); }
};
// Bounds of a message that is parsed: nesting of multipart (and embedded
// message) parts, and parts in all.
inline constexpr int kMailMaxDepth = 40;
inline constexpr int kMailMaxParts = 5000;

// A message past a bound (nesting, parts, the parser's memory or time);
// what() names the bound. Refusing it again gives the same answer.
class MailRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A message the reader did not read for a reason outside the message (its
// reader killed from outside, no reader free): the next sync tries again.
// `busy`: the machine was busy (no reader free, the reader's wall clock
// passed while it used little CPU), which says nothing of what the message
// costs; such a failure never counts towards refusing it.
class MailUnread : public std::runtime_error {
 public:
  MailUnread(const std::string& what, bool busy) : std::runtime_error(what), busy_(busy) {}
  bool busy() const { return busy_; }

 private:
  bool busy_;
};

// Throws MailRefused past a bound, MailUnread when it could not be read this
// time, std::runtime_error for bytes that are no message at all.
//
// A mail costs the program about its own size once: `raw` is freed as
// soon as the reader has it, before its answer is read, and the answer
// (every part's payload) goes to a file in `answer_folder` (none of its
// names is used; the file is gone when the last leaf is) instead of
// memory. The first form reads a copy, its answer in the temporary folder.
ParsedMail parse_mail(const std::string& raw);
ParsedMail parse_mail(std::string&& raw, const std::filesystem::path& answer_folder);

// The body text: the first text/plain part when it is not blank, else the
// text of the first text/html part (tags blanked; comments, attributes and
// the contents of <style>, <script> and <head> dropped; entities decoded),
// else "". Of a plain part only the first `most_bytes` of its payload are
// read (and decoded, no character split at the cut); an HTML part is read
// from where it lies, kMailBodyPieceBytes at a time, until its text fills
// `most_bytes` or `most_html_bytes` of it were read. So a caller that
// keeps the body's start never holds a long body whole, and markup before
// the text (an inline picture, a style block) never takes its place.
inline constexpr size_t kMailBodyPieceBytes = size_t{64} << 10;
std::string body_text_of(const ParsedMail& mail, size_t most_bytes = SIZE_MAX,
                         size_t most_html_bytes = SIZE_MAX);

}  // namespace korvana::domains::hr::mail
