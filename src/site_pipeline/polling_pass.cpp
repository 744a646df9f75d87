/*
 * Works through a recruiter's chat list one job and one candidate at a time. job_boss_poll passes
 * its gates, opens the owner's browser and hands the jobs to a loop that sets the job filter,
 * lists the rows, asks the server for their state and runs the decision on what remains. PollRun
 * carries what the jobs of one pass share, while the rotation times and the alerted ids live as
 * long as the process, under one mutex. For each candidate a released hold is lifted first, then
 * holds are checked, and only then is the page touched. job_boss_poll_multi repeats the pass for
 * each owner.
 */
#include "src/site_pipeline/polling_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/pipeline/live_activity.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/domains/hr/repository/work_pool.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/link/device.hpp"
#include "src/link/event_pusher.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/link/server_auth.hpp"
#include "src/scheduler/runner.hpp"
#include "src/site_pipeline/candidate_decision.hpp"
#include "src/site_pipeline/server_handoff.hpp"
#include "src/site_pipeline/step_handlers.hpp"
#include "src/speed_profile/speed_profile.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace status = domains::hr::status;
namespace live = domains::hr::pipeline::live;

auto& poll_log() {
  static auto l = core::logger("src.site_pipeline.polling_pass");
  return l;
}

std::mutex& poll_rotation_mu() {
  static std::mutex m;
  return m;
}
// Keyed by owner key, job title and candidate id, with the time of the last handling in epoch
// seconds. The same candidate under two job titles has two independent entries. Read and write it
// only under poll_rotation_mu.
std::map<std::tuple<std::string, std::string, std::string>, double>& poll_rotation() {
  static std::map<std::tuple<std::string, std::string, std::string>, double> m;
  return m;
}
// Candidates whose hands-off alert was raised (one per candidate and
// process), guarded by poll_rotation_mu.
std::set<std::string>& poll_hands_off_alerted() {
  static std::set<std::string> s;
  return s;
}
double poll_rotate_ttl() { return env::get_double("BOSS_SCOPE_ROTATE_TTL_SEC", 1800); }
double poll_now_s() {
  return std::chrono::duration<double>(core::now_utc().time_since_epoch()).count();
}

// Sort key for order_chat_list, where lower goes first: 0 for a conversation under way, 1 for a
// candidate without a record or still near the start, 2 for any other status. It reads the local
// record, not the server's, because the order is made before the snapshot is asked for.
int poll_state_tier(const browser::UnreadItem& row) {
  auto inter = candidate_interaction(row);
  std::string s = inter ? json_str(*inter, "status") : std::string();
  if (s == status::kGreeted || s == status::kReplied || s == status::kEvaluated ||
      s == status::kScreeningSent || s == status::kResumeReceived)
    return 0;
  if (s.empty() || s == status::kNew || s == status::kScreeningPass ||
      s == status::kResumeRequested)
    return 1;
  return 2;
}

// A missing priority and a stored 0 both count as 5, so such a job is sorted after a 6 and before
// a 4.
int poll_priority(const Json& job) {
  long long p = json_int(job, "priority", 0);
  return p == 0 ? 5 : static_cast<int>(p);
}

// A given list is used even when it is empty; only an absent one falls back to the stored jobs.
// The stable sort keeps the incoming order among jobs of equal priority.
std::vector<Json> poll_scopes(const PollArgs& args) {
  std::vector<Json> scopes = args.target_jobs
                                 ? *args.target_jobs
                                 : repo::list_jobs({.only_active = true, .only_scan_enabled = true});
  std::stable_sort(scopes.begin(), scopes.end(), [](const Json& a, const Json& b) {
    return poll_priority(a) > poll_priority(b);
  });
  return scopes;
}

// Recognised by message or type name, since the error may arrive as a plain exception. A match
// ends the whole pass, because no later candidate could be handled on a closed page.
bool poll_is_closed_page(const std::exception& e) {
  std::string what = e.what();
  return what.find("Target page, context or browser has been closed") != std::string::npos ||
         browser::chat::error_type(e).find("TargetClosedError") != std::string::npos;
}
// The row disappeared between listing and clicking. poll_candidate then skips the candidate
// without handing it to a person.
bool poll_row_left_list(const std::exception& e) {
  std::string what = e.what();
  return what.find("未找到元素：.geek-item") != std::string::npos ||
         what.find("not attached to the DOM") != std::string::npos;
}

// The work-pool row of the candidate follows the interaction.
void poll_touch_work_pool(const std::string& data_id, bool gated) {
  // Bookkeeping only, so an error here is logged and the pass goes on. A candidate without a pool
  // row gets none, and one without an interaction has null written to the three copied fields.
  try {
    auto row = repo::get_pool_row(data_id, "default");
    if (!row) return;
    auto inter = repo::get_interaction(data_id).value_or(Json::object());
    std::string now = core::to_stored_text(core::now_utc());
    Json f{{"interaction_status", inter.value("status", Json())},
           {"ai_score", inter.value("ai_score", Json())},
           {"ai_recommendation", inter.value("ai_recommendation", Json())},
           {"last_attempted_at", now},
           {"last_action_at", now},
           {"attempt_count", json_int(*row, "attempt_count", 0) + 1}};
    if (gated) {
      f["blocked_reason"] = "gated_skip";
      f["blocked_at"] = now;
    }
    repo::update_pool_row(data_id, f, "default");
  } catch (const std::exception& e) {
    poll_log()->debug("[BOSS poll] 工作池更新失败: {}", e.what());
  }
}

// Cancels `token` when `seconds` pass before done().
class PollCandidateTimer {
 public:
  // The thread is started in the constructor's body, when the mutex, the condition variable and
  // the flags already exist, because it uses them at once. The copied token shares its state with
  // the caller's, which is how cancelling it here reaches the running decision.
  PollCandidateTimer(core::CancelToken token, double seconds) : token_(std::move(token)) {
    thread_ = context::spawn([this, seconds] {
      std::unique_lock lk(mu_);
      // The predicate covers spurious wake-ups and a done() that comes before the wait begins. The
      // result is false only when the time ran out with done_ still unset.
      if (!cv_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return done_; })) {
        // Set before the cancel and under the lock, so whoever catches the resulting cancellation
        // and asks fired() gets true.
        fired_ = true;
        token_.cancel();
      }
    });
  }
  ~PollCandidateTimer() { done(); }
  // May be called repeatedly, and the destructor does so again. The lock is released before the
  // join, since the thread needs the mutex to leave its wait. After the join the limit can no
  // longer fire, so fired() gives a final answer.
  void done() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() {
    std::lock_guard g(mu_);
    return fired_;
  }

 private:
  core::CancelToken token_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread thread_;
};

