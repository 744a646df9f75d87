// Which jobs a scheduler build registers, decided once from the deployment
// mode and the environment, in table order, with the texts of the start
// log ("sync_push 300s", "action_poll DISABLED (...)", ...).
//
// Interval and time keys are whole numbers; a value that is not makes the
// plan fail with std::invalid_argument (ACTION_POLL_INTERVAL alone is
// judged by the action-poll gate instead).
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"
#include "src/scheduler/job_engine.hpp"

namespace korvana::auth {
struct ScheduledJob;
}

namespace korvana::scheduler {

// True for "true", "1", "yes", "on"; false for everything else, unset
// included. Trimmed, any case.
bool truthy(std::optional<std::string_view> value);
// True for "false", "0", "no", "off"; false otherwise, unset included.
bool falsey(std::optional<std::string_view> value);

struct ActionPollGate {
  bool admitted = false;
  long long interval = 0;
  std::string text;
};
// The first rule that applies: not local; ENABLE_ACTION_POLL falsey;
// ACTION_POLL_INTERVAL (default "2") not a whole number; interval <= 0;
// else admitted ("action_poll 2s", plus " (human_scheduler coexist)" in
// human mode).
ActionPollGate action_poll_gate(bool is_local, bool human_mode);

struct PlannedJob {
  std::string id;
  Trigger trigger;
  // Delay of the first run after the build; empty: the trigger's own first
  // time (one interval, or the next calendar time).
  std::optional<std::chrono::seconds> first_delay;
  std::function<void()> fn;
  JobOptions options;
};

struct JobPlan {
  std::vector<PlannedJob> jobs;
  std::vector<std::string> texts;  // the start log's list, in order
  bool local = false;
};

// The plan of the current environment. `product_jobs` are the jobs the
// registered products declare; `mail_poll` is the body of the mail_poll
// job (the runner's slot-aware mailbox run).
JobPlan plan_jobs(const std::vector<auth::ScheduledJob>& product_jobs,
                  std::function<void()> mail_poll);

}  // namespace korvana::scheduler
