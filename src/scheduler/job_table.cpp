/*
 * Turns environment settings and the products' own job list into a JobPlan: the jobs to register,
 * and lines of text that tell which features are on, how often they run and why some are off.
 * plan_jobs is the way in; it reads the settings when called, decides job by job, and leans on
 * small helpers that parse a setting, wrap a body or append an entry. The bodies are only stored
 * here and run later, when a job comes due. The two lists in the plan don't line up by index,
 * because a disabled feature may add a text without a job. A malformed number in most interval
 * settings throws and ends the planning, while the agent jobs are planned under a catch of their
 * own.
 */
#include "src/scheduler/job_table.hpp"

#include <stdexcept>

#include "src/auth/product_spec.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"

namespace korvana::scheduler {
namespace {

using std::chrono::seconds;

// Planning logs under the runner's logger name, so a filter on that name catches these messages
// too.
auto table_log() { return core::logger("src.scheduler.runner"); }

// Trimmed and lowered, so " Remote " compares equal to "remote"; the words it is compared with
// must therefore be lower case.
std::string env_word(std::string_view key, std::string_view def = "") {
  return core::lower(core::trim(env::get_or(key, def)));
}

bool word_in(const std::string& w, std::initializer_list<std::string_view> words) {
  for (auto x : words) {
    if (w == x) return true;
  }
  return false;
}

// A whole-number key; unset gives `def`, and with `empty_default` so does a
// blank value. Anything else that is not a whole number throws.
long long int_key(std::string_view key, long long def, bool empty_default = false) {
  auto v = env::get(key);
  if (!v) return def;
  // Unset and blank are different cases: a blank value takes the default only for callers that ask
  // for it, as the backup hour does.
  if (empty_default && core::trim(*v).empty()) return def;
  auto n = core::parse_int(*v);
  if (!n) {
    throw std::invalid_argument("invalid literal for int() with base 10 in " + std::string(key) +
                                ": '" + *v + "'");
  }
  return *n;
}

// Runs a body in the job tenant context; the result is the body's business.
std::function<void()> job_body(Json (*body)()) {
  // The tenant scope is opened inside the closure, so it is set on the thread that runs the body,
  // for the length of that run, and not on the thread that plans. An exception from the body
  // closes the scope and passes on to whoever called the closure.
  return [body] {
    context::TenantScope tenant(context::DEFAULT_TENANT_ID);
    body();
  };
}

// An empty `first` leaves first_delay unset. The text comes ready-made from the caller and shows
// the configured number, not the raised one: an interval of 0 gives a 1 s trigger beside a text
// that says 0s.
void add_interval_job(JobPlan& plan, std::string id, long long every,
                      std::optional<long long> first, std::function<void()> fn, std::string text) {
  PlannedJob job;
  job.id = std::move(id);
  // A zero interval runs every second, as the job scheduler always did.
  job.trigger = Interval{seconds(std::max(1LL, every))};
  if (first) job.first_delay = seconds(*first);
  job.fn = std::move(fn);
  plan.jobs.push_back(std::move(job));
  plan.texts.push_back(std::move(text));
}

std::string interval_text(std::string_view id, long long n) {
  return std::string(id) + " " + std::to_string(n) + "s";
}

// The agent service's four jobs (remote mode).
void add_agent_jobs(JobPlan& plan) {
  // The two flags change only the texts. Whether a job is planned hangs on its interval alone: 0
  // or below leaves it out, and with the flag off it is still planned.
  std::string routine = agent_routine_enabled() ? " (ENABLED)" : " (flag=off)";
  std::string inbound = agent_inbound_enabled() ? " (ENABLED)" : " (flag=off)";
  if (long long n = int_key("AGENT_ROUTINE_INTERVAL", 30); n > 0) {
    add_interval_job(plan, "agent_routine_tick", n, 70, job_body(agent_routine_tick_sync),
                     interval_text("agent_routine_tick", n) + routine);
  }
  if (long long n = int_key("AGENT_INBOUND_INTERVAL", 10); n > 0) {
    add_interval_job(plan, "agent_inbound_tick", n, 80, job_body(agent_inbound_tick_sync),
                     interval_text("agent_inbound_tick", n) + inbound);
  }
  if (long long n = int_key("NO_SHOW_CHECK_INTERVAL", 3600); n > 0) {
    add_interval_job(plan, "no_show_check", n, 120, job_body(no_show_check_sync),
                     interval_text("no_show_check", n) + inbound);
  }
  if (long long n = int_key("PROFILE_BACKFILL_INTERVAL", 300); n > 0) {
    add_interval_job(plan, "profile_backfill", n, 90, job_body(run_profile_backfill),
                     interval_text("profile_backfill", n));
  }
}

// Product intervals are raised to at least 1 s, since the engine refuses shorter ones. Cron fields
// pass through as they are, empty ones included.
Trigger product_trigger(const auth::ScheduledJob& job) {
  if (auto* iv = std::get_if<auth::IntervalTrigger>(&job.trigger)) {
    return Interval{seconds(std::max<int64_t>(1, iv->seconds))};
  }
  const auto& c = std::get<auth::CronTrigger>(job.trigger);
  return Cron{c.hour, c.minute, c.day, c.day_of_week};
}

}  // namespace

// Not the opposite of falsey: unset or an unknown word gives false from both. Ask truthy where the
// feature should stay off in doubt, falsey where it should stay on.
bool truthy(std::optional<std::string_view> value) {
  if (!value) return false;
  return word_in(core::lower(core::trim(*value)), {"true", "1", "yes", "on"});
}

bool falsey(std::optional<std::string_view> value) {
  if (!value) return false;
  return word_in(core::lower(core::trim(*value)), {"false", "0", "no", "off"});
}

// The checks run in order and the first that fails supplies the text. Unlike int_key, a bad
// interval here switches the poll off instead of throwing, so the rest of the plan survives it.
// `human_mode` alters only the wording.
ActionPollGate action_poll_gate(bool is_local, bool human_mode) {
  if (!is_local) return {false, 0, "action_poll DISABLED (DEPLOY_MODE!=local)"};
  if (falsey(env::get("ENABLE_ACTION_POLL"))) {
    return {false, 0, "action_poll DISABLED (ENABLE_ACTION_POLL=false)"};
  }
  std::string raw = env::get_or("ACTION_POLL_INTERVAL", "2");
  auto n = core::parse_int(raw);
  if (!n) return {false, 0, "action_poll DISABLED (invalid ACTION_POLL_INTERVAL='" + raw + "')"};
  if (*n <= 0) return {false, 0, "action_poll DISABLED (ACTION_POLL_INTERVAL<=0)"};
  return {
      true, *n,
      "action_poll " + std::to_string(*n) + "s" + (human_mode ? " (human_scheduler coexist)" : "")};
}

JobPlan plan_jobs(const std::vector<auth::ScheduledJob>& product_jobs,
                  std::function<void()> mail_poll) {
  JobPlan plan;
  std::string mode = env_word("DEPLOY_MODE", "local");
  const bool local = mode == "local";
  const bool remote = mode == "remote";
  plan.local = local;
  std::string human_word = env_word("ENABLE_HUMAN_SCHEDULER");
  // An explicit yes turns it on in either mode; otherwise it is on only for a local deployment
  // without an explicit no. Left unset, local gives true and remote gives false.
  const bool human_mode = word_in(human_word, {"true", "1", "yes"}) ||
                          (local && !word_in(human_word, {"false", "0", "no"}));
  // Needs the server address and at least one of the two tokens; values made of blanks count as
  // unset.
  const bool link = !core::trim(env::get_or("SYNC_SERVER_URL")).empty() &&
                    (!core::trim(env::get_or("SYNC_TOKEN")).empty() ||
                     !core::trim(env::get_or("AGENT_TOKEN")).empty());

  // 1-4: optional polls and syncs.
  if (long long n = int_key("BOSS_POLL_INTERVAL", -1); n > 0) {
    // The default of -1 keeps this job and the next three off until their interval is set above 0.
    // This body catches its own exceptions, so a failed poll ends as a warning.
    add_interval_job(
        plan, "boss_poll", n, std::nullopt,
        [] {
          try {
            job_boss_poll_multi(false, core::CancelToken::none());
          } catch (const std::exception& e) {
            table_log()->warn("[boss_poll cron] 异常（不致命）: {}", e.what());
          }
        },
        interval_text("boss_poll", n) + "（自动观测）");
  }
  if (long long n = int_key("IMAP_POLL_INTERVAL", -1); n > 0) {
    // The caller's body goes in without job_body, so no tenant scope is opened for it here.
    add_interval_job(plan, "mail_poll", n, std::nullopt, std::move(mail_poll),
                     interval_text("mail_poll", n));
  }
  if (long long n = int_key("FEISHU_SYNC_INTERVAL", -1); n > 0) {
    add_interval_job(plan, "feishu_periodic_sync", n, std::nullopt,
                     job_body(run_feishu_periodic_sync), interval_text("feishu_periodic_sync", n));
  }
  if (long long n = int_key("HR_FEEDBACK_SYNC_INTERVAL", -1); n > 0) {
    add_interval_job(plan, "hr_feedback_sync", n, std::nullopt, job_body(run_hr_feedback_sync),
                     interval_text("hr_feedback_sync", n));
  }

  // 5: the products' own jobs.
  auto env_map = env::snapshot();
  for (const auto& pj : product_jobs) {
    // A product without an `enabled` test counts as enabled. All the tests see the one snapshot
    // taken before the loop.
    if (pj.enabled && !pj.enabled(env_map)) continue;
    // The engine throws on a job without a body, so such an entry is left out here.
    if (!pj.fn) continue;
    PlannedJob job;
    job.id = pj.job_id;
    job.trigger = product_trigger(pj);
    job.options = JobOptions{seconds(pj.misfire_grace_s), pj.coalesce, pj.max_instances};
    // Captures copies, because the closure outlives the loop and may outlive `product_jobs`.
    job.fn = [fn = pj.fn, tenant = pj.run_in_tenant_context, id = pj.job_id] {
      std::optional<context::TenantScope> scope;
      if (tenant) scope.emplace(context::DEFAULT_TENANT_ID);
      Json result;
      try {
        fn();
        result = Json{{"ok", true}};
      } catch (const std::exception& e) {
        table_log()->error("{} 失败: {}", id, e.what());
        result = Json{{"ok", false}, {"error", e.what()}};
      }
      // The tenant scope ends before the result is recorded, so record_run works outside it. A
      // std::exception from the body has become a result with ok=false by now, so failed runs are
      // recorded as well.
      scope.reset();
      result["ts"] = core::epoch_seconds();
      record_run(id, std::move(result));
    };
    plan.jobs.push_back(std::move(job));
    plan.texts.push_back(pj.job_id + " (product)");
  }

  // 6-7: the link to the server. A desktop client plans both jobs even
  // before it has an address and a token: the setup page or the console
  // writes them without a restart, and each tick skips while they are unset.
  if (link || local) {
    if (long long n = int_key("SYNC_PUSH_INTERVAL", 300); n > 0) {
      add_interval_job(plan, "sync_push", n, 30, job_body(run_sync_push_once),
                       interval_text("sync_push", n));
    }
    ActionPollGate gate = action_poll_gate(local, human_mode);
    // An admitted gate has an interval above 0. The gate's text is added whether or not the job
    // is, so a refusal still shows its reason.
    if (gate.admitted) {
      PlannedJob job;
      job.id = "action_poll";
      job.trigger = Interval{seconds(std::max(1LL, gate.interval))};
      job.first_delay = seconds(15);
      job.fn = job_body(run_action_poll_once);
      plan.jobs.push_back(std::move(job));
    }
    plan.texts.push_back(gate.text);
  }

  // 8-13.
  add_interval_job(plan, "candidate_pool_sync", 60, 40, job_body(run_candidate_pool_sync),
                   interval_text("candidate_pool_sync", 60));
  std::string pool_word = env_word("ENABLE_POOL_DISPATCH");
  // An unset or unknown word falls back to the mode: on for remote, off otherwise.
  const bool pool_dispatch = word_in(pool_word, {"true", "1", "yes", "on"}) ||
                             (remote && !word_in(pool_word, {"false", "0", "no", "off"}));
  if (pool_dispatch) {
    // Neither dispatch interval is tested for being above 0, so a 0 here means a run every second,
    // not off; ENABLE_POOL_DISPATCH is the switch for both jobs.
    long long p = int_key("POOL_DISPATCH_INTERVAL", 60);
    add_interval_job(plan, "pool_dispatch", p, 50, job_body(run_pool_dispatch_once),
                     interval_text("pool_dispatch", p));
    long long c = int_key("CLOSE_DISPATCH_INTERVAL", 60);
    add_interval_job(plan, "close_dispatch", c, 55, job_body(run_close_dispatch_once),
                     interval_text("close_dispatch", c));
  } else {
    plan.texts.push_back(
        "pool_dispatch/close_dispatch DISABLED (local executor / ENABLE_POOL_DISPATCH=false)");
  }
  if (auto_invite_engine_enabled()) {
    add_interval_job(
        plan, "auto_invite_dispatch", 60, 50, job_body(run_auto_invite_dispatch),
        interval_text("auto_invite_dispatch", 60) + " (ENABLE_AUTO_INVITE_ENGINE=true)");
    add_interval_job(plan, "auto_invite_tick", 30, 55, job_body(run_auto_invite_tick),
                     interval_text("auto_invite_tick", 30) + " (ENABLE_AUTO_INVITE_ENGINE=true)");
  } else {
    plan.texts.push_back("auto_invite engine(系统A) DISABLED — 收敛为 agent 唯一大脑(P0-4)");
  }
  add_interval_job(plan, "screening_backfill", 1800, 70, job_body(run_screening_backfill),
                   interval_text("screening_backfill", 1800));

  // 14-15.
  if (remote) {
    if (long long n = int_key("PROMOTION_EVAL_BACKFILL_INTERVAL", 600); n > 0) {
      add_interval_job(plan, "promotion_eval_backfill", n, 90,
                       job_body(run_promotion_eval_backfill),
                       interval_text("promotion_eval_backfill", n) + " (remote)");
    }
  }
  // Without a setting, the backup is planned on remote deployments only.
  if (word_in(env_word("DB_BACKUP_ENABLED", remote ? "true" : "false"), {"1", "true", "yes"})) {
    long long hour = int_key("DB_BACKUP_HOUR", 4, true);
    long long minute = int_key("DB_BACKUP_MINUTE", 17, true);
    // Must come before the casts to int and the formatting below: it keeps both values to two
    // digits, so "04:17" fits the buffer with room to spare.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
      throw std::invalid_argument("DB_BACKUP_HOUR/DB_BACKUP_MINUTE out of range: " +
                                  std::to_string(hour) + ":" + std::to_string(minute));
    }
    PlannedJob job;
    job.id = "db_backup";
    // Day and weekday stay empty, so the trigger fires daily at that local time, 04:17 by default.
    job.trigger =
        Cron{static_cast<int>(hour), static_cast<int>(minute), std::nullopt, std::nullopt};
    job.fn = job_body(run_db_backup);
    plan.jobs.push_back(std::move(job));
    char hm[16];
    std::snprintf(hm, sizeof hm, "%02lld:%02lld", hour, minute);
    plan.texts.push_back(std::string("db_backup daily ") + hm);
  }

