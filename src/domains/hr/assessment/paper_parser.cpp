/*
 * Turns the blocks of Word papers into JSON paper trees by pattern matching. `parse_all` reads the
 * files; two or more become one paper, with an answer file merged into a question file where their
 * counts agree, while a single file may be split into A and B variants and then into question and
 * answer regions. `sections_from_blocks` feeds one `PpSectionParser` in document order, because
 * the meaning of a line depends on the section, question and mode left by earlier lines. Answer
 * keys are collected in a separate pass and filled in last, by position.
 */
#include "src/domains/hr/assessment/paper_parser.hpp"

#include "src/core/text.hpp"
#include "src/domains/hr/assessment/paper_text.hpp"
#include "src/domains/hr/assessment/paper_tree.hpp"

namespace korvana::domains::hr::assessment {

namespace {

// ---- recognisers ----

bool pp_is_section(std::string_view line) { return pp_section_re().prefix(line).has_value(); }

// The last mark on the line wins, so a line naming several scores takes the one nearest its end.
std::optional<double> pp_line_score(std::string_view line) {
  auto all = pp_score_mark_re().find_all(line);
  if (all.empty()) return std::nullopt;
  return to_number(all.back().group(1));
}

std::optional<double> pp_first_number(const Regex& re, std::string_view line) {
  auto m = re.search(line);
  if (!m) return std::nullopt;
  return to_number(m->group(1));
}

// Expects text already passed through `normalize_letters`; the whole token must match, so anything
// extra rejects it.
bool pp_is_choice_token(const std::string& normalized) {
  return pp_choice_token_re().full(normalized).has_value();
}

// Compares exactly, without trimming, so callers trim table cells first.
bool pp_is_judge_token(std::string_view token) {
  for (std::string_view t : {"对", "错", "正确", "错误", "√", "×", "T", "F"})
    if (token == t) return true;
  return false;
}

// A missing score becomes null, not 0: later steps test `is_null` to see whether a score may still
// be filled in.
Json pp_num_json(std::optional<double> v) { return v ? Json(*v) : Json(); }

// ---- section and question parsing ----

struct PpSection {
  int seq = 0;
  std::string title;
  // Score on the heading; it becomes the `max_score` of a question synthesised from the whole
  // section.
  std::optional<double> score;
  // Default score for the section's questions. It also lets a numbered line without its own mark
  // count as a question.
  std::optional<double> per_question;
  std::vector<Json> questions;
  // Free text seen before any question; used only as the stem of a synthesised question.
  std::vector<std::string> body;
  size_t body_chars = 0;
};

// Makes the whole section one question, numbered 1, whose stem is the heading plus the collected
// body.
Json pp_synthesised(const PpSection& s, const Json& group, std::optional<double> full) {
  Json q = make_question(1);
  q["group"] = group;
  std::string stem = s.title + "\n" + core::join(s.body, "\n");
  q["stem"] = ucut(utrim(stem), 4000);
  q["max_score"] = pp_num_json(full);
  return q;
}

// Judges by the first row alone. "评分项" is enough by itself, while "分值" needs "要点" or "答案" beside
// it: "分值 | 答案" passes, "题号 | 分值" does not.
bool pp_is_rubric_table(const Block& t) {
  if (t.rows.empty()) return false;
  const std::string head = core::join(t.rows.front(), " ");
  return contains(head, "评分项") ||
         (contains(head, "分值") && (contains(head, "要点") || contains(head, "答案")));
}

class PpSectionParser {
 public:
  void feed(const Block& b) {
    if (b.is_table()) return table(b);
    const std::string line = utrim(b.text);
    if (!line.empty()) paragraph(line);
  }

  // Hands out the parser's own storage for later steps to edit, so the parser must outlive the
  // reference.
  std::vector<PpSection>& sections() { return sections_; }
  // Questions made so far (counted against the paper's bound).
  int& questions() { return questions_; }

 private:
  // How a line that matches no other rule is read: as free text, as a reference point, or as a
  // rubric bullet.
  enum class Mode { kNone, kRef, kRubric };

