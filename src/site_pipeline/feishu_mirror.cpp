/*
 * Runs candidate upserts to Feishu on a background worker and books their outcomes in a health
 * counter that can pause further ones. A sync call checks the pause, copies the current upsert
 * under the lock and hands a task to the runner; the task reports back through record_result. The
 * health object is shared by the process unless the mirror was built with its own alert.
 */
#include "src/site_pipeline/feishu_mirror.hpp"

#include <memory>

#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/pool.hpp"
#include "src/domains/hr/feishu/feishu_sync.hpp"

namespace korvana::site_pipeline {
namespace {

auto& feishu_mirror_log() {
  static auto l = core::logger("src.site_pipeline.feishu_mirror");
  return l;
}

bool feishu_mirror_post(std::function<void()> task) {
  // One worker thread, so upserts posted here run one at a time.
  static core::WorkerPool pool(1, "feishu_sync");
  return pool.post(std::move(task));
}

bool feishu_mirror_default_upsert(const std::string& data_id) {
  return domains::hr::feishu::upsert_candidate(data_id, false).has_value();
}

}  // namespace

FeishuMirror::FeishuMirror(Runner runner, Alert alert)
    : runner_(runner ? std::move(runner) : Runner(feishu_mirror_post)) {
  if (alert) {
    own_health_ = std::make_shared<domains::hr::feishu::FeishuHealth>(
        [alert](const std::string& message, const std::string&) { alert(message); });
    // The raw pointer is what the methods use; own_health_ keeps its target alive.
    health_ = own_health_.get();
  } else {
    health_ = &domains::hr::feishu::feishu_health();
  }
}

void FeishuMirror::set_upsert(Upsert upsert) {
  std::lock_guard lock(mu_);
  upsert_ = std::move(upsert);
}

void FeishuMirror::sync(const std::string& data_id) {
  if (health_->should_skip_now()) return;
  Upsert upsert;
  {
    // Copied out so the lock is not held while the task is scheduled or run, and a later
    // set_upsert does not affect queued tasks.
    std::lock_guard lock(mu_);
    upsert = upsert_;
  }
  if (!upsert) return;
  try {
    // The task captures `this`, so the mirror must outlive whatever its runner still holds.
    bool queued = runner_([this, upsert, data_id] {
      try {
        // False means nothing was written and is booked neither as success nor as failure, leaving
        // the streak unchanged.
        if (upsert(data_id)) record_result(true, data_id);
      } catch (const std::exception& e) {
        record_result(false, data_id, e.what());
      }
    });
    if (!queued) feishu_mirror_log()->warn("[feishu_sync] 调度异常: {}", "pool stopped");
  } catch (const std::exception& e) {
    feishu_mirror_log()->warn("[feishu_sync] 调度异常: {}", e.what());
  }
}

void FeishuMirror::record_result(bool ok, std::string_view data_id, std::string_view error) {
  health_->record_feishu_result(ok, data_id, error);
}

int FeishuMirror::consecutive_failures() const { return health_->stats().fail_streak; }

bool FeishuMirror::paused() const { return health_->should_skip_now(); }

FeishuMirror& feishu_mirror() {
  // The inner lambda runs once, so the upsert is in place before any caller gets the mirror.
  static FeishuMirror& mirror = [] () -> FeishuMirror& {
    static FeishuMirror m;
    m.set_upsert(feishu_mirror_default_upsert);
    return m;
  }();
  return mirror;
}

void sync_feishu(const std::string& data_id) { feishu_mirror().sync(data_id); }

}  // namespace korvana::site_pipeline
