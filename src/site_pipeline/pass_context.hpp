// What one polling pass shares with its per-candidate work: the pass
// context, the candidate as the pass hands it over, the step runner that
// times, reports and traces each step, and the handler for a candidate
// whose handling was cut off. Nothing here outlives the pass.
//
//   PassContext ctx{.owner_id = 1};
//   ctx.outbound_flag = false;                       // before each candidate
//   auto r = timed_step(ctx, "handle_new_candidate", [&] { return greet(); },
//                       c.item.name, c.item.data_id, "打招呼");
//   ...
//   catch (const std::exception& e) {
//     mark_needs_human_followup(ctx, c, prev_status, e.what(), scope_label);
//   }
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/browser/agent/records.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::site_pipeline {

// The outside services the pass reports to; tests replace them.
struct PassServices {
  // One trace record (null: trace writing is a no-op).
  std::function<void(const Json&)> trace;
  // Records one transient failure of `kind` for the candidate and answers
  // how many there were since the candidate was last unblocked.
  std::function<int(const std::string& data_id, const std::string& kind,
                    const std::string& detail)>
      record_transient_failure;
  std::function<void(std::string_view type, Json data)> push_event;
  std::function<void(std::string_view level, std::string_view title, std::string_view message,
                     std::string_view scope)>
      push_alert;
};
// Traces into the action trace store (domains/hr/services/action_trace),
// transient failures counted from the event log, events and alerts through
// the process event pusher.
PassServices default_pass_services();

// The failure count at which an interruption before any send is escalated.
inline constexpr int kInterruptEscalateAt = 3;

struct PassContext {
  int64_t owner_id = 1;
  std::optional<Json> site_account;  // the owner's active site account
  std::optional<Json> scope_job;     // the current scope's job record
  bool unread_only = true;
  bool include_read = false;
  // The pass's whole ordered scope list (job records), and whether the
  // caller gave it (else it came from the local job table).
  std::vector<Json> target_jobs;
  bool target_jobs_given = false;
  // A single-candidate pass works only this candidate.
  std::optional<std::string> target_data_id;
  // Candidates waiting to be handed to the server's agent service at the
  // end of the scope: the sent fields plus local keys beginning with "_".
  std::vector<Json> handoff_buffer;
  // Cancelled when the current candidate runs out of its time; the
  // decision's page reads carry it.
  core::CancelToken cancel = core::CancelToken::none();
  // Whether the current candidate has reached an outbound step.
  std::atomic<bool> outbound_flag{false};
  PassServices services = default_pass_services();
};

// A chat-list row with the server's snapshot entry of the candidate ({}
// when the server knows nothing of it).
struct PassCandidate {
  browser::UnreadItem item;
  Json server_state = Json::object();
};

// True for the step keys that may send something to the candidate.
bool is_outbound_step(std::string_view step);

namespace detail {
struct StepTimer {
  std::chrono::sys_time<std::chrono::microseconds> started;
};
StepTimer step_started(PassContext& ctx, std::string_view step, std::string_view step_cn);
void step_succeeded(PassContext& ctx, const StepTimer& t, std::string_view step,
                    std::string_view candidate_name, std::string_view data_id,
                    std::string_view step_cn);
void step_failed(PassContext& ctx, const StepTimer& t, std::string_view step,
                 std::string_view candidate_name, std::string_view data_id,
                 std::string_view step_cn, std::string_view error);
}  // namespace detail

// Runs one step of a candidate: sets the outbound flag for outbound steps,
// shows the step in the live activity record (when `step_cn` is given),
// logs slow or failed steps, writes one trace record and re-raises any
// failure unchanged.
template <class Fn>
auto timed_step(PassContext& ctx, std::string_view step, Fn&& fn, std::string_view candidate_name,
                std::string_view data_id, std::string_view step_cn = "") -> decltype(fn()) {
  auto t = detail::step_started(ctx, step, step_cn);
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      detail::step_succeeded(ctx, t, step, candidate_name, data_id, step_cn);
    } else {
      auto result = fn();
      detail::step_succeeded(ctx, t, step, candidate_name, data_id, step_cn);
      return result;
    }
  } catch (const core::Cancelled& e) {
    detail::step_failed(ctx, t, step, candidate_name, data_id, step_cn, e.what());
    throw;
  } catch (const std::exception& e) {
    detail::step_failed(ctx, t, step, candidate_name, data_id, step_cn, e.what());
    throw;
  }
}

// Replaces the candidate part of the scheduler's progress record
// (candidate_name, candidate_data_id, db_status, action, updated_at);
// failures are ignored.
void update_candidate_progress(const PassCandidate& candidate,
                               const std::optional<std::string>& db_status,
                               std::string_view action);

// The handler for a candidate whose handling was cut off. Before any
// outbound step the status stays for the next pass until the same
// candidate has been interrupted kInterruptEscalateAt times; after one (or
// at that count) a mid-flight status becomes "needs_human_followup" and HR
// is alerted.
void mark_needs_human_followup(PassContext& ctx, const PassCandidate& candidate,
                               const std::optional<std::string>& prev_status,
                               std::string_view reason, std::string_view scope_label);

}  // namespace korvana::site_pipeline
