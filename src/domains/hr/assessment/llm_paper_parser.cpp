/*
 * Asks a chat model to turn the full text of exam papers into JSON and rebuilds the reply as paper
 * trees with fixed keys. Text from the files is joined, cut to a character limit and sent up to
 * three times until a reply holds a non-empty list of papers. The reply is taken as loosely typed:
 * wrong types become defaults, nulls or text, except a rubric score that is not a number, which
 * throws. An empty result means that the caller should use another parser, and exceptions from the
 * chat or the normalisation pass through to the caller.
 */
#include "src/domains/hr/assessment/llm_paper_parser.hpp"

#include <cmath>
#include <stdexcept>

#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/assessment/docx.hpp"
#include "src/domains/hr/assessment/paper_text.hpp"
#include "src/domains/hr/assessment/paper_tree.hpp"

namespace korvana::domains::hr::assessment {

namespace {

auto llm_parse_log() { return core::logger("src.domains.hr.assessment.llm_paper_parser"); }

// Values of other types are serialised instead of refused, so a model that sends the number 5
// where text is expected yields "5".
std::string llm_parse_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return dump_http(v);
}

// Null, "", [], {}, false and 0 all count as no value. The answer key and the role use this test
// to decide on null.
bool llm_parse_empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
         (v.is_array() && v.empty()) || (v.is_object() && v.empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0);
}

// A number, or a number written as text; nothing otherwise.
std::optional<double> llm_parse_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return to_number(v.get<std::string>());
  return std::nullopt;
}

// Whole numbers truncate; integer text converts; anything else is null.
Json llm_parse_int(const Json& v) {
  if (v.is_number_integer()) return v;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Infinity and NaN have no integer form, so they must be turned away before the cast. A finite
    // 99.9 becomes 99.
    if (!std::isfinite(d)) return nullptr;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string())
    if (auto i = core::parse_int(v.get<std::string>())) return *i;
  return nullptr;
}

// A missing key and a value that is not a list both give an empty list, so the loops over the
// result need no type checks.
Json llm_parse_list(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : Json::array();
}

Json llm_parse_question(const Json& raw, int seq) {
  // value() throws on anything but an object, so other types are replaced by an empty object. Such
  // an entry still yields a question, with a blank stem and the defaults of make_question.
  const Json q = raw.is_object() ? raw : Json::object();
  Json out = make_question(seq);
  // Trimming comes first so that leading blanks do not use up the 400 characters.
  out["stem"] = ucut(utrim(llm_parse_text(q.value("stem", Json()))), 400);
  // Without a usable number the field keeps what make_question put there.
  if (auto n = llm_parse_number(q.value("max_score", Json()))) out["max_score"] = *n;
  for (const Json& p : llm_parse_list(q, "reference_points"))
    out["reference_points"].push_back(ucut(llm_parse_text(p), 300));
  for (const Json& it : llm_parse_list(q, "rubric_items")) {
    if (!it.is_object()) continue;
    const Json score = it.value("score", Json());
    // A missing or null score counts as 0, but a score that is present and cannot be read throws.
    // That abandons the whole reply, not just this item, and paper_bank_reparse_source then falls
    // back to its pattern-based parser.
    double s = 0;
    if (!score.is_null()) {
      auto n = llm_parse_number(score);
      if (!n) throw std::invalid_argument("rubric score is not a number: " + llm_parse_text(score));
      s = *n;
    }
    out["rubric_items"].push_back(
        {{"item", ucut(llm_parse_text(it.value("item", Json())), 120)}, {"score", s}});
  }
  const std::string type = core::lower(llm_parse_text(q.value("question_type", Json())));
  // Case is ignored, so "Judge" is stored as "judge"; a type outside the three, such as "single",
  // becomes "subjective".
  out["question_type"] =
      (type == "objective" || type == "judge" || type == "subjective") ? type : "subjective";
  const Json options = q.value("options", Json());
  // An empty list or a value of another type leaves the default options in place.
  if (options.is_array() && !options.empty()) {
    Json list = Json::array();
    for (const Json& o : options) list.push_back(llm_parse_text(o));
    out["options"] = std::move(list);
  }
  const Json key = q.value("correct_answer", Json());
  out["correct_answer"] = llm_parse_empty(key) ? Json() : key;
  return out;
}

}  // namespace

