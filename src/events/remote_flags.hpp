// Per-tenant stop and resume flags: the web application raises one to stop
// or resume a client's automation, the client polls it and acknowledges.
// Also the pause a tenant's clients last reported after a risk prompt of
// the recruiting site (the "rpa_paused" alert and its `paused_until_ts`),
// kept until an "rpa_resumed" alert or the resume acknowledgement, so that
// the server's agent can say that what it queues waits for HR.
//
// A flag lives kFlagTtlSeconds from the moment it was raised; an older one
// counts as absent and is removed when read. The flags live in memory only.
// Every operation is one guarded step; any thread may call them. An empty
// tenant id makes the requests and clears do nothing and the questions
// answer false.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "src/events/event_bus.hpp"

namespace korvana::events {

inline constexpr double kFlagTtlSeconds = 300.0;

class RemoteFlags {
 public:
  // Seconds since the epoch; defaults to the installed UTC clock.
  using Clock = std::function<double()>;

  // Alerts of the requests go to `bus`.
  explicit RemoteFlags(EventBus& bus, Clock clock = {});

  // Raises the stop flag and publishes the "正在停止采集" info alert.
  void request_stop(const std::string& tenant_id);
  // True while a stop flag at most kFlagTtlSeconds old exists.
  bool should_stop(const std::string& tenant_id);
  void clear_stop(const std::string& tenant_id);

  // Raises the resume flag and publishes the "已下发恢复指令" info alert.
  void request_resume(const std::string& tenant_id);
  bool should_resume(const std::string& tenant_id);
  void clear_resume(const std::string& tenant_id);

  // An event a client pushed: an "alert" whose data's `scope` is
  // "rpa_paused" (with a numeric `paused_until_ts`, epoch seconds) records
  // the pause, one of scope "rpa_resumed" clears it; others change nothing.
  void note_client_event(const std::string& tenant_id, const Json& event);
  void clear_client_pause(const std::string& tenant_id);
  // The reported end of the pause (epoch seconds) while it lies ahead.
  std::optional<double> client_paused_until(const std::string& tenant_id);

 private:
  bool check(std::map<std::string, double>& flags, const std::string& tenant_id);
  EventBus& bus_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, double> stop_;
  std::map<std::string, double> resume_;
  std::map<std::string, double> client_pause_;
};

// The process-wide flags (publishing to `bus()`).
RemoteFlags& remote_flags();

void request_stop(const std::string& tenant_id);
bool should_stop(const std::string& tenant_id);
void clear_stop(const std::string& tenant_id);
void request_resume(const std::string& tenant_id);
bool should_resume(const std::string& tenant_id);
void clear_resume(const std::string& tenant_id);
// The process-wide flags' client_paused_until.
std::optional<double> client_paused_until(const std::string& tenant_id);

// {"type": "alert", "ts": now, "data": {"level", "title", "message"}}.
Json make_alert(const std::string& level, const std::string& title, const std::string& message);

}  // namespace korvana::events
