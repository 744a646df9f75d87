/*
 * Turns stored profile names into environment values, an in-memory owner map and a scheduler
 * trigger, then reports the result. apply_speed_profile drives this under apply_mu: it reads the
 * names, lays the tenant's profile over a saved baseline, writes only the variables that differ,
 * moves the trigger and records the state. A report starts when something changed or the last one
 * failed. owner_value and owner_sourcing_due answer from the shared state under mu, which is held
 * only briefly. Where both locks are needed, apply_mu is taken before mu.
 */
#include "src/speed_profile/speed_profile.hpp"

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/link/device.hpp"
#include "src/storage/tenant_config.hpp"

namespace korvana::speed_profile {
namespace {

auto speed_log() { return core::logger("src.speed_profile"); }

using OwnerMap = std::map<int64_t, std::string>;
using Baseline = std::map<std::string, std::optional<std::string>, std::less<>>;

constexpr std::string_view kOwnerKeyPrefix = "SPEED_PROFILE:";

struct SpeedState {
  std::mutex apply_mu;  // the speed lock: one application at a time
  std::mutex mu;        // guards everything below
  Json runtime = {{"profile", nullptr}, {"state", nullptr}, {"applied_at", nullptr}};
  // Replaced whole and never edited in place, so a reader may copy the pointer under mu and search
  // the map after releasing it.
  std::shared_ptr<const OwnerMap> owners = std::make_shared<const OwnerMap>();
  // The seven keys as the environment held them before the first profile was written. An empty
  // inner optional means the variable was unset, which differs from set to an empty text.
  std::optional<Baseline> baseline;
  // Empty until the first application, so that one does not count as an owner change.
  std::optional<OwnerMap> last_owner_rows;
  std::map<int64_t, core::Timestamp> sourced_at;
  ReportHooks hooks;
  // Atomic because the report task writes it while an application may read it without mu. False
  // makes the next application report again even when nothing changed.
  std::atomic<bool> last_report_ok{true};
};

SpeedState& speed_state() {
  static SpeedState s;
  return s;
}

std::string speed_local_iso(core::Timestamp t) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Accepts ASCII digits only, after trimming: " 1800 " passes, while "-5", "1.5" and an empty text
// do not.
bool speed_is_whole(std::string_view text) {
  text = core::trim(text);
  if (text.empty()) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// The device registration's view of the applied profile.
std::optional<Json> speed_report_payload() {
  Json state = runtime_state();
  // Before the first application the profile is null, and there is nothing to report yet.
  if (!state["profile"].is_string()) return std::nullopt;
  Json owners = Json::object();
  for (const auto& [owner, name] : owner_profiles()) owners[std::to_string(owner)] = name;
  return Json{{"name", state["profile"]},
              {"state", state["state"]},
              {"applied_at", state["applied_at"]},
              {"owners", owners}};
}

void speed_install_device_report() {
  // Each application calls this function, but the callback is registered once per process.
  static std::once_flag once;
  std::call_once(once, [] { link::set_speed_profile_report(speed_report_payload); });
}

ReportHooks speed_default_hooks() {
  return ReportHooks{[] { return link::register_with_server(); },
                     [](std::function<void()> fn) {
                       context::spawn([fn = std::move(fn)] {
                         // Linux allows a thread name 15 characters plus the terminator, and this
                         // one uses them all.
                         pthread_setname_np(pthread_self(), "speed-profile-r");
                         fn();
                       }).detach();
                     }};
}

void speed_start_report() {
  auto& s = speed_state();
  ReportHooks hooks;
  {
    std::lock_guard lock(s.mu);
    // The hooks are taken as a pair: without a report hook both defaults are used, even if a
    // launch hook was set.
    hooks = s.hooks.report ? s.hooks : speed_default_hooks();
  }
  auto run = [report = hooks.report] {
    bool ok = false;
    try {
      Json answer = report();
      if (answer.is_object()) {
        // The report counts as taken when the answer carries a non-zero number or a non-empty
        // string as device_id, or has skipped set to true. {"device_id": 0} alone counts as
        // failed.
        const Json id = answer.value("device_id", Json());
        ok = (id.is_number() && id != 0) || (id.is_string() && !id.get<std::string>().empty()) ||
             answer.value("skipped", false) == true;
      }
    } catch (const std::exception& e) {
      speed_log()->debug("[speed_profile] 回报失败（忽略，下轮 pull 再报）: {}", e.what());
    }
    speed_state().last_report_ok = ok;
  };
  // Launched after mu is released: a hook that runs the task on this thread would otherwise
  // deadlock as soon as the report reads runtime_state().
  hooks.launch(std::move(run));
}

// Owner id → trimmed name from "SPEED_PROFILE:<digits>" settings with a
// value; no rows when the settings cannot be read.
OwnerMap speed_owner_rows() {
  OwnerMap rows;
  try {
    Json all = storage::list_configs();
    for (auto it = all.begin(); it != all.end(); ++it) {
      const std::string& key = it.key();
      // rfind with position 0 tests only the start of the key, so this is a prefix check and not a
      // search.
      if (key.rfind(kOwnerKeyPrefix, 0) != 0) continue;
      std::string_view suffix = std::string_view(key).substr(kOwnerKeyPrefix.size());
      if (!speed_is_whole(suffix) || !it.value().is_string()) continue;
      std::string name(core::trim(it.value().get<std::string>()));
      auto id = core::parse_int(suffix);
      if (name.empty() || !id) continue;
      rows[*id] = name;
    }
  } catch (const std::exception& e) {
    speed_log()->debug("[speed_profile] 读 owner 行失败（按无覆盖处理）: {}", e.what());
    // Drops the rows gathered before the failure, so a half-read list is not applied as if it were
    // complete.
    rows.clear();
  }
  return rows;
}

// Moves the sourcing job to the fastest pace any owner needs. Answers "ok",
// "skipped", "no_job" or "failed".
std::string speed_move_trigger(const Baseline& desired, const OwnerMap& owners,
                               const SchedulerPort& port) {
  if (!port.scheduler_running || !port.sourcing_trigger) return "no_job";
  auto current = port.sourcing_trigger();
  if (!current) {
    speed_log()->info("[speed_profile] active_sourcing job 未注册（启动 gating）→ 跳过 reschedule");
    return "no_job";
  }
  // A variable that is unset or empty in the desired set counts as the given default.
  auto desired_or = [&](std::string_view key, const char* def) {
    auto it = desired.find(key);
    return it != desired.end() && it->second && !it->second->empty() ? *it->second
                                                                     : std::string(def);
  };
  std::string interval_text = desired_or("ACTIVE_SOURCING_INTERVAL", "1800");
  std::string jitter_text = desired_or("ACTIVE_SOURCING_JITTER", "600");
  auto fail = [&] {
    speed_log()->warn("[speed_profile] INTERVAL/JITTER 值非法，跳过 reschedule: '{}'/'{}'",
                      interval_text, jitter_text);
    return std::string("failed");
  };
  if (!speed_is_whole(interval_text) || !speed_is_whole(jitter_text)) return fail();
  long long interval = *core::parse_int(core::trim(interval_text));
  long long jitter = *core::parse_int(core::trim(jitter_text));
  // Owners sharing a profile need it resolved only once.
  std::set<std::string> names;
  for (const auto& [_, name] : owners) names.insert(name);
  for (const auto& name : names) {
    ResolvedProfile r = resolve_profile(name);
    // The profile's own value, else the owner standard one. Standard and unknown names resolve to
    // no values, so they pace at 1800 with jitter 600.
    auto pick = [&](const char* key) {
      auto it = r.values.find(key);
      return it != r.values.end() ? it->second : owner_standard_values().at(key);
    };
    interval_text = pick("ACTIVE_SOURCING_INTERVAL");
    if (!speed_is_whole(interval_text)) return fail();
    long long owner_interval = *core::parse_int(core::trim(interval_text));
    // Only a strictly shorter interval wins, and it brings its own jitter along. With the tenant
    // at 1800/600 and one owner on aggressive, the job moves to 600/300; with the tenant at
    // 600/300, an owner on standard changes nothing.
    if (owner_interval < interval) {
      jitter_text = pick("ACTIVE_SOURCING_JITTER");
      if (!speed_is_whole(jitter_text)) return fail();
      interval = owner_interval;
      jitter = *core::parse_int(core::trim(jitter_text));
    }
  }
  SourcingTrigger wanted{std::chrono::seconds(interval), std::chrono::seconds(jitter)};
  // An equal trigger is left alone, because a reschedule sets the next run one interval ahead and
  // repeated applications could keep postponing it.
  if (*current == wanted) return "skipped";
  try {
    port.reschedule(wanted);
    return "ok";
  } catch (const std::exception& e) {
    speed_log()->warn(
        "[speed_profile] reschedule active_sourcing 失败(维持旧节奏,下轮 pull 幂等重试): {}",
        e.what());
    return "failed";
  }
}

void speed_set_runtime(const std::string& profile, const std::string& state) {
  auto& s = speed_state();
  std::lock_guard lock(s.mu);
  s.runtime = {
      {"profile", profile}, {"state", state}, {"applied_at", speed_local_iso(core::now_utc())}};
}

std::string speed_label(const Json& runtime) {
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : "None"; };
  return text(runtime["profile"]) + "/" + text(runtime["state"]);
}

}  // namespace

Json runtime_state() {
  auto& s = speed_state();
  std::lock_guard lock(s.mu);
  return s.runtime;
}

std::map<int64_t, std::string> owner_profiles() {
  auto& s = speed_state();
  std::lock_guard lock(s.mu);
  return *s.owners;
}

void refresh_owner_profiles(std::map<int64_t, std::string> owners) {
  // Built before the lock is taken, so readers do not wait for the allocation.
  auto fresh = std::make_shared<const OwnerMap>(std::move(owners));
  auto& s = speed_state();
  std::lock_guard lock(s.mu);
  s.owners = std::move(fresh);
}

std::optional<std::string> owner_value(std::optional<int64_t> owner_user_id, std::string_view key) {
  if (local_override_enabled() || !owner_user_id) return std::nullopt;
  bool scoped = false;
  for (auto k : OWNER_SCOPED_KEYS) scoped = scoped || k == key;
  if (!scoped) return std::nullopt;
  std::shared_ptr<const OwnerMap> owners;
  {
    auto& s = speed_state();
    std::lock_guard lock(s.mu);
    // A refresh on another thread swaps in a new map, while this copy of the pointer keeps the old
    // one alive until the lookup ends.
    owners = s.owners;
  }
  auto it = owners->find(*owner_user_id);
  if (it == owners->end()) return std::nullopt;
  ResolvedProfile r = resolve_profile(it->second);
  if (auto v = r.values.find(key); v != r.values.end()) return v->second;
  if (auto v = owner_standard_values().find(key); v != owner_standard_values().end())
    return v->second;
  return std::nullopt;
}

std::optional<std::string> owner_value(std::string_view owner_user_id, std::string_view key) {
  if (!speed_is_whole(owner_user_id)) return std::nullopt;
  auto id = core::parse_int(core::trim(owner_user_id));
  if (!id) return std::nullopt;
  return owner_value(std::optional<int64_t>(*id), key);
}

Json apply_speed_profile(std::string_view source, const SchedulerPort& port) {
  auto& s = speed_state();
  // Held for the whole application, so two callers cannot interleave their environment writes,
  // trigger moves and state changes.
  std::lock_guard speed_lock(s.apply_mu);
  speed_install_device_report();
  const Json before = runtime_state();

  // This branch returns before the environment, baseline, owner map and trigger are touched, so
  // whatever an earlier application set stays in place.
  if (local_override_enabled()) {
    speed_set_runtime("(local)", "local_override");
    speed_log()->warn("[speed_profile] LOCAL_OVERRIDE=1 → 跳过云端覆盖（本地手调值生效）");
    Json after = runtime_state();
    if (before["profile"] != after["profile"] || before["state"] != after["state"] ||
        !s.last_report_ok) {
      speed_log()->info("[speed_profile] {} → {} (changed=False resched=skipped source={})",
                        speed_label(before), speed_label(after), source);
      speed_start_report();
    }
    return Json{{"ok", true}, {"state", "local_override"}};
  }

  std::optional<std::string> raw_name;
  if (Json v = storage::get_config("SPEED_PROFILE"); v.is_string()) raw_name = v.get<std::string>();

  OwnerMap rows = speed_owner_rows();
  bool owners_changed = false;
  {
    std::lock_guard lock(s.mu);
    owners_changed = s.last_owner_rows && *s.last_owner_rows != rows;
    s.last_owner_rows = rows;
  }
  refresh_owner_profiles(rows);

  ResolvedProfile resolved = resolve_profile(raw_name);
  if (resolved.unknown) {
    speed_log()->warn("[speed_profile] 未知档位 '{}'（exe 版本旧于档位定义）→ 按 standard 跑",
                      raw_name.value_or(""));
  }

  Baseline desired;
  {
    std::lock_guard lock(s.mu);
    // Taken once, before any profile value is written. Taken again later, it would record the
    // profile's own values, and going back to standard could no longer undo them.
    if (!s.baseline) {
      Baseline taken;
      for (auto key : PROFILE_KEYS) taken[std::string(key)] = env::get(key);
      s.baseline = std::move(taken);
    }
    desired = *s.baseline;
  }
  // Keys the profile does not name keep their baseline value, which is how a change from
  // aggressive to standard restores all seven.
  for (const auto& [key, value] : resolved.values) desired[key] = value;

  bool changed = false;
  for (const auto& [key, want] : desired) {
    std::optional<std::string> current = env::get(key);
    // An empty value means the variable was unset at the baseline, so it is removed again. For
    // example, an unset interval becomes "600" under aggressive and is unset once standard
    // returns.
    if (!want) {
      if (current) {
        env::unset(key);
        changed = true;
      }
    } else if (current != want) {
      env::set(key, *want);
      changed = true;
    }
  }

  std::string resched = speed_move_trigger(desired, rows, port);
  // The order sets the precedence: a failed trigger move hides an unknown name, and an unknown
  // name hides a missing job.
  std::string state = resched == "failed"   ? "partial"
                      : resolved.unknown    ? "unknown_fallback"
                      : resched == "no_job" ? "applied_no_sourcing"
                                            : "applied";
  // The recorded state keeps the unknown name as it was stored, while the answer below carries the
  // effective name, "standard".
  std::string profile = resolved.unknown ? raw_name.value_or("") : resolved.name;
  speed_set_runtime(profile, state);
  Json after = runtime_state();

  // applied_at is left out of the comparison because it is renewed at each application; comparing
  // it would send a report every time.
  if (changed || resched == "ok" || before["profile"] != after["profile"] ||
      before["state"] != after["state"] || owners_changed || !s.last_report_ok) {
    speed_log()->info("[speed_profile] {} → {} (changed={} resched={} source={})",
                      speed_label(before), speed_label(after), changed ? "True" : "False", resched,
                      source);
    speed_start_report();
  }
  return Json{{"ok", true}, {"state", state}, {"profile", resolved.name}, {"changed", changed}};
}

std::pair<bool, long long> owner_sourcing_due(int64_t owner_user_id,
                                              std::optional<core::Timestamp> now) {
  std::string text;
  // Must run before mu is taken below: owner_value locks mu itself, and std::mutex is not
  // recursive.
  if (auto v = owner_value(std::optional<int64_t>(owner_user_id), "ACTIVE_SOURCING_INTERVAL")) {
    text = *v;
  } else {
    text = env::get_or("ACTIVE_SOURCING_INTERVAL", "1800");
  }
  long long interval = speed_is_whole(text) ? *core::parse_int(core::trim(text)) : 1800;
  core::Timestamp at = now.value_or(core::now_utc());
  auto& s = speed_state();
  std::lock_guard lock(s.mu);
  auto it = s.sourced_at.find(owner_user_id);
  if (it == s.sourced_at.end()) return {true, interval};
  // The bound is inclusive: with an interval of 600, an owner started at 10:00:00 is due from
  // 10:10:00 on.
  return {at - it->second >= std::chrono::seconds(interval), interval};
}

void note_owner_sourced(int64_t owner_user_id, core::Timestamp at) {
  auto& s = speed_state();
  std::lock_guard lock(s.mu);
  s.sourced_at[owner_user_id] = at;
}

void set_report_hooks(ReportHooks hooks) {
  auto& s = speed_state();
  std::lock_guard lock(s.mu);
  // Affects reports started from now on; one already launched runs with its own copy of the report
  // hook.
  s.hooks = std::move(hooks);
}

void reset_for_tests() {
  auto& s = speed_state();
  // Same lock order as an application, and it waits for a running one to finish. The environment
  // is not restored, so the next application takes its baseline from whatever the variables hold
  // then.
  std::lock_guard speed_lock(s.apply_mu);
  std::lock_guard lock(s.mu);
  s.runtime = {{"profile", nullptr}, {"state", nullptr}, {"applied_at", nullptr}};
  s.owners = std::make_shared<const OwnerMap>();
  s.baseline.reset();
  s.last_owner_rows.reset();
  s.sourced_at.clear();
  s.hooks = {};
  s.last_report_ok = true;
}

}  // namespace korvana::speed_profile