  // 16-21: the client's own jobs.
  if (local) {
    std::string cookie_off = core::lower(env::get_or("DISABLE_BOSS_COOKIE_HEALTH"));
    if (!word_in(cookie_off, {"1", "true", "yes"})) {
      add_interval_job(plan, "boss_cookie_health", 300, 60, job_body(run_boss_cookie_health),
                       interval_text("boss_cookie_health", 300));
    } else {
      // This refusal goes to the log and adds no text to the plan.
      table_log()->info(
          "[scheduler] boss_cookie_health DISABLED via DISABLE_BOSS_COOKIE_HEALTH env");
    }
    add_interval_job(plan, "jobs_pull", 1800, 15, job_body(run_jobs_pull),
                     interval_text("jobs_pull", 1800));
    if (!word_in(env_word("DISABLE_HOT_UPDATE", "0"), {"1", "true", "yes"})) {
      add_interval_job(plan, "hot_update_check", 600, 90, job_body(run_hot_update_check),
                       interval_text("hot_update_check", 600));
    } else {
      plan.texts.push_back("hot_update_check DISABLED (DISABLE_HOT_UPDATE=1)");
    }
  }
  if (word_in(env_word("ENABLE_TRACE_PROXY", "false"), {"true", "1", "yes", "on"})) {
    if (long long n = int_key("INCIDENT_SCAN_INTERVAL", 30); n > 0) {
      add_interval_job(plan, "incident_scan", n, 20, job_body(run_incident_scan),
                       interval_text("incident_scan", n));
    }
  }
  if (local && human_mode) {
    if (truthy(env::get_or("ENABLE_AI_AUTOMATION", "true"))) {
      // A blank value gives 30, and 0 or below ends up as a run every second, whereas
      // active_sourcing below is left out at 0.
      long long n = int_key("HUMAN_SCHEDULER_INTERVAL", 30, true);
      add_interval_job(plan, "human_scheduler", n, 20, job_body(run_human_scheduler),
                       interval_text("human_scheduler", n));
      if (long long a = int_key("ACTIVE_SOURCING_INTERVAL", 1800); a > 0) {
        long long jitter = int_key("ACTIVE_SOURCING_JITTER", 600);
        PlannedJob job;
        job.id = "active_sourcing";
        // Built by hand because add_interval_job takes no jitter. With the defaults, each run
        // falls up to 600 s after its place on an 1800 s grid; a negative jitter counts as 0.
        job.trigger = Interval{seconds(std::max(1LL, a)), seconds(std::max(0LL, jitter))};
        job.first_delay = seconds(90);
        job.fn = job_body(run_active_sourcing);
        plan.jobs.push_back(std::move(job));
        plan.texts.push_back(interval_text("active_sourcing", a) +
                             " (env AGENT_ACTIVE_GREETING_ENABLED 内部判)");
      }
    } else {
      plan.texts.push_back("human_scheduler DISABLED (D38.5 ENABLE_AI_AUTOMATION=false)");
    }
  }

  // 22-25: the server-side agent, one guarded step.
  if (remote) {
    // A bad setting costs only the agent jobs from that point on. If NO_SHOW_CHECK_INTERVAL is not
    // a number, the two ticks planned before it are still merged below, while no_show_check and
    // profile_backfill are missing.
    JobPlan agent;
    try {
      add_agent_jobs(agent);
    } catch (const std::exception& e) {
      table_log()->warn("[scheduler] agent_orchestrator 注册失败（不致命）: {}", e.what());
    }
    for (auto& j : agent.jobs) plan.jobs.push_back(std::move(j));
    for (auto& t : agent.texts) plan.texts.push_back(std::move(t));
  }
  return plan;
}

}  // namespace korvana::scheduler
