#include "src/domains/hr/mail/mime.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "src/core/base64.hpp"
#include "src/core/cancel.hpp"
#include "src/core/mime_shape.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/paths/private_files.hpp"

namespace korvana::domains::hr::mail {
namespace {

// Appends the valid UTF-8 of `s`; each bad byte becomes U+FFFD or is dropped.
void mail_mime_clean_utf8(std::string_view s, bool replace, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      if (replace) out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

std::string mail_mime_charset_name(std::string_view charset) {
  std::string cs = core::lower(core::trim(charset));
  if (auto star = cs.find('*'); star != std::string::npos) cs.resize(star);
  // Mail marked gb2312 routinely carries GBK characters.
  if (cs == "gb2312" || cs == "gbk" || cs == "x-gbk" || cs == "cp936") return "GB18030";
  return cs;
}

std::string mail_mime_q(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '_') {
      out += ' ';
    } else if (in[i] == '=' && i + 2 < in.size()) {
      unsigned v = 0;
      if (std::sscanf(std::string(in.substr(i + 1, 2)).c_str(), "%2x", &v) == 1) {
        out += static_cast<char>(v);
        i += 2;
      } else {
        out += '=';
      }
    } else {
      out += in[i];
    }
  }
  return out;
}

int mail_mime_month(std::string_view m) {
  static const std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                         "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string l = core::lower(m);
  for (size_t i = 0; i < names.size(); ++i)
    if (l.substr(0, 3) == names[i]) return static_cast<int>(i) + 1;
  return 0;
}

constexpr std::chrono::seconds kMailParseSeconds{30};
constexpr size_t kMailParseMemory = size_t{1} << 30;
constexpr size_t kMailLeafFrames = 7;

// A name parameter as the parser gave it: encoded words decoded, else the
// bytes read in the parameter's charset.
std::string mail_mime_word_text(const std::string& buffer, const std::string& charset) {
  if (buffer.find("=?") != std::string::npos) return decode_header_text(buffer);
  return to_utf8(buffer, charset, true);
}

}  // namespace

HeaderFields parse_header_block(std::string_view block) {
  HeaderFields out;
  // A field keeps at most kMailHeaderFieldBytes of its raw text; the
  // lines folded on past that are dropped as they are read, so a header
  // costs about what it keeps, however long the mail made it.
  bool full = false;
  for (size_t at = 0; at <= block.size();) {
    size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!out.empty()) break;  // end of the header block
      continue;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      std::string& value = out.back().second;
      if (full || value.size() >= kMailHeaderFieldBytes) {
        full = true;
        continue;
      }
      value.append(line.substr(0, kMailHeaderFieldBytes - value.size()));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    full = false;
    out.emplace_back(std::string(core::trim(line.substr(0, colon))),
                     std::string(core::trim(line.substr(colon + 1, kMailHeaderFieldBytes))));
  }
  return out;
}

std::string header_value(const HeaderFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (core::iequals(k, name)) return v;
  return "";
}

std::string to_utf8(std::string_view bytes, std::string_view charset, bool replace) {
  std::string cs = mail_mime_charset_name(charset);
  std::string out;
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") {
    out.reserve(bytes.size());
    mail_mime_clean_utf8(bytes, replace, out);
    return out;
  }
  iconv_t cd = ::iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    mail_mime_clean_utf8(bytes, replace, out);
    return out;
  }
  std::string in(bytes);
  char* src = in.data();
  size_t left = in.size();
  std::array<char, 4096> buf{};
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t rc = ::iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), buf.size() - room);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL: skip one byte.
      if (replace) out += "\xEF\xBF\xBD";
      ++src;
      --left;
    }
  }
  ::iconv_close(cd);
  std::string clean;
  mail_mime_clean_utf8(out, replace, clean);
  return clean;
}