// Holds references to the arguments, services and context, so it must not outlive the
// job_boss_poll call that creates it.
struct PollRun {
  const PollArgs& args;
  const PollServices& s;
  PassContext& ctx;
  int64_t owner;
  std::string owner_key;  // the owner argument as passed ("" when absent)
  // Ids already taken up or dropped in this pass, held ones and those of other HRs included. The
  // batch refresh leaves them out, so a re-read list does not bring them back.
  std::set<std::string> handled;
  int total_processed = 0;
  // Set once the wanted row of a one-candidate pass is found in a list, whatever happens to it
  // afterwards; the scope loop then stops looking under further jobs.
  bool target_hit = false;
  // Asks poll_scopes_loop for the longer pause after a job whose last candidate was worked on, so
  // that the pause runs once the page object is gone.
  bool post_scope_pause = false;

  // A stop flag that cannot be read counts as no stop, so a failing check does not end the pass.
  bool stop_requested() {
    try {
      return s.should_stop && s.should_stop();
    } catch (const std::exception&) {
      return false;
    }
  }
  void event(const std::string& scope, std::string_view stage, const Json& detail) {
    if (ctx.services.push_event)
      ctx.services.push_event("candidate_action",
                              Json{{"stage", stage}, {"scope", scope}, {"detail", detail}});
  }
  void alert(std::string_view title, const std::string& message, std::string_view scope) {
    if (ctx.services.push_alert) ctx.services.push_alert("warning", title, message, scope);
  }
};

// The server's state of the listed ids, or nothing (alert raised).
std::optional<Json> poll_snapshot(PollRun& r, const std::string& label,
                                  const std::vector<browser::UnreadItem>& rows) {
  // Without a readiness check the server counts as unavailable. The job is then skipped, because
  // acting on local records alone could contact someone a second time.
  bool ready = r.s.snapshot_ready ? r.s.snapshot_ready() : false;
  if (!ready) {
    poll_log()->warn("[BOSS poll] scope={} 无服务器地址/凭证，跳过", label);
    r.alert("RPA 缺少服务器状态快照",
            fmt::format("岗位「{}」本轮未处理：本机拿不到服务器权威 CandidateWorkPool 状态，避免旧缓存重复触达。", label),
            "rpa_missing_server_state_snapshot");
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.data_id);
  // A hold this computer keeps only on a row's `mail:` record (no record
  // of the row itself yet) is asked about too: HR releases it there.
  for (const auto& row : rows) {
    try {
      auto inter = candidate_interaction(row);
      const std::string id = inter ? json_str(*inter, "data_id") : std::string();
      // Only a held mail record is added, and the search keeps an id from being asked about twice
      // when several rows lead to the same record.
      if (id != row.data_id && id.starts_with("mail:") && repo::is_held_status(json_str(*inter, "status")) &&
          std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
    } catch (const std::exception& e) {
      poll_log()->warn("[BOSS poll] {} 读取本机记录失败（不询问其邮件记录）: {}", row.data_id, e.what());
    }
  }
  std::string error_type = "Exception";
  // Up to three tries, waiting 1 second after the first failure and 2 after the second. A third
  // failure goes straight to the alert, which names the type of the last error.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      // Taken before the request and anew for each try, so the time spent waiting for the answer
      // cannot make a release look later than it was.
      const core::Timestamp asked_at = core::now_utc();
      Json items = r.s.snapshot(ids);
      // An answer that is not an object counts as an empty snapshot, not as a failure: no retry
      // follows, and the job goes on with the local records.
      if (!items.is_object()) return Json::object();
      // The server's last release of each record, on this computer's
      // clock at the earliest (a hold made here before it lifts).
      for (auto& [id, item] : items.items()) {
        if (!item.is_object()) continue;
        // Erased first so that only a time worked out on this computer can reach
        // poll_take_server_release, even if the server sent a field of that name.
        item.erase("hold_released_not_before");
        if (auto at = repo::release_time_here(item, asked_at); !at.empty()) item["hold_released_not_before"] = at;
      }
      return items;
    } catch (const std::exception& e) {
      error_type = browser::chat::error_type(e);
      poll_log()->warn("[BOSS poll] 状态快照第 {} 次失败: {}", attempt, e.what());
      if (attempt < 3 && r.s.sleep) r.s.sleep(attempt);
    }
  }
  r.alert("RPA 状态快照失败",
          fmt::format("岗位「{}」本轮未处理：服务器权威状态快照失败（{}）。", label, error_type),
          "rpa_server_state_snapshot_failed");
  return std::nullopt;
}

// Leaves out the candidates the server answers {"hands_off": true}: they
// belong to an HR out of this credential's sight now, and touching them
// could greet or answer someone in another HR's hands. Each raises one
// warning alert (once per process).
std::vector<browser::UnreadItem> poll_drop_hands_off(PollRun& r, const std::string& label,
                                                     const std::vector<browser::UnreadItem>& rows,
                                                     const Json& snap) {
  std::vector<browser::UnreadItem> keep;
  for (const auto& row : rows) {
    // An id missing from the snapshot reads as an empty object and is kept, so silence from the
    // server does not drop a candidate.
    if (!server_says_hands_off(snap.value(row.data_id, Json::object()))) {
      keep.push_back(row);
      continue;
    }
    r.handled.insert(row.data_id);
    poll_log()->info("[BOSS poll] scope={} 跳过 {}：服务器答复 hands_off（不在本机凭证用户的可见范围内）",
                     label, row.data_id);
    bool first = false;
    {
      // The lock covers just the insert, whose result tells whether the id is new. The alert is
      // pushed after the lock is released, so a slow push does not hold up the rotation map.
      std::lock_guard g(poll_rotation_mu());
      first = poll_hands_off_alerted().insert(row.data_id).second;
    }
    if (first)
      r.alert("候选人归属其他 HR（需 HR 介入）",
              fmt::format("候选人 {}（{}）已不在本机凭证用户的可见范围内（归属其他 HR），本机不会处理；"
                          "请由其归属 HR 在 BOSS 上跟进，或在网页端确认下一步。",
                          row.name, row.data_id),
              "candidate_hands_off");
  }
  return keep;
}