  PpSection* sec() { return sections_.empty() ? nullptr : &sections_.back(); }
  // The pointer goes into a vector, so adding a question or section may invalidate it; fetch it
  // again after an insert, as `table` does.
  Json* question() {
    if (!has_question_ || sections_.empty() || sections_.back().questions.empty()) return nullptr;
    return &sections_.back().questions.back();
  }

  // Attaches a rubric table to the current question. A section without questions gets a
  // synthesised one first, so that its rubric has an owner. Other tables are skipped here;
  // `pp_collect_keys` looks through them for answer keys.
  void table(const Block& t) {
    if (!pp_is_rubric_table(t)) return;
    Json* target = question();
    if (!target) {
      PpSection* s = sec();
      if (!s || !s->questions.empty()) return;
      count_paper_question(questions_);
      s->questions.push_back(pp_synthesised(*s, group_, s->score));
      has_question_ = true;
      target = question();
    }
    double items_sum = 0;
    bool found = false;
    for (const auto& row : t.rows) {
      if (row.empty() || row[0].empty()) continue;
      // A starts-with test, which also drops header rows repeated further down the table.
      if (row[0].rfind("评分项", 0) == 0 || row[0].rfind("分值", 0) == 0) continue;
      if (row.size() > 1) {
        if (auto m = pp_number_re().search(row[1])) {
          const double v = to_number(m->group(0)).value_or(0);
          (*target)["rubric_items"].push_back({{"item", ucut(row[0], 120)}, {"score", v}});
          items_sum += v;
          found = true;
        }
      }
      // Independent of the score cell: a row without a number still contributes its reference
      // point.
      if (row.size() > 2 && !row[2].empty())
        (*target)["reference_points"].push_back(ucut(row[2], 300));
    }
    // The item sum only fills a gap: rows of 5, 10 and 5 give 20 when no score was stated. `found`
    // keeps a table without numbers from setting 0.
    if ((*target)["max_score"].is_null() && found) (*target)["max_score"] = items_sum;
    // Closes any list opened before the table, so the next plain line is free text again.
    mode_ = Mode::kNone;
  }