std::string decode_header_text(std::string_view raw) {
  static const core::Regex word("=\\?([^?\\s]+)\\?([BbQq])\\?([^?\\s]*)\\?=");
  // Only the first kMailHeaderFieldBytes are decoded (the rest is no
  // subject or name anyone reads), cut at a blank near the end when there
  // is one, so no encoded word is left in halves.
  if (raw.size() > kMailHeaderFieldBytes) {
    raw = raw.substr(0, kMailHeaderFieldBytes);
    const size_t blank = raw.find_last_of(" \t\r\n");
    if (blank != std::string_view::npos && blank + 1024 > raw.size()) {
      const size_t kept = raw.find_last_not_of(" \t\r\n", blank);
      raw = raw.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
    }
  }
  std::string out;
  size_t pos = 0;
  bool last_was_word = false;
  for (const auto& m : word.find_all(raw)) {
    std::string_view gap = raw.substr(pos, m.begin - pos);
    bool blank_gap = core::trim(gap).empty();
    if (!(last_was_word && blank_gap)) mail_mime_clean_utf8(gap, true, out);
    std::string enc = m.group(2);
    std::string bytes = (enc == "B" || enc == "b") ? core::base64_decode_lenient(m.group(3))
                                                   : mail_mime_q(m.group(3));
    out += to_utf8(bytes, m.group(1), true);
    pos = m.end;
    last_was_word = true;
  }
  mail_mime_clean_utf8(raw.substr(pos), true, out);
  return out;
}

std::optional<MailDate> parse_mail_date(std::string_view text) {
  static const core::Regex re(
      "(\\d{1,2})\\s+([A-Za-z]{3,})\\s+(\\d{2,4})\\s+(\\d{1,2}):(\\d{2})(?::(\\d{2}))?"
      "(?:\\s*([+-]\\d{4}|[A-Za-z]{1,5}))?");
  auto m = re.search(text);
  if (!m) return std::nullopt;
  int day = std::stoi(m->group(1));
  int month = mail_mime_month(m->group(2));
  int year = std::stoi(m->group(3));
  if (m->group(3).size() == 2) year += year < 50 ? 2000 : 1900;
  int hour = std::stoi(m->group(4)), minute = std::stoi(m->group(5));
  int second = m->has(6) ? std::stoi(m->group(6)) : 0;
  if (month == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  core::Timestamp local =
      core::make_timestamp(year, month, day, hour, minute, std::min(second, 59));
  if (core::civil(local).day != day) return std::nullopt;  // 31 Feb and the like
  MailDate out;
  int offset_min = 0;
  std::string zone = m->group(7);
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    int hh = std::stoi(zone.substr(1, 2)), mm = std::stoi(zone.substr(3, 2));
    offset_min = (zone[0] == '-' ? -1 : 1) * (hh * 60 + mm);
    out.has_zone = zone != "-0000";
  } else if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") {
    out.has_zone = true;
  }
  out.utc = local - std::chrono::minutes(offset_min);
  out.iso = core::to_iso(local);
  if (out.has_zone) {
    char buf[24];
    int a = std::abs(offset_min) % (24 * 60);
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_min < 0 ? '-' : '+', a / 60, a % 60);
    out.iso += buf;
  }
  return out;
}

std::optional<core::Timestamp> parse_internal_date(std::string_view text) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, nothing more: 26 characters (a padded
  // day) or 25.
  std::string t(core::trim(text));
  if (t.size() == 25) t.insert(0, " ");
  if (t.size() != 26 || t[2] != '-' || t[6] != '-' || t[11] != ' ' || t[20] != ' ' ||
      (t[21] != '+' && t[21] != '-'))
    return std::nullopt;
  for (size_t i : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{10}, size_t{12},
                   size_t{13}, size_t{15}, size_t{16}, size_t{18}, size_t{19}, size_t{22},
                   size_t{23}, size_t{24}, size_t{25}})
    if (!std::isdigit(static_cast<unsigned char>(t[i])) && !(i == 0 && t[i] == ' '))
      return std::nullopt;
  if (t[14] != ':' || t[17] != ':') return std::nullopt;
  t[2] = ' ';
  t[6] = ' ';
  auto d = parse_mail_date(t);
  if (!d) return std::nullopt;
  return d->utc;
}

