/*
 * Turns a handed-in exam attempt into a stored assessment: a language model writes the prose and
 * the part scores, and the code computes the total, the recommendation and the validity verdict.
 * The analysis route checks tenant and visibility, then the run loads attempt, session and job,
 * builds the prompt, parses the reply, overwrites the computed fields and saves the JSON on the
 * attempt row. That row is the shared state: later unforced runs and the read route answer from
 * it. Essay evaluation is a separate pass that saves to the same row, so its verdicts reach the
 * prompt only when it ran first.
 */
#include "src/domains/exam/attempt_analysis.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeinfo>

#include "src/ai/llm_client.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_visibility.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/response.hpp"
#include "src/storage/table.hpp"
#include "src/taskqueue/task_queue.hpp"

namespace korvana::domains::exam {

namespace {

auto analysis_log() { return core::logger("src.domains.exam.attempt_analysis"); }

// Accepts a column that is already decoded or still JSON text. Empty text, text that does not
// parse and other kinds of value all give null, so callers test the kind of the result instead of
// catching errors.
Json analysis_parse(const Json& v) {
  if (v.is_object() || v.is_array()) return v;
  if (!v.is_string() || v.get<std::string>().empty()) return nullptr;
  return parse_json_or(v.get<std::string>(), nullptr);
}

// Strict: a missing key, a null, "3" as text and 3.0 as a float all give nullopt. Used for ids and
// durations, where a guessed number would select the wrong row.
std::optional<int64_t> analysis_int(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Takes integers and floats, cut toward zero (3.9 becomes 3). A missing or non-numeric entry
// counts as 0, so callers cannot tell it from a real zero.
int64_t analysis_count(const Json& scores, const char* key) {
  if (!scores.is_object()) return 0;
  auto it = scores.find(key);
  return it != scores.end() && it->is_number() ? static_cast<int64_t>(it->get<double>()) : 0;
}

// Strings come back without quotes, null as empty text, and anything else as compact JSON, so a
// score of 85 reads "85".
std::string analysis_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which the bytes of Chinese UTF-8 text are where char is signed.
std::string analysis_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t analysis_bank_count(const ItemList& items, const char* bank) {
  return std::count_if(items.begin(), items.end(), [bank](const ExamItem& i) { return i.bank == bank; });
}

// The stored UTC time as China-time ISO text, or null.
Json analysis_cn_iso(const Json& stored) {
  // Null also covers text that does not parse as a time, so a bad stored value shows as null in
  // the response rather than failing the request.
  if (!stored.is_string()) return nullptr;
  auto t = core::parse_timestamp(stored.get<std::string>());
  if (!t) return nullptr;
  return core::to_iso(core::to_cn_from_utc(*t));
}

// typeid on the reference gives the dynamic type, so an exception caught as std::exception is
// still named by its real class. The demangled buffer comes from malloc, hence std::free as
// deleter; if demangling fails, the raw name is returned.
std::string analysis_error_kind(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

std::string analysis_one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Sent as the system message. Its demand for JSON and nothing else matters because
// run_attempt_analysis parses the whole reply as one JSON value.
const char* kAnalysisSystem =
    "你是资深招聘顾问兼工业与组织心理学家，为 HR 撰写可直接使用的人才测评报告。"
    "结论必须基于数据（CRT 得分、IQ 段位、MBTI 倾向强度、Holland 代码、答题用时），区分证据与推断，"
    "评价客观平衡，不夸大、不贬低。只输出严格、完整的 JSON，不要输出任何其他内容。";

// The keys asked for here are read back by aggregate_score and filter_red_flags, and the weights
// and cut-offs quoted for the total repeat those in aggregate_score. Change them in both places,
// or the model is told a formula the server does not use.
const char* kAnalysisRules = R"(
== 输出要求 ==
只输出一个 JSON 对象，结构如下：
{
  "cognitive": {"score_pts": 1-100 的整数, "summary": "一句话", "strengths": ["..."], "concerns": ["..."]},
  "personality": {"score_pts": 1-100 的整数, "mbti_summary": "...", "holland_summary": "...", "work_style": "..."},
  "job_fit": null 或 {"score": 1-100 的整数, "matched_traits": ["..."], "gaps": ["..."], "reasoning": "..."},
  "red_flags": ["..."],
  "interview_questions": ["...", "...", "..."]
}
你只给出分项分（cognitive.score_pts、personality.score_pts、job_fit.score）；overall_score、recommendation、recommendation_reason 由服务器计算，不要输出。

认知分锚点（cognitive.score_pts；靠近段位上沿取高值，靠近下沿取低值）：
- 睿智天才（IQ 140+，CRT 70–72/72）→ 95–100
- 智力超群（130–139，68–69）→ 90–95
- 智力优秀（120–129，62–67）→ 80–90
- 正常偏上（110–119，56–61）→ 70–80
- 智力正常（90–109，40–55）→ 60–70
- 智力偏下（80–89，22–39）→ 45–55
- 应予重视（70–79，15–21）→ 30–40
- 智力较差（56–69，8–14）→ 20–30
- 智力缺陷（55 以下，8 以下）→ 10–20
- CRT 为 0 或接近 0（随意作答或未作答）→ 5–15

性格分锚点（personality.score_pts）：基础 60；MBTI 每个清晰度达到 Clear 及以上的维度 +5（最多 +20），Moderate +2，Slight +0；Holland 分化度 high +15，medium +10，low +5，flat +0，not_assessed +5；范围 60–100；MBTI 未作答时给 50。

red_flags 纪律：只写行为层面的担忧（简答题敷衍或答非所问、与简历矛盾、作答前后矛盾）；不得写 MBTI/Holland 倾向强弱、数据缺失、CRT 水平或答题速度；没有就输出空列表 []。

综合分（供参考，由服务器计算）：有岗位匹配分时 = 认知×0.35 + 性格×0.15 + 岗位匹配×0.50，否则 = 认知×0.50 + 性格×0.50；≥80 强烈推荐，≥65 推荐，≥50 谨慎，<50 不推荐。

未关联岗位时：job_fit 必须为 null，interview_questions 为空列表 []，holland_summary、red_flags、cognitive.strengths、cognitive.concerns 中不得出现任何岗位相关表述，只做纯能力与性格画像。
)";

// Must follow kAnalysisRules in the prompt, since it says it replaces the IQ table "above".
// Without a percentile, raw/36 maps linearly to 55–80: a raw score of 18 gives 55 + 0.5 × 25 =
// 67.5.
const char* kAnalysisAdultAnchors = R"(
== 成人段百分位锚点（替代上面的 IQ 段位表） ==
前 5%（推理卓越）→ 90–100；前 6–20%（推理优秀）→ 80–90；前 21–40%（推理中上）→ 70–80；前 41–75%（推理中等）→ 60–70；后 25%（推理偏下）→ 45–60；参照组不足未出百分位时，按原始分/36 线性映射到 55–80，并在 summary 中注明"参照组不足"。
)";

}  // namespace

// Rates each dimension by how far its two poles differ relative to their sum. E=9 and I=5 give
// diff 4 and ratio 4/14 ≈ 0.29, so "Moderate" with dominant "E".
Json compute_mbti_clarity(const Json& scores) {
  static const std::pair<const char*, const char*> kPairs[] = {{"E", "I"}, {"S", "N"}, {"T", "F"}, {"J", "P"}};
  static const char* kDims[] = {"EI", "SN", "TF", "JP"};
  Json out = Json::object();
  for (int i = 0; i < 4; ++i) {
    const int64_t a = analysis_count(scores, kPairs[i].first);
    const int64_t b = analysis_count(scores, kPairs[i].second);
    // An unanswered dimension would divide by zero below. It gets "—", which reliability_notes
    // does not take for "Slight".
    if (a + b == 0) {
      out[kDims[i]] = {{"clarity", "—"}, {"diff", 0}, {"ratio", 0}, {"dominant", nullptr}};
      continue;
    }
    const int64_t diff = std::llabs(a - b);
    const double ratio = static_cast<double>(diff) / static_cast<double>(a + b);
    // The upper bounds are inclusive and are tested on the unrounded ratio: 7 to 5 (2/12) is still
    // Slight, 9 to 3 (6/12) Moderate, 11 to 1 (10/12) Clear, and 12 to 0 Very Clear.
    const char* clarity = ratio <= 1.0 / 6 ? "Slight" : ratio <= 0.5 ? "Moderate" : ratio <= 5.0 / 6 ? "Clear" : "Very Clear";
    Json dominant = a > b ? Json(kPairs[i].first) : a < b ? Json(kPairs[i].second) : Json("tied");
    out[kDims[i]] = {{"clarity", clarity}, {"diff", diff}, {"ratio", std::round(ratio * 100) / 100}, {"dominant", dominant}};
  }
  return out;
}

// Measures how far the highest type stands above the third highest. Scores of 12, 9, 5, 4, 3 and 2
// give top1 12, top3 5 and range 7, which is "low" when each type had at least 8 items.
Json compute_holland_differentiation(const Json& scores, int64_t items_per_type) {
  std::vector<int64_t> counts;
  if (scores.is_object())
    for (const char* t : {"R", "I", "A", "S", "E", "C"})
      if (scores.contains(t)) counts.push_back(analysis_count(scores, t));
  std::stable_sort(counts.begin(), counts.end(), std::greater<>());
  // No known type, or a highest count of 0, means the section holds no answers to rate. The level
  // "—" keeps that apart from "flat", which claims a measured lack of preference.
  if (counts.empty() || counts[0] == 0)
    return {{"level", "—"}, {"top1", 0}, {"top3", 0}, {"range", 0}};
  const int64_t top1 = counts[0];
  // top3 is the third highest count, not a sum. With fewer than three types present it is 0, and
  // the range is then the whole of top1.
  const int64_t top3 = counts.size() >= 3 ? counts[2] : 0;
  const int64_t range = top1 - top3;
  Json out = {{"level", ""}, {"top1", top1}, {"top3", top3}, {"range", range}};
  // Short forms are not rated, because a range of 8 cannot be reached with fewer than 8 items per
  // type. An items_per_type of 0 skips this branch and is rated by range: 3 is flat, 4 to 7 low, 8
  // to 15 medium, 16 and up high.
  if (items_per_type > 0 && items_per_type < 8) {
    out["level"] = "not_assessed";
    out["note"] = "每型仅 " + std::to_string(items_per_type) + " 题（Rule of 8 需 ≥8），不评估分化";
  } else {
    out["level"] = range < 4 ? "flat" : range < 8 ? "low" : range <= 15 ? "medium" : "high";
  }
  return out;
}

// Gives nullopt unless both times are present and parse, which sends compute_validity to the
// stored duration. A finish before the start is raised to 0.0, so the result is never negative.
std::optional<double> attempt_elapsed_seconds(const Json& attempt) {
  auto time_of = [&](const char* key) -> std::optional<core::Timestamp> {
    auto it = attempt.find(key);
    if (it == attempt.end() || !it->is_string()) return std::nullopt;
    return core::parse_timestamp(it->get<std::string>());
  };
  const auto started = time_of("started_at");
  const auto finished = time_of("finished_at");
  if (!started || !finished) return std::nullopt;
  const double s = std::chrono::duration<double>(*finished - *started).count();
  return std::max(0.0, s);
}

// Looks for signs that the answers were not given in earnest. One repeated choice or an impossible
// speed makes the attempt "invalid", which later costs it its total; a CRT score below chance
// alone makes it "questionable", which keeps the total.
Json compute_validity(const Json& attempt, const ItemList& items, const Json& answers,
                      int64_t crt_total, int64_t crt_correct) {
  Json signals = Json::array();
  std::map<std::string, int64_t> freq;
  int64_t answered = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].bank != "crt" || !answers.is_object()) continue;
    // Answers are keyed by the 1-based position in the whole paper, not within the CRT section: if
    // 30 other items come first, the first CRT answer is under "31".
    auto it = answers.find(std::to_string(i + 1));
    if (it == answers.end()) continue;
    // An answer is stored either bare or as an object with an "answer" member. A null in either
    // form counts as not answered.
    Json v = it->is_object() ? it->value("answer", Json()) : *it;
    if (v.is_null()) continue;
    // The JSON text is the key, so the number 3 and the string "3" are counted as different
    // choices.
    ++freq[v.dump()];
    ++answered;
  }
  int64_t same = 0;
  for (const auto& [_, n] : freq) same = std::max(same, n);
  // The 95% test is done in integers to avoid rounding. With 24 answers, 23 alike pass it (2300 ≥
  // 2280) and 22 do not (2200). Below 24 answers the signal is not raised.
  if (answered >= 24 && same * 100 >= answered * 95)
    signals.push_back({{"code", "same_choice"},
                       {"label", "CRT " + std::to_string(answered) + " 题中 " + std::to_string(same) +
                                     " 题选了同一选项，疑似未看题作答"}});
  // The server's own clock from start to hand-in, in fractional seconds and
  // without the pause the client reports: a pause cannot make answering
  // faster, and whole seconds (or a reported pause) must not bring a fast
  // attempt to the "unknown" 0. Only rows without both times fall back to
  // the stored duration.
  std::optional<double> seconds = attempt_elapsed_seconds(attempt);
  if (!seconds) {
    // A stored duration of 0 or less is treated as unknown, so it raises no speed signal.
    const auto dur = analysis_int(attempt, "duration_sec");
    if (dur && *dur > 0) seconds = static_cast<double>(*dur);
  }
  // Items of all banks count here: a 60-item paper needs 120 s, so 119.9 s is flagged and exactly
  // 120 s is not. An empty item list gives no limit to compare with.
  if (seconds && !items.empty() && *seconds < 2.0 * static_cast<double>(items.size())) {
    // Whole seconds as such ("200s"), fractions to the hundredth ("0.55s").
    const double shown = std::round(*seconds * 100.0) / 100.0;
    const std::string text = shown == std::floor(shown)
                                 ? std::to_string(static_cast<int64_t>(shown))
                                 : core::format_float(shown);
    signals.push_back({{"code", "impossible_speed"},
                       {"label", "总用时 " + text + "s 低于 " + std::to_string(items.size()) +
                                     " 题的物理下限（2s/题）"}});
  }
  // The threshold is a ninth of the items but at least 4. Of 72 items, 7 correct is flagged and 8
  // is not; of 24, the floor of 4 applies and 3 is flagged. Papers under 24 items are too short
  // for the test.
  if (crt_total >= 24 && crt_correct < std::max<int64_t>(4, crt_total / 9))
    signals.push_back({{"code", "below_chance_crt"},
                       {"label", "CRT " + std::to_string(crt_correct) + "/" + std::to_string(crt_total) +
                                     " 低于随机作答期望，疑似随意作答"}});
  std::string status = signals.empty() ? "valid" : "questionable";
  // Only these two codes raise the status to "invalid"; a lone below_chance_crt leaves it
  // "questionable".
  for (const Json& s : signals)
    if (s["code"] == "same_choice" || s["code"] == "impossible_speed") status = "invalid";
  return {{"status", status}, {"signals", signals}};
}

