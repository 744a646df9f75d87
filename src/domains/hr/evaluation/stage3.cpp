/*
 * Gathers a candidate's stored rows into one record, sends it to a chat function and turns the
 * reply into either a scored analysis or a list of interview questions. The analysis path runs
 * from build_stage3_inputs through synthesize and split_stage3_output to store_stage3, and
 * maybe_trigger_stage3 chains these steps. The question path shares only the first step and writes
 * its own column. Both paths stop without writing when there is no profile or the reply is
 * unusable. Exceptions from the chat function or the storage calls are not caught here.
 */
#include "src/domains/hr/evaluation/stage3.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "src/core/text.hpp"
#include "src/domains/hr/evaluation/scoring.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::evaluation {

namespace {

// Applied to each interview round on its own, so the prompt still grows with the number of rounds.
constexpr size_t kStage3TranscriptChars = 6000;

// Both keys are needed in every read and update here: with data_id alone, a row of another tenant
// with the same id would match.
storage::Where stage3_where(const std::string& data_id, const std::string& tenant) {
  return storage::Where().eq("data_id", data_id).eq("tenant_id", tenant);
}

std::string stage3_trace_id() {
  std::random_device rd;
  std::string bytes(8, '\0');
  // One draw per byte, of which only the low 8 bits are kept; the 8 bytes become 16 hex digits.
  for (char& b : bytes) b = static_cast<char>(rd() & 0xff);
  return core::to_hex(bytes);
}

// Entries that are not strings are skipped and do not use up the limit: with max 2, ["a", 1, "b",
// "c"] gives ["a", "b"]. Anything but an array gives an empty list.
Json stage3_text_list(const Json& v, size_t max) {
  Json out = Json::array();
  if (!v.is_array()) return out;
  for (const Json& x : v)
    if (x.is_string() && out.size() < max) out.push_back(x);
  return out;
}

}  // namespace

// Only the profile is required. A missing candidate, interaction or job becomes null in the
// record, and missing interviews become an empty array, which synthesize later reads as "not
// interviewed yet".
std::optional<Json> build_stage3_inputs(const std::string& data_id, const std::string& tenant_id) {
  auto profile = storage::select_one(candidate_profile_v2_table(), stage3_where(data_id, tenant_id));
  if (!profile) return std::nullopt;
  auto cand = storage::select_one(candidates_table(), stage3_where(data_id, tenant_id));
  auto inter = storage::select_one(interactions_table(), stage3_where(data_id, tenant_id));
  Json job = nullptr;
  if (inter) {
    // The job is reached only through the interaction's job_id, and its lookup repeats the tenant
    // condition because it goes by the job's own id.
    if (auto id = repo::as_int((*inter)["job_id"]))
      if (auto j = storage::select_one(jobs_table(),
                                       storage::Where().eq("id", *id).eq("tenant_id", tenant_id)))
        job = {{"title", (*j)["title"]}, {"description", (*j).value("description", Json())}};
  }
  Json interviews = Json::array();
  // Sorted by round so that the model reads the interviews in sequence.
  for (const Json& r : storage::select(interview_record_table(), stage3_where(data_id, tenant_id),
                                       {.order_by = "round"})) {
    interviews.push_back({{"round", r["round"]},
                          {"status", r.value("status", Json())},
                          {"feedback_score", r["feedback_score"]},
                          {"feedback_text", r["feedback_text"]},
                          {"transcript", core::utf8_prefix(repo::as_text(r["transcript_text"]),
                                                           kStage3TranscriptChars)}});
  }
  // Signals that are not an object count as empty, which leaves the radar an empty object instead
  // of making the value() call below throw.
  const Json signals = (*profile)["signals_json"].is_object() ? (*profile)["signals_json"] : Json::object();
  return Json{{"data_id", data_id},
              {"candidate", cand ? Json{{"name", (*cand)["name"]}, {"job", (*cand)["job"]}} : Json()},
              {"profile", {{"summary", (*profile)["summary"]},
                           {"radar", signals.value("radar_data", Json::object())},
                           {"tags", (*profile)["tags"]}}},
              {"interaction", inter ? Json{{"ai_score", (*inter)["ai_score"]},
                                           {"ai_recommendation", (*inter)["ai_recommendation"]},
                                           {"screening_answers", (*inter)["screening_answers_json"]}}
                                    : Json()},
              {"job", job},
              {"interviews", interviews}};
}