  // The first matching rule wins, so the order matters: headings, questions, options and answer
  // lines must be recognised before an open reference or rubric list can swallow them.
  void paragraph(const std::string& line) {
    // 1. section heading
    if (pp_is_section(line)) {
      PpSection s;
      s.seq = static_cast<int>(sections_.size()) + 1;
      s.title = ucut(line, 120);
      s.score = pp_line_score(line);
      s.per_question = pp_first_number(pp_per_question_re(), line);
      sections_.push_back(std::move(s));
      has_question_ = false;
      // A case group ends with its section; questions under the new heading start without one.
      group_ = nullptr;
      mode_ = Mode::kNone;
      return;
    }
    // 2. case line
    if (pp_case_re().prefix(line)) {
      group_ = ucut(line, 80);
      mode_ = Mode::kNone;
      return;
    }
    // 3. numbered question with a score
    if (PpSection* s = sec()) {
      // A numbered line is a question only if it or its section gives a score. Otherwise it falls
      // through, so numbered points in an unscored section can still become reference points.
      if (auto m = pp_question_re().full(line)) {
        const auto score = pp_line_score(line);
        if (score || s->per_question) {
          Json q = make_question(static_cast<int>(s->questions.size()) + 1);
          q["group"] = group_;
          // The marks go first; only then does the punctuation that enclosed them stand at the
          // edge, where it can be stripped.
          std::string stem = utrim(pp_score_mark_re().replace_all(m->group(2), ""));
          stem = strip_chars(stem, U"，,（(） ");
          q["stem"] = ucut(stem, 400);
          // The line's own mark beats the section default: under a per-question score of 2, a line
          // marked 5 gets 5.
          q["max_score"] = pp_num_json(score ? score : s->per_question);
          count_paper_question(questions_);
          s->questions.push_back(std::move(q));
          has_question_ = true;
          mode_ = Mode::kNone;
          return;
        }
      }
    }
    Json* q = question();
    // 4. option line
    if (q && pp_option_re().full(line)) {
      // The array is created with the first option, so a question without options keeps the value
      // `make_question` gave it.
      if (!(*q)["options"].is_array()) (*q)["options"] = Json::array();
      (*q)["options"].push_back(line);
      (*q)["question_type"] = "objective";
      return;
    }
    // 5. answer line
    if (q) {
      if (auto m = pp_answer_re().full(line)) {
        // An answer blank made of underscores strips to nothing and leaves the answer unset, so
        // the key lists can still fill it. The line is consumed either way.
        const std::string v = strip_chars(utrim(m->group(1)), U"_");
        if (!v.empty()) (*q)["correct_answer"] = v;
        return;
      }
    }
    // 6. reference answer heading
    if (contains_any(line, {"参考答案要点", "参考答案", "评分要点", "答案要点", "至少回答"})) {
      // Set even without a current question; the lines that follow are then dropped instead of
      // joining the section body.
      mode_ = Mode::kRef;
      // Takes whichever colon comes first, full-width or ASCII. Positions are bytes: in
      // "参考答案：安全第一" the colon is at 12 and 3 bytes wide, so the text after it starts at 15.
      const size_t a = line.find("：");
      const size_t b = line.find(':');
      size_t cut = std::string::npos;
      size_t width = 0;
      if (a != std::string::npos && (b == std::string::npos || a < b)) {
        cut = a;
        width = std::string_view("：").size();
      } else if (b != std::string::npos) {
        cut = b;
        width = 1;
      }
      if (cut != std::string::npos && q) {
        const std::string rest = utrim(line.substr(cut + width));
        if (!rest.empty()) (*q)["reference_points"].push_back(ucut(rest, 300));
      }
      return;
    }
    // 7. rubric heading
    if (contains(line, "评分标准")) {
      // Text after the heading on the same line is not kept. Until the mode changes, lines that
      // are not bullets are dropped too.
      mode_ = Mode::kRubric;
      return;
    }
    // 8. rubric bullet
    if (mode_ == Mode::kRubric && q) {
      // Unlike a rubric table, bullets do not add up into `max_score`.
      if (auto m = pp_rubric_bullet(line)) {
        (*q)["rubric_items"].push_back(
            {{"item", ucut(m->item, 120)}, {"score", to_number(m->score).value_or(0)}});
        return;
      }
    }
    // 9. reference points
    if (mode_ == Mode::kRef && q) {
      (*q)["reference_points"].push_back(ucut(line, 300));
      return;
    }
    // 10. free text
    if (mode_ != Mode::kNone) return;
    if (q) {
      std::string stem = (*q)["stem"].get<std::string>();
      // The length is checked before appending, so one line may overshoot: a stem of 3990 still
      // takes 200 more characters and ends at 4191 with the newline, then stops growing.
      if (ulen(stem) < 4000) (*q)["stem"] = stem + "\n" + line;
    } else if (PpSection* s = sec()) {
      if (s->body_chars < 4000) {
        s->body.push_back(line);
        s->body_chars += ulen(line);
      }
    }
  }