std::vector<browser::UnreadItem> poll_server_filter(const std::vector<browser::UnreadItem>& rows,
                                                    const Json& snap) {
  std::vector<browser::UnreadItem> out;
  for (const auto& row : rows)
    if (!server_says_nothing_to_do(snap.value(row.data_id, Json::object()))) out.push_back(row);
  return out;
}

// A candidate waiting for a person (a write that may have reached another
// chat, an interrupted send) is not touched by this pass until HR releases
// it. The local record is read right before the candidate, so a hold set on
// this computer since the server's snapshot counts too; either side's hold
// is enough.
// The server's stage of a candidate from its snapshot entry: the hold when
// either the server's record (another computer's hold, pushed there) or
// its work-pool stage holds it, else the work-pool stage.
std::string poll_server_stage(const Json& server_state) {
  const std::string record = json_str(server_state, "interaction_status");
  if (status::kNeedsHumanFollowup == record) return record;
  return json_str(server_state, "current_stage");
}

// The pass leaves a candidate to a person for its hold: a one-candidate
// pass tells its caller, whose answer is the skip answer of every write to
// a held candidate.
void poll_tell_target_held(PollRun& r, const PassCandidate& cand, const repo::WriteHold& hold) {
  if (!r.args.on_target_held || r.args.target_data_id != cand.item.data_id) return;
  r.args.on_target_held(repo::held_write_details(hold));
}

bool poll_held_for_person(PollRun& r, const std::string& label, const PassCandidate& cand,
                          const std::optional<Json>& interaction) {
  std::string local = interaction ? json_str(*interaction, "status") : std::string();
  const std::string server = poll_server_stage(cand.server_state);
  // A hold this process keeps because it could not be written yet holds
  // as a stored one does.
  if (local != status::kNeedsHumanFollowup &&
      repo::unstored_write_hold({cand.item.data_id, interaction ? json_str(*interaction, "data_id") : std::string()}))
    local = status::kNeedsHumanFollowup;
  if (local != status::kNeedsHumanFollowup && server != status::kNeedsHumanFollowup) return false;
  // When both sides hold the candidate, the local hold is the one reported, in the event as well
  // as to the caller.
  const bool held_here = local == status::kNeedsHumanFollowup;
  poll_log()->info("[BOSS poll] scope={} 跳过 {}：待人工核对，HR 解除前本机不再处理", label,
                   cand.item.data_id);
  r.event(label, "held_for_human_review",
          {{"candidate_data_id", cand.item.data_id},
           {"candidate_name", cand.item.name},
           {"status", status::kNeedsHumanFollowup},
           {"held_by", held_here ? "local" : "server"}});
  std::string record = held_here ? json_str(*interaction, "data_id") : std::string();
  if (held_here && record.empty()) record = cand.item.data_id;
  poll_tell_target_held(r, cand, {record, held_here ? "local" : "server"});
  return true;
}

// HR released on the server the hold this computer keeps on the candidate
// (the snapshot names the hold marks the release ended, and how long ago
// it was): the local hold lifts now, before the candidate is looked at.
// The held record is the row's own or, when this computer has none yet,
// its `mail:` record; the server's answer about that very record decides.
// True when it lifted.
bool poll_take_server_release(PollRun& r, const std::string& label, const PassCandidate& cand,
                              const std::optional<Json>& interaction, const Json& snap) {
  // Looks at the stored local status only. On true the caller reads the interaction again, since
  // its copy still shows the hold.
  if (!interaction || json_str(*interaction, "status") != status::kNeedsHumanFollowup) return false;
  std::string record = json_str(*interaction, "data_id");
  if (record.empty()) record = cand.item.data_id;
  // A mail record has its own snapshot entry, because poll_snapshot asked about it alongside the
  // row ids. If the server did not answer for it, the entry is empty and the lift is tried with
  // empty texts.
  const Json state = record == cand.item.data_id ? cand.server_state : snap.value(record, Json::object());
  bool lifted = false;
  try {
    lifted = repo::lift_released_hold(record, json_str(state, "interaction_status"),
                                      json_str(state, "released_hold_marks"),
                                      json_str(state, "hold_released_not_before"));
  } catch (const std::exception& e) {
    // A failed lift leaves the hold in place, and poll_held_for_person then skips the candidate as
    // before.
    poll_log()->warn("[BOSS poll] {} 解除本机待人工核对失败（保持）: {}", record, e.what());
    return false;
  }
  if (!lifted) return false;
  poll_log()->info("[BOSS poll] scope={} {}：HR 已在服务器上解除待人工核对，本机随之解除", label, record);
  r.event(label, "hold_released",
          {{"candidate_data_id", cand.item.data_id},
           {"candidate_name", cand.item.name},
           {"record", record},
           {"status", json_str(state, "interaction_status")}});
  return true;
}

// Tells the scope loop how to go on. Done also covers errors and timeouts that were handed to a
// person, gated means the candidate was left alone or is already held, row_left skips the
// bookkeeping, and page_closed ends the pass.
enum class PollOutcome { done, gated, row_left, page_closed };

