#include "src/browser/takeover/takeover_alert.hpp"

#include <chrono>
#include <cmath>

#include "src/core/env.hpp"
#include "src/core/log.hpp"

namespace korvana::browser {

double takeover_alert_minutes_from_env() {
  const double minutes = env::get_double("NO_TAKEOVER_ALERT_MINUTES", kDefaultTakeoverAlertMinutes);
  if (std::isfinite(minutes) && minutes > 0) return minutes;
  // Zero or less would alert on the first pass of every account.
  core::logger("src.browser.takeover.takeover_alert")
      ->warn("[cdp_alert] NO_TAKEOVER_ALERT_MINUTES={} 不是正数，改用默认 {} 分钟",
             env::get_or("NO_TAKEOVER_ALERT_MINUTES"), kDefaultTakeoverAlertMinutes);
  return kDefaultTakeoverAlertMinutes;
}

double takeover_alert_after_seconds_from_env() { return takeover_alert_minutes_from_env() * 60.0; }

bool account_should_work(const std::string& status, bool has_login_token, bool has_active_jobs) {
  return has_active_jobs && status == "ok" && has_login_token;
}

TakeoverAlertTracker::TakeoverAlertTracker(double alert_after_seconds, double re_report_seconds,
                                           std::optional<double> gap_reset_seconds, Clock clock)
    : alert_after_(alert_after_seconds),
      re_report_(re_report_seconds),
      gap_reset_(gap_reset_seconds),
      clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

bool TakeoverAlertTracker::observe(const std::string& account, bool should_work, bool took_over) {
  double now = clock_();
  std::lock_guard lock(mu_);
  auto found = accounts_.find(account);
  bool first = found == accounts_.end();
  AccountTiming& t = first ? accounts_[account] : found->second;
  double previous_seen = t.last_seen;
  t.last_seen = now;

  if (first || (gap_reset_ && now - previous_seen > *gap_reset_)) {
    t.last_good = now;
    t.last_report.reset();
    return false;
  }
  if (took_over) {
    t.last_good = now;
    t.last_report.reset();
    return false;
  }
  if (!should_work) {
    t.last_good = now;
    return false;
  }
  if (now - t.last_good < alert_after_) return false;
  if (!t.last_report || now - *t.last_report >= re_report_) {
    t.last_report = now;
    return true;
  }
  return false;
}

}  // namespace korvana::browser
