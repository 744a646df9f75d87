// The two trace hooks the site agent calls while it works: the action tag
// scope (the traffic recorder labels what the browser sends while it is
// open) and the API-or-page metric of one routed call. Both are null-safe:
// a failure is swallowed and the work runs the same.
//
//   { ActionTag tag("send_message", {{"text_len", 12}}); ... }
//   record_api_metric({"send_message", "rpa", true, 830});
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::browser::site_agent {

// While alive, `traffic/_current_action.json` under the user data root holds
// {action_tag, started_at_ms, meta}; removed on destruction, also during an
// unwinding error. Never throws.
class ActionTag {
 public:
  ActionTag(const std::string& tag, const Json& meta);
  ~ActionTag();
  ActionTag(const ActionTag&) = delete;
  ActionTag& operator=(const ActionTag&) = delete;

 private:
  bool written_ = false;
};

struct ApiMetric {
  std::string method;
  std::string path_taken;  // "api", "rpa" or "api_then_rpa"
  bool succeeded = false;
  std::optional<long long> latency_ms;
  std::optional<std::string> error_class;
  bool fallback_used = false;
};

// Where metrics go. Without a sink (the metric store is not loaded) nothing
// is recorded. A sink that throws is ignored.
using ApiMetricSink = std::function<void(const ApiMetric&)>;
void set_api_metric_sink(ApiMetricSink sink);
void record_api_metric(const ApiMetric& metric) noexcept;

}  // namespace korvana::browser::site_agent