// Runs the decision for one candidate and handles its interruptions.
PollOutcome poll_candidate(PollRun& r, browser::BrowserAgent& agent, const PassCandidate& cand,
                           const std::optional<Json>& interaction,
                           const std::optional<std::string>& db_status, int idx,
                           const std::string& label) {
  double limit = env::get_double("BOSS_PER_CANDIDATE_TIMEOUT", 120);
  // A new token for each candidate: running out of time cancels this candidate's work and leaves
  // the pass's own token untouched, so the next candidate can start.
  core::CancelToken token;
  r.ctx.cancel = token;
  PollCandidateTimer timer(token, limit);
  // Gives the candidate to a person with the reason, since an interrupted step may have left the
  // conversation half done.
  auto handler = [&](const std::string& reason) {
    mark_needs_human_followup(r.ctx, cand, db_status, reason, label);
  };
  try {
    process_one(r.ctx, idx, cand, interaction, db_status, agent, r.s.decision);
    // Each way out stops the timer before doing anything else. Otherwise the limit could still
    // fire while the result is being recorded, and fired() could change between two reads.
    timer.done();
    return PollOutcome::done;
  } catch (const GatedSkip& g) {
    timer.done();
    poll_log()->info("[BOSS poll] {} 跳过: {}", cand.item.name, g.reason());
    return PollOutcome::gated;
  } catch (const browser::HeldForReviewError& e) {
    // Held for a person since the pass read the record: nothing was
    // clicked, and the hold is left as it is.
    timer.done();
    poll_log()->info("[BOSS poll] scope={} 跳过 {}：待人工核对，未发送: {}", label, cand.item.data_id, e.what());
    r.event(label, "held_for_human_review",
            {{"candidate_data_id", cand.item.data_id},
             {"candidate_name", cand.item.name},
             {"status", status::kNeedsHumanFollowup},
             {"held_by", e.held_by}});
    poll_tell_target_held(r, cand, {e.held_data_id, e.held_by});
    return PollOutcome::gated;
  } catch (const browser::MisdirectedWriteError& e) {
    // A write of this candidate may have reached another chat: both are
    // held for a person (by the driver where it found it; here when the
    // error came without that hold) and the pass names both.
    timer.done();
    // The error may already carry the driver's hold. A second one is made only when it carries
    // none, and the event reports whichever exists.
    Json hold = e.hold;
    if (hold.is_null())
      hold = repo::hold_misdirected_write({.action = "polling_pass",
                                           .data_id = cand.item.data_id,
                                           .row_id = agent.opened_row_id().value_or(""),
                                           .name = cand.item.name,
                                           .other_id = e.other_id,
                                           .other_name = e.other_name,
                                           .detail = e.what()})
                 .to_json();
    poll_log()->error("[BOSS poll] scope={} {} 的消息可能发到了 {}: {}", label, cand.item.data_id,
                      e.other_id.empty() ? "(none)" : e.other_id, e.what());
    r.event(label, "misdirected_write",
            {{"candidate_data_id", cand.item.data_id},
             {"candidate_name", cand.item.name},
             {"other_row_id", e.other_id},
             {"other_name", e.other_name},
             {"needs_human_review", true},
             {"hold", hold},
             {"error", core::utf8_prefix(e.what(), 300)}});
    // Returned as gated without calling handler, because the hold above already gives the
    // candidate to a person.
    return PollOutcome::gated;
  } catch (const browser::RpaEvaluateTimeout& e) {
    timer.done();
    poll_log()->error("[BOSS poll] {} 页面脚本超时: {}", cand.item.name, e.label());
    handler("rpa_evaluate_timeout_" + e.label());
  } catch (const core::Cancelled& e) {
    timer.done();
    // A cancellation has three possible sources, told apart here. The limit is asked first, so if
    // the pass was cancelled as well, this candidate is still marked and the pass stops at the
    // next check in the loops. A cancel of the pass alone is thrown on to job_boss_poll.
    if (timer.fired()) {
      poll_log()->error("⏱ [{}] 处理超过 {:.0f}s，强制跳下一个", cand.item.name, limit);
      handler(fmt::format("timeout_{}s", static_cast<long long>(limit)));
    } else if (r.s.cancel.cancelled()) {
      throw;
    } else {
      // Stopped by something else than the pass or the limit: this candidate's error.
      poll_log()->error("[BOSS poll] {} 处理异常: {}", cand.item.name, e.what());
      handler("RuntimeError: " + core::utf8_prefix(e.what(), 120));
    }
  } catch (const std::exception& e) {
    timer.done();
    // Cancelled work may also surface as an ordinary error, for instance from the browser, so the
    // limit is asked before the message is examined. The reason text drops fractions: a limit of
    // 90.5 gives timeout_90s.
    if (timer.fired()) {
      poll_log()->error("⏱ [{}] 处理超过 {:.0f}s，强制跳下一个", cand.item.name, limit);
      handler(fmt::format("timeout_{}s", static_cast<long long>(limit)));
    } else if (poll_is_closed_page(e)) {
      poll_log()->warn("[BOSS poll] 页面已断开: {}", e.what());
      // The candidate is marked before the pass ends, since it is unknown how far the work got
      // when the page closed.
      handler("page_disconnected_" + browser::chat::error_type(e));
      return PollOutcome::page_closed;
    } else if (poll_row_left_list(e)) {
      poll_log()->info("[BOSS poll] {} 已不在列表中，跳过: {}", cand.item.name, e.what());
      return PollOutcome::row_left;
    } else {
      poll_log()->error("[BOSS poll] {} 处理异常: {}", cand.item.name, e.what());
      handler(browser::chat::error_type(e) + ": " + core::utf8_prefix(e.what(), 120));
    }
  }
  return PollOutcome::done;
}