struct MailAnswerFile {
  int fd = -1;
  MailAnswerFile() = default;
  MailAnswerFile(const MailAnswerFile&) = delete;
  MailAnswerFile& operator=(const MailAnswerFile&) = delete;
  ~MailAnswerFile() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// A file without a name in `folder` (or one named and unlinked at once
// where the file system cannot make such a file), the owner's only.
std::shared_ptr<MailAnswerFile> mail_answer_file(const std::filesystem::path& folder) {
  auto file = std::make_shared<MailAnswerFile>();
  file->fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file->fd < 0) {
    std::string name = (folder / ".mail-answer-XXXXXX").string();
    file->fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (file->fd >= 0) ::unlink(name.c_str());
  }
  if (file->fd < 0)
    throw std::runtime_error("no room for a mail's parts in " + folder.string() + ": " +
                             std::strerror(errno));
  return file;
}

}  // namespace

std::string leaf_payload(const MimeLeaf& leaf) {
  if (!leaf.answer) return leaf.payload;
  return core::read_answer_frame(leaf.answer->fd, {leaf.offset, leaf.size});
}

size_t leaf_payload_size(const MimeLeaf& leaf) {
  return leaf.answer ? static_cast<size_t>(leaf.size) : leaf.payload.size();
}

void save_leaf_payload(const MimeLeaf& leaf, const std::filesystem::path& file) {
  if (!leaf.answer) {
    paths::write_private_file(file, leaf.payload);
    return;
  }
  paths::write_private_file_from(file, [&](int out) {
    const int in = leaf.answer->fd;
    off_t at = static_cast<off_t>(leaf.offset);
    uint64_t left = leaf.size;
    // In the kernel where it can (no copy through this process), else a
    // megabyte at a time.
    while (left > 0) {
      const ssize_t n = ::copy_file_range(in, &at, out, nullptr, left, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    std::string buf(std::min<uint64_t>(left, 1 << 20), '\0');
    while (left > 0) {
      const ssize_t r = ::pread(in, buf.data(), std::min<uint64_t>(left, buf.size()), at);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      size_t done = 0;
      while (done < static_cast<size_t>(r)) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(r) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
      }
      at += r;
      left -= static_cast<uint64_t>(r);
    }
    return true;
  });
}

ParsedMail parse_mail(const std::string& raw) {
  return parse_mail(std::string(raw), std::filesystem::temp_directory_path());
}

ParsedMail parse_mail(std::string&& raw, const std::filesystem::path& answer_folder) {
  core::MimeShape shape = core::mime_shape(raw, kMailMaxDepth, kMailMaxParts);
  if (!shape.within) throw MailRefused(shape.refusal);
  ParsedMail out;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) head_end = raw.find("\n\n");
  out.headers = parse_header_block(std::string_view(raw).substr(0, head_end));
  core::ReaderLimits limits;
  limits.memory_bytes = kMailParseMemory;
  limits.time = kMailParseSeconds;
  const std::shared_ptr<MailAnswerFile> answer = mail_answer_file(answer_folder);
  core::ReaderResult r;
  try {
    // `raw` is freed once the reader has it.
    r = core::run_reader_spooled(
        {"mime", std::to_string(kMailMaxDepth), std::to_string(kMailMaxParts)}, std::move(raw),
        limits, answer->fd);
  } catch (const core::Overloaded& e) {
    throw MailUnread(e.what(), true);  // no reader free: the next sync reads it
  }
  if (r.status == core::ReaderStatus::kRefused) throw MailRefused(r.message);
  if (r.status != core::ReaderStatus::kOk && r.transient) throw MailUnread(r.message, r.busy);
  if (r.status != core::ReaderStatus::kOk) throw std::runtime_error(r.message);
  if (r.spans.size() % kMailLeafFrames != 0) throw std::runtime_error("malformed reader answer");
  const auto field = [&](size_t i) { return core::read_answer_frame(answer->fd, r.spans[i]); };
  for (size_t i = 0; i < r.spans.size(); i += kMailLeafFrames) {
    MimeLeaf leaf;
    leaf.content_type = field(i);
    leaf.charset = field(i + 1);
    leaf.filename = mail_mime_word_text(field(i + 2), field(i + 3));
    std::string disposition_name = mail_mime_word_text(field(i + 4), field(i + 5));
    if (!disposition_name.empty()) leaf.filename = std::move(disposition_name);
    leaf.answer = answer;
    leaf.offset = r.spans[i + 6].offset;
    leaf.size = r.spans[i + 6].size;
    out.leaves.push_back(std::move(leaf));
  }
  return out;
}