  std::vector<PpSection> sections_;
  bool has_question_ = false;
  int questions_ = 0;
  // Copied into each new question; null until a case line appears in the section.
  Json group_ = nullptr;
  Mode mode_ = Mode::kNone;
};

// ---- answer keys ----

struct PpKeys {
  // Keys in document order. No question number is kept, so position is the only link to a
  // question.
  std::vector<std::string> choice;
  std::vector<std::string> judge;
};

// Finds keys in two forms: a table row of question numbers above a row of answers, and numbered
// sequences in paragraphs. The two are gathered apart because a key printed both ways would
// otherwise count twice and no longer match the number of questions.
PpKeys pp_collect_keys(const std::vector<Block>& blocks) {
  PpKeys table_keys, para_keys;
  for (const Block& b : blocks) {
    if (b.is_table()) {
      for (size_t i = 0; i + 1 < b.rows.size(); ++i) {
        const auto& head = b.rows[i];
        const auto& vals = b.rows[i + 1];
        if (head.size() != vals.size()) continue;
        int filled = 0;
        bool all_digits = true;
        for (const auto& c : head) {
          if (c.empty()) continue;
          ++filled;
          if (!pp_digits_re().full(c)) all_digits = false;
        }
        // The upper row needs at least two filled cells, all digits: "1 | 2 | 3" above "A | C | B"
        // yields A, C, B.
        if (filled < 2 || !all_digits) continue;
        for (const auto& c : vals) {
          const std::string norm = normalize_letters(utrim(c));
          if (pp_is_choice_token(norm))
            table_keys.choice.push_back(norm);
          else if (pp_is_judge_token(utrim(c)))
            table_keys.judge.push_back(utrim(c));
        }
      }
      continue;
    }
    // A list longer than a paper's questions can match no paper: collecting
    // stops there, and the list (one too long) is then left unused as any
    // list whose count differs from the questions'.
    pp_answer_seq_re().visit_all(b.text, [&](const core::RegexView& m) {
      const std::string token(m.group(2));
      const std::string norm = normalize_letters(token);
      if (pp_is_choice_token(norm))
        para_keys.choice.push_back(norm);
      else if (pp_is_judge_token(token))
        para_keys.judge.push_back(token);
      return para_keys.choice.size() <= kPaperMaxQuestions &&
             para_keys.judge.size() <= kPaperMaxQuestions;
    });
  }
  PpKeys out;
  // Chosen per kind: a table with only choice answers leaves the judge answers to come from
  // paragraphs.
  out.choice = table_keys.choice.empty() ? para_keys.choice : table_keys.choice;
  out.judge = table_keys.judge.empty() ? para_keys.judge : table_keys.judge;
  return out;
}

// A string of mere whitespace counts as blank, so it can be overwritten like null.
bool pp_key_blank(const Json& v) {
  return v.is_null() || (v.is_string() && utrim(v.get<std::string>()).empty());
}

// Fills only blank answers, and per type all or none: with 10 blank questions and 9 keys nothing
// is written, since one gap would shift every later answer. The collected pointers stay valid
// because no question is added here.
void pp_backfill(std::vector<PpSection>& sections, const PpKeys& keys) {
  for (const char* type : {"objective", "judge"}) {
    const auto& list = std::string_view(type) == "objective" ? keys.choice : keys.judge;
    std::vector<Json*> open;
    for (auto& s : sections)
      for (auto& q : s.questions)
        if (q["question_type"] == type && pp_key_blank(q["correct_answer"])) open.push_back(&q);
    if (open.empty() || open.size() != list.size()) continue;
    for (size_t i = 0; i < open.size(); ++i) (*open[i])["correct_answer"] = list[i];
  }
}

// `per_question` and the body text serve parsing only and are left out of the tree.
Json pp_sections_json(const std::vector<PpSection>& sections) {
  Json out = Json::array();
  for (const auto& s : sections)
    out.push_back({{"seq", s.seq},
                   {"title", s.title},
                   {"score", pp_num_json(s.score)},
                   {"questions", Json(s.questions)}});
  return out;
}

// ---- regions ----

size_t pp_answer_region_start(const std::vector<Block>& blocks) {
  // Returns the index of the block that opens the answers, or the block count if there is none.
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i].is_paragraph()) continue;
    const std::string t = utrim(blocks[i].text);
    if (contains_any(t, {"以下为答案", "以下为评分"})) return i;
    if (pp_is_section(t) && contains(t, "答案")) return i;
    // The looser phrases count only in a short line without a full stop, so a sentence in the
    // instructions that mentions the reference answers does not cut the paper.
    if (contains_any(t, {"参考答案", "仅供评卷", "标准答案"}) && ulen(t) <= 30 &&
        !contains(t, "。"))
      return i;
  }
  return blocks.size();
}

// One variant's blocks; `variant` is "A", "B", or null when the paper was not split.
struct PpPart {
  std::vector<Block> blocks;
  Json variant;
};

std::vector<PpPart> pp_split_ab(const std::vector<Block>& blocks) {
  // Starts at 1 so that part A has at least one block. The mark line itself opens part B.
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (!blocks[i].is_paragraph()) continue;
    const std::string t = utrim(blocks[i].text);
    if (!pp_b_mark_re().contains(t) || contains(t, "答案") || contains(t, "评分标准")) continue;
    // A B mark inside a longer line, a question or an option is content, not a divider.
    if (ulen(t) > 20 || pp_question_re().full(t) || pp_option_re().full(t)) continue;
    return {{std::vector<Block>(blocks.begin(), blocks.begin() + static_cast<long>(i)), "A"},
            {std::vector<Block>(blocks.begin() + static_cast<long>(i), blocks.end()), "B"}};
  }
  return {{blocks, nullptr}};
}

