#include "src/domains/hr/mail/rules.hpp"

#include <array>
#include <cstdio>

#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"

namespace korvana::domains::hr::mail {
namespace {

const core::Regex& mail_rules_resume_re() {
  static const core::Regex re("(?i)简历|应聘|求职|招聘|岗位|实习|入职|应届|resume|\\bcv\\b");
  return re;
}

const core::Regex& mail_rules_billing_re() {
  static const core::Regex re(
      "(?i)invoice|receipt|payment|refund|statement|billing|发票|账单|收据|对账|退款|订单|"
      "verification|验证码|subscription|你的收据");
  return re;
}

const core::Regex& mail_rules_body_apply_re() {
  static const core::Regex re(
      "(?i)(我是|本人|我叫|您好|你好|尊敬的|hi|hello).{0,400}"
      "(应聘|投递|求职|应征|岗位|职位|实习|贵公司|贵司|加入|候选)",
      /*dotall=*/true);
  return re;
}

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

bool is_personal_mail_domain(std::string_view domain) {
  static const std::array<std::string_view, 13> domains = {
      "qq.com",  "foxmail.com", "163.com",   "126.com",     "yeah.net",    "sina.com", "sohu.com",
      "139.com", "aliyun.com",  "gmail.com", "outlook.com", "hotmail.com", "yahoo.com"};
  for (auto d : domains)
    if (d == domain) return true;
  return false;
}

std::string address_of(std::string_view header_value) {
  auto lt = header_value.rfind('<');
  if (lt != std::string_view::npos) {
    auto gt = header_value.find('>', lt);
    if (gt != std::string_view::npos)
      return std::string(core::trim(header_value.substr(lt + 1, gt - lt - 1)));
  }
  std::string v = mail_rules_trim(header_value);
  // A bare address: the last blank-separated word that holds "@".
  auto at = v.rfind('@');
  if (at == std::string::npos) return v.find(' ') == std::string::npos ? v : "";
  auto start = v.rfind(' ', at);
  start = start == std::string::npos ? 0 : start + 1;
  auto end = v.find(' ', at);
  return v.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string display_name_of(std::string_view header_value) {
  auto lt = header_value.rfind('<');
  if (lt == std::string_view::npos) return "";
  std::string name = mail_rules_trim(header_value.substr(0, lt));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  return mail_rules_trim(name);
}

std::string sender_domain(std::string_view from_header) {
  std::string addr = address_of(from_header);
  auto at = addr.rfind('@');
  if (at == std::string::npos) return "";
  return core::lower(addr.substr(at + 1));
}

std::vector<std::string> parse_site_markers(std::string_view setting) {
  std::vector<std::string> out;
  for (const auto& part : core::split(setting, ",")) {
    std::string m = core::lower(mail_rules_trim(part));
    if (!m.empty()) out.push_back(m);
  }
  return out;
}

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

bool header_prefilter_accepts(std::string_view subject, std::string_view domain) {
  if (matches_billing_subject(subject)) return false;
  return matches_resume_subject(subject) || is_personal_mail_domain(domain);
}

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

MailClass classify_mail(const ClassifyInput& in) {
  if (!in.has_attachment) return MailClass::kIgnored;
  if (domain_has_site_marker(in.domain, in.markers)) return MailClass::kBossForward;
  if (matches_billing_subject(in.subject)) return MailClass::kIgnored;
  if (matches_resume_subject(in.subject) || matches_resume_subject(in.file_names) ||
      (is_personal_mail_domain(in.domain) && extract_candidate_name(in.subject)))
    return MailClass::kSelfApply;
  return MailClass::kIgnored;
}

std::string safe_attachment_name(std::string_view decoded_name) {
  static const core::Regex unsafe("[^\\w.\\-]");
  return unsafe.replace_all(decoded_name, "_");
}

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
  std::string safe = core::utf8_prefix(non_word.replace_all(candidate_name, "_"), 20);
  if (safe.empty()) safe = "self_apply";
  return std::to_string(uid) + "_" + safe + "_" + kBodyDocumentSuffix;
}

std::string body_document_html(std::string_view body) {
  std::string text = mail_rules_trim(body);
  std::string escaped;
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
  static const core::Regex link("https?://[^\\s<]+");
  std::string linked;
  size_t pos = 0;
  for (const auto& m : link.find_all(escaped)) {
    linked.append(escaped, pos, m.begin - pos);
    std::string url = escaped.substr(m.begin, m.end - m.begin);
    linked += "<a href=\"" + url + "\" target=\"_blank\" rel=\"noopener\">" + url + "</a>";
    pos = m.end;
  }
  linked.append(escaped, pos, std::string::npos);
  return "<!doctype html><meta charset='utf-8'><body style='font-family:sans-serif;"
         "white-space:pre-wrap;padding:24px;line-height:1.7;word-break:break-all'>" +
         linked + "</body>";
}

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
  static const core::Regex lead("^[\\d\\s_\\-]+");
  static const core::Regex named("^([一-龥]{2,4}?)的?(简历|求职|应聘|个人简历|个人)");
  std::string rest = lead.replace_all(file_name, "");
  std::optional<std::string> name;
  if (auto m = named.search(rest)) {
    name = m->group(1);
  } else {
    std::string spaced = core::replace_all(core::replace_all(rest, "_", " "), "-", " ");
    name = extract_candidate_name(mail_rules_trim(spaced));
  }
  if (name && is_name_stop_word(*name)) return std::nullopt;
  return name;
}

namespace {

// The results of an Authentication-Results header (lower case) after its
// authserv-id, read in one pass: comments (parenthesised, nested) are
// dropped; each `method=result` (a name without a dot) starts a result,
// and the `ptype.property=value` pairs after it, up to the next result or
// ";", are its properties. `visit(method, result, properties)` is called
// once per result; it returns true to stop.
struct AuthProperty {
  std::string_view name, value;
};

template <class Visit>
bool auth_results_visit(std::string_view h, Visit visit) {
  std::string plain;  // without comments
  plain.reserve(h.size());
  int depth = 0;
  for (char c : h) {
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
      plain += ' ';
    } else if (depth == 0) {
      plain += c;
    }
  }
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const auto is_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  };
  std::string_view method, result;
  std::vector<AuthProperty> properties;
  const auto flush = [&] {
    const bool stop = !method.empty() && visit(method, result, properties);
    method = result = {};
    properties.clear();
    return stop;
  };
  const std::string_view text(plain);
  size_t i = text.find(';');  // the authserv-id comes first
  if (i == std::string_view::npos) return false;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ';') {
      if (flush()) return true;
      ++i;
      continue;
    }
    if (!is_name(c)) {
      ++i;
      continue;
    }
    const size_t name_start = i;
    while (i < text.size() && is_name(text[i])) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    size_t j = i;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size() || text[j] != '=') continue;  // a bare word
    ++j;
    while (j < text.size() && is_blank(text[j])) ++j;
    const size_t value_start = j;
    while (j < text.size() && !is_blank(text[j]) && text[j] != ';') ++j;
    const std::string_view value = text.substr(value_start, j - value_start);
    i = j;
    if (name.find('.') == std::string_view::npos) {
      if (flush()) return true;
      method = name;
      result = value;
    } else if (!method.empty()) {
      properties.push_back({name, value});
    }
  }
  return flush();
}

}  // namespace