// Collects cautions for the person reading the report. They are attached to the stored analysis
// and are not part of the prompt.
std::vector<std::string> reliability_notes(const Json& mbti, const Json& holland, const ItemList& items) {
  std::vector<std::string> notes;
  const Json mscores = mbti.is_object() ? mbti.value("scores", Json()) : Json();
  if (mscores.is_object() && !mscores.empty()) {
    const Json clarity = compute_mbti_clarity(mscores);
    for (const char* d : {"EI", "SN", "TF", "JP"})
      if (clarity[d]["clarity"] == "Slight")
        notes.push_back(std::string("MBTI ") + d + " 维度接近平手（差 " + clarity[d]["diff"].dump() +
                        "），该维度解读仅供参考");
  } else {
    notes.push_back("MBTI 段未作答，性格维度缺失");
  }
  const Json hscores = holland.is_object() ? holland.value("scores", Json()) : Json();
  if (hscores.is_object() && !hscores.empty()) {
    // The Holland items are taken as spread evenly over six types: 24 items make 4 per type, hence
    // a short form. build_analysis_prompt does the same division, and the two must agree or the
    // notes contradict what the model was told.
    const int64_t per_type = analysis_bank_count(items, "holland") / 6;
    const Json diff = compute_holland_differentiation(hscores, per_type);
    // The levels "medium", "high" and "—" add no note.
    const std::string level = diff["level"].get<std::string>();
    if (level == "not_assessed")
      notes.push_back("Holland 为短版（每型 " + std::to_string(per_type) + " 题），top3 仅供参考，未评估兴趣分化");
    else if (level == "flat")
      notes.push_back("Holland 兴趣分化度低（top1-top3 差 <4，测量误差内）— 兴趣广泛与未定向均可能，不构成负面");
    else if (level == "low")
      notes.push_back("Holland 兴趣分化偏低（Rule of 8 标准误内），职业偏好解读放宽");
  } else {
    notes.push_back("Holland 段未作答，职业兴趣维度缺失");
  }
  return notes;
}

