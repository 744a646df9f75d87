/*
 * Works through one polling pass in two sweeps over the candidates. The first checks who holds
 * each item and records the accepted ones as a candidate row and a pool row; the second puts them
 * through the gates and builds a run request for each one that passes. The sweeps share the set of
 * refused keys, and the gates share a per-batch cache of job activity. Requests are collected and
 * handed to the queue in one call after the last gate, unless a spawner is given, which receives
 * each request at once. Status moves made by the gates are written straight away, before any run
 * is queued.
 */
#include "src/agent_service/batch_intake.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "src/agent_service/batch_queue.hpp"
#include "src/agent_service/run_registry.hpp"
#include "src/agent_service/trigger_hints.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/pipeline/hard_filter.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/pending_actions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/work_pool.hpp"
#include "src/domains/hr/services/session_timeline.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/events/event_bus.hpp"

namespace korvana::agent_service {

namespace {

namespace batch_repo = domains::hr::repo;

std::shared_ptr<spdlog::logger> batch_intake_log() {
  return core::logger("src.agent_service.batch_intake");
}

// Looked up in a lower-cased preview, so Latin entries must be lower case here; "CV.PDF" matches
// through ".pdf".
constexpr std::array<const char*, 5> kBatchResumeMarkers = {".pdf", ".doc", ".docx",
                                                            "点击预览附件简历", "附件简历"};
// Matched anywhere in the preview, not just at its start, so a short or common phrase added here
// would also catch candidates' own messages.
constexpr std::array<const char*, 7> kBatchSysMarkers = {"接受了面试邀请",
                                                         "同意了面试邀请",
                                                         "已到达面试现场",
                                                         "拒绝了面试邀请",
                                                         "面试已取消",
                                                         "该面试已取消",
                                                         "由于对方长时间未处理您的面试邀请"};
// Errors taken as proof that the message never left. They are substrings of the lower-cased error:
// "connection" alone also covers "connection reset". Each entry added here keeps more failed sends
// from being handed to a human.
constexpr std::array<const char*, 12> kBatchNotSent = {"connection refused",
                                                       "connection",
                                                       "permission_denied",
                                                       "cookie",
                                                       "login",
                                                       "bticket",
                                                       "未知 browser",
                                                       "不在列表",
                                                       "未找到",
                                                       "not found",
                                                       "找不到候选人",
                                                       "needs_user_action"};
namespace status = domains::hr::status;
// The statuses in which a recent unclear send is looked for. The empty text stands for a candidate
// without an interaction row.
constexpr std::array<std::string_view, 7> kBatchUnclearSendStatuses = {"",
                                                                       status::kNew,
                                                                       status::kGreeted,
                                                                       status::kReplied,
                                                                       status::kResumeRequested,
                                                                       status::kResumeReceived,
                                                                       status::kScreeningSent};

// A plain byte search, so case matters; callers that want to ignore case lower the text first.
bool batch_contains_any(std::string_view text, const auto& needles) {
  return std::any_of(std::begin(needles), std::end(needles),
                     [&](const char* n) { return text.find(n) != std::string_view::npos; });
}

// A job id that names a job of another company (an unknown id does not).
bool batch_job_of_other_company(int64_t job_id, const std::string& tenant) {
  return batch_repo::job_of_other_company(job_id, tenant);
}

// The target jobs without those of another company (each dropped one is
// logged by id).
Json batch_own_target_jobs(const Json& target_jobs, const std::string& tenant) {
  // A value that is no array goes back unchanged; batch_default_job then finds no job in it.
  if (!target_jobs.is_array()) return target_jobs;
  Json out = Json::array();
  for (const Json& job : target_jobs) {
    Json id = job.is_object() ? job.value("id", Json()) : Json();
    if (job.is_object() && id.is_null()) id = job.value("job_id", Json());
    auto v = batch_repo::as_int(id);
    // Only an id that reads as a whole number can drop an entry. Entries without a readable id
    // stay in the list and go on to the runs.
    if (v && batch_job_of_other_company(*v, tenant)) {
      batch_intake_log()->warn("[process_candidates] target_jobs 去掉 job_id={}: 不属于当前公司",
                               *v);
      continue;
    }
    out.push_back(job);
  }
  return out;
}

// The batch's default job: the first target job whose id (else job_id)
// reads as a non-zero whole number.
std::optional<int64_t> batch_default_job(const Json& target_jobs) {
  if (!target_jobs.is_array()) return std::nullopt;
  for (const Json& job : target_jobs) {
    if (!job.is_object()) continue;
    Json id = job.value("id", Json());
    // job_id is tried only when id is null or absent. [{"id": 0, "job_id": 5}, {"job_id": 7}]
    // gives 7: the 0 in the first entry is not null, so its 5 is not looked at, and 0 itself does
    // not count.
    if (id.is_null()) id = job.value("job_id", Json());
    if (auto v = batch_repo::as_int(id); v && *v != 0) return v;
  }
  return std::nullopt;
}

// Whether the batch may record the item: its key is not another company's
// (in candidates, interactions or profiles), its job is not another
// company's, and an existing candidate row of the tenant is one the batch
// may rewrite. The reason of a refusal goes to the log, naming no other
// company.
bool batch_may_record(const std::string& data_id, std::optional<int64_t> job_id,
                      const std::string& tenant, const CandidateBatch& batch) {
  // Asked before the tenant's own row is read, because that read is limited to this tenant and
  // would make a key held elsewhere look like a new candidate.
  if (batch_repo::key_held_by_other_company(data_id, tenant)) {
    batch_intake_log()->warn("[process_candidates] skip data_id={}: 该 data_id 属于其他租户",
                             data_id);
    return false;
  }
  if (job_id && batch_job_of_other_company(*job_id, tenant)) {
    batch_intake_log()->warn("[process_candidates] skip data_id={}: job_id={} 不属于当前公司",
                             data_id, *job_id);
    return false;
  }
  auto row = batch_repo::get_candidate(data_id, tenant);
  // A candidate new to the tenant has no owner yet, so there is nothing for may_update to judge.
  if (!row) return true;
  // The predicate sees these two fields only; a rule that needs another field of the row must have
  // it added here.
  const Json held = {{"owner_user_id", row->value("owner_user_id", Json())},
                     {"team_id", row->value("team_id", Json())}};
  if (batch.may_update && !batch.may_update(held)) {
    batch_intake_log()->warn(
        "[process_candidates] skip data_id={}: 调用者无权操作该候选人 owner={}", data_id,
        held["owner_user_id"].dump());
    return false;
  }
  return true;
}

// Writes the candidate row and the pool row in separate try blocks, so that a failure of the first
// does not cost the second. Neither failure is reported to the caller: the candidate still goes on
// to the gates.
void batch_record_candidate(const Json& item, std::optional<int64_t> job_id, int64_t owner,
                            const std::string& tenant) {
  const std::string data_id = json_str(item, "data_id");
  try {
    // The owner is the batch's owner, and the job is the one the caller resolved, so it may be the
    // batch's default job and not one named by the item.
    Json record = {{"data_id", data_id},
                   {"name", item.value("name", Json())},
                   {"preview", item.value("preview", Json())},
                   {"has_unread", json_bool(item, "has_unread")},
                   {"job_id", job_id ? Json(*job_id) : Json()},
                   {"owner_user_id", owner},
                   {"source", "boss"}};
    batch_repo::upsert_candidate(record, tenant);
  } catch (const std::exception& e) {
    batch_intake_log()->warn("[process_candidates] upsert candidate 失败 data_id={} err={}",
                             data_id, e.what());
  }
  try {
    batch_repo::add_discovered_to_pool(data_id, job_id, item.value("name", Json()), tenant);
  } catch (const std::exception& e) {
    batch_intake_log()->warn("[process_candidates] pool 行创建失败 data_id={} err={}", data_id,
                             e.what());
  }
}

// The preview shows a resume: lifts "greeted"/"resume_requested" to
// "resume_received" by the rank rule ("screening_sent" ranks above it and
// stays), re-checked on a fresh read; the receipt time is stamped with the
// move when it was empty.
void batch_lift_to_resume_received(const std::string& data_id, const std::string& current,
                                   const std::string& preview, const std::string& tenant) {
  if (current != status::kGreeted && current != status::kResumeRequested &&
      current != status::kScreeningSent)
    return;
  if (!batch_contains_any(core::lower(preview), kBatchResumeMarkers)) return;
  // This leaves the row alone when the rank rule forbids the move from the status the gates read.
  // The caller's own copy of the status is not changed by a lift.
  if (!domains::hr::status_move_allowed(current, status::kResumeReceived)) return;
  try {
    batch_repo::lift_to_resume_received(data_id, tenant);
  } catch (const std::exception& e) {
    batch_intake_log()->warn("[process_candidates] resume_received 升级失败 data_id={} err={}",
                             data_id, e.what());
  }
}

// The newest failed send of the last 20 minutes whose outcome is unclear.
std::optional<std::pair<std::string, std::string>> batch_unclear_send(const std::string& data_id,
                                                                      const std::string& tenant) {
  // Only the newest failure within the window is judged. If that one is clearly not sent, an older
  // unclear one does not count.
  auto action =
      batch_repo::newest_failed_action(data_id, {"send_greeting", "send_invite_interview_rpa"},
                                       core::now_utc() - std::chrono::minutes(20), tenant);
  if (!action) return std::nullopt;
  Json result = action->value("result_json", Json());
  // The result may be held as JSON text. Text that does not parse becomes an empty object; with no
  // flag and no known error in it, the send then counts as unclear.
  if (result.is_string()) result = parse_json_or(result.get<std::string>(), Json::object());
  if (!result.is_object()) result = Json::object();
  const std::string error = core::lower(batch_repo::as_text(result.value("error", Json())));
  // A send that stopped to wait for the user is treated like one that never left, whatever its
  // error says.
  if (json_bool(result, "needs_user_action")) return std::nullopt;
  if (batch_contains_any(error, kBatchNotSent)) return std::nullopt;
  return std::make_pair(json_str(*action, "action_type"), error);
}

// Called after the candidate was moved to human follow-up. A failed push is therefore only logged:
// the move stands and the candidate is still skipped.
void batch_publish_orphan_alert(const std::string& tenant, const std::string& data_id,
                                const std::string& action_type, const std::string& error,
                                const std::string& previous) {
  try {
    events::publish(
        tenant, events::make_event(
                    "alert", {{"level", "warning"},
                              {"title", "RPA 异常 - 候选人待人工跟进"},
                              {"message", "候选人 " + data_id + " 近期 " + action_type +
                                              " 失败(非明确未发: " + core::utf8_prefix(error, 80) +
                                              "), 消息可能已发至 BOSS 但 DB 未更新, "
                                              "请进 BOSS 确认对话。原 status=" +
                                              previous + "。"},
                              {"scope", "rpa_orphan_remote"},
                              {"data_id", data_id}}));
  } catch (const std::exception& e) {
    batch_intake_log()->warn("[process_candidates] alert 推送失败: {}", e.what());
  }
}

// Anything but an array gives an empty list, so an item without work_items still reaches the hard
// filter.
std::vector<std::string> batch_text_list(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const Json& item : v) out.push_back(batch_repo::as_text(item));
  return out;
}

enum class BatchGate { kPass, kSkip };

// Steps 1 to 8 of one candidate; kSkip when a gate holds.
BatchGate batch_gates(const Json& item, std::optional<int64_t> job_id, const std::string& tenant,
                      std::map<int64_t, bool>& active_cache) {
  const std::string data_id = json_str(item, "data_id");
  const std::string preview = json_str(item, "preview");
  const auto interaction = batch_repo::get_interaction(data_id, tenant);  // throws: skipped
  // An empty status means there is no interaction row; the checks below rely on that. The value is
  // read once and stays as it was even when a step below moves the row.
  const std::string current = interaction ? json_str(*interaction, "status") : "";

  // These two statuses end the check before any write, so a candidate handed to a human or already
  // rejected is not touched by the later steps.
  if (current == status::kNeedsHumanFollowup) {
    batch_intake_log()->info("[process_candidates] skip data_id={}: 已转人工", data_id);
    return BatchGate::kSkip;
  }
  if (current == status::kHardFilterRejected) return BatchGate::kSkip;
  if (interaction) batch_lift_to_resume_received(data_id, current, preview, tenant);

  try {
    // Only round 1 is looked at. A blocking interview holds the agent back unless the preview is
    // the candidate's own message, which still gets a run.
    auto record = batch_repo::get_interview_by_round(data_id, 1, {}, tenant);
    if (record && batch_repo::interview_blocks_candidate_actions(*record) &&
        !is_candidate_inbound(preview)) {
      batch_intake_log()->info("[process_candidates] skip data_id={}: 面试进行中", data_id);
      return BatchGate::kSkip;
    }
  } catch (const std::exception& e) {
    batch_intake_log()->warn("[process_candidates] 面试检查失败(放行) data_id={} err={}", data_id,
                             e.what());
  }

  try {
    // The cache lives as long as the batch and is handed to every check, as many candidates of one
    // pass may share a job.
    if (!batch_repo::is_job_active(job_id, tenant, &active_cache)) {
      batch_intake_log()->info("[process_candidates] skip data_id={}: 岗位已下线", data_id);
      return BatchGate::kSkip;
    }
  } catch (const std::exception& e) {
    batch_intake_log()->warn("[process_candidates] 岗位检查失败(放行) data_id={} err={}", data_id,
                             e.what());
  }

  // Stays empty without a job id or when the read fails. Both the screening shortcut and the hard
  // filter are then left out, and the candidate can still pass.
  std::optional<Json> job;
  if (job_id) {
    try {
      job = batch_repo::get_job(*job_id, tenant);
    } catch (const std::exception& e) {
      batch_intake_log()->warn("[process_candidates] 读岗位失败 job_id={} err={}", *job_id,
                               e.what());
    }
  }

  // A job whose three questions are all blank has nothing for the candidate to answer, so waiting
  // in "screening_sent" would have no end. The row moves on to the pass status and the candidate
  // continues through the gates. Trimming makes a question of only spaces count as blank.
  if (current == status::kScreeningSent && job) {
    try {
      bool any_question = false;
      for (const char* q : {"screening_q1", "screening_q2", "screening_q3"}) {
        if (!core::trim(json_str(*job, q)).empty()) any_question = true;
      }
      if (!any_question) {
        batch_repo::move_interaction_status(data_id, status::kScreeningPass,
                                            {{"screening_passed", true}}, tenant);
      }
    } catch (const std::exception& e) {
      batch_intake_log()->warn("[process_candidates] screening_pass 失败 data_id={} err={}",
                               data_id, e.what());
    }
  }

  try {
    // Tests the status read at the start: a candidate just moved from "screening_sent" to the pass
    // status is still checked for an unclear send.
    const bool unclear_status =
        std::find(kBatchUnclearSendStatuses.begin(), kBatchUnclearSendStatuses.end(), current) !=
        kBatchUnclearSendStatuses.end();
    if (unclear_status) {
      if (auto send = batch_unclear_send(data_id, tenant)) {
        // For a candidate without a row, the alert names "new" as the earlier status.
        const std::string previous = current.empty() ? std::string(status::kNew) : current;
        // The move comes before the alert and the skip. If it throws, neither happens, and the
        // catch below lets the candidate through like any other failed check.
        batch_repo::move_interaction_status(
            data_id, status::kNeedsHumanFollowup,
            {{"rejection_text", "近期 " + send->first + " 结果不明，消息可能已发出，请进 BOSS 确认对话"}},
            tenant);
        batch_publish_orphan_alert(tenant, data_id, send->first, send->second, previous);
        batch_intake_log()->warn("[process_candidates] skip data_id={}: 近期 {} 失败结果不明",
                                 data_id, send->first);
        return BatchGate::kSkip;
      }
    }
  } catch (const std::exception& e) {
    batch_intake_log()->warn("[process_candidates] 孤儿发送检查失败(放行) data_id={} err={}",
                             data_id, e.what());
  }

  if (job) {
    try {
      namespace pipeline = domains::hr::pipeline;
      const Json dims = job->value("special_dimensions", Json());
      if (pipeline::has_enabled_hard_filter_dims(dims)) {
        // Dereferencing job_id is sound here because a job is only loaded when there is an id.
        auto verdict = pipeline::judge_hard_filter(
            json_str(item, "base_text"), batch_text_list(item.value("work_items", Json())), dims,
            data_id, std::to_string(*job_id), tenant);
        // Both conditions are needed: a rejecting verdict with another action does not stop the
        // candidate.
        if (verdict.reject && verdict.action == "mark_not_fit") {
          batch_repo::move_interaction_status(data_id, status::kHardFilterRejected, Json::object(),
                                              tenant);
          // The event has its own try because the status has already moved. Without it, a failed
          // event write would reach the outer catch, which lets the candidate through, and a
          // rejected candidate would get a run.
          try {
            const Json hits = verdict.to_json().value("hit_rules", Json::array());
            batch_repo::write_event(
                {.event_type = "hard_filter_rejected",
                 .data_id = data_id,
                 .payload = {{"job_id", *job_id},
                             {"base_text", verdict.base_text ? Json(*verdict.base_text) : Json()},
                             {"attrs", verdict.attrs},
                             {"hit_rules", hits},
                             {"fail_open_dims", verdict.fail_open_dims}},
                 .target = "hard_filter",
                 .success = true},
                tenant);
          } catch (const std::exception& e) {
            batch_intake_log()->warn(
                "[process_candidates] hard_filter event 写入失败 data_id={} err={}", data_id,
                e.what());
          }
          batch_intake_log()->info("[process_candidates] skip data_id={}: hard filter 拒绝",
                                   data_id);
          return BatchGate::kSkip;
        }
        // A degraded verdict that did not reject is logged and the candidate passes.
        if (verdict.degraded) {
          batch_intake_log()->warn("[process_candidates] hard filter 降级 data_id={} reason={}",
                                   data_id, verdict.degrade_reason.value_or(""));
        }
      }
    } catch (const std::exception& e) {
      batch_intake_log()->warn("[process_candidates] hard filter 失败(放行) data_id={} err={}",
                               data_id, e.what());
    }
  }
  return BatchGate::kPass;
}

}  // namespace