// The model supplies only the sub-scores and the texts; the mean, the band and the status are
// worked out here, so the prompt tells it not to compute a total. Null means that the reply had no
// sub_scores object or no numeric score among the three known keys.
Json synthesize(const Json& inputs, const GradeChatFn& chat) {
  const std::string system =
      "你是招聘综合评估官。阅读候选人的简历画像、筛选回答和面试记录，分别给出 0-100 的子分："
      "resume（简历匹配）、interview（面试表现，无面试记录时为 null）、screening（筛选回答，无则 null）。"
      "不要自己计算总分。只输出 JSON：{\"sub_scores\":{\"resume\":0,\"interview\":null,"
      "\"screening\":null},\"strengths\":[\"...\"],\"risks\":[\"...\"],\"summary\":\"...\","
      "\"evidence_missing\":false}";
  // With the replace handler, invalid UTF-8 in stored texts becomes a replacement character; the
  // default handler would make dump throw.
  const std::string user = "候选人记录：\n" + inputs.dump(2, ' ', false, Json::error_handler_t::replace);
  const std::string reply = chat(system, user, 3000, 0.2);
  const Json parsed = parse_json_output(reply);
  if (!parsed.is_object() || !parsed.value("sub_scores", Json()).is_object()) return nullptr;
  Json subs = Json::object();
  double sum = 0;
  int n = 0;
  // Only these three keys are read, so extra scores in the reply are dropped. A missing or
  // non-numeric one is stored as null and left out of the mean.
  for (const char* k : {"resume", "interview", "screening"}) {
    const Json v = parsed["sub_scores"].value(k, Json());
    if (!v.is_number()) {
      subs[k] = nullptr;
      continue;
    }
    const double s = std::clamp(v.get<double>(), 0.0, 100.0);
    subs[k] = std::nearbyint(s);
    // Adds the clamped score before rounding, so rounding happens once in the total. 70.4 and 71.4
    // are stored as 70 and 71, but their sum of 141.8 gives 70.9 and a final score of 71.
    sum += s;
    ++n;
  }
  // Also guards the division below.
  if (n == 0) return nullptr;
  // Divides by the scores present, so a null does not count as zero: resume 80 and screening 70
  // without an interview give 75.
  const double final_score = std::nearbyint(sum / n);
  const bool interviewed = inputs.value("interviews", Json::array()).size() > 0;
  const bool missing = parsed.value("evidence_missing", false) == true;
  // Depends on whether the inputs hold an interview record, not on whether the model scored the
  // interview. Missing evidence changes "complete" to "degraded" but leaves "in_progress" as it
  // is, since a lack of evidence is expected before the first interview.
  std::string status = interviewed ? "complete" : "in_progress";
  if (missing && interviewed) status = "degraded";
  const Json analysis = {
      {"status", status},
      {"final_recommendation", fit_to_recommendation(final_score)},
      {"final_score", final_score},
      {"sub_scores", subs},
      {"strengths", stage3_text_list(parsed.value("strengths", Json()), 5)},
      {"risks", stage3_text_list(parsed.value("risks", Json()), 5)},
      {"summary", repo::as_text(parsed.value("summary", Json("")))},
      {"in_progress_reason", interviewed ? Json() : Json("尚无面试记录，结论基于简历与筛选")},
      {"degrade_reason", status == "degraded" ? Json("模型提示关键证据缺失") : Json()},
      {"signal_version", kStage3Version}};
  // prompt_chars is the byte length of the user message alone, without the system text. The reply
  // is cut to a prefix, so the trace need not hold all of it.
  return {{"analysis", analysis},
          {"trace", {{"trace_id", stage3_trace_id()},
                     {"prompt_chars", user.size()},
                     {"reply", core::utf8_prefix(reply, 4000)}}}};
}

