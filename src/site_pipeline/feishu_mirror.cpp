#include "src/site_pipeline/feishu_mirror.hpp"

#include <fmt/format.h>

#include <memory>

#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/pool.hpp"
#include "src/sync/event_pusher.hpp"

namespace korvana::site_pipeline {
namespace {

auto& feishu_mirror_log() {
  static auto l = core::logger("src.site_pipeline.feishu_mirror");
  return l;
}

bool feishu_mirror_post(std::function<void()> task) {
  static core::WorkerPool pool(1, "feishu_sync");
  return pool.post(std::move(task));
}

void feishu_mirror_alert(std::string_view message) {
  sync::push_alert("error", "飞书同步连续失败", message, "feishu_sync");
}

}  // namespace

FeishuMirror::FeishuMirror(Runner runner, Alert alert)
    : runner_(runner ? std::move(runner) : Runner(feishu_mirror_post)),
      alert_(alert ? std::move(alert) : Alert(feishu_mirror_alert)) {}

void FeishuMirror::set_upsert(Upsert upsert) {
  std::lock_guard lock(mu_);
  upsert_ = std::move(upsert);
}

void FeishuMirror::sync(const std::string& data_id) {
  Upsert upsert;
  {
    std::lock_guard lock(mu_);
    if (core::epoch_seconds() < paused_until_) return;
    upsert = upsert_;
  }
  if (!upsert) return;
  try {
    bool queued = runner_([this, upsert, data_id] {
      try {
        upsert(data_id);
        record_result(true);
      } catch (const std::exception& e) {
        record_result(false, e.what());
      }
    });
    if (!queued) feishu_mirror_log()->warn("[feishu_sync] 调度异常: {}", "pool stopped");
  } catch (const std::exception& e) {
    feishu_mirror_log()->warn("[feishu_sync] 调度异常: {}", e.what());
  }
}

void FeishuMirror::record_result(bool ok, std::string_view error) {
  std::string alert_text;
  {
    std::lock_guard lock(mu_);
    if (ok) {
      failures_ = 0;
      return;
    }
    ++failures_;
    feishu_mirror_log()->error("[feishu_sync] 同步失败(连续 {} 次): {}", failures_, error);
    if (failures_ < kFailuresBeforePause) return;
    double now = core::epoch_seconds();
    paused_until_ = now + kPauseSeconds;
    if (!last_alert_at_ || now - *last_alert_at_ >= kPauseSeconds) {
      last_alert_at_ = now;
      alert_text = fmt::format("飞书同步连续失败 {} 次，暂停 {} 秒: {}", failures_,
                               static_cast<int>(kPauseSeconds), error);
    }
  }
  if (!alert_text.empty()) {
    try {
      alert_(alert_text);
    } catch (const std::exception& e) {
      feishu_mirror_log()->warn("[feishu_sync] 告警失败: {}", e.what());
    }
  }
}

int FeishuMirror::consecutive_failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

bool FeishuMirror::paused() const {
  std::lock_guard lock(mu_);
  return core::epoch_seconds() < paused_until_;
}

FeishuMirror& feishu_mirror() {
  static FeishuMirror mirror;
  return mirror;
}

void sync_feishu(const std::string& data_id) { feishu_mirror().sync(data_id); }

}  // namespace korvana::site_pipeline
