// The server's reaction to a client's take-over alert: one SMS per owner
// and interval, sent only to a number the server already holds for the
// tenant.
//
// The window (owner id → time of the last SMS) is reserved under its lock
// before any slow work and given back when no SMS went out, so the next
// report of the same owner tries again. The lock is never held during the
// phone lookup or the send.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "src/core/json.hpp"
#include "src/notify/sms_notify.hpp"

namespace korvana::notify {

inline constexpr double kDefaultAlertSmsIntervalSeconds = 3600.0;

// The number to text for an alert of `tenant_id` owned by `owner_user_id`,
// first match wins among the numbers the server holds: the tenant setting
// "cdp_alert_phone" (trimmed; a failing read is skipped), then the phone of
// the user `owner_user_id` when that user belongs to `tenant_id`. The
// data's "alert_phone" (normalised) picks one of those when it equals it;
// it is never used on its own. Nothing when the server holds no number.
std::optional<std::string> find_alert_phone(const std::string& tenant_id, int64_t owner_user_id,
                                            const Json& data);

// The account shown in the SMS: the last 4 characters of the phone of the
// tenant's site account `server_account_id` (the whole phone when shorter;
// lookup failures ignored), else `account_id` as text, else "账号".
std::string alert_account_label(const std::string& tenant_id, const Json& data);

class AlertSmsGate {
 public:
  using Clock = std::function<double()>;  // seconds since the epoch
  using Sender = std::function<SmsResult(const std::string& phone, const std::string& label)>;

  // `clock` defaults to the installed UTC clock, `sender` to
  // send_cdp_alert_sms.
  explicit AlertSmsGate(double min_interval_seconds, Clock clock = {}, Sender sender = {});

  // Runs the check for the data of an "alert" event of `tenant_id`: only
  // kind "cdp_takeover_failed" with a non-zero owner_user_id is considered.
  // Returns whether an SMS went out (mock sends count). Exceptions of the
  // lookups or the sender reach the caller after the window is given back.
  bool handle_alert(const std::string& tenant_id, const Json& data);

  // The time recorded for `owner`, if any.
  std::optional<double> last_sent(int64_t owner) const;

 private:
  double min_interval_;
  Clock clock_;
  Sender sender_;
  mutable std::mutex mu_;
  std::map<int64_t, double> last_;
};

// The process-wide gate; CDP_ALERT_SMS_MIN_INTERVAL (seconds, decimal,
// default 3600) is read at first use.
AlertSmsGate& alert_sms_gate();

}  // namespace korvana::notify