std::pair<Json, Json> split_stage3_output(const Json& output) {
  if (!output.is_object()) return {nullptr, nullptr};
  // An object without an "analysis" key is taken to be a bare analysis with no trace.
  if (!output.contains("analysis")) return {output, nullptr};
  const Json trace = output.value("trace", Json());
  return {output["analysis"], trace.is_object() ? trace : Json()};
}

bool store_stage3(const std::string& data_id, const std::string& tenant_id, const Json& analysis,
                  const Json& trace, const std::string& analyzed_at_stored) {
  // The version named in the analysis wins over the current constant, so storing an analysis made
  // under another version does not relabel it.
  const std::string version = analysis.is_object() && analysis.value("signal_version", Json()).is_string()
                                  ? analysis["signal_version"].get<std::string>()
                                  : kStage3Version;
  // The update creates no row: without an interaction nothing matches, and the result is false. A
  // null trace is stored as an empty object.
  return storage::update(interactions_table(),
                         {{"stage3_analysis_json", analysis.dump(-1, ' ', false, Json::error_handler_t::replace)},
                          {"stage3_trace_json", (trace.is_null() ? Json::object() : trace).dump(-1, ' ', false, Json::error_handler_t::replace)},
                          {"stage3_analyzed_at", analyzed_at_stored},
                          {"stage3_signal_version", version}},
                         stage3_where(data_id, tenant_id)) > 0;
}

bool maybe_trigger_stage3(const std::string& data_id, const std::string& tenant_id,
                          const GradeChatFn& chat) {
  auto inputs = build_stage3_inputs(data_id, tenant_id);
  if (!inputs) return false;
  // The reply is checked before anything is written, so an unusable one leaves the earlier stored
  // analysis in place.
  const Json out = synthesize(*inputs, chat);
  if (out.is_null()) return false;
  auto [analysis, trace] = split_stage3_output(out);
  return store_stage3(data_id, tenant_id, analysis, trace, repo::now_stored());
}

// Takes the same record as the synthesis but stores no trace and computes no score. One usable
// question is enough for "ok", even though the prompt asks for at least five.
Json generate_pre_interview_questions(const std::string& data_id, const std::string& tenant_id,
                                      const GradeChatFn& chat) {
  auto inputs = build_stage3_inputs(data_id, tenant_id);
  if (!inputs) return {{"status", "failed"}, {"error", "候选人尚未画像"}};
  const std::string system =
      "你是面试官助手。根据候选人画像与岗位，列出 5-8 个面试前准备的追问问题，针对风险与待核实点。"
      "只输出 JSON：{\"questions\":[{\"question\":\"...\",\"purpose\":\"...\",\"dimension\":\"...\"}]}";
  const Json parsed = parse_json_output(
      chat(system, "候选人记录：\n" + inputs->dump(2, ' ', false, Json::error_handler_t::replace), 2000, 0.4));
  Json questions = Json::array();
  if (parsed.is_object() && parsed.value("questions", Json()).is_array())
    for (const Json& q : parsed["questions"]) {
      // Entries without question text are skipped before the limit is checked, so they do not take
      // one of the 8 places.
      if (!q.is_object() || repo::as_text(q.value("question", Json(""))).empty()) continue;
      if (questions.size() >= 8) break;
      questions.push_back({{"question", q["question"]},
                           {"purpose", repo::as_text(q.value("purpose", Json("")))},
                           {"dimension", repo::as_text(q.value("dimension", Json("")))}});
    }
  // Returns before the update, so a failed attempt does not overwrite questions stored earlier.
  if (questions.empty()) return {{"status", "failed"}, {"error", "模型未给出有效问题"}};
  // The time is stored with the questions but is not part of the answer to the caller.
  const Json stored = {{"questions", questions}, {"generated_at", repo::now_stored()}};
  storage::update(interactions_table(),
                  {{"pre_interview_questions_json", stored.dump(-1, ' ', false, Json::error_handler_t::replace)}},
                  stage3_where(data_id, tenant_id));
  return {{"status", "ok"}, {"questions", questions}, {"count", questions.size()}};
}

}  // namespace korvana::domains::hr::evaluation
