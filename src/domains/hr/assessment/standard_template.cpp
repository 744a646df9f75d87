/*
 * Converts exam papers between a paragraph layout with 【marker】 labels and the JSON paper tree.
 * For reading, blocks go one by one into StParser, a state machine that remembers the open
 * question, the current background and the field the last marker opened, so unmarked lines can
 * continue that field. A question joins its section when the next question, section or background
 * starts, or when finish is called, so finish must come last. For writing, render_standard_lines
 * emits the same markers and separators that the parser reads, and the lines are saved as a docx.
 * A change to marker names or separators therefore concerns both directions.
 */
#include "src/domains/hr/assessment/standard_template.hpp"

#include "src/core/text.hpp"
#include "src/domains/hr/assessment/paper_text.hpp"
#include "src/domains/hr/assessment/paper_tree.hpp"

namespace korvana::domains::hr::assessment {

namespace {

enum class StMarker {
  kTitle,
  kRole,
  kTotal,
  kTime,
  kSection,
  kBackground,
  kQuestion,
  kStem,
  kOptions,
  kAnswer,
  kRef,
  kRubric,
  kOther
};

// Folds synonyms into one kind by exact match, so "参考答案" is a key while "答案要点" is a list of
// points. Question markers are matched by prefix instead, because their name also carries number,
// type and marks, as in "题目 1｜简答｜10分".
StMarker st_classify(const std::string& name) {
  auto in = [&name](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
      if (name == n) return true;
    return false;
  };
  if (in({"试卷", "标题"})) return StMarker::kTitle;
  if (in({"适用岗位", "岗位", "考核对象", "适用对象", "考试对象"})) return StMarker::kRole;
  if (in({"总分"})) return StMarker::kTotal;
  if (in({"时长", "考试时间"})) return StMarker::kTime;
  if (in({"大题", "部分"})) return StMarker::kSection;
  if (in({"背景", "情景", "情境", "案例背景"})) return StMarker::kBackground;
  if (st_question_marker_re().prefix(name)) return StMarker::kQuestion;
  if (in({"题干", "题目正文", "正文"})) return StMarker::kStem;
  if (in({"选项"})) return StMarker::kOptions;
  if (in({"答案", "正确答案", "参考答案"})) return StMarker::kAnswer;
  if (in({"参考要点", "答案要点", "要点"})) return StMarker::kRef;
  if (in({"评分", "评分标准", "评分项"})) return StMarker::kRubric;
  return StMarker::kOther;
}

// Single and multiple choice both become "objective"; the difference isn't stored, and
// st_type_word works it out again from the key. Words not listed here, such as 简答, mean a written
// question.
std::string st_type_of(const std::string& word) {
  for (std::string_view w : {"单选", "选择", "单项选择", "多选", "多项选择"})
    if (word == w) return "objective";
  if (word == "判断" || word == "判断题") return "judge";
  return "subjective";
}

// Takes the first run of digits, so "90分钟" gives 90. Null means that no number was found or that
// it didn't parse, which keeps it distinct from a real 0.
Json st_first_int(const std::string& value) {
  if (auto m = st_digits_re().search(value))
    if (auto v = core::parse_int(m->group(0))) return *v;
  return nullptr;
}

// Cuts the text at each separator match and cleans the pieces: "先看流量结构；核对点击率。" gives two points
// without the final stop. Empty pieces are dropped.
std::vector<std::string> st_split_values(const std::string& value) {
  std::vector<std::string> out;
  size_t last = 0;
  auto take = [&out](std::string_view chunk) {
    std::string p = strip_chars(utrim(chunk), U" 。.、");
    // Stripping punctuation can expose further white space, so the piece is trimmed a second time
    // before the emptiness check.
    p = utrim(p);
    if (!p.empty()) out.push_back(std::move(p));
  };
  for (const RegexMatch& m : st_split_re().find_all(value)) {
    take(std::string_view(value).substr(last, m.begin - last));
    last = m.end;
  }
  // Takes the rest after the last separator. With no separator at all, this is the whole value.
  take(std::string_view(value).substr(last));
  return out;
}

void st_add_points(Json& q, const std::string& value) {
  for (auto& p : st_split_values(value)) q["reference_points"].push_back(p);
}

// Turns pieces such as "表达清晰=2" into an item worth 2. A piece that st_rubric_item can't read is
// skipped, and a score that can't be converted counts as 0. Items are appended, so continuation
// lines extend the list.
void st_add_rubric(Json& q, const std::string& value) {
  for (const auto& p : st_split_values(value))
    if (auto m = st_rubric_item(p))
      q["rubric_items"].push_back(
          {{"item", ucut(utrim(m->item), 120)}, {"score", to_number(m->score).value_or(0)}});
}

// Option lines cut from text: chunks starting with a letter and separator.
std::vector<std::string> st_split_options(std::string_view text) {
  std::vector<size_t> cuts;
  for (const RegexMatch& m : st_option_start_re().find_all(text)) cuts.push_back(m.begin);
  std::vector<std::string> out;
  // The bounds are 0, each option start and the end of the text, so every neighbouring pair
  // encloses one chunk. "A) 提高点击率  B) 降低运费" gives an empty chunk before A, which is dropped, and
  // then two options.
  std::vector<size_t> bounds = {0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(text.size());
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (bounds[i + 1] < bounds[i]) continue;
    std::string chunk = utrim(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    // The prefix test discards text standing before the first option, which is the one chunk that
    // doesn't begin at an option mark.
    if (!chunk.empty() && st_option_start_re().prefix(chunk)) out.push_back(std::move(chunk));
  }
  return out;
}

void st_add_options(Json& q, const std::string& value) {
  // The field may not hold an array yet. An existing array is kept, so options spread over several
  // lines add up.
  if (!q["options"].is_array()) q["options"] = Json::array();
  for (auto& o : st_split_options(value)) q["options"].push_back(o);
}

// Options written inside the stem ("问题…… A. x B. y"): the first "A"
// position with a stem of 3+ characters before it and options running
// A, B, C… without gaps.
void st_inline_options(Json& q) {
  const std::string stem = q["stem"].get<std::string>();
  for (const RegexMatch& m : st_a_mark_re().find_all(stem)) {
    const std::string before = urtrim(std::string_view(stem).substr(0, m.begin));
    if (ulen(before) < 3) continue;
    const auto opts = st_split_options(std::string_view(stem).substr(m.begin));
    if (opts.size() < 2) continue;
    // The first character of option i must normalise to 'A' + i, so A, B, C passes and A, C fails.
    // This keeps a stray letter in the wording from being taken for a list of choices; the search
    // then moves on to the next "A".
    bool run = true;
    for (size_t i = 0; i < opts.size() && run; ++i)
      run = normalize_letters(ucut(opts[i], 1)) == std::string(1, static_cast<char>('A' + i));
    if (!run) continue;
    q["stem"] = before;
    q["options"] = Json(opts);
    // Only the written type is changed. A true/false question keeps its type even when choices are
    // found in its stem.
    if (q["question_type"] == "subjective") q["question_type"] = "objective";
    return;
  }
}

// Collects one paper from paragraphs fed in document order. At most one question is open at a
// time, in q_; its heading text and stem are gathered in short_title_ and stem_ and joined in
// close().
class StParser {
 public:
  explicit StParser(std::string fallback_title) : fallback_title_(std::move(fallback_title)) {}

  void feed(const std::string& raw) {
    const std::string para = utrim(raw);
    if (para.empty()) return;
    auto m = st_marker_re().full(para);
    // The whole paragraph must fit the marker pattern; otherwise it is treated as a continuation
    // of what came before.
    if (!m) return plain(para);
    const std::string name = utrim(m->group(1));
    const std::string value = utrim(m->group(2));
    switch (st_classify(name)) {
      case StMarker::kTitle:
        title_ = value;
        break;
      case StMarker::kRole:
        role_ = value.empty() ? Json() : Json(value);
        break;
      case StMarker::kTotal:
        total_ = st_first_int(value);
        break;
      case StMarker::kTime:
        time_ = st_first_int(value);
        break;
      case StMarker::kSection: {
        // Must run before the new section is added, because close() stores the question in the
        // last section and still reads the old background.
        close();
        Json score;
        // Uses the first number in the heading, so "二、客观题（45分）" gives 45. Without a number the
        // score stays null.
        if (auto n = pp_number_re().search(value)) score = to_number(n->group(0)).value_or(0);
        sections_.push_back({{"seq", sections_.size() + 1},
                             {"title", ucut(value, 120)},
                             {"score", score},
                             {"questions", Json::array()}});
        // A background applies within its own section and doesn't carry over to the next.
        background_.reset();
        field_ = Field::kNone;
        break;
      }
      case StMarker::kBackground:
        // Closes the open question first so that it keeps the earlier background. The new one then
        // applies to the questions that follow, until another background or section replaces it.
        close();
        background_ = value;
        field_ = Field::kBackground;
        break;
      case StMarker::kQuestion:
        start_question(name, value);
        break;
      case StMarker::kStem:
        // Stem, option, answer, point and rubric markers are ignored while no question is open. A
        // repeated stem marker adds a line and doesn't replace the text.
        if (q_) {
          if (!stem_.empty()) stem_ += "\n";
          stem_ += value;
          field_ = Field::kStem;
        }
        break;
      case StMarker::kOptions:
        if (q_) {
          st_add_options(*q_, value);
          // Having options marks a question as a choice question even if its heading didn't say
          // so. The judge type is left alone.
          if ((*q_)["question_type"] == "subjective") (*q_)["question_type"] = "objective";
          field_ = Field::kOptions;
        }
        break;
      case StMarker::kAnswer:
        // An empty answer marker changes neither the key nor the field being continued.
        if (q_ && !value.empty()) {
          (*q_)["correct_answer"] = value;
          // The key is a single value, so unmarked lines after it aren't attached to anything.
          field_ = Field::kNone;
        }
        break;
      case StMarker::kRef:
        if (q_) {
          st_add_points(*q_, value);
          field_ = Field::kRef;
        }
        break;
      case StMarker::kRubric:
        if (q_) {
          st_add_rubric(*q_, value);
          field_ = Field::kRubric;
        }
        break;
      case StMarker::kOther:
        // An unknown marker inside a stem is kept whole, label included, since it may be part of
        // the question's wording. Elsewhere it is dropped.
        if (q_ && field_ == Field::kStem) stem_ += "\n" + para;
        break;
    }
  }

  Json finish() {
    // The last question has no following marker to close it, so this call is what stores it.
    close();
    return {{"title", title_.empty() ? fallback_title_ : title_},
            {"role", role_},
            {"total_score", total_},
            {"duration_min", time_},
            {"doc_kind", "standard"},
            {"variant", nullptr},
            {"sections", sections_}};
  }

 private:
  // Names the field that unmarked lines continue. kNone means they are dropped.
  enum class Field { kNone, kStem, kRef, kRubric, kOptions, kBackground };

  void plain(const std::string& para) {
    // A line that opens a case acts like a background marker even without one: it ends the open
    // question and applies to those after it.
    if (st_case_line_re().prefix(para)) {
      close();
      background_ = para;
      field_ = Field::kBackground;
      return;
    }
    if (q_) {
      switch (field_) {
        case Field::kStem:
          stem_ += stem_.empty() ? para : "\n" + para;
          break;
        case Field::kRef:
          st_add_points(*q_, para);
          break;
        case Field::kRubric:
          st_add_rubric(*q_, para);
          break;
        case Field::kOptions:
          st_add_options(*q_, para);
          break;
        default:
          break;
      }
      return;
    }
    // Reached only with no question open, so a background can run over several paragraphs until
    // its first question starts.
    if (field_ == Field::kBackground && background_) *background_ += "\n" + para;
  }

  void start_question(const std::string& name, const std::string& value) {
    // Stores the previous question first; the section size used for the new seq below depends on
    // it.
    close();
    count_paper_question(questions_);
    // Creates a placeholder section for questions that come before any section marker. close()
    // relies on this when it calls back() on the list.
    if (sections_.empty())
      sections_.push_back({{"seq", 1},
                           {"title", "（未分大题）"},
                           {"score", nullptr},
                           {"questions", Json::array()}});
    Json& sec = sections_.back();
    // Numbers restart at 1 in each section, unlike the global numbers used in grading.
    Json q = make_question(static_cast<int>(sec["questions"].size()) + 1);
    // Reads type and marks from the heading: "题目 1｜简答｜10分" gives 简答 and 10. If the heading doesn't
    // fit, the values from make_question stay.
    if (auto m = st_question_head(name)) {
      q["question_type"] = st_type_of(utrim(m->item));
      q["max_score"] = to_number(m->score).value_or(0);
    }
    if (q["question_type"] == "objective") q["options"] = Json::array();
    q_ = std::move(q);
    short_title_ = value;
    stem_.clear();
    field_ = Field::kStem;
  }

  void close() {
    if (!q_) return;
    Json q = std::move(*q_);
    // Emptying q_ makes a second close() do nothing, so callers needn't check whether a question
    // is open.
    q_.reset();
    const std::string text = utrim(stem_);
    std::string stem;
    // Joins the heading text and the stem with a line break. render_standard_lines relies on this
    // when it moves the first line of a written question back into the heading.
    if (!short_title_.empty() && !text.empty())
      stem = short_title_ + "\n" + text;
    else
      stem = short_title_.empty() ? text : short_title_;
    stem = utrim(stem);
    if (background_ && !background_->empty()) {
      // Text that begins with one of these phrases tells takers how to answer and isn't case
      // material, so it isn't copied into the stem.
      bool instructions = false;
      for (std::string_view w : {"答题要求", "作答要求", "作答说明", "答题说明", "考试说明",
                                 "使用说明", "答题须知", "考生须知"})
        instructions = instructions || background_->rfind(w, 0) == 0;
      // The background is written into each question it covers, so a question can be shown or
      // graded on its own.
      if (!instructions) stem = utrim("【背景】" + *background_ + "\n\n" + stem);
    }
    // The limit covers the background as well, so a long background leaves less room for the
    // question's own text.
    q["stem"] = ucut(stem, 4000);
    // Looks for choices in the stem only if none were given by marker, so explicit options win.
    if (!q["options"].is_array() || q["options"].empty()) st_inline_options(q);
    sections_.back()["questions"].push_back(std::move(q));
    stem_.clear();
    short_title_.clear();
  }

  std::string fallback_title_;
  int questions_ = 0;
  std::string title_;
  Json role_ = nullptr;
  Json total_ = nullptr;
  Json time_ = nullptr;
  Json sections_ = Json::array();
  std::optional<std::string> background_;
  std::optional<Json> q_;
  std::string short_title_;
  std::string stem_;
  Field field_ = Field::kNone;
};

std::string st_score_text(const Json& v) {
  if (!v.is_number()) return "";
  return number_text(v.get<double>());
}

// Chooses the word for a question heading. An objective question whose key has two or more
// letters, such as "ABDE", is 多选; with one letter or no text key it is 单选.
std::string st_type_word(const Json& q) {
  const std::string type = q.value("question_type", Json("")).is_string()
                               ? q.value("question_type", std::string())
                               : std::string();
  if (type == "judge") return "判断";
  if (type != "objective") return "简答";
  const Json key = q.value("correct_answer", Json());
  if (key.is_string()) {
    if (st_letter_re().find_all(normalize_letters(key.get<std::string>())).size() >= 2) return "多选";
  }
  return "单选";
}

// One paragraph per line, because the parser expects each marker to start its own paragraph.
std::vector<Block> st_blocks(const std::vector<std::string>& lines) {
  std::vector<Block> out;
  for (const auto& l : lines) out.push_back(Block::paragraph(l));
  return out;
}

}  // namespace

// One question or stem marker is enough. Title or section markers alone don't count, because other
// layouts may have those too.
bool looks_standard(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    if (!b.is_paragraph()) continue;
    if (auto m = st_marker_re().full(b.text)) {
      const std::string name = utrim(m->group(1));
      if (name.rfind("题目", 0) == 0 || name == "题干") return true;
    }
  }
  return false;
}

Json parse_standard_blocks(const std::vector<Block>& blocks, const std::string& fallback_title) {
  StParser p(fallback_title);
  for (const Block& b : blocks)
    if (b.is_paragraph()) p.feed(b.text);
  return p.finish();
}

Json parse_standard(const core::ReaderSlot& slot, const std::filesystem::path& path) {
  return parse_standard_blocks(read_blocks(slot, path), path.stem().string());
}

// Reads each file once and uses the same blocks for both the check and the parse. Files in another
// layout are left out of the result, and nullopt tells the caller that none of them fitted.
std::optional<std::vector<Json>> parse_standard_files(
    const core::ReaderSlot& slot, const std::vector<std::filesystem::path>& paths) {
  std::vector<Json> out;
  for (const auto& p : paths) {
    const auto blocks = read_blocks(slot, p);
    if (looks_standard(blocks)) out.push_back(parse_standard_blocks(blocks, p.stem().string()));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> render_standard_lines(const Json& paper) {
  std::vector<std::string> lines;
  lines.push_back("【试卷】" + json_str(paper, "title"));
  if (paper.value("role", Json()).is_string())
    lines.push_back("【适用岗位】" + json_str(paper, "role"));
  if (paper.value("total_score", Json()).is_number())
    lines.push_back("【总分】" + st_score_text(paper["total_score"]));
  // A duration of 0 is treated as not set and gets no line, while a total of 0 is still written.
  if (paper.value("duration_min", Json()).is_number() && paper["duration_min"].get<double>() != 0)
    lines.push_back("【时长】" + st_score_text(paper["duration_min"]) + "分钟");
  lines.emplace_back("");
  const Json sections = paper.value("sections", Json::array());
  for (const Json& s : sections) {
    if (!s.is_object()) continue;
    lines.push_back("【大题】" + json_str(s, "title"));
    lines.emplace_back("");
    for (const Json& q : s.value("questions", Json::array())) {
      if (!q.is_object()) continue;
      const bool subjective = st_type_word(q) == "简答";
      const auto stem_lines = core::split(json_str(q, "stem"), "\n");
      std::string short_title;
      std::vector<std::string> body;
      // For a written question with stem "销量诊断\n请诊断原因", the first line goes into the heading and
      // the second becomes the 题干. Choice and true/false questions keep all their lines in the
      // body. Blank lines are dropped, as the parser would skip them anyway.
      for (size_t i = 0; i < stem_lines.size(); ++i) {
        if (i == 0 && subjective && stem_lines.size() > 1)
          short_title = stem_lines[0];
        else if (!utrim(stem_lines[i]).empty())
          body.push_back(stem_lines[i]);
      }
      lines.push_back(urtrim("【题目 " + std::to_string(json_int(q, "seq")) + "｜" +
                             st_type_word(q) + "｜" + st_score_text(q.value("max_score", Json())) +
                             "分】" + short_title));
      // Only the first body line gets the marker; the rest follow as plain paragraphs, which the
      // parser adds to the open stem.
      for (size_t i = 0; i < body.size(); ++i)
        lines.push_back(i == 0 ? "【题干】" + body[i] : body[i]);
      const Json options = q.value("options", Json());
      if (options.is_array() && !options.empty()) {
        std::vector<std::string> texts;
        for (const Json& o : options) texts.push_back(o.is_string() ? o.get<std::string>() : "");
        // No separator character is needed between options, because the parser cuts at the option
        // letters.
        lines.push_back("【选项】" + core::join(texts, "  "));
      }
      const Json key = q.value("correct_answer", Json());
      if (key.is_string() && !utrim(key.get<std::string>()).empty())
        lines.push_back("【答案】" + key.get<std::string>());
      const Json points = q.value("reference_points", Json::array());
      if (points.is_array() && !points.empty()) {
        std::vector<std::string> texts;
        for (const Json& p : points) texts.push_back(p.is_string() ? p.get<std::string>() : "");
        lines.push_back("【参考要点】" + core::join(texts, "；"));
      }
      const Json items = q.value("rubric_items", Json::array());
      if (items.is_array() && !items.empty()) {
        std::vector<std::string> texts;
        // Writes each item as name=score, the form st_add_rubric reads back, for example "表达清晰=2".
        for (const Json& it : items)
          texts.push_back(json_str(it, "item") + "=" + st_score_text(it.value("score", Json())));
        lines.push_back("【评分】" + core::join(texts, "；"));
      }
      lines.emplace_back("");
    }
  }
  return lines;
}

std::filesystem::path render_standard(const Json& paper, const std::filesystem::path& out_path) {
  write_docx(out_path, st_blocks(render_standard_lines(paper)));
  return out_path;
}

std::filesystem::path build_blank_template(const std::filesystem::path& out_path) {
  // Sample content in the layout that the parser reads, with one question of each type. Its
  // figures serve as a model for the user: the two sections are worth 55 and 45, matching the
  // total of 100, and the first question's criteria of 4, 4 and 2 add up to its 10 marks. Keep the
  // wording in step with the names in st_classify.
  const std::vector<std::string> lines = {
      "【试卷】（填写试卷名称，例如：2026 年度电商运营专员晋升考试）",
      "【适用岗位】（例如：电商运营专员）",
      "【总分】100",
      "【时长】90分钟",
      "",
      "★ 填写说明（导入前请删除本说明段）：",
      "★ 每个【标记】独占一行，标记后写内容；内容多行就直接换行续写，会自动归到上一个标记。",
      "★ 题型 = 简答 / 单选 / 多选 / "
      "判断。简答填【参考要点】【评分】；单选/多选填【选项】【答案】；判断填【答案】（对/错）。",
      "★ 分值写在【题目 N｜类型｜分值】里，全卷各题分值之和必须等于【总分】。",
      "★ 案例/情景题的共同背景写在【背景】里（会展示给作答人，作用于该大题后续题目）。",
      "",
      "【大题】一、真实业务案例题（55分）",
      "【背景】（可选）店铺一款主推连衣裙上架两个月，访客数不低但成交很少，仓库还压着 3000 "
      "件库存，旺季前必须消化。",
      "",
      "【题目 1｜简答｜10分】（可选）销量诊断",
      "【题干】请结合店铺后台数据，诊断这款连衣裙卖不动的主要原因，并说明你会先看哪些数据。",
      "提示：可以从流量来源、转化率、客单价、评价和竞品价格等角度分析。",
      "【参考要点】先看流量结构；核对点击率与转化率；检查主图和详情页；对比竞品价格；查看评价与退货"
      "原因",
      "【评分】数据诊断思路=4；原因定位准确=4；表达清晰=2",
      "",
      "【大题】二、客观题（45分）",
      "",
      "【题目 2｜单选｜3分】商品主图的首要作用是什么？",
      "【选项】A) 提高点击率  B) 降低运费  C) 增加库存  D) 减少客服咨询",
      "【答案】A",
      "",
      "【题目 3｜多选｜4分】以下哪些做法符合平台规则？（多选）",
      "【选项】A) 如实描述商品材质  B) 按承诺时间发货  C) 刷单提升销量  D) 及时处理售后  E) "
      "明码标价",
      "【答案】ABDE",
      "",
      "【题目 4｜判断｜2分】为了冲销量，可以在详情页写“全网最低价”。",
      "【答案】错",
      "",
  };
  write_docx(out_path, st_blocks(lines));
  return out_path;
}

}  // namespace korvana::domains::hr::assessment
