/*
 * Issues and checks six-digit SMS codes for phones. A request checks the phone's form, then tests
 * the resend interval and stores a fresh code under the store's lock; after that the code is
 * logged in mock mode or handed to the sender. A check looks up the same entry and erases it on
 * success or expiry. Entries are keyed by the phone text as passed, so request and check need the
 * same spelling.
 */
#include "src/auth/sms.hpp"

#include <openssl/rand.h>

#include <cmath>

#include "src/auth/security.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::auth {
namespace {

std::mutex g_sender_mu;
SmsSender g_sender;

// Copies the sender under the lock and calls the copy outside it, so a slow delivery does not
// block set_sms_sender. The throw for a missing sender becomes the failure reply in request_code.
void send_through_installed(const std::string& phone, const std::string& code) {
  SmsSender sender;
  {
    std::lock_guard lock(g_sender_mu);
    sender = g_sender;
  }
  if (!sender) throw std::runtime_error("短信服务未配置");
  sender(phone, code);
}

std::string random_code() {
  // Rejection sampling keeps the six digits uniform.
  while (true) {
    std::string raw = random_bytes(4);
    uint32_t v = 0;
    for (unsigned char ch : raw) v = (v << 8) | ch;
    // 2^32 is 4294967296; without the redraw the remainders 0 to 967295 would come up once more
    // often than the rest.
    constexpr uint32_t kLimit = 4294000000u;  // a multiple of 1'000'000
    if (v >= kLimit) continue;
    std::string digits = std::to_string(v % 1000000);
    // Leading zeros are restored: a remainder of 4217 gives "004217".
    return std::string(6 - digits.size(), '0') + digits;
  }
}

}  // namespace

std::string normalize_phone(const std::optional<std::string>& raw) {
  const std::string text = raw.value_or("");
  std::string s;
  for (char ch : core::trim(text))
    if (ch != ' ' && ch != '-') s += ch;
  // One prefix at most comes off. "8613800138000" has 13 characters and becomes "13800138000",
  // while a shorter text starting with "86" stays whole.
  if (s.starts_with("+86")) {
    s.erase(0, 3);
  } else if (s.starts_with("0086")) {
    s.erase(0, 4);
  } else if (s.size() == 13 && s.starts_with("86")) {
    s.erase(0, 2);
  }
  return s;
}

bool looks_like_phone(const std::string& raw) {
  std::string s = normalize_phone(raw);
  if (s.size() != 11 || s[0] != '1') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

bool sms_flag_on(const char* key) {
  std::string v = core::lower(core::trim(env::get_or(key)));
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

auto sms_log() { return core::logger("src.auth.sms"); }

// "138****8000": enough for the operator to tell phones apart.
std::string masked_phone(const std::string& phone) {
  // Below seven characters the three leading and four trailing ones would overlap.
  if (phone.size() < 7) return "****";
  return phone.substr(0, 3) + "****" + phone.substr(phone.size() - 4);
}

}  // namespace

bool is_mock_mode() { return sms_flag_on("SMS_MOCK"); }

bool mock_code_shown() { return sms_flag_on("SMS_MOCK_SHOW_CODE"); }

SmsCodeStore::SmsCodeStore(std::function<double()> clock, SmsSender sender,
                           std::function<std::string()> draw_code)
    : clock_(clock ? std::move(clock) : std::function<double()>(core::epoch_seconds)),
      sender_(sender ? std::move(sender) : SmsSender(send_through_installed)),
      draw_code_(draw_code ? std::move(draw_code) : std::function<std::string()>(random_code)) {}

CodeRequest SmsCodeStore::request_code(const std::string& phone) {
  if (phone.empty() || !looks_like_phone(phone)) return {false, "手机号格式不正确", ""};
  std::string code;
  {
    std::lock_guard lock(mu_);
    double now = clock_();
    auto it = codes_.find(phone);
    if (it != codes_.end()) {
      double elapsed = now - it->second.issued_at;
      if (elapsed < SMS_RESEND_MIN_INTERVAL) {
        // Rounded down: 12.5 s after the last code, 47.5 s remain and the reply says 47.
        long wait = static_cast<long>(std::floor(SMS_RESEND_MIN_INTERVAL - elapsed));
        return {false, "请等待 " + std::to_string(wait) + "s 后再获取", ""};
      }
    }
    code = draw_code_();
    // Stored before delivery, in the same locked section as the interval test, so two simultaneous
    // requests cannot both pass. It replaces any earlier code and resets the wrong tries.
    codes_[phone] = Entry{code, now, 0};
  }
  if (is_mock_mode()) {
    // Nothing is sent: the operator reads the code in the server's log.
    sms_log()->info("[sms] 开发模式验证码 {} : {}", masked_phone(phone), code);
    return {true, "验证码已发送（开发模式）", code};
  }
  // Runs with mu_ released, so a slow delivery does not hold up other phones.
  try {
    sender_(phone, code);
  } catch (const std::exception& e) {
    return {false, std::string("短信发送失败: ") + e.what(), ""};
  }
  return {true, "验证码已发送", ""};
}

CodeCheck SmsCodeStore::verify_code(const std::string& phone, const std::string& code) {
  if (phone.empty() || code.empty()) return {false, "手机号或验证码为空"};
  std::lock_guard lock(mu_);
  auto it = codes_.find(phone);
  // A void code stays as a record so the resend interval still holds.
  if (it == codes_.end() || it->second.code.empty()) return {false, "请先获取验证码"};
  // A code exactly 300 s old still passes.
  if (clock_() - it->second.issued_at > SMS_TTL_SECONDS) {
    codes_.erase(it);
    return {false, "验证码已过期，请重新获取"};
  }
  std::string given{core::trim(code)};
  if (!constant_time_equals(given, it->second.code)) {
    if (++it->second.wrong_tries >= SMS_MAX_WRONG_TRIES) it->second.code.clear();
    return {false, "验证码不正确"};
  }
  // Erasing makes the code single use and also ends the resend wait.
  codes_.erase(it);
  return {true, "ok"};
}

void set_sms_sender(SmsSender sender) {
  std::lock_guard lock(g_sender_mu);
  g_sender = std::move(sender);
}

SmsCodeStore& sms_store() {
  static SmsCodeStore store;
  return store;
}

CodeRequest request_code(const std::string& phone) { return sms_store().request_code(phone); }

CodeCheck verify_code(const std::string& phone, const std::string& code) {
  return sms_store().verify_code(phone, code);
}

}  // namespace korvana::auth