// One scope; false ends the pass now.
bool poll_run_one_scope(PollRun& r, ScopePage& page, const std::string& label) {
  auto& agent = page.agent();
  const bool single = r.args.target_data_id.has_value();
  // Ordered before the cap is applied, so what gets cut off is the back of the order: recently
  // handled candidates and low tiers.
  auto rows = order_chat_list(agent.fetch_unread_list(), r.owner_key, label, poll_now_s());
  Json meta = page.last_fetch_meta();
  // The list reader stopped at its own limit. The rows it did read are still worked on, and the
  // event and alert tell people that the list is incomplete.
  if (meta.is_object() && json_bool(meta, "max_items_hit")) {
    long long max_items = json_int(meta, "max_items", 0);
    r.event(label, "list_perception_partial",
            {{"status", "partial"},
             {"degrade_reason", "boss_virtual_list_hit_max_items"},
             {"max_items", max_items},
             {"total_seen", rows.size()}});
    r.alert("BOSS 列表感知不完整",
            fmt::format("岗位「{}」本轮列表扫描触达上限 {} 条；结果已标记 partial，不会伪装成完整抓齐。", label,
                        max_items),
            "boss_list_partial");
  }
  if (single) {
    std::vector<browser::UnreadItem> only;
    for (auto& row : rows)
      if (row.data_id == *r.args.target_data_id) only.push_back(row);
    rows = std::move(only);
    if (rows.empty())
      poll_log()->warn("[BOSS poll] scope={} 未找到候选人 {}", label, *r.args.target_data_id);
    else
      r.target_hit = true;
  }
  // The owner's value replaces the environment's, and text that is not a number leaves the
  // environment's value in force. A cap of 0 or less means no limit, and a one-candidate pass
  // ignores it.
  long long cap = env::get_int("BOSS_SCOPE_MAX_PER_ROUND", 20);
  if (r.s.owner_value) {
    if (auto v = r.s.owner_value(r.owner, "BOSS_SCOPE_MAX_PER_ROUND")) {
      try {
        cap = std::stoll(*v);
      } catch (const std::exception&) {
      }
    }
  }
  // With 35 rows and a cap of 20, the event reports 15 deferred and the first 20 stay. Those
  // worked on are then marked as recent, so the 15 come ahead of them in the next round while the
  // marks last.
  if (!single && cap > 0 && static_cast<long long>(rows.size()) > cap) {
    r.event(label, "scope_round_limited",
            {{"status", "partial"},
             {"degrade_reason", "scope_round_max_per_round"},
             {"processed_this_round", cap},
             {"deferred", static_cast<long long>(rows.size()) - cap}});
    rows.resize(static_cast<size_t>(cap));
  }
  if (rows.empty()) return true;

  auto snap_opt = poll_snapshot(r, label, rows);
  // Returning true skips this job only; the pass goes on to the next one.
  if (!snap_opt) return true;
  const Json snap = *snap_opt;
  rows = poll_drop_hands_off(r, label, rows, snap);
  if (rows.empty()) return true;
  const bool all_tab = !r.ctx.unread_only;
  // Applies to the full list only. In unread mode a row stays even if the server sees nothing to
  // do for it, and a candidate asked for by id stays too.
  if (all_tab && !single) rows = poll_server_filter(rows, snap);
  if (rows.empty()) return true;

  // At least 1, because the value is used as a divisor below.
  const long long refresh_every = std::max<long long>(1, env::get_int("BOSS_BATCH_REFRESH_EVERY", 8));
  long long taken = 0, since_refresh = 0;
  size_t scope_total = rows.size();
  while (!rows.empty()) {
    r.s.cancel.check();
    if (!single && cap > 0 && taken >= cap) break;
    // The first test keeps a new list from being read again at once. A failed refresh leaves the
    // count as it is: after a failure at 8 with the default setting, one more finished candidate
    // makes it 9 and the next try comes at 16.
    if (since_refresh > 0 && since_refresh % refresh_every == 0) {
      try {
        // Refresh and listing get 6 seconds each, so a stuck page delays the pass only briefly
        // before it goes on with the rows it has.
        agent.force_refresh_unread({.deadline = core::Deadline::after_seconds(6)});
        auto fresh = order_chat_list(agent.fetch_unread_list({.deadline = core::Deadline::after_seconds(6)}),
                                     r.owner_key, label, poll_now_s());
        std::vector<browser::UnreadItem> keep;
        for (auto& row : fresh)
          if (!r.handled.count(row.data_id)) keep.push_back(row);
        if (!snap.empty() && !single && !r.ctx.unread_only) keep = poll_server_filter(keep, snap);
        // Keeps the total within the cap across refreshes: with a cap of 20 and 8 taken, at most
        // 12 of the new rows stay.
        if (!single && cap > 0 && static_cast<long long>(keep.size()) > cap - taken)
          keep.resize(static_cast<size_t>(std::max<long long>(0, cap - taken)));
        if (keep.empty()) return true;
        rows = std::move(keep);
        since_refresh = 0;
      } catch (const std::exception& e) {
        poll_log()->warn("[batch-refresh] 刷新失败（忽略）：{}", e.what());
      }
    }
    // Asked between candidates, so one already started is finished before the pass stops.
    if (r.stop_requested()) {
      poll_log()->warn("[stop] 收到停止指令 → 优雅退出 scope={}", label);
      return false;
    }
    PassCandidate cand;
    cand.item = rows.front();
    rows.erase(rows.begin());
    // Recorded before the hold check, so a held candidate is not offered again after a refresh.
    r.handled.insert(cand.item.data_id);

    auto interaction = candidate_interaction(cand.item);
    cand.server_state = snap.value(cand.item.data_id, Json::object());
    // The release must be taken before the hold check, or a candidate HR has just freed would be
    // skipped for another round. Reading the record again lets the check and the decision see the
    // status after the lift.
    if (poll_take_server_release(r, label, cand, interaction, snap)) interaction = candidate_interaction(cand.item);
    if (poll_held_for_person(r, label, cand, interaction)) continue;
    // Reached only by candidates that are not held, so held ones use up none of the cap.
    ++taken;
    ++r.total_processed;
    // Marked before the work starts, so a candidate that fails or vanishes from the list also
    // moves to the back next time and cannot block the front of the order.
    mark_recently_processed(r.owner_key, label, cand.item.data_id, poll_now_s());

    std::optional<std::string> db_status;
    if (interaction && (*interaction)["status"].is_string())
      db_status = (*interaction)["status"].get<std::string>();
    // The server's stage overrides the local status for the decision. If this computer has a
    // candidate as greeted and the server says evaluated, the decision starts from evaluated;
    // without a stage from the server the local status stands.
    std::string stage = json_str(cand.server_state, "current_stage");
    if (!stage.empty()) {
      if (db_status != stage)
        poll_log()->info("[BOSS poll] {} 以服务器状态为准: {} → {}", cand.item.data_id,
                         db_status.value_or("-"), stage);
      db_status = stage;
    }
    poll_log()->info("> [{} {}/{}] 开始处理 {} status={}", label, taken, scope_total, cand.item.name,
                     db_status.value_or("None"));
    live::begin_candidate(r.total_processed, cand.item.name, cand.item.data_id, db_status);
    if (r.s.update_progress)
      r.s.update_progress(Json{{"scope", label},
                               {"idx", taken},
                               {"total", scope_total},
                               {"candidate_name", cand.item.name},
                               {"candidate_data_id", cand.item.data_id},
                               {"db_status", db_status ? Json(*db_status) : Json()},
                               {"action", "定位候选人中"},
                               {"started_at", core::to_iso(core::now_utc())}});
    // The context is shared by the whole pass, so a flag left by the previous candidate would be
    // read as this one's.
    r.ctx.outbound_flag = false;
    // Every writing click for the candidate reads the server's stage too.
    agent.note_server_stage(cand.item.data_id, poll_server_stage(cand.server_state));
    PollOutcome outcome =
        poll_candidate(r, agent, cand, interaction, db_status, static_cast<int>(taken), label);
    if (outcome == PollOutcome::page_closed) return false;
    // Nothing was done for this candidate, so its pool row stays unchanged, it does not count
    // towards the next refresh and no pause follows.
    if (outcome == PollOutcome::row_left) continue;
    poll_touch_work_pool(cand.item.data_id, outcome == PollOutcome::gated);
    ++since_refresh;
    // A short random pause of 0.6 to 1.4 seconds is enough here, in place of the natural pause
    // after a full handling.
    if (outcome == PollOutcome::gated) {
      if (r.s.sleep_between) r.s.sleep_between(0.6, 1.4);
      continue;
    }
    // After the last candidate the pause is left to poll_scopes_loop, which takes it after letting
    // go of the page.
    bool last = rows.empty() || (!single && cap > 0 && taken >= cap);
    if (last) {
      r.post_scope_pause = true;
      continue;
    }
    try {
      agent.natural_pause();
    } catch (const std::exception& e) {
      // A failed pause is harmless unless it shows that the page is gone, in which case the
      // remaining candidates cannot be handled.
      if (poll_is_closed_page(e)) {
        poll_log()->warn("natural_pause 检测到页面断连，结束本轮");
        return false;
      }
      poll_log()->warn("[BOSS poll] natural_pause 失败（忽略）: {}", e.what());
    }
  }
  return true;
}

