/*
 * Turns decoded mail text into decisions: who sent a mail, whether it is a job application, which
 * candidate and job it names, and what its stored files are called. A From value is first cut into
 * tokens and then parsed into a MailSender; the lower-case domain that results is the form the
 * domain tests compare with. Authentication-Results headers go through a tokenizer of their own
 * before a verdict is reached. File names fall back on the subject's name rules, so a change to
 * extract_candidate_name reaches both. The functions keep no state between calls except constant
 * tables and regexes, which are built on first use.
 */
#include "src/domains/hr/mail/rules.hpp"

#include <array>
#include <cstdio>

#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/mail/mime.hpp"

namespace korvana::domains::hr::mail {
namespace {

// The word boundaries around "cv" keep it from matching inside longer words such as "cvs"; the
// other words match anywhere, even inside a longer run of text.
const core::Regex& mail_rules_resume_re() {
  static const core::Regex re("(?i)简历|应聘|求职|招聘|岗位|实习|入职|应届|resume|\\bcv\\b");
  return re;
}

// These words act as a veto: header_prefilter_accepts and classify_mail test them before the
// resume words, so a subject with both "简历" and "订单" is turned down. In classify_mail a mail from
// a marked site domain is decided earlier and escapes the veto.
const core::Regex& mail_rules_billing_re() {
  static const core::Regex re(
      "(?i)invoice|receipt|payment|refund|statement|billing|发票|账单|收据|对账|退款|订单|"
      "verification|验证码|subscription|你的收据");
  return re;
}

// Order matters: the greeting or self-introduction must come first and the application word at
// most 400 characters later. Dotall lets that gap run over line breaks, so a greeting on its own
// line still counts.
const core::Regex& mail_rules_body_apply_re() {
  static const core::Regex re(
      "(?i)(我是|本人|我叫|您好|你好|尊敬的|hi|hello).{0,400}"
      "(应聘|投递|求职|应征|岗位|职位|实习|贵公司|贵司|加入|候选)",
      /*dotall=*/true);
  return re;
}

// Each alternative marks where older mail starts. "在2026年3月5日 张三写道：" matches by the year, up to 40
// characters and "写道" with a colon; "发件人：" counts at the start of a line only, so the same word
// inside a sentence does not cut the reply.
const core::Regex& mail_rules_quote_re() {
  // A run of dashes is entered at its first dash only, and a line's blanks
  // never reach into the next line: a reply of many dashes or blank lines
  // is read once.
  static const core::Regex re(
      "(?m)((?<!-)-{2,}+\\s*+回复的邮件信息|(?<!-)-{3,}+\\s*+原始邮件|(?<!-)-{3,}+\\s*+Original Message|"
      "在\\s*+20\\d\\d[-/年].{0,40}写道\\s*+[:：]|^[^\\S\\n]*+发件人\\s*+[:：])");
  return re;
}

// Unicode-aware trim: ASCII blanks plus the ideographic space.
std::string mail_rules_trim(std::string_view s) { return std::string(core::trim_unicode(s)); }

}  // namespace

// kIgnored has no case of its own and takes the default branch, as would a class added later
// without a case here.
const char* mail_class_name(MailClass c) {
  switch (c) {
    case MailClass::kBossForward:
      return "boss_forward";
    case MailClass::kSelfApply:
      return "self_apply";
    default:
      return "ignored";
  }
}

bool matches_resume_subject(std::string_view text) { return mail_rules_resume_re().contains(text); }
bool matches_billing_subject(std::string_view text) {
  return mail_rules_billing_re().contains(text);
}
bool matches_body_apply(std::string_view text) { return mail_rules_body_apply_re().contains(text); }

// The comparison is exact and case-sensitive, so the domain must already be lower case;
// "vip.163.com" is not covered by "163.com".
bool is_personal_mail_domain(std::string_view domain) {
  // The array size must follow the list. With fewer entries than 13 the rest would be empty views,
  // and an empty domain would then count as personal; with more, the code does not compile.
  static const std::array<std::string_view, 13> domains = {
      "qq.com",  "foxmail.com", "163.com",   "126.com",     "yeah.net",    "sina.com", "sohu.com",
      "139.com", "aliyun.com",  "gmail.com", "outlook.com", "hotmail.com", "yahoo.com"};
  for (auto d : domains)
    if (d == domain) return true;
  return false;
}

namespace {

// One lexical token of a From field (RFC 5322 section 3.2): an atom (with
// RFC 6532's UTF-8), a quoted string (its content, quoted pairs undone), a
// domain literal ("[...]" as written) or one special character. Comments
// and folding white space separate tokens and are dropped.
struct MailFromToken {
  enum Kind { kAtom, kQuoted, kLiteral, kSpecial } kind;
  std::string text;
};

// Takes an unsigned char because bytes of UTF-8 text are 0x80 and up; as a signed char they would
// be negative and fail the first test.
bool mail_rules_is_atext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The tokens of `v`; nothing when it holds what the grammar has no place
// for (a control character, an unclosed quote, comment or literal, a
// stray "\" or ")").
std::optional<std::vector<MailFromToken>> mail_rules_from_tokens(std::string_view v) {
  std::vector<MailFromToken> out;
  size_t i = 0;
  while (i < v.size()) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      return std::nullopt;
    } else if (c == '(') {
      // Comments nest, so the depth decides which ")" ends this one: in "(a (b) c)" the first ")"
      // brings it from 2 to 1 and the last to 0. A backslash skips the character after it, which
      // keeps an escaped parenthesis out of the count.
      int depth = 0;
      for (; i < v.size(); ++i) {
        if (v[i] == '\\') {
          ++i;
        } else if (v[i] == '(') {
          ++depth;
        } else if (v[i] == ')' && --depth == 0) {
          break;
        }
      }
      if (i >= v.size()) return std::nullopt;
      ++i;
    } else if (c == '"') {
      std::string text;
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // Steps over the backslash and keeps the character after it. A backslash at the very end
        // leaves i at the size, which the check below the loop reports as an unclosed quote.
        if (v[i] == '\\' && ++i >= v.size()) break;
        text += v[i];
      }
      if (i >= v.size()) return std::nullopt;
      ++i;
      out.push_back({MailFromToken::kQuoted, std::move(text)});
    } else if (c == '[') {
      const size_t close = v.find(']', i);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view inner = v.substr(i + 1, close - i - 1);
      // A "[" or a backslash inside the brackets refuses the whole value, because the literal is
      // kept as written and nothing later would undo an escape.
      if (inner.find_first_of("[\\") != std::string_view::npos) return std::nullopt;
      out.push_back({MailFromToken::kLiteral, std::string(v.substr(i, close - i + 1))});
      i = close + 1;
    } else if (mail_rules_is_atext(c)) {
      const size_t start = i;
      while (i < v.size() && mail_rules_is_atext(static_cast<unsigned char>(v[i]))) ++i;
      out.push_back({MailFromToken::kAtom, std::string(v.substr(start, i - start))});
    } else if (std::string_view("<>:;@,.").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back({MailFromToken::kSpecial, std::string(1, static_cast<char>(c))});
      ++i;
    } else {
      return std::nullopt;  // ")", "\", "]" out of place
    }
  }
  return out;
}

