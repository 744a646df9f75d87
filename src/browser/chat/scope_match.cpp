/*
 * Compares job texts by substring and shared characters, with no I/O and no kept state.
 * is_scope_mismatch turns the scope into a lower-cased title, keywords and a set of CJK
 * characters, then puts the site's jobs and the expected job through signal_overlaps_scope. The
 * expected job is cut out of the summary in UTF-32, so offsets count characters rather than bytes.
 * The first site job that hits settles the verdict; the expectation decides only when none does.
 * The order of the checks also decides which reason text comes back.
 */
#include "src/browser/chat/scope_match.hpp"

#include <utf8.h>

#include "src/browser/chat/conversation.hpp"
#include "src/core/text.hpp"

namespace korvana::browser::chat {

namespace {

// Takes in non-ASCII blanks such as the no-break space 0xa0 and the ideographic space 0x3000. Line
// breaks count as blanks too, which matters when scope_expect_line skips ahead.
bool scope_is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 ||
         c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}
bool scope_is_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF19); }
bool scope_is_unit(char32_t c) {
  return c == 'K' || c == 'k' || c == 'W' || c == 'w' || c == U'万';
}
bool scope_is_dash(char32_t c) { return c == '-' || c == U'－' || c == '~' || c == U'～'; }
bool scope_is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Malformed bytes are replaced first, because utf8to32 throws on them.
std::u32string scope_u32(const std::string& s) { return utf8::utf8to32(utf8::replace_invalid(s)); }
std::string scope_u8(const std::u32string& s) { return utf8::utf32to8(s); }

// Python's repr of a text: single quotes unless the text holds one and no
// double quote.
std::string scope_repr(const std::string& s) {
  bool single = s.find('\'') != std::string::npos, dbl = s.find('"') != std::string::npos;
  char q = single && !dbl ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

std::string scope_repr_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + scope_repr(v[i]);
  return out + "]";
}

bool scope_is_generic(const std::string& trimmed) {
  return trimmed.empty() || trimmed == "不限" || trimmed == "其他" || trimmed == "面议" ||
         trimmed == "其他职位";
}

// Being a set, it counts a repeated character once towards the overlap in signal_overlaps_scope.
std::set<std::string> scope_cjk_chars(const std::string& s) {
  std::set<std::string> out;
  for (char32_t c : scope_u32(s))
    if (scope_is_cjk(c)) out.insert(scope_u8(std::u32string(1, c)));
  return out;
}

// The "期望[：:]\s*(.+?)(?:\n|$)" capture of the first label that yields one.
std::optional<std::u32string> scope_expect_line(const std::u32string& u) {
  const std::u32string label = U"期望";
  for (size_t at = u.find(label); at != std::u32string::npos; at = u.find(label, at + 1)) {
    size_t pos = at + label.size();
    // The colon must follow the label directly, so "期望薪资：" is passed over and the search goes on.
    if (pos >= u.size() || (u[pos] != U'：' && u[pos] != U':')) continue;
    ++pos;
    size_t p = pos;
    while (p < u.size() && scope_is_space(u[p])) ++p;
    // The skip above also crosses line breaks, so a value on the next line is found: "期望：\n会计"
    // gives 会计.
    if (p < u.size()) {
      size_t end = u.find(U'\n', p);
      return u.substr(p, end == std::u32string::npos ? std::u32string::npos : end - p);
    }
    // Only blanks follow: a blank other than a line break still forms a
    // (blank) capture; only line breaks make the search go on.
    for (size_t q = pos; q < u.size(); ++q)
      if (u[q] != U'\n') return std::u32string(1, u[q]);
  }
  return std::nullopt;
}