// Enforces on the reply what the prompt already asks for. A flag containing any banned word is
// dropped whole, whatever else it says, and blank ones go too. Input that is not an array gives an
// empty array, so the stored field always has the same shape.
Json filter_red_flags(const Json& flags) {
  static const char* kBanned[] = {"MBTI", "Holland", "霍兰德", "CRT", "IQ", "智力", "原始分", "clarity",
                                  "Slight", "平手", "分化", "差异度", "数据缺失", "量表"};
  Json out = Json::array();
  if (!flags.is_array()) return out;
  for (const Json& f : flags) {
    const std::string text = analysis_text(f);
    if (core::trim(text).empty()) continue;
    // Both sides are lowered before the search, so "mbti" in a flag matches "MBTI" in the list.
    // The Chinese words contain no ASCII letters to change.
    const std::string low = analysis_lower(text);
    bool banned = false;
    for (const char* w : kBanned)
      if (low.find(analysis_lower(w)) != std::string::npos) banned = true;
    if (!banned) out.push_back(text);
  }
  return out;
}

// Replaces any total the model sent with one computed from its part scores. The argument must be a
// JSON object, because value() throws on anything else; run_attempt_analysis checks this first.
void aggregate_score(Json& a, bool has_job) {
  auto pts = [](const Json& rec, const char* key) {
    // A missing or non-numeric part score becomes a neutral 50 instead of failing the analysis.
    // Fractions are cut (87.9 gives 87) and the result is held within 1 to 100.
    int64_t v = 50;
    if (rec.is_object()) {
      auto it = rec.find(key);
      if (it != rec.end() && it->is_number()) v = static_cast<int64_t>(std::trunc(it->get<double>()));
    }
    return std::clamp<int64_t>(v, 1, 100);
  };
  const int64_t cog = pts(a.value("cognitive", Json()), "score_pts");
  const int64_t pers = pts(a.value("personality", Json()), "score_pts");
  const Json jf_rec = a.value("job_fit", Json());
  double raw;
  std::string formula;
  // Both a linked job and a numeric job_fit score are needed. A job_fit the model invents for an
  // unlinked session thus has no effect on the total, and a linked job without a usable score
  // falls back to the two-part formula.
  const bool with_job = has_job && jf_rec.is_object() && jf_rec.contains("score") && jf_rec["score"].is_number();
  if (with_job) {
    const int64_t jf = pts(jf_rec, "score");
    // For example, 82, 70 and 90 give 28.7 + 10.5 + 45 = 84.2, stored as 84.
    raw = 0.35 * cog + 0.15 * pers + 0.50 * jf;
    formula = "cog " + std::to_string(cog) + "×0.35 + pers " + std::to_string(pers) + "×0.15 + job_fit " +
              std::to_string(jf) + "×0.50";
    a["job_fit_pts"] = jf;
  } else {
    raw = 0.50 * cog + 0.50 * pers;
    formula = "cog " + std::to_string(cog) + "×0.50 + pers " + std::to_string(pers) + "×0.50";
    // Removes a value the model may have sent under this key, so that it appears only when job fit
    // was really counted.
    a.erase("job_fit_pts");
  }
  // In the default rounding mode halves go to the even number: 70 and 75 average 72.5 and give 72,
  // while 79 and 80 average 79.5 and give 80.
  const int64_t score = static_cast<int64_t>(std::nearbyint(raw));
  a["overall_score"] = score;
  // The bands apply to the rounded score, so an average of 79.5 becomes 80 and reads "强烈推荐", while
  // 64.5 becomes 64 and stays "谨慎".
  a["recommendation"] = score >= 80 ? "强烈推荐" : score >= 65 ? "推荐" : score >= 50 ? "谨慎" : "不推荐";
  a["recommendation_reason"] = "综合 " + std::to_string(score) + "（" + formula + "）";
  a["cognitive_pts"] = cog;
  a["personality_pts"] = pers;
  a["score_caps_applied"] = nullptr;
}