// "ok" says that the batch was processed, not that a run was started: it is true even when every
// candidate was skipped.
Json BatchOutcome::to_json() const {
  return Json{
      {"ok", true}, {"agent_run_ids", agent_run_ids}, {"spawned", spawned}, {"skipped", skipped}};
}

bool is_candidate_inbound(std::string_view preview) {
  // Trimmed first, so that leading blanks cannot hide a prefix from the test below.
  const std::string_view text = core::trim(preview);
  if (text.empty()) return false;
  // Prefixes count at the start only, while the notices are searched in the whole text:
  // "好的，已到达面试现场" starts with a reply but is still taken as a notice and gives false.
  for (const std::string& prefix : domains::hr::services::SELF_SYS_PREFIX) {
    if (text.starts_with(prefix)) return false;
  }
  return !batch_contains_any(text, kBatchSysMarkers);
}

BatchOutcome process_candidate_batch(const CandidateBatch& batch, const RunSpawner& spawn) {
  const std::string& tenant = batch.tenant_id;
  context::TenantScope scope(tenant);
  // Filtered before the default job is chosen, so that a job known to belong to another company
  // cannot become the default for items without one.
  const Json target_jobs = batch_own_target_jobs(batch.target_jobs, tenant);
  const std::optional<int64_t> default_job = batch_default_job(target_jobs);
  // Any readable id of the item wins over the default, even 0. With default 7, an item with job_id
  // 9 keeps 9 and one with null gets 7. An item naming another company's job is not moved to the
  // default; batch_may_record refuses it.
  auto job_of = [&](const Json& item) {
    auto own = batch_repo::as_int(item.value("job_id", Json()));
    return own ? own : default_job;
  };

  // A batch that cannot fit the company's queue whole is refused before
  // anything is written; the client sends it again later.
  if (!spawn) {
    const int cap = agent_batch_queue_per_company();
    // Counts every candidate, including those the gates may skip later. With a cap of 500 and 480
    // runs waiting, 20 candidates fit (500 is not above 500) and 21 are refused. The count can
    // change before the runs are queued, so queue_candidate_runs checks the cap again.
    if (batch_repo::queued_agent_run_count(tenant) +
            static_cast<int64_t>(batch.candidates.size()) >
        cap)
      throw BatchQueueFull(cap);
  }

  // Held by key, not by position: when a data_id comes twice and one of the two is refused, the
  // second sweep skips both.
  std::set<std::string> refused;
  for (const Json& item : batch.candidates) {
    const std::string data_id = json_str(item, "data_id");
    // Unlike the gates, this check fails closed. When it cannot be told who holds the key, nothing
    // is recorded and the candidate is skipped.
    try {
      if (!batch_may_record(data_id, job_of(item), tenant, batch)) {
        refused.insert(data_id);
        continue;
      }
    } catch (const std::exception& e) {
      batch_intake_log()->warn("[process_candidates] 归属检查失败 data_id={} err={}", data_id,
                               e.what());
      refused.insert(data_id);
      continue;
    }
    // Recording is finished for the whole batch before the first gate runs, so a candidate that a
    // gate skips has still been recorded.
    batch_record_candidate(item, job_of(item), batch.owner_user_id, tenant);
  }

  BatchOutcome out;
  std::vector<CandidateRunRequest> queued;
  std::map<int64_t, bool> active_cache;
  for (const Json& item : batch.candidates) {
    const std::string data_id = json_str(item, "data_id");
    if (refused.count(data_id)) {
      ++out.skipped;
      continue;
    }
    // Covers the gates, including the interaction read that may throw, and the spawner. One
    // failing candidate is counted as skipped and the rest of the batch goes on.
    try {
      if (batch_gates(item, job_of(item), tenant, active_cache) == BatchGate::kSkip) {
        ++out.skipped;
        continue;
      }
      CandidateRunRequest run;
      run.agent_run_id = new_agent_run_id();
      // The item is passed on unchanged: a default job used by the gates is not written into it.
      // The run gets the filtered target jobs beside it.
      run.candidate = item;
      run.target_jobs = target_jobs;
      run.owner_user_id = batch.owner_user_id;
      run.tenant_id = tenant;
      run.trigger = "boss_poll_remote";
      run.correlation_id = agent::ToolContext::new_correlation_id();
      run.max_turns = batch.max_turns;
      // The batch's owner is both the run's owner and the owner of the site account; the queue
      // picks its workers by this second field.
      run.boss_account_owner_user_id = batch.owner_user_id;
      run.allow_destructive = batch.allow_destructive;
      run.trigger_hint = kTriggerHintInbound;
      if (spawn) {
        spawn(run);
      } else {
        queued.push_back(run);
      }
      // Reached only after the spawner returned, so a throwing spawner leaves no id behind. Queued
      // runs are counted before they are stored; if storing them throws, the outcome is lost with
      // the exception.
      out.agent_run_ids.push_back(run.agent_run_id);
      ++out.spawned;
    } catch (const std::exception& e) {
      batch_intake_log()->warn("[process_candidates] spawn skip data_id={} err={}", data_id,
                               e.what());
      ++out.skipped;
    }
  }
  // One transaction for the whole batch: it fits, or nothing is queued.
  queue_candidate_runs(tenant, queued);
  batch_intake_log()->info(
      "[process_candidates] tenant={} owner={} boss_account={} spawned={} skipped={}", tenant,
      batch.owner_user_id, batch.boss_account_id ? std::to_string(*batch.boss_account_id) : "None",
      out.spawned, out.skipped);
  return out;
}

}  // namespace korvana::agent_service