// The key names and the permitted values in this text are the ones that llm_parse_question and
// normalize_llm_paper look up. Renaming a key on one side only makes its values silently turn into
// defaults.
const std::string& llm_parse_system_prompt() {
  static const std::string prompt =
      "你是中文笔试试卷的结构化助手。用户会给出一份或多份试卷文件的全文（可能包含试题部分和答案/"
      "评分标准部分），请把整份试卷转换成题目树 JSON。必须遵守以下规则：\n"
      "1. 一个文件里可能只有一套试卷，也可能是 A/B 两套试卷；每套试卷单独输出为 papers 中的一项，"
      "variant 写 \"A\" 或 \"B\"，只有一套时写 null。\n"
      "2. 答案区（参考答案、评分标准、阅卷说明等）不得输出成新的题目：其中的答案填入对应题目的 "
      "correct_answer，参考答案要点填入 reference_points，评分点及分值填入 rubric_items；"
      "“请勿查看答案”之类的提示既不是题目也不是答案。\n"
      "3. question_type 只能是 \"objective\"（带选项的单选/多选题；多选答案写成连续字母，如 "
      "ABD）、\"judge\"（判断题；答案写 \"对\" 或 \"错\"）或 \"subjective\"（其余需要作答的题）。\n"
      "4. max_score 取试卷上标注的该题分值；大题标题 title 保持原文，不要改写。\n"
      "5. total_score、duration_min、role 取自试卷中的声明（总分、考试时间、考试对象/适用岗位）；"
      "没有声明 role 时写 null。\n"
      "6. options 逐字照抄选项原文（含字母前缀）；主观题的 options 写 null。\n"
      "7. 试卷里没有给出的答案写空字符串，绝不编造答案、分值或评分点。\n"
      "只输出 JSON，不要任何解释，结构如下：\n"
      "{\"papers\": [{\"variant\": \"A\"|\"B\"|null, \"title\": \"\", \"role\": null, "
      "\"total_score\": 100, \"duration_min\": 90, \"sections\": [{\"title\": \"\", \"questions\": "
      "[{\"stem\": \"\", \"question_type\": \"subjective\", \"max_score\": 10, \"options\": null, "
      "\"correct_answer\": \"\", \"reference_points\": [\"\"], \"rubric_items\": [{\"item\": \"\", "
      "\"score\": 5}]}]}]}]}";
  return prompt;
}

// Builds a tree for whatever the model sent, even a value that is not an object. Sections are
// numbered from 1, and questions start again at 1 in each section: the first question of the
// second section has seq 1, not a running number.
Json normalize_llm_paper(const Json& paper, const std::string& doc_kind) {
  const Json p = paper.is_object() ? paper : Json::object();
  Json sections = Json::array();
  int seq = 0;
  for (const Json& s : llm_parse_list(p, "sections")) {
    const Json sec = s.is_object() ? s : Json::object();
    Json questions = Json::array();
    int qseq = 0;
    for (const Json& q : llm_parse_list(sec, "questions"))
      questions.push_back(llm_parse_question(q, ++qseq));
    sections.push_back({{"seq", ++seq},
                        {"title", ucut(utrim(llm_parse_text(sec.value("title", Json()))), 120)},
                        {"score", nullptr},
                        {"questions", std::move(questions)}});
  }
  const std::string title = utrim(llm_parse_text(p.value("title", Json())));
  const Json role = p.value("role", Json());
  // Only the exact letters "A" and "B" survive below; "a" or "A卷" is stored as null.
  const std::string variant = llm_parse_text(p.value("variant", Json()));
  return {{"title", title.empty() ? "未命名试卷" : title},
          {"role", llm_parse_empty(role) ? Json() : Json(llm_parse_text(role))},
          {"total_score", llm_parse_int(p.value("total_score", Json()))},
          {"duration_min", llm_parse_int(p.value("duration_min", Json()))},
          {"doc_kind", doc_kind},
          {"variant", variant == "A" || variant == "B" ? Json(variant) : Json()},
          {"sections", std::move(sections)},
          {"parsed_by", "llm"}};
}