// Models often wrap JSON in a Markdown fence or put a bare "json" line before it, and either would
// make the parse fail. Text without them comes back merely trimmed.
std::string strip_json_fence(std::string_view text) {
  std::string s(core::trim(text));
  if (s.rfind("```", 0) == 0) {
    // The whole first line goes, and with it a language tag such as "json". A fence with no
    // newline after it loses just its three backticks.
    const size_t nl = s.find('\n');
    s = nl == std::string::npos ? s.substr(3) : s.substr(nl + 1);
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "```") == 0) s.resize(s.size() - 3);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  }
  // Handles a "json" line left without a fence. The size test comes first so that s[4] exists; a
  // CRLF ending removes 6 bytes, a single CR or LF 5.
  if (s.size() >= 5 && analysis_lower(s.substr(0, 4)) == "json" && (s[4] == '\n' || s[4] == '\r'))
    s = s.substr(s[4] == '\r' && s.size() > 5 && s[5] == '\n' ? 6 : 5);
  return s;
}

// Returns one pair per stored question, in order, with empty text for an answer that is missing.
// The nth question belongs to the nth essay item: if items 3 and 4 of the paper are essays,
// question 1 takes the answer under "3" and question 2 the one under "4".
std::vector<std::pair<std::string, std::string>> essay_pairs(const Json& attempt, const ItemList& items) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json qs = analysis_parse(attempt.value("essay_questions_json", Json()));
  if (!qs.is_array()) return out;
  const Json answers = analysis_parse(attempt.value("essay_answers_json", Json()));
  std::vector<size_t> essay_seqs;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].bank == "essay") essay_seqs.push_back(i + 1);
  for (size_t n = 0; n < qs.size(); ++n) {
    std::string answer;
    // With more questions than essay items, or with no item list, the surplus questions keep an
    // empty answer instead of indexing past the end.
    if (n < essay_seqs.size() && answers.is_object()) {
      auto it = answers.find(std::to_string(essay_seqs[n]));
      if (it != answers.end()) answer = analysis_text(*it);
    }
    out.emplace_back(analysis_text(qs[n]), answer);
  }
  return out;
}

