/*
 * Holds the regular expressions of the paper readers, plus three line readers that split a text
 * into an item and its score. Each line reader uses a small pattern for the fixed part and finds
 * the item by cutting a string_view. The cutting helpers move the right end of that view and leave
 * the text itself alone. A line that does not fit gives nullopt, and a line that fits gives
 * copies, so a result does not depend on the caller's text staying alive.
 */
#include "src/domains/hr/assessment/paper_patterns.hpp"

#include "src/core/text_trim.hpp"

namespace korvana::domains::hr::assessment {

// The function-local static is built on the first call, and C++ makes that safe when several
// threads arrive together. The returned reference stays good until the program ends. The variadic
// part goes to the Regex constructor unchanged.
#define KORVANA_PAPER_PATTERN(name, ...)   \
  const core::Regex& name() {              \
    static const core::Regex r(__VA_ARGS__); \
    return r;                              \
  }

// Blanks are taken by possessive parts (`\s*+`), and a number by `\d++`
// followed by an optional possessive fraction: what one part took, the next
// never takes back. Item and type texts end at a non-blank (`.*?\S`), so the
// blanks before a separator belong to the separator alone.

KORVANA_PAPER_PATTERN(pp_section_re,
                      R"(\s*+(?:第\s*+[一二三四五六七八九十\d]++\s*+部分|[一二三四五六七八九十]++\s*+[、，]))")
KORVANA_PAPER_PATTERN(pp_question_re, R"((?s)\s*+(\d{1,2})\s*+[.、．)]\s*+(.*))")
KORVANA_PAPER_PATTERN(pp_score_mark_re, R"([，,（(]\s*+(?:共\s*+)?(\d++(?:\.\d++)?+)\s*+分)")
KORVANA_PAPER_PATTERN(pp_per_question_re, R"(每\s*+题\s*+(\d++(?:\.\d++)?+)\s*+分)")
KORVANA_PAPER_PATTERN(pp_total_re, R"(总\s*+分[：:|\s]*+(\d++)\s*+分)")
KORVANA_PAPER_PATTERN(pp_time_re, R"(考试时间[：:|\s]*+(\d++)\s*+分钟)")
KORVANA_PAPER_PATTERN(pp_case_re, R"(\s*+(?:案例|情景|情境|场景)\s*+[一二三四五六七八九十\d])")
KORVANA_PAPER_PATTERN(pp_option_re, R"((?s)\s*+([A-EＡ-Ｅ])\s*+[.、．)）]\s*+(.*))")
KORVANA_PAPER_PATTERN(pp_answer_re, R"((?s)\s*+答案[：:]\s*+(.*))")
KORVANA_PAPER_PATTERN(pp_bullet_head_re, R"(\s*+[-•·*]\s*+)")
KORVANA_PAPER_PATTERN(pp_answer_seq_re,
                      R"((\d{1,2})\s*+[.、．]\s*+([A-EＡ-Ｅ对错√×TF]{1,5})(?=\s|[,，、;；:：)）（(]|$))")
KORVANA_PAPER_PATTERN(pp_a_mark_re, R"(试卷\s*+A|A\s*+卷)")
KORVANA_PAPER_PATTERN(pp_b_mark_re, R"(试卷\s*+B|B\s*+卷)")
KORVANA_PAPER_PATTERN(pp_number_re, R"(\d++(?:\.\d++)?+)")
KORVANA_PAPER_PATTERN(pp_digits_re, R"(\d+)")
KORVANA_PAPER_PATTERN(pp_choice_token_re, R"([A-E]{1,5})")
KORVANA_PAPER_PATTERN(pp_role_cut_re, R"(\s{2,}|｜|\||考试时间|考试日期|总分|得分|题型)")
// Entered only at the first digit of a run, so a long run is read once.
KORVANA_PAPER_PATTERN(pp_role_score_re, R"((?<!\d)\d++\s*+分(?![\x{4e00}-\x{9fff}]))")
KORVANA_PAPER_PATTERN(
    pp_declared_role_re,
    R"(\s*+(?:考试对象|考核对象|适用对象|适用岗位|考核岗位|适用人员|适用范围|适用|部门)\s*+[：:]\s*+(.*))")
KORVANA_PAPER_PATTERN(pp_bar_re, R"(｜|\|)")

KORVANA_PAPER_PATTERN(st_marker_re, R"((?s)\s*+【([^】]*+)】\s*+(.*))")
KORVANA_PAPER_PATTERN(st_question_marker_re, R"(题目\s*+(?:\d++\s*+)?[｜|、])")
// "题目" and its number end at a bar or at a blank.
KORVANA_PAPER_PATTERN(st_question_head_re,
                      R"(题目(?:\s*+(?:\d++\s*+)?[｜|、]|\s*+\d++\s++|\s++))")
KORVANA_PAPER_PATTERN(st_option_start_re, R"([A-EＡ-Ｅ]\s*+[)）.、])")
KORVANA_PAPER_PATTERN(st_split_re, R"([；;]\s*+|\n)")
KORVANA_PAPER_PATTERN(st_digits_re, R"(\d+)")
KORVANA_PAPER_PATTERN(st_score_tail_re, R"((?s)\s*+(\d++(?:\.\d++)?+)\s*+分?\s*+)")
KORVANA_PAPER_PATTERN(st_a_mark_re, R"([AＡ]\s*+[.)）、])")
KORVANA_PAPER_PATTERN(st_case_line_re, R"((?:案例|情景|情境|场景)\s*+[一二三四五六七八九十百\d])")
KORVANA_PAPER_PATTERN(st_letter_re, R"([A-EＡ-Ｅ])")

KORVANA_PAPER_PATTERN(paper_line_breaks_re, R"([\r\n\t]+)")
KORVANA_PAPER_PATTERN(paper_answer_noise_re, R"([\s,，、.。;；])")
KORVANA_PAPER_PATTERN(paper_key_letter_re, R"([A-E])")

#undef KORVANA_PAPER_PATTERN

namespace {

// `cut` moves only when the answer is true. UTF-8 continuation bytes look like 10xxxxxx, so the
// loop steps back over them to reach the lead byte: for the full-width blank E3 80 80 it passes
// two bytes, and the decrement below takes the third.
bool paper_blank_at_end(std::string_view s, size_t& cut) {
  // The last code point of s[0, cut) when it is a Unicode blank.
  size_t i = cut;
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  // Empty text, or continuation bytes with no lead byte before them, count as no blank, which ends
  // the caller's loop.
  if (i == 0) return false;
  --i;
  const std::string_view last = s.substr(i, cut - i);
  if (core::trim_unicode(last).empty()) {
    cut = i;
    return true;
  }
  return false;
}

// `s` without blanks at its end; whether any went.
bool paper_rstrip(std::string_view& s) {
  size_t cut = s.size();
  bool any = false;
  while (paper_blank_at_end(s, cut)) any = true;
  s = s.substr(0, cut);
  return any;
}

// Compares bytes, which is enough for whole UTF-8 characters: a match cannot begin in the middle
// of another character.
bool paper_strip_suffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

bool paper_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Where the score at the end of `s` starts ("12", "2.5"), or npos.
size_t paper_score_start(std::string_view s) {
  // Reads digits backwards, then takes one fraction at most. In "2.5" it stops after the dot, sees
  // a digit before it and goes on to offset 0; in "1.2.10" the score is "2.10".
  size_t i = s.size();
  while (i > 0 && paper_ascii_digit(s[i - 1])) --i;
  if (i == s.size()) return std::string_view::npos;
  // Without a digit before the dot, the dot stays with the item and only the digits after it are
  // the score.
  if (i >= 2 && s[i - 1] == '.' && paper_ascii_digit(s[i - 2])) {
    size_t j = i - 1;
    while (j > 0 && paper_ascii_digit(s[j - 1])) --j;
    return j;
  }
  return i;
}

}  // namespace

// Peels the line from the right: "逻辑清晰：10分" loses "分", then "10", then the colon. Blanks are
// stripped after each cut, because the next suffix test looks at the very last bytes.
std::optional<ItemScore> pp_rubric_bullet(std::string_view line) {
  const auto head = pp_bullet_head_re().prefix(line);
  if (!head) return std::nullopt;
  std::string_view rest = line.substr(head->end);
  paper_rstrip(rest);
  if (paper_strip_suffix(rest, "分")) paper_rstrip(rest);
  const size_t at = paper_score_start(rest);
  if (at == std::string_view::npos) return std::nullopt;
  ItemScore out;
  out.score = std::string(rest.substr(at));
  std::string_view item = rest.substr(0, at);
  paper_rstrip(item);
  if (paper_strip_suffix(item, ":") || paper_strip_suffix(item, "：")) paper_rstrip(item);
  // A bullet with only a score, such as "- 10分", is no rubric item.
  if (item.empty()) return std::nullopt;
  out.item = std::string(item);
  return out;
}

// Splits what follows the head at its first ASCII digit. For "单选｜2分" the type part is "单选｜" and
// the tail is "2分". A type can therefore hold no digit: "单选2｜2分" fails, since "2｜2分" is not a
// score.
std::optional<ItemScore> st_question_head(std::string_view name) {
  const auto head = st_question_head_re().prefix(name);
  if (!head) return std::nullopt;
  const std::string_view rest = name.substr(head->end);
  size_t digit = 0;
  while (digit < rest.size() && !paper_ascii_digit(rest[digit])) ++digit;
  if (digit == rest.size()) return std::nullopt;
  const auto tail = st_score_tail_re().full(rest.substr(digit));
  if (!tail) return std::nullopt;
  std::string_view type = rest.substr(0, digit);
  // Remembers whether blanks stood before the score, since they may take the place of a bar.
  const bool blanks = paper_rstrip(type);
  // One bar at most is removed. With neither bar nor blank the text is refused, so "单选 2分" is read
  // and "单选2分" is not.
  if (paper_strip_suffix(type, "｜") || paper_strip_suffix(type, "|") ||
      paper_strip_suffix(type, "、"))
    paper_rstrip(type);
  else if (!blanks)
    return std::nullopt;
  if (core::trim_unicode(type).empty()) return std::nullopt;
  // A bar still inside the type means a further field, as in "单选｜难｜2分", and the whole text is
  // refused.
  for (std::string_view bar : {"｜", "|", "、"})
    if (type.find(bar) != std::string_view::npos) return std::nullopt;
  return ItemScore{std::string(type), tail->group(1)};
}

// Takes the rightmost of the four separators, so "a:b=5分" gives the item "a:b". `width` keeps the
// byte length of the one found, because the full-width marks take three bytes and the ASCII ones
// take one.
std::optional<ItemScore> st_rubric_item(std::string_view text) {
  size_t sep = std::string_view::npos, width = 0;
  for (std::string_view mark : {"=", "＝", ":", "："}) {
    const size_t at = text.rfind(mark);
    if (at != std::string_view::npos && (sep == std::string_view::npos || at > sep)) {
      sep = at;
      width = mark.size();
    }
  }
  if (sep == std::string_view::npos) return std::nullopt;
  // Everything after the separator must be the score; a trailing remark makes the whole text no
  // rubric item.
  const auto tail = st_score_tail_re().full(text.substr(sep + width));
  if (!tail) return std::nullopt;
  std::string_view item = text.substr(0, sep);
  paper_rstrip(item);
  if (item.empty()) return std::nullopt;
  return ItemScore{std::string(item), tail->group(1)};
}

}  // namespace korvana::domains::hr::assessment
