/*
 * Queues and runs the profiling of a candidate, from resume text to stored scores. A task gathers
 * the job and the resume, asks the model for dimension scores, turns them into signals, scores
 * those against the job and writes the results in one transaction. ProfileError carries the retry
 * decision: a final failure also moves the candidate to human follow-up, while a transient one
 * only reaches the caller. Counted runs use a progress record keyed by tenant, so the same tenant
 * must be current when a task is queued and when its outcome is counted.
 */
#include "src/domains/hr/evaluation/profiling.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/documents/resume_text.hpp"
#include "src/domains/hr/evaluation/scoring.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/services/profile_list.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/paths/paths.hpp"
#include "src/storage/db.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::evaluation {

namespace {

// Limits only the part of the resume placed in the prompt; text read from a document is stored up
// to the larger limit below.
constexpr size_t kProfilingMaxResumeChars = 12000;
// The most of a document's text kept as the profile's resume text.
constexpr size_t kProfilingStoredTextChars = 100000;

auto profiling_log() { return core::logger("src.domains.hr.evaluation.profiling"); }

// The keys requested here are the ones profiling_run reads from the reply, so the two must change
// together. A dimension returned without a slot or a numeric score is discarded there.
const char* profiling_system_prompt() {
  return "你是一名资深招聘评估顾问。请根据岗位要求逐项评估候选人简历，每个维度给出 0-100 的整数分"
         "和简短依据。必须包含 slot 为 \"job_match\"、label 为 \"岗位匹配\" 的维度。"
         "只输出 JSON：{\"dimensions\":[{\"slot\":\"...\",\"label\":\"...\",\"score\":0,"
         "\"evidence\":\"...\"}],\"tags\":[\"...\"],\"summary\":\"...\",\"age\":null,"
         "\"gender\":null}";
}

std::string profiling_user_prompt(const Json& job, const std::string& resume) {
  std::string out = "【岗位】";
  if (job.is_object()) {
    out += repo::as_text(job.value("title", Json(""))) + "\n";
    const std::string desc = repo::as_text(job.value("description", Json("")));
    if (!desc.empty()) out += "【岗位描述】" + desc + "\n";
    // The weights column may hold a record or its JSON text. Showing the model the job's slots
    // lets its dimensions come back under the names that the weights use.
    const Json weights = decode_json_record(job.value("dimension_weights", Json()));
    if (weights.is_object() && !weights.empty())
      out += "【需评估的维度 slot】" + dump_python(weights) + "\n";
  } else {
    out += "（未绑定岗位，按通用标准评估）\n";
  }
  out += "【简历】\n" + resume.substr(0, kProfilingMaxResumeChars);
  return out;
}

// The stored resume text of the candidate ("" when none).
std::string profiling_resume_text(storage::Connection& c, const std::string& data_id,
                                  const std::string& tenant) {
  // The profile's own resume text wins. Otherwise a text is pieced together from the candidate
  // row, leaving out a work history stored as the empty list "[]". A result of only spaces and
  // line breaks counts as none, which sends profiling_run to the stored document.
  auto profile = storage::select_one(c, candidate_profile_v2_table(),
                                     storage::Where().eq("data_id", data_id).eq("tenant_id", tenant));
  if (profile && !repo::as_text((*profile)["resume_text"]).empty())
    return repo::as_text((*profile)["resume_text"]);
  auto cand = storage::select_one(c, candidates_table(),
                                  storage::Where().eq("data_id", data_id).eq("tenant_id", tenant));
  if (!cand) return "";
  std::string text = repo::as_text((*cand)["base_info"]);
  const std::string work = repo::as_text((*cand)["work_items"]);
  if (!work.empty() && work != "[]") text += "\n" + work;
  const std::string preview = repo::as_text((*cand)["preview"]);
  if (!preview.empty()) text += "\n" + preview;
  return text.find_first_not_of(" \n") == std::string::npos ? "" : text;
}

// The text of the candidate's stored resume document. ProfileError when
// there is none to read now (transient) or none will ever come of it.
std::string profiling_document_text(const std::string& data_id, const std::string& path,
                                    const std::string& tenant, const ReadResumeFn& read) {
  // This check stands before any read, so a path refused for this tenant is never opened, and the
  // refusal is final.
  if (!storage::object_storage::resume_exists(path, tenant))
    throw ProfileError(true, "简历文件不属于本公司，已拒绝读取");
  std::string text;
  try {
    // An empty `read` selects the stored-document parser. The handlers sort failures by whether a
    // retry can help: no free reader is transient, an unreadable or unsupported document is final,
    // and anything else is treated as transient. The specific handlers must stay ahead of the
    // std::exception one, or final failures would be retried.
    text = read ? read(path) : documents::parse_stored_resume(path, tenant);
  } catch (const core::Overloaded&) {
    throw ProfileError(false, "暂无空闲的文档读取进程，下一轮再画像");
  } catch (const documents::ResumeUnreadableError& e) {
    throw ProfileError(true, std::string(repo::kUnreadableFileReason) + "（" + e.what() + "）");
  } catch (const documents::ResumeFormatError& e) {
    throw ProfileError(true, std::string(repo::kUnreadableFileReason) + "：" + e.what());
  } catch (const std::exception& e) {
    throw ProfileError(false, std::string("读取简历文件失败：") + e.what());
  }
  if (core::trim(text).empty()) {
    // A remote object that did not answer may answer next time; a file the
    // server holds, read and empty, has no text.
    const bool remote =
        storage::object_storage::is_storage_uri(path) && path.rfind("local://", 0) != 0;
    if (remote && !storage::object_storage::head_exists(path))
      throw ProfileError(false, "对象存储暂不可达，下一轮再画像");
    throw ProfileError(true, "简历文件中没有可识别的文字");
  }
  profiling_log()->info("[profile] 候选人 {} 从简历文件读取文本 {} 字", data_id,
                        core::utf8_length(text));
  return core::utf8_prefix(text, kProfilingStoredTextChars);
}

// Declared early because run_profile_task calls it before its definition. Both unnamed namespace
// blocks are the same namespace within this source, so the declaration and the later definition
// match.
Json profiling_run(const std::string& data_id, const std::string& tenant, const GradeChatFn& chat,
                   const ReadResumeFn& read_resume);

// Marks a candidate whose profiling failed for good for HR to follow up.
void profiling_mark_followup(const std::string& data_id, const std::string& tenant,
                             const std::string& reason) {
  // An error while marking is logged and goes no further, so run_profile_task can still rethrow
  // the ProfileError that led here.
  try {
    // Reasons that already say the profile failed keep only what failed.
    std::string_view what = reason;
    // For example, "画像失败：模型输出无有效维度" is cut to "模型输出无有效维度" before the general failure reason is put
    // in front, so the prefix is not said twice.
    if (what.starts_with("画像失败：")) what.remove_prefix(std::string_view("画像失败：").size());
    repo::move_interaction_status(
        data_id, status::kNeedsHumanFollowup,
        {{"rejection_text", std::string(repo::kProfileFailedReason) + std::string(what)}}, tenant);
  } catch (const std::exception& e) {
    profiling_log()->error("[profile] 候选人 {} 标记待人工跟进失败: {}", data_id, e.what());
  }
}

}  // namespace