bool authentication_results_pass(std::string_view header, std::string_view from_domain,
                                 std::string_view authserv_id) {
  const std::string expected = core::lower(core::trim(authserv_id));
  std::string h = core::lower(header);
  if (h.empty() || expected.empty()) return false;
  // authserv-id [version] ";" results...
  const std::string_view head = core::trim(std::string_view(h).substr(0, h.find(';')));
  const std::string_view id = head.substr(0, head.find_first_of(" \t\r\n"));
  if (id != expected) return false;
  const std::string from = core::lower(from_domain);
  // DMARC passed, or a DKIM signature passed whose own header.d is the
  // sender's domain or a parent of it (never another result's header.d).
  return auth_results_visit(h, [&](std::string_view method, std::string_view result,
                                   const std::vector<AuthProperty>& properties) {
    if (result != "pass") return false;
    if (method == "dmarc") return true;
    if (method != "dkim" || from.empty()) return false;
    for (const auto& p : properties) {
      if (p.name != "header.d") continue;
      const std::string_view d = p.value;
      if (d.empty()) continue;
      if (d == from || (from.size() > d.size() && from.ends_with(d) &&
                        from[from.size() - d.size() - 1] == '.'))
        return true;
    }
    return false;
  });
}

bool is_header_safe(std::string_view value) {
  return value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos;
}

}  // namespace korvana::domains::hr::mail