Json pp_paper(const PaperMeta& meta, const std::string& kind, Json variant, Json sections) {
  return {{"title", meta.title},
          {"role", meta.role},
          {"total_score", meta.total_score},
          {"duration_min", meta.duration_min},
          {"doc_kind", kind},
          {"variant", std::move(variant)},
          {"sections", std::move(sections)}};
}

// Fills the question file's tree from the answer file, position by
// position; false (nothing changed) when the counts differ.
bool pp_merge(Json& questions_tree, const Json& answers_tree) {
  std::vector<Json*> qs;
  std::vector<const Json*> as;
  for (auto& s : questions_tree)
    for (auto& q : s["questions"]) qs.push_back(&q);
  for (const auto& s : answers_tree)
    for (const auto& q : s["questions"]) as.push_back(&q);
  if (qs.empty() || qs.size() != as.size()) return false;
  for (size_t i = 0; i < qs.size(); ++i) {
    Json& q = *qs[i];
    const Json& a = *as[i];
    // Reference points and rubric from the answer file replace those of the question file, while
    // the answer and score below only fill gaps.
    if (!a["reference_points"].empty()) q["reference_points"] = a["reference_points"];
    if (!a["rubric_items"].empty()) q["rubric_items"] = a["rubric_items"];
    if (pp_key_blank(q["correct_answer"]) && !pp_key_blank(a["correct_answer"]))
      q["correct_answer"] = a["correct_answer"];
    if (q["max_score"].is_null()) q["max_score"] = a["max_score"];
  }
  return true;
}

// Wraps the bare array because `question_count` expects an object with `sections`.
int pp_count(const Json& sections) { return question_count(Json{{"sections", sections}}); }

std::string pp_paragraph_text(const std::vector<Block>& blocks) {
  std::vector<std::string> texts;
  for (const Block& b : blocks)
    if (b.is_paragraph()) texts.push_back(b.text);
  return core::join(texts, "\n");
}

std::string pp_kind_of(const std::filesystem::path& first, const std::vector<Block>& blocks,
                       size_t files) {
  // The file count decides before any text is looked at.
  if (files >= 2) return "paired_qa";
  const std::string text = pp_paragraph_text(blocks);
  if ((pp_a_mark_re().contains(text) && pp_b_mark_re().contains(text)) ||
      contains(first.string(), "AB卷"))
    return "ab_combined";
  return "single_with_answers";
}

}  // namespace

// ---- metadata ----

std::optional<std::string> clean_role(std::string_view raw) {
  // Only the first line is considered. The checks below prefer no role to a doubtful one: form
  // labels, instructions, scores, questions and overlong text all give nullopt.
  std::string s(raw.substr(0, raw.find('\n')));
  if (auto m = pp_role_cut_re().search(s)) s = s.substr(0, m->begin);
  s = strip_chars(s, U"：:　 ");
  if (s.empty() || ulen(s) > 40) return std::nullopt;
  if (contains_any(s, {"阅卷", "管理层", "考试日期", "得分", "日期", "题型", "________"}))
    return std::nullopt;
  if (contains_any(s, {"请", "不得", "详见", "所有", "均为", "作答", "答题", "闭卷", "满分", "及格",
                       "填写", "结合实际", "职责", "本套", "本试卷"}))
    return std::nullopt;
  if (pp_role_score_re().contains(s) || contains_any(s, {"？", "?"})) return std::nullopt;
  // The strip above removes only colons and spaces, so a closing comma or stop is still there and
  // marks a piece of running text.
  for (std::string_view end : {"。", "，", "、", "；"})
    if (s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0)
      return std::nullopt;
  return s;
}

