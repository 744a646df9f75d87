// Proactive sourcing: greets promising people on the site's recommendation
// feed for one of an owner's jobs, in the owner's Chrome. A greeting is one
// click on a card's greet button (the site sends the job's preset text);
// nothing is typed. Whom to greet comes from the stored verdicts and the
// match judge (sourcing_verdicts.hpp); every click is guarded (switch,
// earlier contact, masked-name identity, daily quota) and recorded.
//
// Page work goes through the feed driver, which holds the owner account's
// page lock while a window is open. Errors of opening the page and the
// site's risk / lost-login errors leave the tick and reach the caller.
//
//   Json r = tick_recommend_sourcing_greet_live(owner, job_id, "店长", "enc-jid", 3);
//   if (json_bool(r, "quota_exhausted")) stop_round();
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/browser/recommend/recommend_feed.hpp"
#include "src/core/json.hpp"
#include "src/site_pipeline/sourcing_verdicts.hpp"

namespace korvana::site_pipeline {

// What the runs need of their surroundings; empty members take defaults.
struct SourcingEnv {
  // Page access and the feed drivers' pacing (default: the owner's account
  // page through the Chrome pool).
  browser::recommend::OwnerFeedOptions feed{};
  // The pause between greetings of one window (default: a real sleep).
  std::function<void(std::chrono::milliseconds)> sleep;
  // A uniform random number in [a, b] (default: a process-wide generator).
  std::function<double(double, double)> uniform;
  // The owner's speed-profile value of a key (default:
  // speed_profile::owner_value; nothing lets the environment decide).
  std::function<std::optional<std::string>(int64_t owner_user_id, std::string_view key)>
      owner_value;
  // The proactive-greeting switch (default: active_greeting_enabled).
  std::function<bool(std::string_view tenant_id, int64_t owner_user_id)> greeting_enabled;
  // Whether the RPA pause holds (default: link::is_paused).
  std::function<bool()> rpa_paused;
};

// AGENT_ACTIVE_GREETING_ENABLED on and the owner's "__active_greeting__"
// row enabled; an owner without such a row is off.
bool active_greeting_enabled(std::string_view tenant_id, int64_t owner_user_id);

// The repository's daily quota of "active_greeting" (per tenant): ok, used,
// limit; (true, 0, 999) in dry-run mode.
struct GreetingQuota {
  bool ok = true;
  int64_t used = 0;
  int64_t limit = 0;
};
GreetingQuota active_greeting_quota_ok(std::string_view tenant_id);

// Stores the cards as candidates ("recommend" source, job title and id,
// owner) and the interaction's job fields; cards without key count
// `no_id`, cards already greeted `skipped`. {upserted, skipped, no_id}.
Json upsert_recommend_candidates(const std::vector<RecommendCard>& cards,
                                 std::optional<int64_t> job_id, std::string_view job_title,
                                 int64_t owner_user_id, std::string_view tenant_id);

// Greets one card on the open feed after its checks, in order: key, dry
// run, then under the process-wide greeting lock: switch, already greeted,
// earlier contact, masked-name identity, quota, click. On "sent" the
// interaction becomes "greeted" with greeted_at and an "active_greeting"
// action-log row is written. The greeting result (see the header of
// recommend_feed.hpp) plus `data_id`; refusals {ok, status, data_id, name}
// (+ used, limit).
Json greet_recommend_candidate(const browser::cdp::Page& page, const RecommendCard& card,
                               int64_t owner_user_id, std::string_view tenant_id,
                               const SourcingEnv& env = {});

// The live tick: up to max(1, limit) windows on the feed, each picking
// stored keeps (judging new faces inside the window when none), greeting
// within the send caps and the quota, and judging the rest after the window.
// The sourcing tick result {ok, status, owner_user_id, job_id, job_title,
// scanned, sent, judged, windows, live_scan, ...}.
Json tick_recommend_sourcing_greet_live(int64_t owner_user_id, std::optional<int64_t> job_id,
                                        const std::string& job_title,
                                        const std::string& boss_job_id, int limit = 3,
                                        DecisionFn decide = {},
                                        std::optional<std::string> tenant_id = std::nullopt,
                                        const SourcingEnv& env = {});

// The active-sourcing job's share of an owner's greeting budget for each of
// the owner's eligible jobs: max(1, round(budget × p ÷ P)), p the job's
// priority (5 when absent or 0), P their sum (1 when 0), halves to the even
// neighbour (budget 6, priorities 3 and 1: 4 and 2).
std::vector<int> sourcing_job_limits(int budget, const std::vector<std::optional<int>>& priorities);

namespace sourcing_detail {
// The environment with its defaults filled in.
SourcingEnv complete(const SourcingEnv& env);
// An integer environment key (default when unset, empty or not a number).
long long env_int(std::string_view key, long long def);
// The pause between greetings, seconds: the owner's ACTIVE_SOURCING_SEND_SPACING,
// else the environment's, else "6,20"; (first, last) of the comma list.
std::pair<double, double> send_spacing(const SourcingEnv& env, int64_t owner_user_id);
}  // namespace sourcing_detail

}  // namespace korvana::site_pipeline
