/*
 * Counts Feishu sync results for the whole process and decides when syncing should pause. Callers
 * ask should_skip_now before a sync and report its outcome to record_feishu_result. A streak of
 * failures that reaches the threshold starts a pause and, outside the cooldown, sends an alert.
 * The counters share one mutex.
 */
#include "src/domains/hr/feishu/feishu_health.hpp"

#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/link/event_pusher.hpp"

namespace korvana::domains::hr::feishu {
namespace {

auto& feishu_health_log() {
  static auto l = core::logger("src.domains.hr.services.feishu_health");
  return l;
}

void feishu_health_push(const std::string& message, const std::string& dedup_key) {
  link::push_alert("error", "飞书同步连续失败", message, "feishu_sync", dedup_key);
}

}  // namespace

// An empty function is replaced by the real push, so alert_ can be called without a check.
FeishuHealth::FeishuHealth(Alert alert)
    : alert_(alert ? std::move(alert) : Alert(feishu_health_push)) {}

bool FeishuHealth::should_skip_now() const {
  std::lock_guard lock(mu_);
  return core::epoch_seconds() < stats_.skip_until_ts;
}

FeishuSyncStats FeishuHealth::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void FeishuHealth::record_feishu_result(bool ok, std::string_view data_id, std::string_view err) {
  std::string message;
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (ok) {
      if (stats_.fail_streak >= kAlertThreshold)
        feishu_health_log()->info("[feishu_sync] 恢复正常 (此前连续 {} 次失败)",
                                  stats_.fail_streak);
      // Only the streak is reset. last_alert_ts stays, so a new streak within the cooldown raises
      // no second alert.
      stats_.fail_streak = 0;
      ++stats_.total_ok;
      return;
    }
    ++stats_.fail_streak;
    ++stats_.total_fail;
    feishu_health_log()->error("[feishu_sync] data_id={} 失败 (连续 {} / 累计 {}): {}", data_id,
                               stats_.fail_streak, stats_.total_fail, core::utf8_prefix(err, 200));
    if (stats_.fail_streak < kAlertThreshold) return;
    double now = core::epoch_seconds();
    if (now - stats_.last_alert_ts > kAlertCooldown) {
      message = "连续 " + std::to_string(stats_.fail_streak) + " 次失败 (累计 " +
                std::to_string(stats_.total_fail) + "). 最近错误: " + core::utf8_prefix(err, 120) +
                ". 暂停同步 " + std::to_string(static_cast<int>(kPauseSeconds / 60)) + " 分钟。";
      key = "feishu_sync_streak_" + std::to_string(stats_.fail_streak);
      stats_.last_alert_ts = now;
    }
    // Every failure from the threshold on moves the end of the pause, even when the cooldown holds
    // the alert back.
    stats_.skip_until_ts = now + kPauseSeconds;
  }
  // The alert goes out after the lock is released, so a slow push does not block other threads.
  if (message.empty()) return;
  try {
    alert_(message, key);
  } catch (const std::exception& e) {
    feishu_health_log()->warn("[feishu_sync] 告警推送失败: {}", e.what());
  }
}

FeishuHealth& feishu_health() {
  static FeishuHealth health;
  return health;
}

}  // namespace korvana::domains::hr::feishu
