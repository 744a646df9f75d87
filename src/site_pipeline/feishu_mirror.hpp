// Mirrors a candidate to Feishu after a state change, without the caller
// ever waiting or seeing a failure. The upsert itself (blocking, may
// raise) is installed by whoever owns the Feishu link; without one nothing
// is mirrored. Outcomes feed shared failure statistics: five failures in a
// row raise one alert (at most every 300 s) and pause mirroring for 300 s.
//
//   feishu_mirror().set_upsert([](const std::string& id) { feishu::upsert(id); });
//   sync_feishu("c1");
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::site_pipeline {

class FeishuMirror {
 public:
  using Upsert = std::function<void(const std::string& data_id)>;
  // Runs a task apart from the caller (the default posts it to a worker).
  using Runner = std::function<bool(std::function<void()> task)>;
  using Alert = std::function<void(std::string_view message)>;

  static constexpr int kFailuresBeforePause = 5;
  static constexpr double kPauseSeconds = 300;

  explicit FeishuMirror(Runner runner = nullptr, Alert alert = nullptr);

  void set_upsert(Upsert upsert);
  // Schedules the upsert of one candidate; returns at once.
  void sync(const std::string& data_id);
  // Success resets the count; failures count up to the pause.
  void record_result(bool ok, std::string_view error = "");

  int consecutive_failures() const;
  bool paused() const;

 private:
  mutable std::mutex mu_;
  Upsert upsert_;
  Runner runner_;
  Alert alert_;
  int failures_ = 0;
  double paused_until_ = 0;
  std::optional<double> last_alert_at_;
};

// The process-wide mirror.
FeishuMirror& feishu_mirror();
void sync_feishu(const std::string& data_id);

}  // namespace korvana::site_pipeline
