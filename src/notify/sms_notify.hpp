// The alert SMS: a text to the recruiter's phone when a client could not
// take over their Chrome, sent through Alibaba Cloud SMS (SendSms, RPC
// signature version 1.0, HMAC-SHA1) or only printed in mock mode.
//
// Settings (environment): SMS_MOCK (mock unless "false", "0", "no" or
// "off", any case; read at each call); SMS_SIGN_NAME and
// SMS_ALERT_TEMPLATE_CODE (read once, at first use);
// SMS_ALERT_TEMPLATE_HAS_ACCOUNT (the template has an "account" variable when
// "1", "true" or "yes"); SMS_ACCESS_KEY_ID and SMS_ACCESS_KEY_SECRET (read at
// each real send); SMS_ENDPOINT (the service address, default
// "https://dysmsapi.aliyuncs.com/"; read at each real send).
//
// The same service sends the sign-up and login codes, with its own template
// SMS_VERIFY_TEMPLATE_CODE (read at each send; the template takes a "code"
// variable) and the same signature name and credentials.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::notify {

struct SmsResult {
  bool ok = false;
  // "no phone", "mock", "sent", or "send failed: " + the failure.
  std::string detail;
};

inline constexpr const char* kDefaultSmsEndpoint = "https://dysmsapi.aliyuncs.com/";

bool is_mock_mode();

// {"account": label} as compact JSON text, non-ASCII as is.
std::string build_alert_param(const std::string& account_label);

// Sends the take-over alert to `phone`. Mock mode prints
// "[SMS-MOCK] cdp_alert phone=... sign=... tmpl=... param=..." and succeeds.
// A real send failure is logged as a warning
// and reported in `detail`. Never throws.
SmsResult send_cdp_alert_sms(const std::string& phone, const std::string& account_label);

// Sends a verification code: template SMS_VERIFY_TEMPLATE_CODE, template
// parameter {"code": code}. Throws std::runtime_error whose text follows
// "短信发送失败: " in the reply: "SMS_VERIFY_TEMPLATE_CODE 未配置" or the
// service's failure (logged as a warning without the code). Mock mode is
// the caller's business (the code store never calls this in mock mode).
// Installed as the code store's sender by install_verification_code_sender.
void send_verification_code_sms(const std::string& phone, const std::string& code);

// Makes send_verification_code_sms the process-wide sender of
// auth::request_code.
void install_verification_code_sender();

// ---- The Alibaba Cloud request (exposed for tests) ----

// RFC 3986 percent-encoding as the service signs it: unreserved characters
// (A-Z a-z 0-9 - _ . ~) kept, every other byte as upper-case %XX.
std::string aliyun_percent_encode(std::string_view text);

// Base64(HMAC-SHA1(secret + "&", method + "&%2F&" + encode(canonical query)))
// where the canonical query is the sorted `params` as encode(k)=encode(v)
// joined by "&".
std::string aliyun_signature(const std::string& method,
                             const std::map<std::string, std::string>& params,
                             const std::string& access_key_secret);

struct SendSmsArgs {
  std::string phone;
  std::string sign_name;
  std::string template_code;
  std::optional<std::string> template_param;
  std::string access_key_id;
  std::string access_key_secret;
  std::string endpoint = kDefaultSmsEndpoint;
  // Fixed in tests; generated when empty.
  std::string nonce;
  std::string timestamp;  // "YYYY-MM-DDTHH:MM:SSZ"
};

// One signed SendSms call (GET). Throws std::runtime_error with the
// service's message (or "sms code=<code>") when the reply's Code is not
// "OK", and on transport failure.
void aliyun_send_sms(const SendSmsArgs& args);

// Test seam: forgets the settings read once so the next use reads them again.
void reload_sms_settings_for_tests();

}  // namespace korvana::notify