// Accepts both forms in which a JSON column may arrive. Text that decodes to something other than
// an object, such as "[1]", gives null just like text that does not decode, so callers need only
// one is_object() test.
Json decode_json_record(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    Json v = parse_json_or(value.get<std::string>(), nullptr);
    if (v.is_object()) return v;
  }
  return nullptr;
}

std::string trigger(const std::string& data_id, const EnqueueFn& enqueue,
                    const std::string& counted_as, int64_t run) {
  if (!repo::get_interaction(data_id))
    throw std::runtime_error("候选人 " + data_id + " 没有 interaction 记录");
  Json payload = {{"data_id", data_id}};
  // Both a name and a positive run number are needed. Otherwise neither key is written, and
  // count_profile_outcome later ignores the task.
  if (!counted_as.empty() && run > 0) {
    payload["counted_as"] = counted_as;
    payload["counted_run"] = run;
  }
  return enqueue(kProfileChannel, kProfileTaskType, std::move(payload));
}

std::string profile_run_key(const std::string& tenant) { return "rescore:" + tenant; }

std::string trigger_counted(const std::string& data_id, const EnqueueFn& enqueue,
                            const std::string& name, int64_t run) {
  const std::string key = profile_run_key(context::current_tenant());
  // The expectation is registered before queueing, because a worker could finish the task before
  // this function returns and its outcome would then arrive first.
  ops_progress::expect(key, run);
  try {
    return trigger(data_id, enqueue, name, run);
  } catch (const std::exception& e) {
    // The run already expects this profile, so a refused queueing has to be recorded as its
    // outcome; otherwise the run would wait for a task that does not exist.
    ops_progress::outcome(key, run, data_id, name, false,
                          "未能排队：" + core::utf8_prefix(e.what(), 200));
    throw;
  }
}

void count_profile_outcome(const Json& payload, bool ok, const std::string& reason) {
  // Mirrors the keys that trigger writes. A payload lacking either one, or holding it with another
  // type, belongs to no run and is left uncounted.
  if (!payload.is_object() || !payload.value("counted_as", Json()).is_string() ||
      !payload.value("counted_run", Json()).is_number_integer())
    return;
  ops_progress::outcome(profile_run_key(context::current_tenant()),
                        payload["counted_run"].get<int64_t>(),
                        repo::as_text(payload.value("data_id", Json(""))),
                        payload["counted_as"].get<std::string>(), ok, reason);
}

