/*
 * Turns a client's failed take-over event into a rate-limited text message. Control runs through
 * handle_alert: it filters the event, reserves the owner's slot in a shared map, picks a stored
 * number and a label, and hands both to the sender. The lookups and the send come after the slot
 * is taken and outside the mutex. A refused send or an exception puts the earlier slot state back,
 * so a failure does not use up the window.
 */
#include "src/notify/cdp_alert.hpp"

#include "src/auth/sms.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "src/storage/tenant_config.hpp"

namespace korvana::notify {

namespace {

std::shared_ptr<spdlog::logger> cdp_alert_log() {
  static auto l = core::logger("webapp.events_api");
  return l;
}

// The owner id as an integer: a number, or text holding a whole number.
int64_t owner_of(const Json& data) {
  if (!data.is_object() || !data.contains("owner_user_id")) return 0;
  const Json& v = data["owner_user_id"];
  if (v.is_number_integer()) return v.get<int64_t>();
  // A fraction is cut toward zero: 42.0 and 42.9 both name owner 42, while 0.5 becomes 0 and
  // counts as no owner.
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) return core::parse_int(core::trim(v.get<std::string>())).value_or(0);
  return 0;
}

storage::SelectOptions phone_only() {
  storage::SelectOptions o;
  o.columns = {"phone"};
  return o;
}

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

std::optional<std::string> find_alert_phone(const std::string& tenant_id, int64_t owner_user_id,
                                            const Json& data) {
  // Order is precedence: the tenant setting goes in first, so front() returns it when it exists,
  // and the user's phone is used only without a setting or when the event asks for it.
  std::vector<std::string> held;
  try {
    Json setting = storage::get_config("cdp_alert_phone", nullptr, "str", tenant_id);
    if (setting.is_string()) {
      std::string phone(core::trim(setting.get<std::string>()));
      if (!phone.empty()) held.push_back(phone);
    }
  } catch (const std::exception& e) {
    cdp_alert_log()->debug("[cdp_alert] 读取 cdp_alert_phone 失败 tenant={}: {}", tenant_id,
                           e.what());
  }
  if (owner_user_id != 0) {
    // Outside the try above, so an exception here reaches handle_alert, which releases the
    // reserved slot before passing it on.
    auto user = storage::select_one(
        storage::users_table(),
        storage::Where().eq("id", owner_user_id).eq("company_id", tenant_id), phone_only());
    if (user) {
      std::string phone = json_str(*user, "phone");
      if (!phone.empty()) held.push_back(phone);
    }
  }
  if (held.empty()) return std::nullopt;
  std::string given = json_str(data, "alert_phone");
  if (!given.empty() && auth::looks_like_phone(given)) {
    std::string wanted = auth::normalize_phone(given);
    // Both sides are normalised for the comparison, but the text returned is the stored one.
    for (const auto& phone : held)
      if (auth::normalize_phone(phone) == wanted) return phone;
  }
  return held.front();
}

std::string alert_account_label(const std::string& tenant_id, const Json& data) {
  if (data.is_object() && data.contains("server_account_id") &&
      !data["server_account_id"].is_null()) {
    try {
      if (const storage::Table* accounts = storage::registry().find("boss_accounts")) {
        auto row = storage::select_one(
            *accounts,
            storage::Where().eq("id", data["server_account_id"]).eq("tenant_id", tenant_id),
            phone_only());
        if (row) {
          std::string phone = json_str(*row, "phone");
          if (!phone.empty()) return phone.size() >= 4 ? phone.substr(phone.size() - 4) : phone;
        }
      }
    } catch (const std::exception&) {
      // The label is cosmetic; a failed lookup falls back to the account id.
    }
  }
  if (data.is_object() && data.contains("account_id") && !data["account_id"].is_null())
    return text_of(data["account_id"]);
  return "账号";
}

AlertSmsGate::AlertSmsGate(double min_interval_seconds, Clock clock, Sender sender)
    : min_interval_(min_interval_seconds),
      clock_(clock ? std::move(clock) : Clock([] { return core::epoch_seconds(); })),
      sender_(sender ? std::move(sender) : Sender(send_cdp_alert_sms)) {}

bool AlertSmsGate::handle_alert(const std::string& tenant_id, const Json& data) {
  if (json_str(data, "kind") != "cdp_takeover_failed") return false;
  int64_t owner = owner_of(data);
  if (owner == 0) {
    cdp_alert_log()->warn("[cdp_alert] 事件缺 owner_user_id → 跳过短信");
    return false;
  }
  double now = clock_();
  std::optional<double> previous;
  {
    std::lock_guard lock(mu_);
    auto it = last_.find(owner);
    if (it != last_.end()) {
      // With an interval of 3600 and a stored time of 1000, a report at 4599 is dropped (3599 <
      // 3600) and one at 4600 goes on.
      if (now - it->second < min_interval_) {
        cdp_alert_log()->debug("[cdp_alert] owner={} 限流窗口内，跳过短信", owner);
        return false;
      }
      previous = it->second;
    }
    // Written before the mutex is released, so a second report for this owner arriving during the
    // send already meets the window.
    last_[owner] = now;
  }
  auto give_back = [&] {
    std::lock_guard lock(mu_);
    auto it = last_.find(owner);
    // The stamp identifies this call's reservation. If a slow send outlasted the interval and a
    // later report stamped its own time, that newer entry must stay.
    if (it == last_.end() || it->second != now) return;
    // A failed try at 5000 after a success at 1000 goes back to 1000, so a report at 5010 passes
    // the default interval.
    if (previous)
      it->second = *previous;
    else
      last_.erase(it);
  };
  SmsResult result;
  try {
    auto phone = find_alert_phone(tenant_id, owner, data);
    if (phone)
      result = sender_(*phone, alert_account_label(tenant_id, data));
    else
      result = {false, "no phone"};
  } catch (...) {
    give_back();
    throw;
  }
  if (!result.ok) {
    give_back();
    cdp_alert_log()->warn("[cdp_alert] owner={} tenant={} 未发出({}) → 已回滚限流窗口", owner,
                          tenant_id, result.detail);
    return false;
  }
  cdp_alert_log()->info("[cdp_alert] owner={} tenant={} 掉线告警短信 ok={} detail={}", owner,
                        tenant_id, result.ok ? "True" : "False", result.detail);
  return true;
}

std::optional<double> AlertSmsGate::last_sent(int64_t owner) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(owner);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

AlertSmsGate& alert_sms_gate() {
  // Allocated once and never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static AlertSmsGate* gate = new AlertSmsGate(
      env::get_double("CDP_ALERT_SMS_MIN_INTERVAL", kDefaultAlertSmsIntervalSeconds));
  return *gate;
}

}  // namespace korvana::notify
