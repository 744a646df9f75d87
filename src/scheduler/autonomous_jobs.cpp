// The bodies of "human_scheduler" and "active_sourcing".
#include "src/scheduler/autonomous_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "src/browser/accounts/cloud_accounts.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/pool/chrome_pool.hpp"
#include "src/browser/takeover/takeover_alert.hpp"
#include "src/config/config.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/link/event_pusher.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/notify/local_alert_phone.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"
#include "src/speed_profile/speed_profile.hpp"

namespace korvana::scheduler {
namespace {

namespace repo = domains::hr::repo;

// The two jobs log under separate names although they share hooks, gate and finish step. The gate
// takes the logger as a parameter for this reason.
auto human_log() { return core::logger("src.scheduler.human_scheduler"); }
auto sourcing_log() { return core::logger("src.scheduler.active_sourcing"); }

// mu guards the other three fields. Code that needs a hook or the tracker copies it out under the
// lock and uses it after release, so no hook runs while mu is held and a hook may itself reach
// this state without blocking on it.
struct AutonomousState {
  std::mutex mu;
  AutonomousHooks hooks;
  // Empty until autonomous_tracker is first called or the test reset fills it. The same tracker
  // has to serve successive rounds, because the time an account goes without take-over spans many
  // of them. Shared ownership keeps it alive for a round that still holds it when the reset swaps
  // in a new one.
  std::shared_ptr<browser::TakeoverAlertTracker> tracker;
  // Value of core::epoch_seconds() at the last scan-gate warning. 0 means none yet, so the first
  // check passes the 600-second test at once.
  double scan_gate_warned_at = 0;
};

// A function-local static is built on first use, and the language makes that thread-safe, so hooks
// can be installed at any point of start-up.
AutonomousState& autonomous_state() {
  static AutonomousState s;
  return s;
}

// The tracker is built on the first call, so its threshold is read from the environment once and a
// later change of the variable does not reach it.
std::shared_ptr<browser::TakeoverAlertTracker> autonomous_tracker() {
  auto& s = autonomous_state();
  std::lock_guard lock(s.mu);
  if (!s.tracker) {
    s.tracker = std::make_shared<browser::TakeoverAlertTracker>(
        browser::takeover_alert_after_seconds_from_env());
  }
  return s.tracker;
}

// Gives each run its own copy of the hooks with the gaps filled, so hooks replaced during a run
// count from the next one. boss_poll and sourcing_tick get no default: left empty, they make their
// job answer not_built.
AutonomousHooks autonomous_hooks() {
  AutonomousHooks h;
  {
    auto& s = autonomous_state();
    std::lock_guard lock(s.mu);
    h = s.hooks;
  }
  if (!h.running_chromes) {
    // A pool entry counts only while its cdp_alive flag is set. A Chrome that is pooled but no
    // longer answers is treated as closed, and its account is skipped.
    h.running_chromes = [] {
      std::set<int64_t> sids;
      for (const auto& c : browser::list_active())
        if (c.cdp_alive) sids.insert(c.sid);
      return sids;
    };
  }
  if (!h.probe_login_states) h.probe_login_states = [] { return browser::probe_login_states(); };
  if (!h.greeting_quota) h.greeting_quota = [] { return active_greeting_quota(); };
  if (!h.wait) {
    h.wait = [](std::chrono::milliseconds d) { core::sleep_for(d); };
  }
  if (!h.random) {
    // The statics belong to the lambda's body, so copies of this hook in parallel runs share one
    // generator. It has its own mutex because mt19937_64 must not be advanced by two threads at
    // once.
    h.random = [] {
      static std::mutex mu;
      static std::mt19937_64 rng{std::random_device{}()};
      std::lock_guard lock(mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    };
  }
  return h;
}

// An owner or account id: a non-zero integer, else nothing.
std::optional<int64_t> autonomous_id(const Json& v) {
  // Ids may arrive as integer, float or text, and all are brought to one int64 so that accounts
  // and jobs can be compared: 7, 7.0 and " 7 " all give 7. Null, 0, booleans and text that is no
  // number give nothing.
  if (v.is_number_integer() && v.get<int64_t>() != 0) return v.get<int64_t>();
  if (v.is_number_float() && v.get<double>() != 0) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    auto n = core::parse_int(core::trim(v.get<std::string>()));
    if (n && *n != 0) return *n;
  }
  return std::nullopt;
}

// The gates both jobs repeat: the RPA pause (a failing check counts as not
// paused), then the active hours unless BOSS_FORCE_RUN is "1".
std::string autonomous_gate(bool log_hours, const char* paused_line, const char* hours_line,
                            const std::shared_ptr<spdlog::logger>& log) {
  bool paused = false;
  try {
    paused = link::is_paused();
  } catch (...) {
    // An unreadable pause flag means no pause.
  }
  // The pause is tested first, so a paused job outside the active hours reports rpa_paused. The
  // returned word becomes the record's "skipped" field, and an empty string lets the job run.
  if (paused) {
    log->warn(paused_line);
    return "rpa_paused";
  }
  // BOSS_FORCE_RUN lifts this gate alone, since a pause has already returned above.
  if (!repo::in_active_hours() && env::get_or("BOSS_FORCE_RUN") != "1") {
    if (log_hours) log->info(hours_line);
    return "off_hours";
  }
  return "";
}

// Skips and failures pass through here as well as finished rounds, so the stored record also tells
// why a job did nothing. The time stamp is added before storing, which keeps the stored and the
// returned record alike.
Json autonomous_finish(const std::string& job, Json result) {
  result["ts"] = core::epoch_seconds();
  record_run(job, result);
  return result;
}

// Called from the account loop of human_passes. A failed push is logged and swallowed here so that
// the accounts after this one are still examined.
void human_emit_takeover_alert(int64_t owner, const Json& account) {
  try {
    Json extra = {{"kind", "cdp_takeover_failed"},
                  {"owner_user_id", owner},
                  {"server_account_id", account.value("server_account_id", Json())},
                  {"account_id", account.value("id", Json())}};
    // Without a configured phone the key is left out altogether instead of being sent empty.
    if (auto phone = notify::get_alert_phone()) extra["alert_phone"] = *phone;
    // A whole number of minutes is printed without decimals: 30.0 gives "30", while 2.5 goes
    // through format_float.
    const double minutes = browser::takeover_alert_minutes_from_env();
    link::push_alert("error", "BOSS 账号持续未接管",
                     "owner=" + std::to_string(owner) + " 账号#" +
                         account.value("id", Json()).dump() + " 持续 ≥" +
                         (minutes == std::floor(minutes) ? std::to_string(static_cast<long long>(minutes))
                                                         : core::format_float(minutes)) +
                         " 分钟未成功接管，已触发短信告警",
                     "cdp_takeover", std::nullopt, std::nullopt, extra);
  } catch (const std::exception& e) {
    human_log()->error("[cdp_alert] push 失败(下轮仍满足条件会重报): {}", e.what());
  }
}

// Works in four stages: load accounts and jobs, choose the owners to poll, poll them in turn, then
// compare the outcome with what each account should have done. Errors of a poll or of the last
// stage are handled here; those of the first two reach run_human_scheduler.
Json human_passes(const AutonomousHooks& h) {
  const std::vector<Json> accounts = repo::list_active_boss_accounts();
  repo::JobFilter scan_filter;
  scan_filter.only_active = true;
  scan_filter.only_scan_enabled = true;
  const std::vector<Json> jobs = repo::list_jobs(scan_filter);
  int64_t orphans = 0;
  for (const auto& j : jobs)
    if (!autonomous_id(j.value("owner_user_id", Json()))) ++orphans;

  // An empty list can mean no active jobs at all, or active jobs that the scan switch filtered
  // out. The second query, without that filter, tells the two apart, and only the latter warns.
  // The round goes on either way.
  if (jobs.empty()) {
    repo::JobFilter active;
    active.only_active = true;
    const size_t n = repo::list_jobs(active).size();
    if (n > 0) {
      auto& s = autonomous_state();
      const double now = core::epoch_seconds();
      bool warn = false;
      {
        // Test and stamp share one lock, so of two overlapping rounds only one can warn. With a
        // warning at second 1000, a round at 1599 stays silent and one at 1600 warns again.
        std::lock_guard lock(s.mu);
        if (now - s.scan_gate_warned_at >= 600) {
          s.scan_gate_warned_at = now;
          warn = true;
        }
      }
      if (warn) {
        human_log()->warn(
            "[human_scheduler] 有 {} 个 active 岗位，但全自动模式扫描门过滤后 scan_enabled 全 0 → "
            "本轮不扫任何岗（检查全自动模式是否被误关 / 同步是否掉线）（600s 内节流，最多一条）",
            n);
      }
    }
  }

  // Read once per round, so that the choice of owners and the take-over check at the end judge the
  // same set, even if a Chrome closes during the polls.
  const std::set<int64_t> running = h.running_chromes();
  std::vector<int64_t> owners;
  std::map<int64_t, std::string> labels;
  for (const auto& acc : accounts) {
    auto owner = autonomous_id(acc.value("owner_user_id", Json()));
    if (!owner) {
      human_log()->warn("[human_scheduler] 激活账号 id={} owner={} 非法(None/0) → 跳过该号",
                        acc.value("id", Json()).dump(), acc.value("owner_user_id", Json()).dump());
      continue;
    }
    auto sid = autonomous_id(acc.value("server_account_id", Json()));
    if (sid && !running.count(*sid)) {
      human_log()->info(
          "[human_scheduler] owner={} (label={} sid={}) Chrome 未运行 → 跳过(不复活已关账号)",
          *owner, json_str(acc, "label"), *sid);
      continue;
    }
    // Several accounts may belong to one owner. The owner is queued once, under the label of the
    // first account that passes, because a second entry would poll the same jobs twice.
    if (std::find(owners.begin(), owners.end(), *owner) == owners.end()) {
      owners.push_back(*owner);
      labels[*owner] = json_str(acc, "label");
    }
  }
  // Both must be empty to stop here. Owners without jobs still go through the take-over check, and
  // jobs without a local owner still have to be reported as skipped.
  if (owners.empty() && jobs.empty()) {
    human_log()->info(
        "[human_scheduler] 本机无激活 BOSS 账号且无任何岗位 → 跳过本轮（不冒充 admin 裸跑）");
    return Json{{"ok", true}, {"skipped", "no_active_boss_account"}};
  }

  Json dispatched = Json::array();
  // The same ids as in dispatched, kept as plain integers for the search in the take-over check.
  std::vector<int64_t> dispatched_ids;
  Json errors = Json::array();
  for (int64_t owner : owners) {
    // An absent id never equals an owner, so ownerless jobs drop out of every batch at this
    // comparison.
    std::vector<Json> owner_jobs;
    for (const auto& j : jobs)
      if (autonomous_id(j.value("owner_user_id", Json())) == owner) owner_jobs.push_back(j);
    if (owner_jobs.empty()) {
      human_log()->info("[human_scheduler] owner={} (label={}) 无活跃岗位 → 跳过该账号", owner,
                        labels[owner]);
      continue;
    }
    human_log()->info("[human_scheduler] > owner={} (label={}) jobs={} → job_boss_poll", owner,
                      labels[owner], owner_jobs.size());
    // One owner's failure is recorded and the next owner is still polled. The id is added only
    // after boss_poll has returned, so an owner whose poll threw counts as not taken over below.
    try {
      h.boss_poll(owner, owner_jobs);
      dispatched.push_back(owner);
      dispatched_ids.push_back(owner);
    } catch (const std::exception& e) {
      human_log()->error("[human_scheduler] owner={} 轮询失败: {}", owner, e.what());
      errors.push_back("owner=" + std::to_string(owner) + ": " + e.what());
    }
  }
  if (orphans > 0) {
    human_log()->warn(
        "[human_scheduler] orphan(owner=NULL) 岗位 {} 个 → 跳过(无归属账号,不冒充 admin)", orphans);
  }
  // Serves two purposes: compared with owners it yields the owners skipped on this machine, and
  // later it tells whether an account has any work. Being a set, it holds each owner once, in
  // ascending order.
  std::set<int64_t> job_owners;
  for (const auto& j : jobs)
    if (auto o = autonomous_id(j.value("owner_user_id", Json()))) job_owners.insert(*o);
  Json skipped_owners = Json::array();
  for (int64_t o : job_owners)
    if (std::find(owners.begin(), owners.end(), o) == owners.end()) skipped_owners.push_back(o);
  if (!skipped_owners.empty()) {
    human_log()->warn(
        "[human_scheduler] 有岗位但本机无激活账号的 owner={} → 跳过(本机未加载该号 Chrome,非异常)",
        skipped_owners.dump());
  }

  // A separate try, so that a failing login probe or tracker cannot turn polls that already
  // succeeded into a failed round.
  try {
    std::set<int64_t> logged_out;
    // Only "logged_out" is taken as a lost login. An "error" state, or an account missing from the
    // answer, does not count as one.
    for (const auto& [sid, state] : h.probe_login_states())
      if (state == "logged_out") logged_out.insert(sid);
    auto tracker = autonomous_tracker();
    for (const auto& acc : accounts) {
      auto owner = autonomous_id(acc.value("owner_user_id", Json()));
      if (!owner) continue;
      auto sid = autonomous_id(acc.value("server_account_id", Json()));
      const bool alive = !sid || running.count(*sid);
      const bool has_login = !(sid && logged_out.count(*sid));
      std::string status = json_str(acc, "status");
      if (status.empty()) status = "ok";
      const bool should_work =
          browser::account_should_work(status, has_login, job_owners.count(*owner) > 0);
      // Polls are known per owner, running Chromes per account. If an owner has one account
      // running and one closed, a successful poll counts as take-over for the running one only.
      const bool took_over = alive && std::find(dispatched_ids.begin(), dispatched_ids.end(),
                                                *owner) != dispatched_ids.end();
      // Accounts that were taken over are reported too, as the tracker needs both outcomes. The
      // key is the account's id, not the owner's, so two accounts of one owner are followed apart.
      if (tracker->observe(acc.value("id", Json()).dump(), should_work, took_over)) {
        human_log()->error("[cdp_alert] owner={} 账号#{} 持续未接管达阈值 → 发短信", *owner,
                           acc.value("id", Json()).dump());
        human_emit_takeover_alert(*owner, acc);
      }
    }
  } catch (const std::exception& e) {
    human_log()->error("[cdp_alert] 计时/告警异常(不影响轮询): {}", e.what());
  }

  // Only a poll that threw makes ok false. Skipped owners and ownerless jobs are reported but
  // leave it true.
  Json result = {{"ok", errors.empty()},
                 {"owners_dispatched", dispatched},
                 {"skipped_owners", skipped_owners},
                 {"orphan_skipped", orphans}};
  if (!errors.empty()) result["errors"] = errors;
  return result;
}

// The owner's own value comes before the environment, and the environment before the default. Text
// that is not an integer throws with the key's name; sourcing_run does not catch this, so the
// round ends with that message instead of a guessed budget.
int64_t sourcing_int_setting(std::optional<std::string> owner_value, const char* key,
                             const char* def) {
  std::string text = owner_value ? *owner_value : env::get_or(key, def);
  auto n = core::parse_int(core::trim(text));
  if (!n) throw std::invalid_argument(std::string(key) + " 不是整数: '" + text + "'");
  return *n;
}

Json sourcing_run(const AutonomousHooks& h) {
  const repo::JobUnion auto_mode = repo::local_auto_mode_job_ids_union();
  // No settings row, and rows that name no job, lead to the same skip.
  if (!auto_mode.any_row || auto_mode.job_ids.empty())
    return Json{{"ok", true}, {"skipped", "auto_mode_off"}};
  Json quota = h.greeting_quota();
  // A used-up quota is a normal skip with ok true. The counts are copied so that the record shows
  // how full it was.
  if (!json_bool(quota, "ok")) {
    return Json{{"ok", true},
                {"skipped", "quota_exceeded"},
                {"used", quota.value("used", Json())},
                {"limit", quota.value("limit", Json())}};
  }
  const std::vector<Json> accounts = repo::list_active_boss_accounts();
  repo::JobFilter filter;
  filter.only_active = true;
  filter.only_auto_collect = true;
  const std::vector<Json> jobs = repo::list_jobs(filter);
  const std::set<int64_t> running = h.running_chromes();
  std::vector<int64_t> owners;
  // The same choice of owners as in human_passes, but without log lines.
  for (const auto& acc : accounts) {
    auto owner = autonomous_id(acc.value("owner_user_id", Json()));
    if (!owner) continue;
    auto sid = autonomous_id(acc.value("server_account_id", Json()));
    if (sid && !running.count(*sid)) continue;
    if (std::find(owners.begin(), owners.end(), *owner) == owners.end()) owners.push_back(*owner);
  }
  if (owners.empty()) return Json{{"ok", true}, {"skipped", "no_active_boss_account"}};

  Json dispatched = Json::array(), skipped_owners = Json::array(), errors = Json::array();
  bool quota_all = false, risk = false;
  for (int64_t owner : owners) {
    // The flags are set inside the job loop, where break leaves only that loop. This test carries
    // the stop over to the remaining owners.
    if (quota_all || risk) break;
    // The same instant is used for the due check and for note_owner_sourced, so the time spent in
    // between does not shift the owner's interval.
    const core::Timestamp now = core::now_utc();
    auto [due, interval] = speed_profile::owner_sourcing_due(owner, now);
    if (!due) {
      sourcing_log()->debug("[active_sourcing] owner={} 未到点（interval={}s）→ 本 tick 跳过",
                            owner, interval);
      skipped_owners.push_back({{"owner", owner}, {"reason", "not_due"}});
      continue;
    }
    if (!active_greeting_enabled(owner)) {
      skipped_owners.push_back({{"owner", owner}, {"reason", "active_greeting_off"}});
      continue;
    }
    const repo::JobIdSet selected = repo::active_greeting_job_ids_for_owner(owner);
    if (selected.empty()) {
      skipped_owners.push_back({{"owner", owner}, {"reason", "no_job_selected"}});
      continue;
    }
    // A job must belong to the owner, be in the owner's greeting selection, be in the auto-mode
    // set and carry a non-blank site id, which the tick request passes on.
    std::vector<Json> eligible;
    for (const auto& j : jobs) {
      const int64_t id = json_int(j, "id");
      if (autonomous_id(j.value("owner_user_id", Json())) != owner || !selected.count(id) ||
          !auto_mode.job_ids.count(id) || core::trim(json_str(j, "boss_part_time_job_id")).empty())
        continue;
      eligible.push_back(j);
    }
    if (eligible.empty()) {
      skipped_owners.push_back({{"owner", owner}, {"reason", "no_eligible_job"}});
      continue;
    }
    // Noted before the first tick, so a round that fails or stops midway still uses up this turn.
    // Owners skipped above are not noted here.
    speed_profile::note_owner_sourced(owner, now);
    // Filled in the order of eligible, because shares[i] is later paired with eligible[i]. A
    // missing priority goes in as null and is weighted as 5.
    std::vector<Json> priorities;
    for (const auto& j : eligible) priorities.push_back(j.value("priority", Json()));
    const int64_t budget =
        sourcing_int_setting(speed_profile::owner_value(std::optional<int64_t>(owner),
                                                        "ACTIVE_SOURCING_PER_OWNER_BUDGET"),
                             "ACTIVE_SOURCING_PER_OWNER_BUDGET", "6");
    const std::vector<int64_t> shares = sourcing_shares(budget, priorities);
    // Risk control or a lost login stops the whole round and pauses the RPA.
    auto on_risk = [&](int64_t job_id, const std::exception& e) {
      sourcing_log()->warn(
          "[active_sourcing] owner={} job={} 命中 BOSS 风控/掉登录 → pause RPA + 整轮停: '{}'",
          owner, job_id, e.what());
      // While this pause lasts, autonomous_gate holds back both jobs. The hit is entered in
      // dispatched and not in errors, so the round can end with ok true and "degraded" set.
      link::pause(300, std::string("主动外联命中风控/掉登录: ") + e.what());
      dispatched.push_back({{"owner", owner},
                            {"job_id", job_id},
                            {"ok", false},
                            {"status", "risk_paused"},
                            {"degraded", "risk_paused"},
                            {"msg", e.what()}});
    };
    for (size_t i = 0; i < eligible.size(); ++i) {
      const Json& job = eligible[i];
      const int64_t job_id = json_int(job, "id");
      SourcingTickRequest req{owner, job_id, json_str(job, "title"),
                              std::string(core::trim(json_str(job, "boss_part_time_job_id"))),
                              shares[i]};
      try {
        Json tick = h.sourcing_tick(req);
        // The tick's fields are laid over the two ids and win where a key is the same. An answer
        // that is no object leaves just the ids.
        Json record = {{"owner", owner}, {"job_id", job_id}};
        if (tick.is_object())
          for (auto it = tick.begin(); it != tick.end(); ++it) record[it.key()] = it.value();
        dispatched.push_back(record);
        if (json_bool(tick, "quota_exhausted")) {
          quota_all = true;
          break;
        }
      } catch (const browser::BossRiskTriggered& e) {
        // The two site errors must be caught before std::exception, which is their base and would
        // file them as ordinary job errors without pausing.
        risk = true;
        on_risk(job_id, e);
        break;
      } catch (const browser::BossCookieExpired& e) {
        risk = true;
        on_risk(job_id, e);
        break;
      } catch (const std::exception& e) {
        sourcing_log()->error("[active_sourcing] owner={} job={} 失败: {}", owner, job_id,
                              e.what());
        errors.push_back("owner=" + std::to_string(owner) + " job=" + std::to_string(job_id) +
                         ": " + e.what());
      }
      // Runs after a finished and after a failed tick, but not after a break. The wait is at least
      // 3000 ms and stays below 8000 ms: a random value of 0.5 gives 3000 + 2500 = 5500 ms.
      h.wait(std::chrono::milliseconds(3000 + static_cast<int64_t>(h.random() * 5000)));
    }
  }
  Json result = {
      {"ok", errors.empty()}, {"dispatched", dispatched}, {"skipped_owners", skipped_owners}};
  if (quota_all) result["quota_exhausted_all"] = true;
  if (risk) result["degraded"] = "risk_paused";
  if (!errors.empty()) result["errors"] = errors;
  return result;
}

}  // namespace

// Replaces the whole set, so a member left empty here also drops one installed earlier. A run
// already under way keeps its copy.
void set_autonomous_hooks(AutonomousHooks hooks) {
  auto& s = autonomous_state();
  std::lock_guard lock(s.mu);
  s.hooks = std::move(hooks);
}

std::vector<int64_t> sourcing_shares(int64_t budget, const std::vector<Json>& priorities) {
  std::vector<int64_t> weights;
  int64_t sum = 0;
  for (const auto& p : priorities) {
    // The fraction is cut before the test for zero, so 0.8 becomes 0 and then 5. Anything that is
    // not a JSON number, numeric text included, takes the same path.
    int64_t w = p.is_number() ? static_cast<int64_t>(p.get<double>()) : 0;
    if (w == 0) w = 5;
    weights.push_back(w);
    sum += w;
  }
  // Guards the division. Zero weights have already become 5, so a sum of 0 needs an empty list or
  // negative priorities that cancel out, such as 3 and -3.
  if (sum == 0) sum = 1;
  std::vector<int64_t> shares;
  for (int64_t w : weights) {
    // Exact halves go to the even neighbour (the default rounding mode).
    double share = std::nearbyint(static_cast<double>(budget * w) / static_cast<double>(sum));
    // Budget 6 with priorities 5, 5 and 10 gives 1.5, 1.5 and 3, rounded to 2, 2 and 3. The total
    // of 7 exceeds the budget, so callers must not rely on the sum.
    shares.push_back(std::max<int64_t>(1, static_cast<int64_t>(share)));
  }
  return shares;
}

bool active_greeting_enabled(int64_t owner_user_id) {
  return repo::active_greeting_enabled(owner_user_id);
}

Json active_greeting_quota() {
  // Answers before the limit or the count is read, so a dry run is not held back by real
  // greetings.
  if (config::is_dry_run()) return Json{{"ok", true}, {"used", 0}, {"limit", 999}};
  const std::string limit_text = env::get_or("DAILY_ACTIVE_GREETING_LIMIT", "20");
  // Text that is not an integer falls back to 20 here, where sourcing_int_setting would throw.
  const int64_t limit = core::parse_int(core::trim(limit_text)).value_or(20);
  // Since 00:00 of the China day.
  const int64_t used = domains::hr::repo::today_count("active_greeting", context::current_tenant());
  // The comparison is strict: with a limit of 20, 19 used greetings still pass and 20 do not.
  return Json{{"ok", used < limit}, {"used", used}, {"limit", limit}};
}

void reset_autonomous_state_for_tests(std::function<double()> clock) {
  auto& s = autonomous_state();
  std::lock_guard lock(s.mu);
  s.hooks = {};
  s.scan_gate_warned_at = 0;
  // Built here and not left empty, because autonomous_tracker would otherwise create one without
  // the given clock.
  s.tracker = std::make_shared<browser::TakeoverAlertTracker>(
      browser::takeover_alert_after_seconds_from_env(), browser::DEFAULT_RE_REPORT_SECONDS,
      browser::DEFAULT_GAP_RESET_SECONDS, std::move(clock));
}

Json run_human_scheduler() {
  AutonomousHooks h = autonomous_hooks();
  // Tested before the gates, so a job without its pass reports not_built even during a pause or
  // outside the hours.
  if (!h.boss_poll) return autonomous_finish("human_scheduler", not_built("human_scheduler"));
  auto tenant = enter_tenant_context();
  Json result;
  try {
    std::string skip = autonomous_gate(true, "[human_scheduler] BOSS 风控暂停中 → 跳过本轮",
                                       "[human_scheduler] 不在工作时段 → 跳过本轮", human_log());
    result = skip.empty() ? human_passes(h) : Json{{"ok", true}, {"skipped", skip}};
  } catch (const std::exception& e) {
    human_log()->error("human_scheduler 失败: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}};
  }
  // The catch above turns an exception into a result, so the tenant context entered before the try
  // is left again on that path too. The record is stored after that, outside the context.
  exit_tenant_context(tenant);
  return autonomous_finish("human_scheduler", std::move(result));
}

Json run_active_sourcing() {
  AutonomousHooks h = autonomous_hooks();
  auto tenant = enter_tenant_context();
  Json result;
  try {
    // Greetings are off unless the variable holds one of four words, compared without regard to
    // case or outer spaces. The switch is tested first, then the hook, then the gates, and the
    // record names the first that stopped the job.
    std::string word = core::lower(core::trim(env::get_or("AGENT_ACTIVE_GREETING_ENABLED")));
    if (word != "true" && word != "1" && word != "yes" && word != "on") {
      result = Json{{"ok", true}, {"skipped", "env_disabled"}};
    } else if (!h.sourcing_tick) {
      result = not_built("active_sourcing");
    } else {
      std::string skip = autonomous_gate(false, "[active_sourcing] BOSS 风控暂停中 → 跳过本轮", "",
                                         sourcing_log());
      result = skip.empty() ? sourcing_run(h) : Json{{"ok", true}, {"skipped", skip}};
    }
  } catch (const std::exception& e) {
    sourcing_log()->error("active_sourcing tick 失败: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}};
  }
  exit_tenant_context(tenant);
  return autonomous_finish("active_sourcing", std::move(result));
}

}  // namespace korvana::scheduler