// Recursive descent over the tokens with one cursor, at_. The helpers special and word only look;
// the parsing methods move the cursor, and a failure ends the whole parse, so no method has to
// restore it on the way out. The object is good for one call of single_mailbox, which leaves the
// cursor where it stopped.
class MailFromParser {
 public:
  explicit MailFromParser(std::vector<MailFromToken> tokens) : t_(std::move(tokens)) {}

  // mailbox-list with exactly one mailbox (empty list elements of the
  // obsolete syntax are passed over).
  std::optional<MailSender> single_mailbox() {
    std::optional<MailSender> found;
    int mailboxes = 0;
    while (at_ < t_.size()) {
      if (special(",")) {
        ++at_;
        continue;
      }
      auto m = mailbox();
      // A second mailbox gives no result rather than the first one, since the sender would be a
      // guess.
      if (!m || ++mailboxes > 1) return std::nullopt;
      found = std::move(m);
      if (at_ < t_.size() && !special(",")) return std::nullopt;
    }
    return found;
  }

 private:
  bool special(const char* s) const {
    return at_ < t_.size() && t_[at_].kind == MailFromToken::kSpecial && t_[at_].text == s;
  }
  bool word() const {
    return at_ < t_.size() && (t_[at_].kind == MailFromToken::kAtom || t_[at_].kind == MailFromToken::kQuoted);
  }