// Writes the essay part of the prompt, or nothing when there are no questions. The evaluation is
// optional: without it the questions and answers still appear, with "—" for verdict and score.
std::string essay_block(const Json& attempt, const ItemList& items) {
  const auto pairs = essay_pairs(attempt, items);
  if (pairs.empty()) return "";
  const Json eval = analysis_parse(attempt.value("essay_evaluation_json", Json()));
  auto dash = [](const Json& v) { return v.is_null() ? std::string("—") : analysis_text(v); };
  std::vector<std::string> lines = {"", "== 简答题（候选人对面试官追问的回答 + AI 评估） =="};
  if (eval.is_object() && eval.value("overall", Json()).is_object()) {
    const Json& o = eval["overall"];
    lines.push_back("整体: 评分 " + dash(o.value("score", Json())) + " · 一致性 " +
                    dash(o.value("consistency_with_resume", Json())));
    const std::string summary = analysis_text(o.value("summary", Json()));
    // Summaries, questions and answers are each cut to a prefix, and only three red flags are
    // listed, to bound what free text adds to the prompt.
    if (!summary.empty()) lines.push_back("  概述: " + core::utf8_prefix(summary, 200));
    const Json flags = o.value("key_red_flags", Json());
    if (flags.is_array() && !flags.empty()) {
      std::string joined;
      for (size_t i = 0; i < flags.size() && i < 3; ++i) joined += (i ? " / " : "") + analysis_text(flags[i]);
      lines.push_back("  红旗: " + joined);
    }
  }
  const Json per = eval.is_object() ? eval.value("per_question", Json()) : Json();
  for (size_t n = 0; n < pairs.size(); ++n) {
    // Evaluations are matched to questions by position. A list that is too short, or an entry that
    // is no object, yields an empty object and so dashes.
    const Json e = per.is_array() && n < per.size() && per[n].is_object() ? per[n] : Json::object();
    lines.push_back("题" + std::to_string(n + 1) + " [verdict=" + dash(e.value("verdict", Json())) +
                    " 分=" + dash(e.value("score", Json())) + "]");
    lines.push_back("  Q: " + core::utf8_prefix(pairs[n].first, 120));
    lines.push_back("  A: " + (pairs[n].second.empty() ? std::string("(未答)") : core::utf8_prefix(pairs[n].second, 200)));
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Puts the measured data first and the rules last. Clarity and differentiation are computed here
// and given to the model as facts, so it words its findings to fit them instead of grading the raw
// counts itself.
Json build_analysis_prompt(const Json& attempt, const Json& session, const Json& job) {
  const ItemList items = items_of(session);
  const bool adult = is_crt_adult_form(items);
  const Json mbti = analysis_parse(attempt.value("mbti_result_json", Json()));
  const Json holland = analysis_parse(attempt.value("holland_result_json", Json()));
  const Json mscores = mbti.is_object() ? mbti.value("scores", Json::object()) : Json::object();
  const Json hscores = holland.is_object() ? holland.value("scores", Json::object()) : Json::object();
  auto or_dash = [](const std::string& s) { return s.empty() ? std::string("—") : s; };
  const auto dur = analysis_int(attempt, "duration_sec");
  const Json raw = attempt.value("raw_score", Json());

  std::string u = "候选人测评数据（请基于此分析）：\n";
  u += "姓名：" + json_str(attempt, "candidate_name") + "\n";
  // Shown in minutes, so 754 s reads 12.6. This is the stored duration, whereas compute_validity
  // prefers the time between start and hand-in.
  u += "答题用时：" + (dur ? analysis_one_decimal(static_cast<double>(*dur) / 60.0) : std::string("—")) +
       " 分钟（仅作背景：问卷量表与推理题混合，总用时不反映认知能力；不得因作答过快或随意作答写入 red_flags，"
       "只有原始分异常（接近 0 或全部同一选项）时才可质疑作答态度）\n\n";
  u += "== CRT 智力 ==\n";
  u += "原始分：" + (raw.is_number() ? raw.dump() : std::string("—")) + " / " +
       std::to_string(resolve_crt_total(attempt, session)) + "\n";
  // The adult form has no IQ band, so the model gets a percentile label and is told to ignore the
  // IQ table. That table is still part of the rules, which is why the instruction is needed.
  if (adult) {
    u += "卷型：瑞文成人推理段（C/D/E），不换算绝对 IQ\n";
    const std::string label = json_str(attempt, "iq_label");
    u += "申请者百分位：" + (label.empty() ? std::string("（非标准 36 题或参照组不足，未出百分位）") : label) + "\n";
    u += "请按下方成人段百分位锚点给 cognitive.score_pts，忽略 IQ 段位表。\n";
  } else {
    u += "IQ Band：" + or_dash(json_str(attempt, "iq_band")) + "（" + or_dash(json_str(attempt, "iq_label")) + "）\n";
  }
  u += "\n== MBTI 性格 ==\n";
  u += "类型：" + or_dash(mbti.is_object() ? json_str(mbti, "type") : "") + "\n";
  u += "各极得分：" + dump_http(mscores) + "\n";
  u += "倾向：" + dump_http(mbti.is_object() ? mbti.value("tendency", Json::object()) : Json::object()) + "\n";
  u += "清晰度：" + dump_http(compute_mbti_clarity(mscores)) + "\n";
  u += "规则：Slight 表示接近平手，不得当作明确倾向分析；Moderate 为弱倾向，只可作为提示；"
       "只有 Clear 或 Very Clear 才可在 mbti_summary 中使用“明显/强烈/典型”等措辞。\n";
  u += "\n== Holland 职业兴趣 ==\n";
  u += "代码：" + or_dash(holland.is_object() ? json_str(holland, "code") : "") + "\n";
  u += "top3：" + dump_http(holland.is_object() ? holland.value("top3", Json::array()) : Json::array()) + "\n";
  u += "六型得分：" + dump_http(hscores) + "\n";
  u += "分化度：" +
       dump_http(compute_holland_differentiation(hscores, analysis_bank_count(items, "holland") / 6)) + "\n";
  u += "规则：not_assessed 表示短版未评估分化，top3 只是排序，holland_summary 不得得出缺乏分化或缺乏偏好的结论；"
       "flat 与 low 不得当作明确偏好分析；flat 时 holland_summary 必须写明“兴趣方向无明显分化（top1-top3 差 < 4）→ "
       "候选人对多类工作可适应，但缺乏强偏好”；只有 medium 与 high 才可使用典型类型或明确偏好的措辞。\n\n";
  // Without a job object the prompt demands a null job_fit, which leads aggregate_score to the
  // two-part formula.
  if (job.is_object()) {
    const std::string desc(core::trim(json_str(job, "description")));
    u += "关联岗位：" + json_str(job, "title") + "\n";
    u += "岗位描述（节选）：" + (desc.empty() ? std::string("(无描述)") : core::utf8_prefix(desc, 600)) + "\n";
  } else {
    u += "关联岗位：未关联 → job_fit 字段必须输出 null，不进行岗位匹配分析\n";
  }
  u += essay_block(attempt, items);
  u += kAnalysisRules;
  if (adult) u += kAnalysisAdultAnchors;
  return Json::array({{{"role", "system"}, {"content", kAnalysisSystem}}, {{"role", "user"}, {"content", u}}});
}

// Runs the whole analysis and saves it. It checks neither tenant nor visibility, so a route must
// do that before calling. `force` ignores a stored result, and a non-empty `chat` takes the place
// of the model call. A missing row, an attempt not handed in and a reply that is not JSON throw
// AnalysisError.
Json run_attempt_analysis(int64_t aid, bool force, const AnalysisChatFn& chat) {
  auto attempt = storage::select_one(hr::exam_attempt_table(), storage::Where().eq("id", aid));
  if (!attempt) throw AnalysisError("attempt 不存在");
  std::optional<Json> session;
  if (auto sid = analysis_int(*attempt, "session_id"))
    session = storage::select_one(hr::exam_session_table(), storage::Where().eq("id", *sid));
  if (!session) throw AnalysisError("场次不存在");
  if (!(*attempt)["finished_at"].is_string()) throw AnalysisError("候选人尚未交卷");
  if (!force) {
    // A stored text that no longer parses is not an object, so it is analysed afresh even without
    // `force`.
    const Json stored = analysis_parse((*attempt)["ai_analysis_json"]);
    if (stored.is_object())
      return {{"ok", true}, {"cached", true}, {"analyzed_at", analysis_cn_iso((*attempt)["ai_analyzed_at"])},
              {"analysis", stored}};
  }
  Json job = nullptr;
  const auto job_id = analysis_int(*session, "linked_job_id");
  // If the linked job's row is gone, `job` stays null and the prompt treats the session as
  // unlinked.
  if (job_id)
    if (auto j = storage::select_one(hr::jobs_table(), storage::Where().eq("id", *job_id))) job = *j;
  const Json messages = build_analysis_prompt(*attempt, *session, job);
  const ItemList items = items_of(*session);
  Json answers = analysis_parse((*attempt)["answers_json"]);
  if (!answers.is_object()) answers = Json::object();
  // A missing raw score counts as 0 correct, which on a paper of 24 or more CRT items raises the
  // below-chance signal.
  const Json validity = compute_validity(*attempt, items, answers, resolve_crt_total(*attempt, *session),
                                         analysis_int(*attempt, "raw_score").value_or(0));
  const auto notes = reliability_notes(analysis_parse((*attempt)["mbti_result_json"]),
                                       analysis_parse((*attempt)["holland_result_json"]), items);

  std::string reply;
  {
    // The session's tenant scope is held just for the model call and ends with this block.
    context::TenantScope scope(json_str(*session, "tenant_id"));
    if (chat) {
      reply = chat(messages);
    } else {
      ai::ChatOptions o;
      o.temperature = 0.0;
      // A reply cut off at this limit is incomplete JSON, so it ends in the AnalysisError below
      // and nothing is saved.
      o.max_tokens = 1800;
      o.timeout = 45;
      o.enable_thinking = false;
      reply = ai::chat(messages, o);
    }
  }
  const std::string stripped = strip_json_fence(reply);
  Json analysis;
  try {
    analysis = Json::parse(stripped);
  } catch (const std::exception& e) {
    throw AnalysisError("AI 返回非 JSON: " + std::string(e.what()) + "; 原文片段: " + core::utf8_prefix(stripped, 200));
  }
  // Valid JSON such as a list or a number would make the value() calls in aggregate_score throw a
  // less telling error.
  if (!analysis.is_object()) throw std::invalid_argument("AI 返回的 JSON 不是对象");
  aggregate_score(analysis, job_id.has_value());
  analysis["red_flags"] = filter_red_flags(analysis.value("red_flags", Json()));
  analysis["validity"] = validity;
  analysis["reliability_notes"] = notes;
  // Must come after aggregate_score, which would otherwise write the total back. The part scores
  // stay in the record; only the total and the recommendation are withdrawn.
  if (validity["status"] == "invalid") {
    std::string labels;
    for (const Json& s : validity["signals"]) labels += (labels.empty() ? "" : "；") + s["label"].get<std::string>();
    analysis["overall_score"] = nullptr;
    analysis["recommendation"] = "结果不可信";
    analysis["recommendation_reason"] = "作答效度异常：" + labels + "。建议安排重测或面试核实，不给出综合分。";
  }
  // Saved before the follow-up task is queued, so a queue failure cannot lose the paid-for
  // analysis.
  storage::update(hr::exam_attempt_table(),
                  {{"ai_analysis_json", dump_stored(analysis)},
                   {"ai_analyzed_at", core::to_stored_text(core::now_utc())}},
                  storage::Where().eq("id", aid));
  const std::string data_id = json_str(*attempt, "data_id");
  if (!data_id.empty()) {
    try {
      context::TenantScope scope(json_str(*attempt, "tenant_id"));
      taskqueue::task_queue().enqueue("io", "pre_interview_questions",
                                      {{"data_id", data_id}, {"tenant_id", (*attempt)["tenant_id"]}});
    } catch (const std::exception& e) {
      // Swallowed on purpose: the analysis is already stored, and the caller still gets it.
      analysis_log()->warn("[exam] preq 入队失败（不致命）: {}", e.what());
    }
  }
  return {{"ok", true}, {"cached", false}, {"analyzed_at", core::to_iso(core::now_cn())}, {"analysis", analysis}};
}

// Asks the model to judge all answers in one call. A reply that is no object, or an empty one,
// becomes null, which the caller takes as "nothing to store".
Json default_essay_evaluator(const std::vector<std::pair<std::string, std::string>>& pairs,
                             const std::string& candidate_name, const std::string& job_title) {
  std::string u = "候选人：" + candidate_name + "\n应聘岗位：" + (job_title.empty() ? "（未关联）" : job_title) + "\n\n";
  for (size_t i = 0; i < pairs.size(); ++i)
    u += "题" + std::to_string(i + 1) + "：" + pairs[i].first + "\n回答：" +
         (pairs[i].second.empty() ? "(未答)" : pairs[i].second) + "\n\n";
  const std::string system =
      "你是招聘面试官，评估候选人对追问题的书面回答是否具体、真实、切题，是否与其简历经历一致。只输出严格 JSON："
      "{\"overall\": {\"score\": 0-100 整数, \"consistency_with_resume\": \"high|medium|low|unknown\", "
      "\"summary\": \"不超过 120 字\", \"key_red_flags\": [\"...\"]}, "
      "\"per_question\": [{\"verdict\": \"solid|vague|evasive|blank\", \"score\": 0-100 整数}]}，per_question 与题目一一对应。";
  const Json v = hr::evaluation::parse_json_output(hr::evaluation::grade_chat(system, u, 1500, 0.2));
  return v.is_object() && !v.empty() ? v : Json();
}

// Returns null without storing anything when the attempt is missing, has an evaluation already,
// has no essay questions, or the evaluator yields nothing. Otherwise it returns what it saved.
Json run_essay_evaluation_if_needed(int64_t aid, const EssayEvaluatorFn& evaluator) {
  auto attempt = storage::select_one(hr::exam_attempt_table(), storage::Where().eq("id", aid));
  if (!attempt) return nullptr;
  const Json existing = analysis_parse((*attempt)["essay_evaluation_json"]);
  // An empty object or unreadable text does not count as an evaluation, so such attempts are tried
  // again.
  if (!existing.is_null() && !(existing.is_object() && existing.empty())) return nullptr;
  std::optional<Json> session;
  if (auto sid = analysis_int(*attempt, "session_id"))
    session = storage::select_one(hr::exam_session_table(), storage::Where().eq("id", *sid));
  const auto pairs = essay_pairs(*attempt, session ? items_of(*session) : ItemList{});
  if (pairs.empty()) return nullptr;
  std::string name = json_str(*attempt, "candidate_name");
  const std::string data_id = json_str(*attempt, "data_id");
  // The name in the candidate record wins over the one on the attempt, unless it is empty. The
  // tenant is part of the lookup, so an equal data_id in another company cannot supply the name.
  if (!data_id.empty())
    if (auto c = storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", data_id).eq(
                                         "tenant_id", (*attempt)["tenant_id"])))
      if (!json_str(*c, "name").empty()) name = json_str(*c, "name");
  std::string title;
  if (session)
    if (auto jid = analysis_int(*session, "linked_job_id"))
      if (auto j = storage::select_one(hr::jobs_table(), storage::Where().eq("id", *jid))) title = json_str(*j, "title");
  const Json result = evaluator ? evaluator(pairs, name, title) : default_essay_evaluator(pairs, name, title);
  // Null, an empty object and a plain false all mean no result. Leaving the column untouched lets
  // a later call try again.
  if (result.is_null() || (result.is_object() && result.empty()) || result == false) return nullptr;
  storage::update(hr::exam_attempt_table(), {{"essay_evaluation_json", dump_stored(result)}},
                  storage::Where().eq("id", aid));
  analysis_log()->info("[essay_eval] ✓ attempt#{} 评估完成", aid);
  return result;
}

