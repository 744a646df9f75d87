// One-time verification codes sent by SMS for registration and login.
// Codes live in process memory only: one live code per phone, 300 s of
// life, at least 60 s between two codes for one phone, single use, void
// after 5 wrong tries.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::auth {

inline constexpr double SMS_TTL_SECONDS = 300;
inline constexpr double SMS_RESEND_MIN_INTERVAL = 60;
inline constexpr int SMS_MAX_WRONG_TRIES = 5;

// Delivers `code` to `phone`; signals failure by throwing (the text goes
// into the reply after "短信发送失败: ").
using SmsSender = std::function<void(const std::string& phone, const std::string& code)>;

struct CodeRequest {
  bool ok = false;
  std::string message;
  std::string dev_code;  // the code in mock mode, else empty
};

struct CodeCheck {
  bool ok = false;
  std::string message;  // "ok" on success
};

// Trims, deletes blanks and "-", removes "+86" / "0086" / (at 13
// characters) "86". Not validated.
std::string normalize_phone(const std::optional<std::string>& raw);
// normalize_phone, then exactly 11 ASCII digits beginning with "1".
bool looks_like_phone(const std::string& raw);

// SMS_MOCK trimmed and lower-cased is "true", "1", "yes" or "on".
bool is_mock_mode();
// Whether a mock code may be handed back in the answer (to a direct request
// of this machine only): SMS_MOCK_SHOW_CODE read like SMS_MOCK. Off, mock
// codes are only written to the server's log.
bool mock_code_shown();

class SmsCodeStore {
 public:
  // `clock`: wall-clock seconds (default core::epoch_seconds); `sender`:
  // the delivery (default: the installed process-wide sender).
  explicit SmsCodeStore(std::function<double()> clock = nullptr, SmsSender sender = nullptr,
                        std::function<std::string()> draw_code = nullptr);

  // (ok, message, dev_code): "手机号格式不正确"; "请等待 {n}s 后再获取";
  // "验证码已发送（开发模式）" with the code; "验证码已发送"; or
  // "短信发送失败: <text>" (the code stays stored). A code sent by SMS is
  // never logged; a mock code (nothing is sent) goes to the log, with the
  // phone masked, for the operator to read.
  CodeRequest request_code(const std::string& phone);
  // "手机号或验证码为空"; "请先获取验证码" (none, used, or void after 5
  // wrong tries); "验证码已过期，请重新获取" (more than 300 s old, removed);
  // "验证码不正确"; or ok with "ok" (the code is removed).
  CodeCheck verify_code(const std::string& phone, const std::string& code);

 private:
  struct Entry {
    std::string code;  // empty once void
    double issued_at = 0;
    int wrong_tries = 0;
  };
  std::function<double()> clock_;
  SmsSender sender_;
  std::function<std::string()> draw_code_;
  std::mutex mu_;
  std::map<std::string, Entry> codes_;
};

// Installs the process-wide SMS delivery (nullptr: none; requests then fail
// with "短信发送失败: 短信服务未配置" outside mock mode).
void set_sms_sender(SmsSender sender);

// The process-wide store and its two operations.
SmsCodeStore& sms_store();
CodeRequest request_code(const std::string& phone);
CodeCheck verify_code(const std::string& phone, const std::string& code);

}  // namespace korvana::auth