// The closing steps of a pass whose scopes began; each failure ignored.
void poll_close(PollRun& r, OwnerBrowser& browser) {
  // Puts the filters changed by the pass back. Each step has its own try, so a dead page does not
  // keep the progress from being cleared or the stop from being acknowledged.
  try {
    auto page = browser.scope_page();
    page->agent().switch_job_filter(std::nullopt);
    if (r.ctx.unread_only) page->agent().switch_chat_filter("全部");
  } catch (const std::exception& e) {
    poll_log()->debug("[BOSS poll] 收尾复位失败: {}", e.what());
  }
  try {
    if (r.s.update_progress) r.s.update_progress(nullptr);
  } catch (const std::exception&) {
  }
  try {
    // Acknowledged only at the very end, because the candidate loop and the scope loop both read
    // the same request and have to see it.
    if (r.stop_requested() && r.s.ack_stop) r.s.ack_stop();
  } catch (const std::exception&) {
  }
}

void poll_scopes_loop(PollRun& r, OwnerBrowser& browser, const std::vector<Json>& scopes) {
  const bool single = r.args.target_data_id.has_value();
  bool ended_inside = false;
  for (const auto& job : scopes) {
    r.s.cancel.check();
    const std::string title = json_str(job, "title");
    // Asked again before each job, so switching full-auto off during a pass stops the remaining
    // jobs. Forced and one-candidate passes do not depend on the switch, and a switch that cannot
    // be read does not stop the pass.
    if (!r.args.force && !single && r.s.full_auto) {
      std::optional<std::pair<bool, std::set<int64_t>>> fa;
      try {
        fa = r.s.full_auto();
      } catch (const std::exception& e) {
        poll_log()->warn("[BOSS poll] 读取全自动开关失败（跳过检查）: {}", e.what());
      }
      if (fa) {
        if (!fa->first || fa->second.empty()) {
          poll_log()->warn("[BOSS poll] 全自动模式已关闭（轮内检测）→ 停止剩余 scope（当前=「{}」起）", title);
          break;
        }
        // A job outside the full-auto set is skipped. One without an integer id cannot be looked
        // up and is let through.
        if (job.contains("id") && job["id"].is_number_integer() &&
            !fa->second.count(job["id"].get<int64_t>()))
          continue;
      }
    }
    bool worked = false, go_on = true;
    r.post_scope_pause = false;
    {
      // The page object lives only in this block, so the pauses and the hand-off below run without
      // holding it.
      auto page = browser.scope_page();
      auto& agent = page->agent();
      // If the filter did not move, the list may still show another job's candidates, so nothing
      // is read from it.
      if (!agent.switch_job_filter(title)) {
        poll_log()->warn("[BOSS poll] 岗位筛选切换失败，跳过「{}」", title);
        r.alert("BOSS 岗位切换失败",
                fmt::format("本轮后台选择岗位「{}」，脚本路径和 agentic takeover 均未能把 BOSS 职位筛选器切到该岗位。为避免跨岗位误处理，已跳过此岗位，没有 fallback 到全部职位。",
                            title),
                "boss_job_filter_failed");
      } else {
        // Set only once the filter shows this job, so the candidates that follow are handled under
        // the right one.
        r.ctx.scope_job = job;
        agent.switch_chat_filter(r.ctx.unread_only ? "未读" : "全部");
        go_on = poll_run_one_scope(r, *page, title);
        worked = true;
      }
    }
    if (!go_on) {
      ended_inside = true;
      break;
    }
    if (r.post_scope_pause) {
      if (r.s.natural_pause_delay) r.s.natural_pause_delay();
    } else if (r.s.sleep) {
      r.s.sleep(0.5);
    }
    // Hands off after each job, while the context still names the job the buffered candidates came
    // from.
    if (worked && !r.ctx.handoff_buffer.empty()) flush_handoff_buffer(r.ctx, r.s.decision);
    if (single && r.target_hit) break;
    if (!worked) continue;
    if (r.stop_requested()) {
      poll_log()->warn("[stop] scope={} 间隙收到停止 → 不再切下一个岗位", title);
      break;
    }
  }
  if (!ended_inside && !r.ctx.handoff_buffer.empty()) flush_handoff_buffer(r.ctx, r.s.decision);
  // A pass that ended inside a job, through a stop or a closed page, drops what is still buffered
  // instead of handing it off.
  if (ended_inside) r.ctx.handoff_buffer.clear();
}

}  // namespace

