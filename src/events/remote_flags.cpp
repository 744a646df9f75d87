/*
 * Keeps three maps by tenant id under one mutex: when a stop was requested, when a resume was
 * requested, and until when a client says it is paused. A request stores the current time and then
 * publishes an alert; pollers read through check(), which removes entries that are too old. Pauses
 * arrive through note_client_event() and hold an end time instead of a start time, so they expire
 * by another rule. The free functions at the end forward to one process-wide instance.
 */
#include "src/events/remote_flags.hpp"

#include "src/core/clock.hpp"
#include "src/core/log.hpp"

namespace korvana::events {

namespace {

std::shared_ptr<spdlog::logger> remote_flags_log() {
  static auto l = core::logger("webapp.event_bus");
  return l;
}

}  // namespace

Json make_alert(const std::string& level, const std::string& title, const std::string& message) {
  return make_event("alert", {{"level", level}, {"title", title}, {"message", message}});
}

// The bus is kept by reference and must outlive this object.
RemoteFlags::RemoteFlags(EventBus& bus, Clock clock)
    : bus_(bus), clock_(clock ? std::move(clock) : Clock([] { return core::epoch_seconds(); })) {}

// `flags` must be a map that mu_ guards, as the lock is taken in here. Reading does not use a flag
// up: polls keep answering true until it is cleared or expires.
bool RemoteFlags::check(std::map<std::string, double>& flags, const std::string& tenant_id) {
  if (tenant_id.empty()) return false;
  // The clock is read before locking, here and in the other methods, so a supplied clock function
  // never runs under mu_.
  double now = clock_();
  std::lock_guard lock(mu_);
  auto it = flags.find(tenant_id);
  if (it == flags.end()) return false;
  // A flag raised at 1000 still counts at 1300, when its age is exactly 300; at 1301 it is erased.
  if (now - it->second > kFlagTtlSeconds) {
    flags.erase(it);
    return false;
  }
  return true;
}

void RemoteFlags::request_stop(const std::string& tenant_id) {
  if (tenant_id.empty()) return;
  double now = clock_();
  {
    std::lock_guard lock(mu_);
    // A repeated request overwrites the time and so starts the 300 seconds again. It is stored
    // before the alert goes out, so a subscriber that reacts to the alert already finds the flag.
    stop_[tenant_id] = now;
  }
  remote_flags_log()->info("[event_bus] stop requested for tenant={}", tenant_id);
  // Published without mu_ held, because publishing runs subscribers' wakers on this thread and
  // they may call back into this object.
  bus_.publish(tenant_id, make_alert("info", "正在停止采集",
                                     "已收到停止指令，本机将在当前候选人处理完后退出。"));
}

bool RemoteFlags::should_stop(const std::string& tenant_id) { return check(stop_, tenant_id); }

void RemoteFlags::clear_stop(const std::string& tenant_id) {
  if (tenant_id.empty()) return;
  bool removed;
  {
    std::lock_guard lock(mu_);
    removed = stop_.erase(tenant_id) > 0;
  }
  // Logged only when a flag was there, so repeated clears stay quiet.
  if (removed) remote_flags_log()->info("[event_bus] stop cleared for tenant={}", tenant_id);
}

// Works like request_stop() on its own map. It leaves a pending stop flag and the reported client
// pause as they are.
void RemoteFlags::request_resume(const std::string& tenant_id) {
  if (tenant_id.empty()) return;
  double now = clock_();
  {
    std::lock_guard lock(mu_);
    resume_[tenant_id] = now;
  }
  remote_flags_log()->info("[event_bus] resume requested for tenant={}", tenant_id);
  bus_.publish(tenant_id, make_alert("info", "已下发恢复指令", "本机收到后将解除 RPA 暂停。"));
}

bool RemoteFlags::should_resume(const std::string& tenant_id) { return check(resume_, tenant_id); }

void RemoteFlags::clear_resume(const std::string& tenant_id) {
  if (tenant_id.empty()) return;
  bool removed;
  {
    std::lock_guard lock(mu_);
    removed = resume_.erase(tenant_id) > 0;
  }
  if (removed) remote_flags_log()->info("[event_bus] resume cleared for tenant={}", tenant_id);
}

void RemoteFlags::note_client_event(const std::string& tenant_id, const Json& event) {
  if (tenant_id.empty() || !event.is_object() || json_str(event, "type") != "alert") return;
  const Json data = event.value("data", Json::object());
  if (!data.is_object()) return;
  const std::string scope = json_str(data, "scope");
  if (scope == "rpa_resumed") {
    clear_client_pause(tenant_id);
    return;
  }
  if (scope != "rpa_paused") return;
  auto until = data.find("paused_until_ts");
  // Without a numeric end time the report is ignored and a pause recorded earlier stays.
  if (until == data.end() || !until->is_number()) return;
  {
    std::lock_guard lock(mu_);
    // The latest report wins, even if it ends sooner. An end already past is stored too and goes
    // at the next read.
    client_pause_[tenant_id] = until->get<double>();
  }
  remote_flags_log()->info("[event_bus] client paused tenant={} until={}", tenant_id,
                           until->get<double>());
}

void RemoteFlags::clear_client_pause(const std::string& tenant_id) {
  std::lock_guard lock(mu_);
  client_pause_.erase(tenant_id);
}

std::optional<double> RemoteFlags::client_paused_until(const std::string& tenant_id) {
  const double now = clock_();
  std::lock_guard lock(mu_);
  auto it = client_pause_.find(tenant_id);
  if (it == client_pause_.end()) return std::nullopt;
  // The end itself no longer counts as paused: with an end of 500, a read at 499 returns 500, and
  // one at 500 erases the entry and returns nothing.
  if (it->second <= now) {
    client_pause_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

RemoteFlags& remote_flags() {
  // Never destroyed, so threads still running at exit can go on using it.
  static RemoteFlags* instance = new RemoteFlags(bus());
  return *instance;
}

void request_stop(const std::string& tenant_id) { remote_flags().request_stop(tenant_id); }
bool should_stop(const std::string& tenant_id) { return remote_flags().should_stop(tenant_id); }
void clear_stop(const std::string& tenant_id) { remote_flags().clear_stop(tenant_id); }
void request_resume(const std::string& tenant_id) { remote_flags().request_resume(tenant_id); }
bool should_resume(const std::string& tenant_id) { return remote_flags().should_resume(tenant_id); }
void clear_resume(const std::string& tenant_id) { remote_flags().clear_resume(tenant_id); }
std::optional<double> client_paused_until(const std::string& tenant_id) {
  return remote_flags().client_paused_until(tenant_id);
}

}  // namespace korvana::events
