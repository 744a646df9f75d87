// When to tell the server that a site account that should be working has
// not been taken over for a long time (its Chrome does not run, cannot be
// attached, or its owner was not polled). Pure timing, no input or output:
// during one stall a report is asked for again at a long interval, so that
// a report lost on the way is made good later; the server keeps the person
// from getting more than one message per stall.
//
//   TakeoverAlertTracker tracker(takeover_alert_after_seconds_from_env());
//   if (tracker.observe(account_id, account_should_work(...), took_over)) push_alert(...);
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::browser {

inline constexpr double DEFAULT_ALERT_AFTER_SECONDS = 600;
inline constexpr double DEFAULT_RE_REPORT_SECONDS = 86400;
inline constexpr double DEFAULT_GAP_RESET_SECONDS = 1800;

inline constexpr double kDefaultTakeoverAlertMinutes = 10;
// The alert threshold in minutes: NO_TAKEOVER_ALERT_MINUTES (default 10);
// a value that is not a positive number gives the default, with a warning.
double takeover_alert_minutes_from_env();
// The same in seconds.
double takeover_alert_after_seconds_from_env();

// True exactly when the account has active jobs, its status is "ok" and it
// holds a login token.
bool account_should_work(const std::string& status, bool has_login_token, bool has_active_jobs);

class TakeoverAlertTracker {
 public:
  // Monotonic seconds.
  using Clock = std::function<double()>;

  // `gap_reset_seconds` absent: a gap between observations of any length
  // counts as stall time. `clock` absent: the process's monotonic clock.
  explicit TakeoverAlertTracker(double alert_after_seconds = DEFAULT_ALERT_AFTER_SECONDS,
                                double re_report_seconds = DEFAULT_RE_REPORT_SECONDS,
                                std::optional<double> gap_reset_seconds = DEFAULT_GAP_RESET_SECONDS,
                                Clock clock = {});

  // Notes one observation of `account` and answers whether a report to the
  // server is due now. Thread-safe.
  bool observe(const std::string& account, bool should_work, bool took_over);

 private:
  struct AccountTiming {
    double last_good = 0;
    double last_seen = 0;
    std::optional<double> last_report;
  };

  double alert_after_;
  double re_report_;
  std::optional<double> gap_reset_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, AccountTiming> accounts_;  // mu_
};

}  // namespace korvana::browser