void mark_recently_processed(const std::string& owner, const std::string& scope,
                             const std::string& data_id, double now_s) {
  std::lock_guard g(poll_rotation_mu());
  poll_rotation()[{owner, scope, data_id}] = now_s;
}

// Returns 1 or 0 so it can serve directly as the first sort key. With the default of 1800 seconds,
// a candidate marked at 1000 is recent up to just before 2800; from then on the lookup removes the
// entry and returns 0.
int recently_flag(const std::string& owner, const std::string& scope, const std::string& data_id,
                  double now_s) {
  std::lock_guard g(poll_rotation_mu());
  auto& m = poll_rotation();
  auto it = m.find({owner, scope, data_id});
  if (it == m.end()) return 0;
  if (now_s - it->second < poll_rotate_ttl()) return 1;
  m.erase(it);
  return 0;
}

void reset_rotation_for_tests() {
  std::lock_guard g(poll_rotation_mu());
  poll_rotation().clear();
  poll_hands_off_alerted().clear();
}

std::vector<browser::UnreadItem> order_chat_list(const std::vector<browser::UnreadItem>& rows,
                                                 const std::string& owner_key,
                                                 const std::string& scope, double now_s) {
  // The keys are worked out once per row before sorting, so comparisons neither read records nor
  // take the lock, and a key cannot change halfway. For A recent in tier 0, B not recent in tier 2
  // and C not recent in tier 0, the result is C, B, A. The list position settles ties.
  std::vector<std::tuple<int, int, size_t, browser::UnreadItem>> keyed;
  for (size_t i = 0; i < rows.size(); ++i)
    keyed.emplace_back(recently_flag(owner_key, scope, rows[i].data_id, now_s),
                       poll_state_tier(rows[i]), i, rows[i]);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  std::vector<browser::UnreadItem> out;
  for (auto& k : keyed) out.push_back(std::get<3>(k));
  return out;
}

bool server_says_hands_off(const Json& state) {
  return state.is_object() && json_bool(state, "hands_off");
}

// An empty or malformed state gives false, so a candidate the server does not know is still looked
// at. Matching the stage or the next action is enough on its own; the invitation is weighed only
// after both fail.
bool server_says_nothing_to_do(const Json& s) {
  if (!s.is_object()) return false;
  static const std::set<std::string> stages = {"closed",         "evaluated",      "invite_sent",
                                               "interview_done", "invite_replied", "interview_scheduled"};
  static const std::set<std::string> nexts = {"none", "wait_reply", "send_invite", "wait_arrive"};
  static const std::set<std::string> invites = {"sent", "arrived", "accepted", "declined", "prepared"};
  if (stages.count(json_str(s, "current_stage")) || nexts.count(json_str(s, "next_action")))
    return true;
  // Only an explicit false makes the interview inactive. A sent invitation without this field
  // therefore means nothing to do, while the same invitation with the field set to false keeps the
  // candidate in the list, as does an interview that needs review.
  bool inactive = s.contains("interview_is_active") && s["interview_is_active"].is_boolean() &&
                  !s["interview_is_active"].get<bool>();
  return invites.count(json_str(s, "invitation_status")) && !inactive &&
         json_str(s, "interview_status") != "needs_review";
}

void job_boss_poll(const PollArgs& args, const PollServices& s) {
  // Gates.
  try {
    // This gate comes before the force check, so a forced pass respects the pause too. A gate ends
    // the pass by returning normally, so the caller sees no error.
    if (s.pause_info) {
      if (auto p = s.pause_info()) {
        poll_log()->info("[rpa_pause] BOSS poll 被风控暂停跳过 remaining={}s reason={}",
                         json_int(*p, "remaining_seconds", 0), json_str(*p, "reason"));
        return;
      }
    }
  } catch (const std::exception&) {
    // An unreadable pause state does not stop the pass.
  }
  if (!args.force && s.in_active_hours && !s.in_active_hours()) {
    // Read only outside working hours and only for an unforced pass; the value 1 lets it run all
    // the same.
    if (env::get_or("BOSS_FORCE_RUN") == "1") {
      poll_log()->warn("[FORCE] 非工作时段被显式 --force 覆盖，继续运行");
    } else {
      poll_log()->info("不在工作时段（周末或非 {}-{} 点），跳过 BOSS 轮询",
                       env::get_int("ACTIVE_HOUR_START", 9), env::get_int("ACTIVE_HOUR_END", 21));
      return;
    }
  }
  std::optional<int64_t> bound;
  if (!args.owner_user_id) {
    try {
      bound = s.primary_user_id ? s.primary_user_id() : std::nullopt;
    } catch (const std::exception& e) {
      poll_log()->warn("[BOSS poll] 取 local primary_user_id 异常: {}", e.what());
    }
  }
  // The argument comes first, then the user bound to this computer, then 1 when neither is known
  // or the lookup failed.
  const int64_t owner = args.owner_user_id.value_or(bound.value_or(1));
  PassContext ctx;
  ctx.owner_id = owner;
  ctx.services = s.pass;
  std::unique_ptr<OwnerBrowser> browser;
  // Logged and thrown on without closing steps, since no filter or progress has been touched yet.
  try {
    ctx.site_account = s.active_account ? s.active_account(owner) : std::nullopt;
    browser = s.open_browser(owner, ctx.site_account);
  } catch (const std::exception& e) {
    poll_log()->error("BOSS 轮询整体失败: {}", e.what());
    throw;
  }
  ctx.include_read = args.include_read.value_or(env::flag("BOSS_POLL_INCLUDE_READ", false));
  ctx.unread_only = env::flag("BOSS_POLL_UNREAD_ONLY", true);
  // Someone asked for by id may have no unread message, and read chats are missing from the unread
  // tab, so both cases need the full list.
  if (ctx.include_read || args.target_data_id) ctx.unread_only = false;
  ctx.target_data_id = args.target_data_id;
  ctx.target_jobs_given = args.target_jobs.has_value();
  auto scopes = poll_scopes(args);
  ctx.target_jobs = scopes;
  if (scopes.empty()) {
    poll_log()->warn("[BOSS poll] 没有可处理岗位，本轮跳过");
    return;
  }
  // The owner key comes from the argument, not from the resolved owner, so passes without an owner
  // argument share the empty key in the rotation map.
  PollRun run{.args = args, .s = s, .ctx = ctx, .owner = owner,
              .owner_key = args.owner_user_id ? std::to_string(*args.owner_user_id) : std::string(),
              .handled = {}};
  // Each begin_poll needs its end_poll, so both catch blocks close and end before throwing on. The
  // early returns above come before this call and need neither.
  live::begin_poll(0);
  try {
    poll_scopes_loop(run, *browser, scopes);
  } catch (const core::Cancelled& e) {
    // A stopped pass closes like a failed one.
    poll_close(run, *browser);
    live::end_poll();
    poll_log()->error("BOSS 轮询整体失败: {}", e.what());
    throw;
  } catch (const std::exception& e) {
    poll_close(run, *browser);
    live::end_poll();
    poll_log()->error("BOSS 轮询整体失败: {}", e.what());
    throw;
  }
  poll_close(run, *browser);
  live::end_poll();
}