  // name-addr or addr-spec. A group (display-name ":") is no mailbox.
  std::optional<MailSender> mailbox() {
    const size_t start = at_;
    // Holds pointers into t_, which stay valid because t_ is not changed after construction. Dots
    // are let in so that an unquoted "J. Smith" can be a display name.
    std::vector<const MailFromToken*> phrase;
    while (word() || special(".")) phrase.push_back(&t_[at_++]);
    if (special("<")) {
      ++at_;
      auto sender = addr_spec();
      if (!sender || !special(">")) return std::nullopt;
      ++at_;
      sender->display_name = display_name(phrase);
      return sender;
    }
    if (special("@")) {
      at_ = start;
      return addr_spec();
    }
    return std::nullopt;
  }

  // local-part "@" domain: word *("." word) "@" (dot-atom | literal).
  std::optional<MailSender> addr_spec() {
    std::string local;
    while (true) {
      if (!word()) return std::nullopt;
      const MailFromToken& w = t_[at_++];
      if (w.kind == MailFromToken::kQuoted) {
        if (w.text.empty()) return std::nullopt;
        // The tokenizer removed the quotes and escapes, so both are put back: a local part that
        // holds a blank or an "@" stays one quoted unit, and its own "@" cannot be mistaken for
        // the separator.
        local += '"';
        for (char c : w.text) {
          if (c == '"' || c == '\\') local += '\\';
          local += c;
        }
        local += '"';
      } else {
        local += w.text;
      }
      if (!special(".")) break;
      ++at_;
      local += '.';
    }
    if (!special("@")) return std::nullopt;
    ++at_;
    std::string domain;
    if (at_ < t_.size() && t_[at_].kind == MailFromToken::kLiteral) {
      domain = t_[at_++].text;
    } else {
      while (true) {
        if (at_ >= t_.size() || t_[at_].kind != MailFromToken::kAtom) return std::nullopt;
        domain += t_[at_++].text;
        if (!special(".")) break;
        ++at_;
        domain += '.';
      }
    }
    MailSender s;
    s.domain = core::lower(domain);
    s.address = core::lower(local) + "@" + s.domain;
    // Only text: an address of broken UTF-8 names nobody.
    if (to_utf8(s.address, "utf-8", false) != s.address) return std::nullopt;
    return s;
  }

  // A dot is joined to the text before it and each word gets a blank in front, which turns "J",
  // ".", "Smith" into "J. Smith". Decoding comes after the joining, when the address has already
  // been parsed, so a decoded "@" or "<" cannot change it.
  static std::string display_name(const std::vector<const MailFromToken*>& phrase) {
    std::string raw;
    for (const MailFromToken* w : phrase) {
      if (w->kind == MailFromToken::kSpecial) {
        raw += w->text;
        continue;
      }
      if (!raw.empty()) raw += ' ';
      raw += w->text;
    }
    return mail_rules_trim(decode_header_text(raw));
  }

  std::vector<MailFromToken> t_;
  size_t at_ = 0;
};

}  // namespace

// Any refusal by the tokenizer or the parser comes out as an empty optional; no partly read sender
// is returned.
std::optional<MailSender> sender_of_from(std::string_view raw_value) {
  auto tokens = mail_rules_from_tokens(raw_value);
  if (!tokens) return std::nullopt;
  return MailFromParser(std::move(*tokens)).single_mailbox();
}

std::optional<MailSender> mail_sender(const HeaderFields& headers) {
  const std::string* from = nullptr;
  for (const auto& [name, value] : headers) {
    // Field names are compared without regard to case or surrounding blanks, so "from" and "From "
    // both count towards the one field allowed.
    if (!core::iequals(core::trim(name), "From")) continue;
    if (from) return std::nullopt;  // two From fields: whose?
    from = &value;
  }
  if (!from) return std::nullopt;
  return sender_of_from(*from);
}

