// Mirrors a candidate to Feishu after a state change, without the caller
// ever waiting or seeing a failure. The upsert itself (blocking, may
// raise; false when nothing was written) defaults to the Feishu candidate
// sync of the current tenant. Outcomes are booked in the Feishu health
// counters: five failures in a row raise one alert (at most every 300 s)
// and pause mirroring for 300 s.
//
//   feishu_mirror().set_upsert([](const std::string& id) { return push(id); });
//   sync_feishu("c1");
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/domains/hr/feishu/feishu_health.hpp"

namespace korvana::site_pipeline {

class FeishuMirror {
 public:
  using Upsert = std::function<bool(const std::string& data_id)>;
  // Runs a task apart from the caller (the default posts it to a worker).
  using Runner = std::function<bool(std::function<void()> task)>;
  using Alert = std::function<void(std::string_view message)>;

  static constexpr int kFailuresBeforePause = domains::hr::feishu::FeishuHealth::kAlertThreshold;
  static constexpr double kPauseSeconds = domains::hr::feishu::FeishuHealth::kPauseSeconds;

  // Without `alert` the outcomes go to the process's Feishu health
  // counters; with one, to counters of this mirror that alert through it.
  explicit FeishuMirror(Runner runner = nullptr, Alert alert = nullptr);

  void set_upsert(Upsert upsert);
  // Schedules the upsert of one candidate; returns at once.
  void sync(const std::string& data_id);
  // Success resets the count; failures count up to the pause.
  void record_result(bool ok, std::string_view data_id = "", std::string_view error = "");

  int consecutive_failures() const;
  bool paused() const;

 private:
  mutable std::mutex mu_;
  Upsert upsert_;
  Runner runner_;
  std::shared_ptr<domains::hr::feishu::FeishuHealth> own_health_;
  domains::hr::feishu::FeishuHealth* health_;
};

// The process-wide mirror.
FeishuMirror& feishu_mirror();
void sync_feishu(const std::string& data_id);

}  // namespace korvana::site_pipeline