// The role is searched last because its loop returns from the function at the first accepted hit;
// other fields must be set before it.
PaperMeta read_meta(const std::vector<Block>& blocks) {
  PaperMeta meta;
  meta.role = nullptr;
  meta.total_score = nullptr;
  meta.duration_min = nullptr;
  for (const Block& b : blocks)
    if (b.is_paragraph()) {
      meta.title = b.text;
      break;
    }
  auto to_int = [](const std::string& digits) -> Json {
    auto v = core::parse_int(digits);
    return v ? Json(*v) : Json();
  };
  // Returns the first match in document order. That match ends the search even if its digits do
  // not parse, which gives null.
  auto first_hit = [&](const Regex& re, bool rows_too) -> Json {
    for (const Block& b : blocks) {
      if (b.is_paragraph()) {
        if (auto m = re.search(b.text)) return to_int(m->group(1));
        continue;
      }
      for (const auto& row : b.rows) {
        std::vector<std::string> filled;
        for (const auto& c : row) {
          if (auto m = re.search(c)) return to_int(m->group(1));
          if (!c.empty()) filled.push_back(c);
        }
        // Joining the filled cells lets a label and its number in separate cells match: "满分" and
        // "100" are tried as "满分 100".
        if (rows_too) {
          if (auto m = re.search(core::join(filled, " "))) return to_int(m->group(1));
        }
      }
    }
    return nullptr;
  };
  meta.total_score = first_hit(pp_total_re(), true);
  meta.duration_min = first_hit(pp_time_re(), false);

  for (const Block& b : blocks) {
    if (b.is_table()) {
      // The value is the cell right of the label. A candidate `clean_role` rejects does not end
      // the search.
      for (const auto& row : b.rows)
        for (size_t j = 0; j + 1 < row.size(); ++j)
          if (contains_any(row[j], {"考试对象", "适用对象", "考核对象"}))
            if (auto r = clean_role(row[j + 1])) {
              meta.role = *r;
              return meta;
            }
      continue;
    }
    // A declaration at the start of the text or after a bar.
    std::vector<size_t> starts = {0};
    for (const RegexMatch& m : pp_bar_re().find_all(b.text)) starts.push_back(m.end);
    // The end of the text closes the last piece: one bar ending at byte 10 in a text of 30 gives
    // 0, 10, 30, hence the pieces 0–10 and 10–30.
    starts.push_back(b.text.size());
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      // Up to the next bar (included): the role is cut there anyway, and a
      // paragraph of many bars is read once, not once per bar.
      const std::string_view piece =
          std::string_view(b.text).substr(starts[i], starts[i + 1] - starts[i]);
      if (auto m = pp_declared_role_re().prefix(piece))
        if (auto r = clean_role(m->group(1))) {
          meta.role = *r;
          return meta;
        }
    }
  }
  return meta;
}

// Looks only at paragraphs among the first six blocks, so an answer section further down does not
// turn a question paper into an answer document.
bool is_answer_document(const std::vector<Block>& blocks) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < blocks.size() && i < 6; ++i)
    if (blocks[i].is_paragraph()) texts.push_back(blocks[i].text);
  const std::string head = core::join(texts, "\n");
  return contains_any(
      head, {"答案与评分标准", "内部阅卷", "不建议发给考生", "仅供评卷", "阅卷参考", "评分标准"});
}

// `answer_blocks` are searched for keys only and never parsed into questions. Question types must
// be settled before the backfill, which selects questions by type.
Json sections_from_blocks(const std::vector<Block>& blocks,
                          const std::vector<Block>& answer_blocks) {
  PpSectionParser parser;
  for (const Block& b : blocks) parser.feed(b);
  auto& sections = parser.sections();
  bool any = false;
  for (const auto& s : sections) any = any || !s.questions.empty();
  // Whole sections become questions only if no section has any, and only those with a nonzero
  // score.
  if (!any)
    for (auto& s : sections)
      if (s.score && *s.score != 0) {
        count_paper_question(parser.questions());
        s.questions.push_back(pp_synthesised(s, nullptr, s.score));
      }
  // Only questions still typed subjective change; one with options stays objective.
  for (auto& s : sections)
    if (contains(s.title, "判断题"))
      for (auto& q : s.questions)
        if (q["question_type"] == "subjective") q["question_type"] = "judge";
  std::vector<Block> all = blocks;
  all.insert(all.end(), answer_blocks.begin(), answer_blocks.end());
  pp_backfill(sections, pp_collect_keys(all));
  return pp_sections_json(sections);
}