namespace {

// `n` bytes of a leaf's payload from `at` (fewer at its end).
std::string leaf_payload_slice(const MimeLeaf& leaf, size_t at, size_t n) {
  const size_t size = leaf_payload_size(leaf);
  if (at >= size) return "";
  n = std::min(n, size - at);
  if (!leaf.answer) return leaf.payload.substr(at, n);
  return core::read_answer_frame(leaf.answer->fd, {leaf.offset + at, n});
}

// The start of a leaf's payload, at most `most` bytes of it.
std::string leaf_payload_start(const MimeLeaf& leaf, size_t most) {
  return leaf_payload_slice(leaf, 0, most);
}

// Where a cut at the end of `s` left a UTF-8 sequence incomplete: the
// length of what is whole.
size_t utf8_whole_prefix(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? n - back : n;
  }
  return n;
}

// A part's bytes in its charset to UTF-8, a piece at a time: a character
// cut at the end of one piece is kept for the next, and dropped at the
// last (never split, never turned into another character).
class TextDecoder {
 public:
  explicit TextDecoder(std::string_view charset) {
    const std::string cs = mail_mime_charset_name(charset);
    if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") return;
    cd_ = ::iconv_open("UTF-8", cs.c_str());
  }
  ~TextDecoder() {
    if (cd_ != kNone) ::iconv_close(cd_);
  }
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  void feed(std::string_view bytes, bool last, std::string& out) {
    carry_.append(bytes);
    if (cd_ == kNone) {
      const size_t whole = utf8_whole_prefix(carry_);
      mail_mime_clean_utf8(std::string_view(carry_).substr(0, whole), false, out);
      carry_.erase(0, last ? carry_.size() : whole);
      return;
    }
    char* src = carry_.data();
    size_t left = carry_.size();
    std::string decoded;
    std::array<char, 4096> buf{};
    while (left > 0) {
      char* dst = buf.data();
      size_t room = buf.size();
      const size_t rc = ::iconv(cd_, &src, &left, &dst, &room);
      decoded.append(buf.data(), buf.size() - room);
      if (rc != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (errno == EINVAL) break;  // cut at the end: kept for the next piece
      ++src;                       // EILSEQ: skip one byte
      --left;
    }
    carry_.erase(0, last ? carry_.size() : carry_.size() - left);
    mail_mime_clean_utf8(decoded, false, out);
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  iconv_t cd_ = kNone;
  std::string carry_;
};

// HTML to its text, a piece at a time, in one pass over the bytes: each
// tag becomes a blank; comments, the contents of <style>, <script> and
// <head> and every attribute (an inline picture's data included) are
// dropped; the common entities are decoded. A tag, comment or entity may
// be cut anywhere between two pieces. Markup never becomes text, except a
// "<" that opens no tag ("a < b", "<>").
class HtmlText {
 public:
  explicit HtmlText(size_t most) : most_(most) {}
  bool full() const { return out_.size() >= most_; }

  void feed(std::string_view s) {
    for (size_t i = 0; i < s.size() && !full(); ++i) step(s[i]);
  }

  // The text, at most `most` bytes of it, cut between characters.
  std::string take() {
    if (state_ == State::kEntity) emit_literal_entity();
    if (state_ == State::kLt) emit('<');
    state_ = State::kText;
    // The read stops once the text is full, maybe inside a character.
    if (out_.size() > most_) out_.resize(most_);
    if (full()) out_.resize(utf8_whole_prefix(out_));
    return std::move(out_);
  }

 private:
  enum class State {
    kText, kEntity, kLt, kEndTagOpen, kTagName, kTag, kTagEq, kQuoted,
    kBang, kComment, kBogus, kRaw, kRawLt
  };

  static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  }
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  void emit(char c) {
    if (!in_head_) out_ += c;
  }
  void emit(std::string_view s) {
    if (!in_head_) out_ += s;
  }

  void emit_literal_entity() {
    emit('&');
    emit(entity_);
  }

  void end_tag() {
    state_ = State::kText;
    if (!closing_ && (name_ == "style" || name_ == "script")) {
      raw_end_ = "/" + name_;
      state_ = State::kRaw;
    } else if (name_ == "head") {
      in_head_ = !closing_;
    } else if (in_head_ && !closing_ && name_ != "title" && name_ != "meta" &&
               name_ != "link" && name_ != "base" && name_ != "noscript") {
      in_head_ = false;  // <body>, or any tag that belongs in the body: the head is over
    }
    emit(' ');
  }

  void end_entity() {
    std::string_view e = entity_;
    uint32_t cp = 0;
    if (e.size() > 1 && e[0] == '#') {
      const bool hex = e[1] == 'x' || e[1] == 'X';
      std::string_view digits = e.substr(hex ? 2 : 1);
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        const int d = c >= '0' && c <= '9' ? c - '0'
                      : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                    : -1;
        if (d < 0) ok = false;
        else cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0;
    } else if (e == "amp") {
      cp = '&';
    } else if (e == "lt") {
      cp = '<';
    } else if (e == "gt") {
      cp = '>';
    } else if (e == "quot") {
      cp = '"';
    } else if (e == "apos") {
      cp = '\'';
    } else if (e == "nbsp") {
      cp = ' ';
    }
    if (cp == 0) {
      emit_literal_entity();
      emit(';');
      return;
    }
    char u[4];
    size_t n = 0;
    if (cp < 0x80) {
      u[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      u[n++] = static_cast<char>(0xC0 | (cp >> 6));
      u[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      u[n++] = static_cast<char>(0xE0 | (cp >> 12));
      u[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      u[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      u[n++] = static_cast<char>(0xF0 | (cp >> 18));
      u[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      u[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      u[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    emit(std::string_view(u, n));
  }

  void step(char c) {
    switch (state_) {
      case State::kText:
        if (c == '<') {
          state_ = State::kLt;
        } else if (c == '&') {
          entity_.clear();
          state_ = State::kEntity;
        } else {
          emit(c);
        }
        return;
      case State::kEntity:
        if (c == ';') {
          state_ = State::kText;
          end_entity();
        } else if ((is_alpha(c) || (c >= '0' && c <= '9') || c == '#') && entity_.size() < 32) {
          entity_ += c;
        } else {
          emit_literal_entity();
          state_ = State::kText;
          step(c);
        }
        return;
      case State::kLt:
        closing_ = false;
        name_.clear();
        if (is_alpha(c)) {
          name_ += lower(c);
          state_ = State::kTagName;
        } else if (c == '/') {
          closing_ = true;
          state_ = State::kEndTagOpen;
        } else if (c == '!') {
          dashes_ = 0;
          state_ = State::kBang;
        } else if (c == '?') {
          state_ = State::kBogus;
        } else if (c == '>') {
          emit("<>");
          state_ = State::kText;
        } else {
          emit('<');
          state_ = State::kText;
          step(c);
        }
        return;
      case State::kEndTagOpen:
        if (is_alpha(c)) {
          name_ += lower(c);
          state_ = State::kTagName;
        } else if (c == '>') {
          state_ = State::kText;
          emit(' ');
        } else {
          state_ = State::kBogus;
        }
        return;
      case State::kTagName:
        if (c == '>') {
          end_tag();
        } else if (is_blank(c) || c == '/') {
          state_ = State::kTag;
        } else if (name_.size() < 16) {
          name_ += lower(c);
        } else {
          name_ = "~";  // longer than any name that matters here
        }
        return;
      case State::kTag:
        if (c == '>') end_tag();
        else if (c == '=') state_ = State::kTagEq;
        return;
      case State::kTagEq:
        if (c == '>') {
          end_tag();
        } else if (c == '"' || c == '\'') {
          quote_ = c;
          state_ = State::kQuoted;
        } else if (!is_blank(c)) {
          state_ = State::kTag;  // an unquoted value: up to a blank or ">"
        }
        return;
      case State::kQuoted:
        if (c == quote_) state_ = State::kTag;
        return;
      case State::kBang:
        if (c == '-' && ++dashes_ == 2) {
          dashes_ = 0;
          state_ = State::kComment;
        } else if (c != '-') {
          state_ = State::kBogus;
          step(c);
        }
        return;
      case State::kComment:
        if (c == '-') {
          ++dashes_;
        } else if (c == '>' && dashes_ >= 2) {
          state_ = State::kText;
          emit(' ');
        } else {
          dashes_ = 0;
        }
        return;
      case State::kBogus:
        if (c == '>') {
          state_ = State::kText;
          emit(' ');
        }
        return;
      case State::kRaw:
        if (c == '<') {
          matched_ = 0;
          state_ = State::kRawLt;
        }
        return;
      case State::kRawLt:
        if (matched_ < raw_end_.size()) {
          if (lower(c) == raw_end_[matched_]) {
            ++matched_;
            return;
          }
        } else if (is_blank(c) || c == '/' || c == '>') {
          closing_ = true;
          name_ = raw_end_.substr(1);
          state_ = State::kTagName;
          step(c);
          return;
        }
        state_ = State::kRaw;
        step(c);
        return;
    }
  }

  size_t most_;
  std::string out_;
  State state_ = State::kText;
  std::string entity_, name_, raw_end_;
  bool closing_ = false, in_head_ = false;
  char quote_ = '"';
  int dashes_ = 0;
  size_t matched_ = 0;
};

}  // namespace

std::string body_text_of(const ParsedMail& mail, size_t most_bytes, size_t most_html_bytes) {
  const MimeLeaf* plain = nullptr;
  const MimeLeaf* html = nullptr;
  for (const auto& leaf : mail.leaves) {
    if (!plain && leaf.content_type == "text/plain") plain = &leaf;
    if (!html && leaf.content_type == "text/html") html = &leaf;
  }
  if (plain) {
    std::string t;
    TextDecoder(plain->charset).feed(leaf_payload_start(*plain, most_bytes), true, t);
    if (!core::trim(t).empty()) return t;
  }
  if (html) {
    // Read from where the part lies, a piece at a time, until its text
    // fills `most_bytes` or `most_html_bytes` of it were read: a long
    // style block or inline picture before the text costs reading, never
    // the text, and the part is never held whole.
    const size_t end = std::min(leaf_payload_size(*html), most_html_bytes);
    TextDecoder decoder(html->charset);
    HtmlText text(most_bytes);
    std::string piece;
    for (size_t at = 0; at < end && !text.full();) {
      const size_t n = std::min(kMailBodyPieceBytes, end - at);
      const std::string raw = leaf_payload_slice(*html, at, n);
      at += n;
      piece.clear();
      decoder.feed(raw, at == end, piece);
      text.feed(piece);
    }
    std::string t = text.take();
    if (!core::trim(t).empty()) return t;
  }
  return "";
}

}  // namespace korvana::domains::hr::mail