// Searches from the right because a quoted local part may hold an "@" itself:
// "\"a@b\"@example.com" gives "example.com". A value that ends in "@" gives "" just like one
// without any.
std::string address_domain(std::string_view address) {
  const std::string_view a = core::trim(address);
  const auto at = a.rfind('@');
  if (at == std::string_view::npos) return "";
  return core::lower(a.substr(at + 1));
}

// " Jobs.Example.com, ,example.org" becomes "jobs.example.com" and "example.org". Lowering them
// here matters because domain_has_site_marker compares bytes. Markers that cannot match stay in
// the list, so unusable_site_markers can name them.
std::vector<std::string> parse_site_markers(std::string_view setting) {
  std::vector<std::string> out;
  for (const auto& part : core::split(setting, ",")) {
    std::string m = core::lower(mail_rules_trim(part));
    if (!m.empty()) out.push_back(m);
  }
  return out;
}

// Finding a dot first also proves the marker is not empty, which marker.back() needs.
bool is_usable_site_marker(std::string_view marker) {
  const size_t dot = marker.find('.');
  return dot != std::string_view::npos && dot != 0 && marker.back() != '.';
}

std::vector<std::string> unusable_site_markers(const std::vector<std::string>& markers) {
  std::vector<std::string> out;
  for (const auto& m : markers)
    if (!is_usable_site_marker(m)) out.push_back(m);
  return out;
}

// Expects a lower-case domain and lower-case markers. With marker "example.com" (11 characters),
// "mail.example.com" (16) ends in it and has a dot at index 16 - 11 - 1 = 4, so it matches.
bool domain_has_site_marker(std::string_view domain, const std::vector<std::string>& markers) {
  if (domain.empty()) return false;
  for (const auto& m : markers) {
    if (!is_usable_site_marker(m)) continue;
    if (domain == m) return true;
    // A subdomain of the marker: the marker follows a dot, so
    // "zhipin.com.attacker.example" and "evilzhipin.com" are not the site.
    if (domain.size() > m.size() + 1 && domain.substr(domain.size() - m.size()) == m &&
        domain[domain.size() - m.size() - 1] == '.')
      return true;
  }
  return false;
}

// Looser than classify_mail: a personal domain is enough here even if the subject names nobody,
// because attachments and file names are not among its inputs.
bool header_prefilter_accepts(std::string_view subject, std::string_view domain) {
  if (matches_billing_subject(subject)) return false;
  return matches_resume_subject(subject) || is_personal_mail_domain(domain);
}

// The order of the rules is their priority. A leading name before a bar wins, so "王五|候选人李四" gives
// "王五"; then come the fixed phrases, and last the loosest rule, two to four Chinese characters at
// the start followed by a separator, as in "李四-运营". The anchored rules need the trimmed text,
// since a leading blank would defeat "^"; the phrases may stand anywhere.
std::optional<std::string> extract_candidate_name(std::string_view subject) {
  static const core::Regex bar(
      "^([\\x{4e00}-\\x{9fa5}A-Za-z][\\x{4e00}-\\x{9fa5}A-Za-z0-9_·\\-]{0,15})\\s*[|｜]");
  static const core::Regex niuren("牛人([\\x{4e00}-\\x{9fa5}]{2,4})的简历");
  static const core::Regex sent("([\\x{4e00}-\\x{9fa5}]{2,4})给您发来了简历");
  static const core::Regex cand("候选人([\\x{4e00}-\\x{9fa5}]{2,4})");
  static const core::Regex from("来自([\\x{4e00}-\\x{9fa5}]{2,4})的附件简历");
  static const core::Regex lead("^([一-龥]{2,4})\\s*[、，,\\-－/／\\s]");
  std::string s = mail_rules_trim(subject);
  if (auto m = bar.search(s)) return m->group(1);
  for (const core::Regex* re : {&niuren, &sent, &cand, &from})
    if (auto m = re->search(subject)) return m->group(1);
  if (auto m = lead.search(s)) return m->group(1);
  return std::nullopt;
}

