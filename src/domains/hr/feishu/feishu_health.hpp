// The process-wide health of the Feishu mirroring (`feishu_sync_stats`):
// every mirroring attempt is booked here; five failures in a row raise an
// alert (at most once per 300 s) and pause mirroring for 300 s after each
// further failure. A success resets the streak but not a running pause.
// One lock guards the counters; callers come from any thread.
//
//   if (feishu_health().should_skip_now()) return;
//   feishu_health().record_feishu_result(ok, data_id, error);
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace korvana::domains::hr::feishu {

struct FeishuSyncStats {
  int fail_streak = 0;
  long long total_fail = 0;
  long long total_ok = 0;
  double last_alert_ts = 0;  // epoch seconds
  double skip_until_ts = 0;  // epoch seconds
};

class FeishuHealth {
 public:
  static constexpr int kAlertThreshold = 5;
  static constexpr double kAlertCooldown = 300;
  static constexpr double kPauseSeconds = 300;

  // Pushes one alert (level "error", title "飞书同步连续失败", scope
  // "feishu_sync"); the default goes to the event pusher.
  using Alert = std::function<void(const std::string& message, const std::string& dedup_key)>;
  explicit FeishuHealth(Alert alert = nullptr);

  // Now is before `skip_until_ts`.
  bool should_skip_now() const;
  // Books one attempt; never throws (a failing alert is dropped).
  void record_feishu_result(bool ok, std::string_view data_id, std::string_view err = "");
  FeishuSyncStats stats() const;

 private:
  mutable std::mutex mu_;
  Alert alert_;
  FeishuSyncStats stats_;
};

// The process's counters.
FeishuHealth& feishu_health();

}  // namespace korvana::domains::hr::feishu