// Works in a fixed order: the weighted total of the radar scores, then the special dimensions,
// which may change the score or fail the gate, and calibration last. It writes nothing, so stored
// signals can be scored again for another job without a model call.
Json score_signals_for_job(const Json& signals, const Json& job, const std::string& tenant_id) {
  const Json radar = signals.is_object() ? signals.value("radar_data", Json::object()) : Json();
  Json weights = job.is_object() ? decode_json_record(job.value("dimension_weights", Json())) : Json();
  const Json special_raw = job.is_object() ? job.value("special_dimensions", Json()) : Json();
  Json special = special_raw.is_string() ? parse_json_or(special_raw.get<std::string>(), nullptr)
                                         : special_raw;
  // Special dimensions may come as JSON text, as a bare value or as a record wrapping them under
  // "dimensions"; the steps here reduce these to the inner value.
  if (special.is_object()) special = special.value("dimensions", Json());
  const int64_t base = weighted_total_score(radar, weights);
  const Json outcome = apply_special_dimensions(static_cast<double>(base), signals, special);
  const double raw = outcome["final_score"].get<double>();
  const bool gate = outcome["gate_pass"].get<bool>();
  const bool degraded = signals.is_object() && signals.contains("data_quality") &&
                        signals["data_quality"].is_object() &&
                        signals["data_quality"].value("status", "") == "degraded";
  const std::string job_type =
      job.is_object() ? classify_job_type(repo::as_text(job.value("title", Json(""))),
                                          job.value("boss_job_category", Json()))
                      : "general";
  // Calibration applies only to a passed gate with sound data. With a raw score of 78 and a failed
  // gate, the score stays 78 but the recommendation is "no"; with degraded data it stays 78 and
  // the recommendation follows from 78.
  const double score = gate && !degraded ? calibrate(raw, tenant_id, job_type) : raw;
  return {{"raw", raw},
          {"score", score},
          {"recommendation", gate ? fit_to_recommendation(score) : std::string("no")},
          {"gate_pass", gate},
          {"reasons", outcome["reasons"]},
          {"weights", weights.is_object() && !weights.empty() ? weights : Json()},
          {"degraded", degraded}};
}

// The tenant comes from the context, not from the payload, so it must be set before the task runs.
// Only ProfileError is handled here, and it is rethrown in both cases so the caller sees the
// failure. Other exceptions, such as one from the database, pass through without marking the
// candidate.
Json run_profile_task(const Json& payload, const GradeChatFn& chat,
                      const ReadResumeFn& read_resume) {
  const std::string data_id = repo::as_text(payload.value("data_id", Json("")));
  const std::string tenant = context::current_tenant();
  try {
    return profiling_run(data_id, tenant, chat, read_resume);
  } catch (const ProfileError& e) {
    if (e.for_good()) profiling_mark_followup(data_id, tenant, e.what());
    profiling_log()->warn("[profile] 候选人 {} 画像未完成（{}）: {}", data_id,
                             e.for_good() ? "转人工跟进" : "下一轮重试", e.what());
    throw;
  }
}