// The steps are ordered. Without an attachment nothing is accepted, not even site mail; a site
// domain then decides before the billing veto. After that, resume words in the subject or file
// names suffice, and a personal domain needs a name in the subject: "张三-运营" from qq.com with
// "a.pdf" is a self application.
MailClass classify_mail(const ClassifyInput& in) {
  if (!in.has_attachment) return MailClass::kIgnored;
  if (domain_has_site_marker(in.domain, in.markers)) return MailClass::kBossForward;
  if (matches_billing_subject(in.subject)) return MailClass::kIgnored;
  if (matches_resume_subject(in.subject) || matches_resume_subject(in.file_names) ||
      (is_personal_mail_domain(in.domain) && extract_candidate_name(in.subject)))
    return MailClass::kSelfApply;
  return MailClass::kIgnored;
}

// Path separators and blanks are replaced too: "张三/简历 1.pdf" becomes "张三_简历_1.pdf". Different
// inputs can give the same name, so uniqueness has to come from elsewhere, such as a uid in front.
std::string safe_attachment_name(std::string_view decoded_name) {
  static const core::Regex unsafe("[^\\w.\\-]");
  return unsafe.replace_all(decoded_name, "_");
}

// Looks at the ending only, never at the content. The size test comes first because the
// subtraction would wrap around for a name shorter than the extension.
bool is_resume_file_name(std::string_view decoded_name) {
  std::string n = core::lower(decoded_name);
  for (std::string_view ext : {".pdf", ".doc", ".docx", ".rtf"})
    if (n.size() >= ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
      return true;
  return false;
}

bool is_body_document(std::string_view path) {
  return path.ends_with(std::string_view(kBodyDocumentSuffix));
}

std::string body_document_name(long long uid, std::string_view candidate_name) {
  static const core::Regex non_word("\\W");
  // Dots and dashes become "_" here as well, unlike in safe_attachment_name. The fallback below
  // serves an empty name; one made of punctuation alone turns into underscores and is kept.
  std::string safe = core::utf8_prefix(non_word.replace_all(candidate_name, "_"), 20);
  if (safe.empty()) safe = "self_apply";
  return std::to_string(uid) + "_" + safe + "_" + kBodyDocumentSuffix;
}

std::string body_document_html(std::string_view body) {
  std::string text = mail_rules_trim(body);
  std::string escaped;
  // Escaping in a single pass keeps the "&" of an inserted entity from being escaped again. Bytes
  // of multi-byte UTF-8 characters take the default branch unchanged.
  for (char ch : text) {
    switch (ch) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#x27;";
        break;
      default:
        escaped += ch;
    }
  }
  // Links are made after escaping, otherwise the added anchor tags would be escaped as well. A
  // quote in the address is already "&quot;" by now and cannot end the href attribute.
  static const core::Regex link("https?://[^\\s<]+");
  std::string linked;
  size_t pos = 0;
  for (const auto& m : link.find_all(escaped)) {
    linked.append(escaped, pos, m.begin - pos);
    std::string url = escaped.substr(m.begin, m.end - m.begin);
    linked += "<a href=\"" + url + "\" target=\"_blank\" rel=\"noopener\">" + url + "</a>";
    pos = m.end;
  }
  // Appends the text after the last link, or the whole text when there was none.
  linked.append(escaped, pos, std::string::npos);
  return "<!doctype html><meta charset='utf-8'><body style='font-family:sans-serif;"
         "white-space:pre-wrap;padding:24px;line-height:1.7;word-break:break-all'>" +
         linked + "</body>";
}

// When the marker is the first thing in the text the result is "": the mail holds history and no
// reply of its own.
std::string strip_quoted_reply(std::string_view text) {
  if (text.empty()) return "";
  if (auto m = mail_rules_quote_re().search(text)) return mail_rules_trim(text.substr(0, m->begin));
  return mail_rules_trim(text);
}