// Opens a file only when there is exactly one; otherwise the count alone settles the kind.
std::string detect_doc_kind(const core::ReaderSlot& slot, const Paths& paths) {
  if (paths.size() >= 2) return "paired_qa";
  if (paths.empty()) return "single_with_answers";
  return pp_kind_of(paths.front(), read_blocks(slot, paths.front()), paths.size());
}

std::vector<Json> parse_all(const core::ReaderSlot& slot, const Paths& paths,
                            const std::optional<std::string>& doc_kind) {
  if (paths.empty()) return {};
  std::vector<std::vector<Block>> files;
  for (const auto& p : paths) files.push_back(read_blocks(slot, p));
  // A given kind replaces detection, but the number of files still chooses the branch below; with
  // several files the kind is only a label.
  const std::string kind =
      doc_kind ? *doc_kind : pp_kind_of(paths.front(), files.front(), paths.size());
  std::vector<Json> out;

  if (files.size() >= 2) {
    std::vector<size_t> answers, questions;
    for (size_t i = 0; i < files.size(); ++i)
      (is_answer_document(files[i]) ? answers : questions).push_back(i);
    Json sections;
    std::string title;
    bool merged = false;
    // Merging pairs the first file of each sort; it fails when their question counts differ.
    if (!answers.empty() && !questions.empty()) {
      Json q_tree = sections_from_blocks(files[questions.front()]);
      const Json a_tree = sections_from_blocks(files[answers.front()]);
      if (pp_merge(q_tree, a_tree)) {
        sections = std::move(q_tree);
        title = read_meta(files[questions.front()]).title;
        merged = true;
      }
    }
    if (!merged) {
      // Without a merge, the tree with the most questions wins, starting from the answer file. A
      // tie keeps the earlier choice: 12 against 12 changes nothing, 13 replaces it.
      const size_t primary = answers.empty() ? 0 : answers.front();
      sections = sections_from_blocks(files[primary]);
      for (size_t i = 0; i < files.size(); ++i) {
        if (i == primary) continue;
        Json other = sections_from_blocks(files[i]);
        if (pp_count(other) > pp_count(sections)) sections = std::move(other);
      }
      title = read_meta(files.front()).title;
    }
    // Metadata is read over all files together, so a total score stated only in the answer file is
    // still found. The title is then set back to the one chosen above.
    std::vector<Block> all;
    for (const auto& f : files) all.insert(all.end(), f.begin(), f.end());
    PaperMeta meta = read_meta(all);
    meta.title = title;
    out.push_back(pp_paper(meta, kind, nullptr, std::move(sections)));
    return out;
  }

  const auto& blocks = files.front();
  // An answer document is parsed whole: a cut at its answer heading would move its content to the
  // side searched only for keys.
  if (is_answer_document(blocks)) {
    out.push_back(pp_paper(read_meta(blocks), kind, nullptr, sections_from_blocks(blocks)));
    return out;
  }
  std::vector<PpPart> parts =
      kind == "ab_combined" ? pp_split_ab(blocks) : std::vector<PpPart>{{blocks, nullptr}};
  for (PpPart& part : parts) {
    size_t cut = pp_answer_region_start(part.blocks);
    // An answer mark in the very first block would leave no questions, so the whole part is parsed
    // as questions instead.
    if (cut == 0) cut = part.blocks.size();
    const std::vector<Block> q(part.blocks.begin(), part.blocks.begin() + static_cast<long>(cut));
    const std::vector<Block> a(part.blocks.begin() + static_cast<long>(cut), part.blocks.end());
    out.push_back(pp_paper(read_meta(part.blocks), kind, part.variant, sections_from_blocks(q, a)));
  }
  return out;
}

// Returns null without files. A variant that matches no paper falls back to the first one, so
// callers that need an exact variant must check the field.
Json parse(const core::ReaderSlot& slot, const Paths& paths,
           const std::optional<std::string>& doc_kind,
           const std::optional<std::string>& variant) {
  std::vector<Json> all = parse_all(slot, paths, doc_kind);
  if (all.empty()) return nullptr;
  if (variant)
    for (const Json& p : all)
      if (p["variant"].is_string() && p["variant"].get<std::string>() == *variant) return p;
  return all.front();
}

}  // namespace korvana::domains::hr::assessment