void job_boss_poll_multi(bool force, const PollServices& s) {
  std::optional<int64_t> me;
  try {
    // Unlike the single pass there is no fallback owner here: without a bound user, or when the
    // lookup fails, the round is skipped.
    me = s.primary_user_id ? s.primary_user_id() : std::nullopt;
  } catch (const std::exception& e) {
    poll_log()->warn("[boss_poll_multi] 取 local primary_user_id 异常: {} — 跳过本轮", e.what());
    return;
  }
  if (!me) {
    poll_log()->info("[boss_poll_multi] 本机未绑定用户，跳过本轮");
    return;
  }
  std::vector<Json> accounts;
  try {
    // Only accounts that are in order and known to the server by an integer id get a pass of their
    // own.
    for (auto& a : repo::list_boss_accounts(*me))
      if (json_str(a, "status") == "ok" && a.contains("server_account_id") &&
          a["server_account_id"].is_number_integer())
        accounts.push_back(a);
  } catch (const std::exception& e) {
    poll_log()->warn("[boss_poll_multi] 读账号失败: {}", e.what());
    // No job list is given, so poll_scopes picks the active, scan-enabled jobs itself.
    job_boss_poll({.force = force, .owner_user_id = *me}, s);
    return;
  }
  // Jobs without an owner read as -1 and go to nobody. The list is read anew on each call, so an
  // edit made during a long round reaches the owners still to come.
  auto owner_jobs = [&](int64_t owner) {
    std::vector<Json> out;
    for (auto& j : repo::list_jobs({.only_active = true, .only_scan_enabled = true}))
      if (json_int(j, "owner_user_id", -1) == owner) out.push_back(j);
    return out;
  };
  if (accounts.empty()) {
    // The list counts as given even when empty, so a user without jobs gets a logged skip and not
    // everyone's jobs.
    job_boss_poll({.force = force, .target_jobs = owner_jobs(*me), .owner_user_id = *me}, s);
    return;
  }
  std::vector<std::string> failures;
  for (const auto& a : accounts) {
    int64_t owner = json_int(a, "owner_user_id", *me);
    auto jobs = owner_jobs(owner);
    if (jobs.empty()) {
      poll_log()->info("[boss_poll_multi] owner={} 没有可扫岗位，跳过", owner);
      continue;
    }
    try {
      job_boss_poll({.force = force, .target_jobs = jobs, .owner_user_id = owner}, s);
    } catch (const std::exception& e) {
      poll_log()->error("[boss_poll_multi] owner={} 失败: {}", owner, e.what());
      failures.push_back("owner=" + std::to_string(owner) + ": " + e.what());
    }
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    throw std::runtime_error(joined);
  }
}

PollServices default_poll_services() {
  PollServices s;
  s.open_browser = open_owner_browser;
  s.active_account = [](int64_t owner) { return repo::get_active_boss_account(owner); };
  s.snapshot_ready = [] {
    // Both the address and the headers are needed; with either missing, poll_snapshot skips the
    // job without sending a request.
    auto auth = link::server_auth();
    return !auth.base_url.empty() && !auth.headers.empty();
  };
  // Credentials are read for each request, so a retry uses the current ones. Error statuses and
  // unreadable bodies both throw, which is what makes poll_snapshot try again.
  s.snapshot = [](const std::vector<std::string>& ids) -> Json {
    auto auth = link::server_auth();
    core::HttpRequest req;
    req.method = "POST";
    req.url = auth.base_url + "/api/sync/candidate-state-batch";
    req.headers = auth.headers;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_http(Json{{"data_ids", ids}});
    req.timeout = std::chrono::seconds(60);
    auto resp = core::http_request(req);
    if (resp.status >= 400)
      throw std::runtime_error("HTTP " + std::to_string(resp.status) + ": " +
                               core::utf8_prefix(resp.body, 200));
    Json reply = Json::parse(resp.body);
    return reply.value("items", Json::object());
  };
  s.should_stop = link::check_should_stop;
  s.ack_stop = link::ack_stop;
  s.pause_info = link::pause_info;
  s.in_active_hours = repo::in_active_hours;
  s.owner_value = [](int64_t owner, const std::string& key) {
    return speed_profile::owner_value(std::optional<int64_t>(owner), key);
  };
  s.full_auto = [] {
    auto u = repo::local_auto_mode_job_ids_union();
    return std::make_pair(u.any_row, u.job_ids);
  };
  s.primary_user_id = link::get_local_primary_user_id;
  s.update_progress = [](const Json& p) { scheduler::update_rpa_progress(p); };
  // Converted to whole milliseconds, so 0.5 becomes 500.
  s.sleep = [](double sec) {
    core::sleep_for(std::chrono::milliseconds(static_cast<long long>(sec * 1000)));
  };
  s.sleep_between = [](double a, double b) {
    std::uniform_real_distribution<double> d(a, b);
    core::sleep_for(
        std::chrono::milliseconds(static_cast<long long>(d(core::thread_random()) * 1000)));
  };
  s.natural_pause_delay = [] { browser::chat::natural_pause_delay(); };
  return s;
}

}  // namespace korvana::site_pipeline