namespace {

Json profiling_run(const std::string& data_id, const std::string& tenant, const GradeChatFn& chat,
                   const ReadResumeFn& read_resume) {
  auto inter = repo::get_interaction(data_id, tenant);
  Json job = nullptr;
  // The job is optional. Without an interaction, a job id or a matching job, `job` stays null, the
  // prompt asks for a general assessment and the scoring uses the "general" job type.
  if (inter) {
    if (auto job_id = repo::as_int((*inter)["job_id"])) {
      if (auto j = repo::get_job(*job_id, tenant)) job = *j;
    }
  }
  // The database read ends here, before the slow document and model calls, and the write
  // transaction opens only after the reply has been checked.
  std::string resume = storage::db().read(
      [&](storage::Connection& c) { return profiling_resume_text(c, data_id, tenant); });
  // Without stored text the stored document is read (an uploaded or mailed
  // resume), and the text profiled from is kept with the profile.
  bool from_document = false;
  if (resume.empty()) {
    const std::string path = inter ? repo::as_text((*inter)["resume_pdf_path"]) : "";
    // Having neither text nor a document path is reported as retryable, so the candidate is not
    // moved to human follow-up.
    if (path.empty())
      throw ProfileError(false, "候选人 " + data_id + " 没有可画像的简历文本");
    resume = profiling_document_text(data_id, path, tenant, read_resume);
    from_document = true;
  }

  const std::string answer =
      chat(profiling_system_prompt(), profiling_user_prompt(job, resume), 4000, 0.2);
  // An empty answer is a call that failed (model unreachable or busy).
  if (answer.empty()) throw ProfileError(false, "模型暂不可用，下一轮再画像");
  // From here on the model did answer, so a reply that cannot be used counts as a final failure,
  // unlike the empty answer above.
  const Json reply = parse_json_output(answer);
  Json slots = Json::array(), labels = Json::array(), scores = Json::array();
  Json dims = Json::object();
  if (reply.is_object() && reply.value("dimensions", Json()).is_array()) {
    for (const Json& d : reply["dimensions"]) {
      if (!d.is_object() || !d.value("score", Json()).is_number()) continue;
      const std::string slot = repo::as_text(d.value("slot", Json("")));
      // The first entry for a slot wins. Skipping a repeat before any push keeps the slots, labels
      // and scores arrays the same length, with matching positions, and in step with `dims`.
      if (slot.empty() || dims.contains(slot)) continue;
      // Scores are clamped before rounding, so -5 is stored as 0 and 87.6 as 88.
      const int64_t s = static_cast<int64_t>(
          std::nearbyint(std::clamp(d["score"].get<double>(), 0.0, 100.0)));
      slots.push_back(slot);
      labels.push_back(repo::as_text(d.value("label", Json(slot))));
      scores.push_back(s);
      dims[slot] = {{"name", labels.back()},
                    {"score", s},
                    {"criteria", Json::array()},
                    {"evidence", repo::as_text(d.value("evidence", Json("")))}};
    }
  }
  // This also protects the code below: scores are filled only from an object reply, so once past
  // this line reply.value() can be used without another type check.
  if (scores.empty()) throw ProfileError(true, "画像失败：模型输出无有效维度");
  Json tags = Json::array();
  if (reply.value("tags", Json()).is_array())
    for (const Json& t : reply["tags"])
      if (t.is_string()) tags.push_back(t);
  // The radar arrays feed the scoring, while names and evidence are kept per slot under
  // agents_raw. Fewer than three usable dimensions mark the data as degraded: a reply with two is
  // still stored and scored, but its score is not calibrated.
  const Json signals = {
      {"radar_data", {{"slots", slots}, {"labels", labels}, {"scores", scores}}},
      {"signal_map", Json::object()},
      {"agents_raw", {{"_mega_raw", {{"dimensions", dims}}}}},
      {"errors", Json::array()},
      {"data_quality", {{"status", scores.size() < 3 ? "degraded" : "ok"}}}};
  const Json scored = score_signals_for_job(signals, job, tenant);
  // Age and gender are optional. A value of another type, such as an age given as the text "30",
  // is stored as null and does not fail the profile.
  const Json age = reply.value("age", Json()).is_number_integer() ? reply["age"] : Json();
  const Json gender = reply.value("gender", Json()).is_string() ? reply["gender"] : Json();

  // The profile, the interaction's scores and the sort keys belong to one transaction, so a
  // failure partway does not leave a new profile beside old scores.
  storage::db().transaction([&](storage::Connection& c) {
    Json row = {{"job_id", job.is_object() ? job["id"] : Json()},
                {"signals_json", signals},
                {"tags", tags},
                {"summary", repo::as_text(reply.value("summary", Json("")))},
                {"signal_version", kMegaProfileVersion},
                {"extract_model_name", "grade_chat"},
                {"extracted_at", repo::now_stored()},
                {"age", age},
                {"gender", gender}};
    // Text is written only when it came from the document, so an update leaves already stored text
    // alone. The next run finds this text and does not need to read the document again.
    if (from_document) row["resume_text"] = resume;
    const storage::Where where = storage::Where().eq("data_id", data_id).eq("tenant_id", tenant);
    // Update first, insert when no row matched. The identifying columns are added only for the
    // insert, since an update already finds its row through `where`.
    if (storage::update(c, candidate_profile_v2_table(), row, where) == 0) {
      row["data_id"] = data_id;
      row["tenant_id"] = tenant;
      storage::insert(c, candidate_profile_v2_table(), row);
    }
    // Without an interaction there is no row to hold the AI score, but the profile itself is still
    // kept.
    if (inter)
      storage::update(c, interactions_table(),
                      {{"ai_score", scored["score"]},
                       {"ai_score_raw", scored["raw"]},
                       {"ai_recommendation", scored["recommendation"]},
                       {"weights_used", scored["weights"]}},
                      where);
    // Comes last so that the sort keys are stored after the profile and score writes of the same
    // transaction.
    store_profile_sort_keys(c, tenant, data_id);
  });
  return {{"data_id", data_id},
          {"ai_score", scored["score"]},
          {"ai_recommendation", scored["recommendation"]}};
}

}  // namespace

}  // namespace korvana::domains::hr::evaluation
