// The patterns the paper readers run over uploaded text, one accessor each,
// compiled once and shared by threads. Each says how it is applied: full()
// (the whole text), prefix() (from the start) or anywhere (search, find_all,
// visit_all, replace_all).
//
// Every one stays linear in its subject: no two adjacent parts can take the
// same characters (blanks go to one possessive part, a repeated class that a
// search may enter anywhere is entered only at the start of its run), so
// PCRE2 never backtracks over a run of blanks or digits. A pattern that
// still reaches PCRE2's limit throws core::RegexLimitError, which the paper
// route reports as an unreadable paper.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "src/core/regex.hpp"

namespace korvana::domains::hr::assessment {

// ---- free-form papers ----
const core::Regex& pp_section_re();      // prefix: "第一部分", "二、"
const core::Regex& pp_question_re();     // full: "3. stem" → number, stem
const core::Regex& pp_score_mark_re();   // anywhere: "（5分）", "，共 10 分"
const core::Regex& pp_per_question_re(); // anywhere: "每题 2 分"
const core::Regex& pp_total_re();        // anywhere: "总分：100分"
const core::Regex& pp_time_re();         // anywhere: "考试时间：90分钟"
const core::Regex& pp_case_re();         // prefix: "案例一"
const core::Regex& pp_option_re();       // full: "B、text" → letter, text
const core::Regex& pp_answer_re();       // full: "答案：text"
const core::Regex& pp_bullet_head_re();  // prefix: "- ", "• "
const core::Regex& pp_answer_seq_re();   // anywhere: "1.A 2.BC 3.对"
const core::Regex& pp_a_mark_re();       // anywhere: "试卷A", "A卷"
const core::Regex& pp_b_mark_re();       // anywhere: "试卷B", "B卷"
const core::Regex& pp_number_re();       // anywhere: "12", "2.5"
const core::Regex& pp_digits_re();       // full: "12"
const core::Regex& pp_choice_token_re(); // full: "ABD"
const core::Regex& pp_role_cut_re();     // anywhere: where a role text ends
const core::Regex& pp_role_score_re();   // anywhere: "5分" not followed by an ideograph
const core::Regex& pp_declared_role_re();// prefix: "考试对象：text"
const core::Regex& pp_bar_re();          // anywhere: "｜" or "|"

// ---- papers written on the standard template ----
const core::Regex& st_marker_re();          // full: "【name】value" (name to be trimmed)
const core::Regex& st_question_marker_re(); // prefix: "题目3｜"
const core::Regex& st_question_head_re();  // prefix: "题目3｜", "题目 3 ", "题目 "
const core::Regex& st_option_start_re();    // anywhere: "A）", "Ｂ."
const core::Regex& st_split_re();           // anywhere: "；", "\n"
const core::Regex& st_digits_re();          // anywhere: "12"
const core::Regex& st_score_tail_re();  // full: "5", " 2.5 分 " → score
const core::Regex& st_a_mark_re();          // anywhere: "A." where inline options start
const core::Regex& st_case_line_re();       // prefix: "案例一"
const core::Regex& st_letter_re();          // anywhere: "A"–"E", full-width too

// ---- both ----
const core::Regex& paper_line_breaks_re();  // anywhere: runs of CR, LF and TAB
const core::Regex& paper_answer_noise_re(); // anywhere: blanks and list punctuation
const core::Regex& paper_key_letter_re();   // anywhere: "A"–"E"

// ---- lines read in code around the patterns above ----
// Each reads its line once: the text before a score is found from the end,
// never by a pattern trying every place the text could stop.
struct ItemScore {
  std::string item;   // never ending in a blank
  std::string score;  // "10", "2.5"
};
// "- 逻辑清晰：10分" → {"逻辑清晰", "10"}: a bullet, the item, an optional
// colon, the score, an optional "分".
std::optional<ItemScore> pp_rubric_bullet(std::string_view line);
// "题目3｜单选｜2分" → {"单选", "2"}: the head, the type, a bar or blanks,
// the score.
std::optional<ItemScore> st_question_head(std::string_view name);
// "逻辑=5分" → {"逻辑", "5"}: the item up to its last "=" or ":", the score.
std::optional<ItemScore> st_rubric_item(std::string_view text);

}  // namespace korvana::domains::hr::assessment