std::string imap_since_date(std::string_view setting) {
  static const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const core::Regex ymd("^(\\d{4})-(\\d{1,2})-(\\d{1,2})$");
  int y = 2026, mo = 4, d = 1;
  if (auto m = ymd.search(mail_rules_trim(setting))) {
    int yy = std::stoi(m->group(1)), mm = std::stoi(m->group(2)), dd = std::stoi(m->group(3));
    static const std::array<int, 12> days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0;
    // The date must exist in the calendar: "2026-02-29" fails because 2026 is no leap year, and
    // the default is used as a whole, never mixed with parts of the setting. The month is
    // range-checked before it indexes days.
    if (yy >= 1 && mm >= 1 && mm <= 12 && dd >= 1 &&
        dd <= (mm == 2 ? (leap ? 29 : 28) : days[mm - 1])) {
      y = yy;
      mo = mm;
      d = dd;
    }
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d", d, months[mo - 1], y);
  return buf;
}

std::string job_title_from_subject(std::string_view subject) {
  auto parts = core::split(subject, "|");
  if (parts.size() < 2) return "";
  const std::string& second = parts[1];
  // The last "应聘" counts: "张三|应聘运营|南京" gives "运营". The offset is the word's length in bytes,
  // because positions in the string are bytes.
  auto at = second.rfind("应聘");
  if (at == std::string::npos) return "";
  return mail_rules_trim(std::string_view(second).substr(at + std::string_view("应聘").size()));
}

bool is_name_stop_word(std::string_view name) {
  for (std::string_view w :
       {"个人", "你好", "应聘", "您好", "招聘", "求职", "简历", "邮件", "附件"})
    if (w == name) return true;
  return false;
}

std::optional<std::string> name_from_file_name(std::string_view file_name) {
  if (file_name.empty()) return std::nullopt;
  // Drops a leading number and its separators, as in "1024_张三的简历.pdf", so that the anchored name
  // pattern sees the name first.
  static const core::Regex lead("^[\\d\\s_\\-]+");
  // The name part is lazy on purpose: a greedy one would take "张三的" from "张三的简历", since the "的"
  // after it is optional.
  static const core::Regex named("^([一-龥]{2,4}?)的?(简历|求职|应聘|个人简历|个人)");
  std::string rest = lead.replace_all(file_name, "");
  std::optional<std::string> name;
  if (auto m = named.search(rest)) {
    name = m->group(1);
  } else {
    // The loosest subject rule does not take "_" as a separator, so underscores become blanks
    // first: "李四_运营.pdf" then gives "李四".
    std::string spaced = core::replace_all(core::replace_all(rest, "_", " "), "-", " ");
    name = extract_candidate_name(mail_rules_trim(spaced));
  }
  // Words about the document fit the patterns too: "个人简历.pdf" yields "个人", which is dropped here.
  if (name && is_name_stop_word(*name)) return std::nullopt;
  return name;
}

namespace {

// An Authentication-Results header (lower case) read in one pass by RFC
// 8601's lexical rules: comments (nested, with quoted pairs) and blanks
// separate; a quoted string is one value whatever it holds; ";" ends a
// result. Each item is a bare token (`name` only) or `name=value`, the
// value a quoted string or a run up to a blank, ";" or "(".
struct MailAuthItem {
  enum Kind { kBare, kPair, kEnd } kind;
  std::string name, value;
};

// Tokenizes without judging; what counts as a method, a property or a reason is decided by
// authentication_results_pass. A quoted string without "=" becomes a bare item, which lets the
// authserv-id be written in quotes.
std::vector<MailAuthItem> mail_rules_auth_items(std::string_view h) {
  std::vector<MailAuthItem> out;
  size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Blanks and comments; an unclosed comment runs to the end.
  const auto skip = [&] {
    while (i < h.size()) {
      if (blank(h[i])) {
        ++i;
      } else if (h[i] == '(') {
        int depth = 0;
        for (; i < h.size(); ++i) {
          if (h[i] == '\\') {
            ++i;
          } else if (h[i] == '(') {
            ++depth;
          } else if (h[i] == ')' && --depth == 0) {
            break;
          }
        }
        if (i < h.size()) ++i;
      } else {
        return;
      }
    }
  };
  const auto quoted = [&] {
    std::string text;
    for (++i; i < h.size() && h[i] != '"'; ++i) {
      if (h[i] == '\\' && ++i >= h.size()) break;
      text += h[i];
    }
    if (i < h.size()) ++i;
    return text;
  };
  while (true) {
    skip();
    if (i >= h.size()) break;
    if (h[i] == ';') {
      out.push_back({MailAuthItem::kEnd, "", ""});
      ++i;
      continue;
    }
    if (h[i] == '"') {
      out.push_back({MailAuthItem::kBare, quoted(), ""});
      continue;
    }
    const size_t start = i;
    // "=" ends a name, so a stray "=" gives a pair with an empty name and the loop still moves
    // forward.
    while (i < h.size() && !blank(h[i]) && std::string_view(";(\"=").find(h[i]) == std::string_view::npos)
      ++i;
    std::string name(h.substr(start, i - start));
    skip();
    if (i >= h.size() || h[i] != '=') {
      out.push_back({MailAuthItem::kBare, std::move(name), ""});
      continue;
    }
    ++i;
    skip();
    std::string value;
    if (i < h.size() && h[i] == '"') {
      value = quoted();
    } else {
      const size_t vstart = i;
      while (i < h.size() && !blank(h[i]) && h[i] != ';' && h[i] != '(') ++i;
      value = std::string(h.substr(vstart, i - vstart));
    }
    out.push_back({MailAuthItem::kPair, std::move(name), std::move(value)});
  }
  return out;
}

}  // namespace

bool authentication_results_pass(std::string_view header, std::string_view sender_domain,
                                 std::string_view authserv_id) {
  // The header is lowered as a whole before it is read, so the expected id and the domain are
  // lowered too. Empty ones are refused first, since an empty id would otherwise equal an empty
  // quoted string.
  const std::string expected = core::lower(core::trim(authserv_id));
  const std::string domain = core::lower(core::trim(sender_domain));
  if (expected.empty() || domain.empty()) return false;
  const std::vector<MailAuthItem> items = mail_rules_auth_items(core::lower(header));
  // authserv-id [version] ";" results...
  size_t at = 0;
  if (items.empty() || items[0].kind != MailAuthItem::kBare || items[0].name != expected) return false;
  while (at < items.size() && items[at].kind != MailAuthItem::kEnd) ++at;
  // One result: `method[/version]=result`, an optional reason, then its
  // `ptype.property=value` pairs up to the next result or ";".
  std::string method, result;
  std::vector<std::pair<std::string, std::string>> properties;
  // Properties are written after the result they belong to, so the verdict waits until that result
  // is complete. For DKIM, "header.d=example.com" vouches for "mail.example.com" because a dot
  // stands before the matching end; for DMARC the domains must be equal.
  const auto vouches = [&] {
    if (result != "pass") return false;
    for (const auto& [name, value] : properties) {
      if (method == "dmarc" && name == "header.from" && value == domain) return true;
      if (method == "dkim" && name == "header.d" && !value.empty() &&
          (value == domain || (domain.size() > value.size() && domain.ends_with(value) &&
                               domain[domain.size() - value.size() - 1] == '.')))
        return true;
    }
    return false;
  };
  // Clears the collected result whatever the verdict, so the properties of one method cannot count
  // for the next: a DMARC fail cannot borrow a DKIM pass.
  const auto flush = [&] {
    const bool pass = !method.empty() && vouches();
    method.clear();
    result.clear();
    properties.clear();
    return pass;
  };
  for (; at < items.size(); ++at) {
    const MailAuthItem& it = items[at];
    if (it.kind == MailAuthItem::kEnd) {
      if (flush()) return true;
    } else if (it.kind == MailAuthItem::kPair && it.name.find('.') != std::string::npos) {
      if (!method.empty()) properties.emplace_back(it.name, it.value);
    } else if (it.kind == MailAuthItem::kPair && it.name == "reason") {
      // The reason of the result before it.
    } else if (it.kind == MailAuthItem::kPair) {
      if (flush()) return true;
      // Cuts off a version, so "dkim/1" is read as "dkim"; without a slash the whole name is kept.
      method = it.name.substr(0, it.name.find('/'));
      result = it.value;
    }
  }
  // The last result need not end in ";", so it is judged here.
  return flush();
}

bool is_header_safe(std::string_view value) {
  return value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos;
}

}  // namespace korvana::domains::hr::mail