namespace {

// The attempt and session behind HR's analysis routes, checked in order.
std::pair<Json, Json> analysis_checked(const Json& viewer, const std::string& tenant, int64_t aid,
                                       const char* session_missing) {
  // An attempt of another tenant is answered exactly like one that does not exist, so the reply
  // does not reveal that the id is in use.
  auto attempt = storage::select_one(hr::exam_attempt_table(), storage::Where().eq("id", aid));
  if (!attempt || json_str(*attempt, "tenant_id") != tenant) throw http::HttpException(404, "attempt 不存在");
  std::optional<Json> session;
  if (auto sid = analysis_int(*attempt, "session_id"))
    session = storage::select_one(hr::exam_session_table(), storage::Where().eq("id", *sid));
  // The caller supplies this message because the two routes word a missing session differently.
  if (!session || json_str(*session, "tenant_id") != tenant) throw http::HttpException(404, session_missing);
  if (!can_view_exam_session(viewer, analysis_int(*session, "team_id"), json_str(*session, "test_type")))
    throw http::HttpException(404, "attempt 不存在");
  return {*attempt, *session};
}

}  // namespace

// Maps failures to HTTP statuses: 404 for what the viewer may not see, 400 for an attempt that is
// not finished or not complete, and 502 for whatever goes wrong during the run.
Json analyze_attempt_route(const Json& viewer, const std::string& tenant, int64_t aid, bool force,
                           const AnalysisChatFn& chat) {
  auto [attempt, session] = analysis_checked(viewer, tenant, aid, "场次不存在");
  if (!attempt["finished_at"].is_string()) throw http::HttpException(400, "候选人尚未交卷，无法分析");
  // Tested before the run so that a void paper costs no model call. The item count covers the
  // whole paper, not one section.
  if (is_recruit_incomplete(attempt, static_cast<int64_t>(items_of(session).size())))
    throw http::HttpException(400, "本卷答题未完成（作废），无有效结果可分析");
  try {
    return run_attempt_analysis(aid, force, chat);
  } catch (const AnalysisError& e) {
    throw http::HttpException(502, e.what());
  } catch (const http::HttpException&) {
    // Rethrown ahead of the general handler, so an HTTP error raised inside the run keeps its own
    // status and text.
    throw;
  } catch (const std::exception& e) {
    throw http::HttpException(502, "AI 调用失败: " + analysis_error_kind(e) + ": " + e.what());
  }
}

// Reads the stored result only and never calls the model. The access checks are the same as for
// starting an analysis.
Json read_attempt_analysis(const Json& viewer, const std::string& tenant, int64_t aid) {
  auto [attempt, session] = analysis_checked(viewer, tenant, aid, "attempt 不存在");
  // A record that no longer decodes reads as not analysed; POST /analyze
  // writes a fresh one.
  const Json stored = analysis_parse(attempt["ai_analysis_json"]);
  if (!stored.is_object()) throw http::HttpException(404, "尚未分析");
  return {{"ok", true}, {"analyzed_at", analysis_cn_iso(attempt["ai_analyzed_at"])}, {"analysis", stored}};
}

}  // namespace korvana::domains::exam