// The leading line marks where one file ends and the next begins once several texts are joined,
// for example questions and answers in separate files.
std::string llm_paper_text(const std::string& file_name, const std::vector<Block>& blocks) {
  std::vector<std::string> parts = {"===== 文件: " + file_name + " ====="};
  for (auto& line : lines_of_blocks(blocks)) parts.push_back(std::move(line));
  return core::join(parts, "\n");
}

std::optional<std::vector<Json>> parse_all_with_llm(const core::ReaderSlot& slot,
                                                    const std::vector<std::filesystem::path>& paths,
                                                    const std::string& doc_kind, size_t max_chars,
                                                    const evaluation::GradeChatFn& chat) {
  std::vector<std::string> parts;
  try {
    // One unreadable file gives up the whole set, since its questions or answers would be missing
    // from the text.
    for (const auto& path : paths)
      parts.push_back(llm_paper_text(path.filename().string(), read_blocks(slot, path)));
  } catch (const std::exception& e) {
    llm_parse_log()->warn("[llm_parse] 读取 docx 失败: {}", e.what());
    return std::nullopt;
  }
  // Called outside the try, so exceptions from the chat or the normalisation reach the caller. The
  // caller's slot stays held during the chat here; paper_bank_reparse_source calls
  // parse_text_with_llm directly so that it can release its slot first.
  return parse_text_with_llm(core::join(parts, "\n"), doc_kind, max_chars, chat);
}

std::optional<std::vector<Json>> parse_text_with_llm(std::string text, const std::string& doc_kind,
                                                     size_t max_chars,
                                                     const evaluation::GradeChatFn& chat) {
  // Blank text ends here without a call to the model.
  if (utrim(text).empty()) return std::nullopt;
  // The limit counts characters, not bytes: with the default of 24000, a text of 30000 loses its
  // last 6000.
  if (ulen(text) > max_chars) {
    text = ucut(text, max_chars);
    llm_parse_log()->info("[llm_parse] 文本超 {} 字已截断", max_chars);
  }
  const std::string user = "待解析试卷全文：\n\n" + text;
  const evaluation::GradeChatFn call =
      chat ? chat : evaluation::GradeChatFn(evaluation::grade_chat);

  Json papers;
  // An empty reply, a reply without an object and an empty "papers" list each use up one attempt.
  // An exception from the chat is not retried.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string reply = call(llm_parse_system_prompt(), user, 8000, 0.3);
    if (!reply.empty()) {
      const Json value = evaluation::parse_json_output(reply);
      // The key is tested before it is read because indexing a const object with a missing key is
      // undefined.
      if (value.is_object() && value.contains("papers") && value["papers"].is_array() &&
          !value["papers"].empty()) {
        papers = value["papers"];
        break;
      }
    }
    llm_parse_log()->warn("[llm_parse] 第 {} 次 LLM 解析未得到有效 papers，重试", attempt);
  }
  // Only a non-empty list is ever assigned to papers, so null means that the three attempts
  // failed.
  if (papers.is_null()) {
    llm_parse_log()->warn("[llm_parse] LLM 解析 3 次均失败，交回退");
    return std::nullopt;
  }
  std::vector<Json> out;
  bool any_question = false;
  for (const Json& p : papers) {
    out.push_back(normalize_llm_paper(p, doc_kind));
    // One question in any paper is enough to accept the reply, and papers without questions then
    // stay in the result.
    any_question = any_question || question_count(out.back()) > 0;
  }
  if (!any_question) return std::nullopt;
  return out;
}

}  // namespace korvana::domains::hr::assessment
