// The polling pass: for one owner, the owner's job scopes in priority
// order; per scope the chat list, the server's state of the listed
// candidates and then each candidate through the per-candidate decision
// under a time limit, with pauses, progress and a stop check between them.
// Client (local mode) only. Blocking; run it off the web server's threads.
//
// Gates before any browser work: the RPA pause (never bypassed), then the
// active hours (unless forced, or BOSS_FORCE_RUN is "1"). A scope whose job
// filter cannot be switched is skipped (never worked under all jobs); a
// scope without the server's snapshot touches no candidate.
//
//   job_boss_poll({.force = true, .owner_user_id = 7});
//   job_boss_poll_multi(false);   // every account of this computer's user
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"
#include "src/site_pipeline/decision_services.hpp"
#include "src/site_pipeline/pass_browser.hpp"
#include "src/site_pipeline/pass_context.hpp"

namespace korvana::site_pipeline {

struct PollArgs {
  bool force = false;
  // The scopes (job records with at least `title`); absent: the active,
  // scan-enabled local jobs.
  std::optional<std::vector<Json>> target_jobs{};
  // Absent: this computer's bound user (primary_user_id), else 1. The
  // server runs a batch only for an owner in the credential user's sight.
  std::optional<int64_t> owner_user_id{};
  std::optional<bool> include_read{};  // absent: BOSS_POLL_INCLUDE_READ
  std::optional<std::string> target_data_id{};
  // Told when the pass leaves `target_data_id` to a person because it is
  // held (the local record or the server's, read before the candidate or
  // at a press): repo::held_write_details of that hold.
  std::function<void(const Json& held_details)> on_target_held{};
};

// The pass's outside world; tests replace members.
struct PollServices {
  DecisionServices decision = default_decision_services();
  PassServices pass = default_pass_services();
  std::function<std::unique_ptr<OwnerBrowser>(int64_t owner, const std::optional<Json>& account)>
      open_browser;
  std::function<std::optional<Json>(int64_t owner)> active_account;
  // The server's state of the ids ({id: state}); throws on failure. Empty
  // `snapshot_ready`: the link's address and credential decide.
  std::function<bool()> snapshot_ready;
  std::function<Json(const std::vector<std::string>& ids)> snapshot;
  std::function<bool()> should_stop;
  std::function<void()> ack_stop;
  std::function<std::optional<Json>()> pause_info;  // while paused
  std::function<bool()> in_active_hours;
  // The owner's speed-profile value of a key, or nothing (default:
  // speed_profile::owner_value).
  std::function<std::optional<std::string>(int64_t owner, const std::string& key)> owner_value;
  // {any row, enabled job ids} of the local full-auto switches.
  std::function<std::pair<bool, std::set<int64_t>>()> full_auto;
  std::function<std::optional<int64_t>()> primary_user_id;
  std::function<void(const Json&)> update_progress;  // null record: idle
  // Waits: a fixed number of seconds, a uniform random span, and the
  // natural pause between two candidates.
  std::function<void(double)> sleep;
  std::function<void(double, double)> sleep_between;
  std::function<void()> natural_pause_delay;
  core::CancelToken cancel = core::CancelToken::none();
};
PollServices default_poll_services();

// Process-wide rotation memory of (owner, scope, candidate) taken from a
// list, read with BOSS_SCOPE_ROTATE_TTL_SEC (1800 s).
void mark_recently_processed(const std::string& owner, const std::string& scope,
                             const std::string& data_id, double now_s);
int recently_flag(const std::string& owner, const std::string& scope, const std::string& data_id,
                  double now_s);
// Also forgets which candidates' hands-off alerts were raised.
void reset_rotation_for_tests();

// Rows sorted by (rotation flag, state tier, position).
std::vector<browser::UnreadItem> order_chat_list(const std::vector<browser::UnreadItem>& rows,
                                                 const std::string& owner_key,
                                                 const std::string& scope, double now_s);

// The server's snapshot says the candidate needs nothing from the pass.
bool server_says_nothing_to_do(const Json& state);
// The server's snapshot says the candidate is out of this credential's
// sight ({"hands_off": true}): the pass leaves it alone.
bool server_says_hands_off(const Json& state);

// One pass for one owner. A failure that escapes is logged ("BOSS 轮询整体失败:
// ...") and raised; BossCookieExpired escapes from the setup.
void job_boss_poll(const PollArgs& args, const PollServices& services = default_poll_services());

// One pass per account of this computer's user; raises one error joining
// the failed owners' texts ("owner=<id>: <text>") with "; ".
void job_boss_poll_multi(bool force, const PollServices& services = default_poll_services());

}  // namespace korvana::site_pipeline