std::u32string scope_trim(const std::u32string& s) {
  size_t b = 0, e = s.size();
  while (b < e && scope_is_space(s[b])) ++b;
  while (e > b && scope_is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Cuts "\s*\d+\s*[KkWw万]?\s*[-－~～]\s*\d+\s*[KkWw万]?\s*$" off the end.
std::u32string scope_cut_salary(const std::u32string& s) {
  // Walks backwards with i as the cut point. For "会计 3-8K" i goes from 7 to 6 past K, 5 past 8, 4
  // past the dash, 3 past 3 and 2 past the blank, leaving 会计.
  size_t i = s.size();
  auto blanks = [&] {
    while (i > 0 && scope_is_space(s[i - 1])) --i;
  };
  auto unit = [&] {
    if (i > 0 && scope_is_unit(s[i - 1])) --i;
  };
  auto digits = [&] {
    size_t start = i;
    while (i > 0 && scope_is_digit(s[i - 1])) --i;
    return i < start;
  };
  blanks();
  unit();
  blanks();
  if (!digits()) return s;
  blanks();
  if (i == 0 || !scope_is_dash(s[i - 1])) return s;
  --i;
  blanks();
  unit();
  blanks();
  // A dash with only one number is no range, so "Java-8" comes back whole.
  if (!digits()) return s;
  blanks();
  return s.substr(0, i);
}

}  // namespace

std::optional<std::string> extract_expected_job(const std::optional<std::string>& base_info) {
  if (!base_info || base_info->empty()) return std::nullopt;
  auto line = scope_expect_line(scope_u32(*base_info));
  if (!line) return std::nullopt;
  std::u32string v = scope_trim(*line);
  // A blank capture ends the search here; later labels are not tried.
  if (v.empty()) return std::nullopt;
  size_t dot = v.find(U'·');
  // One to eight characters before the dot count as a place: "北京·会计" has the dot at 2 and becomes
  // 会计. With a longer or empty prefix the text stays whole.
  if (dot != std::u32string::npos && dot >= 1 && dot <= 8) {
    size_t p = dot + 1;
    while (p < v.size() && scope_is_space(v[p])) ++p;
    v = v.substr(p);
  }
  v = scope_trim(scope_cut_salary(v));
  if (v.empty()) return std::nullopt;
  return scope_u8(v);
}

std::pair<bool, std::string> signal_overlaps_scope(const std::string& sig_in,
                                                   const std::string& scope_title,
                                                   const std::set<std::string>& scope_kw,
                                                   const std::set<std::string>& scope_chars) {
  std::string sig = core::lower(sig_in);
  if (!scope_title.empty() && sig.find(scope_title) != std::string::npos)
    return {true, "scope_title_in_sig(" + scope_repr(sig) + ")"};
  // An empty signal would be found in any title, so callers must pass a non-empty one;
  // is_scope_mismatch filters them out.
  if (scope_title.find(sig) != std::string::npos)
    return {true, "sig_in_scope_title(" + scope_repr(sig) + ")"};
  size_t shared = 0;
  for (const auto& c : scope_cjk_chars(sig)) shared += scope_chars.count(c);
  // Three distinct characters are needed. Against 高级会计师, 会计师助理 shares 会, 计 and 师 and hits, while
  // 会计助理 shares only two.
  if (shared >= 3)
    return {true, "char_overlap(" + scope_repr(sig) + ", " + std::to_string(shared) + ")"};
  for (const auto& kw : scope_kw) {
    // A keyword made only of blanks arrives here trimmed to nothing, and an empty text would be
    // found in every signal.
    if (kw.empty()) continue;
    if (sig.find(kw) != std::string::npos || kw.find(sig) != std::string::npos)
      return {true, "keyword_hit(" + scope_repr(kw) + " via " + scope_repr(sig) + ")"};
  }
  return {false, "no_overlap(" + scope_repr(sig) + ")"};
}

ScopeVerdict is_scope_mismatch(const std::vector<std::string>& candidate_jobs,
                               const std::optional<std::string>& base_info,
                               const std::optional<ScopeJob>& scope_job) {
  if (!scope_job) return {false, "no_scope"};
  std::vector<std::string> signals;
  for (const auto& s : candidate_jobs)
    if (!s.empty() && !scope_is_generic(text::trim(s))) signals.push_back(s);
  std::optional<std::string> expected = extract_expected_job(base_info);
  // A generic expectation is treated as absent, leaving the verdict to the site's jobs.
  if (expected && scope_is_generic(text::trim(*expected))) expected.reset();

  std::string title = core::lower(text::trim(scope_job->title));
  std::set<std::string> kws;
  for (const auto& k : scope_job->keywords)
    if (!k.empty()) kws.insert(core::lower(text::trim(k)));
  std::set<std::string> chars = scope_cjk_chars(title);

  // Set exactly when expected is set, which the dereferences below rely on.
  std::optional<std::pair<bool, std::string>> expected_hit;
  if (expected) expected_hit = signal_overlaps_scope(*expected, title, kws, chars);
  for (const auto& s : signals) {
    auto [hit, why] = signal_overlaps_scope(s, title, kws, chars);
    if (!hit) continue;
    if (!expected) return {false, "boss_job_hit(" + why + ")"};
    if (expected_hit->first)
      return {false, "boss_job_hit(" + why + "); expected_hit(" + expected_hit->second + ")"};
    return {false, "boss_job_hit(" + why + "); expected_diff_but_not_blocking(" +
                       scope_repr(*expected) + ")"};
  }
  // No site job hit, so the expectation alone decides, even when there are no site jobs at all.
  if (expected) {
    if (expected_hit->first) return {false, "expected_hit(" + expected_hit->second + ")"};
    return {true, "expected_mismatch scope=" + scope_repr(title) + " expected=" +
                      scope_repr(*expected) + " boss_jobs=" + scope_repr_list(signals)};
  }
  if (signals.empty()) return {false, "no_signal"};
  return {true, "all_boss_jobs_mismatch scope=" + scope_repr(title) +
                    " signals=" + scope_repr_list(signals) + " (no expected)"};
}

}  // namespace korvana::browser::chat
