/*
 * Builds, signs and sends SendSms requests for two kinds of message, alerts and verification
 * codes. Both senders gather settings into SendSmsArgs and call aliyun_send_sms, which signs the
 * parameter map, issues the GET and turns any reply without an OK code into an exception. The
 * alert path converts that exception to a failed SmsResult, while the code path logs it and throws
 * it again. The sign name and alert template are cached behind a mutex; the other settings are
 * read from the environment when needed.
 */
#include "src/notify/sms_notify.hpp"

#include <mutex>

#include "src/auth/sms.hpp"
#include "src/core/base64.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"

namespace korvana::notify {

namespace {

std::shared_ptr<spdlog::logger> sms_notify_log() {
  static auto l = core::logger("src.notify.sms_notify");
  return l;
}

struct OnceSettings {
  std::string sign_name;
  std::string template_code;
};

std::mutex g_settings_mu;
std::optional<OnceSettings> g_settings;

// Returns a copy, so callers work with it after the lock is gone and a later reset cannot touch
// it.
OnceSettings settings() {
  std::lock_guard lock(g_settings_mu);
  if (!g_settings)
    g_settings =
        OnceSettings{env::get_or("SMS_SIGN_NAME", ""), env::get_or("SMS_ALERT_TEMPLATE_CODE", "")};
  return *g_settings;
}

bool template_has_account() {
  std::string v = core::lower(core::trim(env::get_or("SMS_ALERT_TEMPLATE_HAS_ACCOUNT", "")));
  return v == "1" || v == "true" || v == "yes";
}

std::string random_nonce() {
  unsigned char bytes[16];
  if (!core::secure_random(bytes, sizeof bytes)) throw std::runtime_error("random source failed");
  // Sixteen random bytes give 32 hex characters, enough to make a request's nonce unique in
  // practice.
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string utc_seconds_text() {
  core::CivilTime c = core::civil(core::now_utc());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string canonical_query(const std::map<std::string, std::string>& params) {
  std::string out;
  // The map iterates in ascending key order, which the signature needs. The same function builds
  // the signed text and the URL, so the two cannot drift apart. For a key A with the value "x y"
  // it gives A=x%20y.
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += aliyun_percent_encode(k);
    out += '=';
    out += aliyun_percent_encode(v);
  }
  return out;
}

}  // namespace

bool is_mock_mode() { return env::flag("SMS_MOCK", true); }

std::string build_alert_param(const std::string& account_label) {
  return dump_http(Json{{"account", account_label}});
}

std::string aliyun_percent_encode(std::string_view text) {
  // The service's encoding is RFC 3986's: only unreserved characters stay.
  return core::url_encode(text);
}

std::string aliyun_signature(const std::string& method,
                             const std::map<std::string, std::string>& params,
                             const std::string& access_key_secret) {
  // The query is encoded a second time here: A=x%20y goes into the signed text as A%3Dx%2520y.
  // Encoding it only once would yield a signature the service rejects.
  std::string to_sign = method + "&" + aliyun_percent_encode("/") + "&" +
                        aliyun_percent_encode(canonical_query(params));
  return core::base64_encode(core::hmac_sha1(access_key_secret + "&", to_sign));
}

void aliyun_send_sms(const SendSmsArgs& args) {
  std::map<std::string, std::string> params = {
      {"AccessKeyId", args.access_key_id},
      {"Action", "SendSms"},
      {"Format", "JSON"},
      {"PhoneNumbers", args.phone},
      {"RegionId", "cn-hangzhou"},
      {"SignName", args.sign_name},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", args.nonce.empty() ? random_nonce() : args.nonce},
      {"SignatureVersion", "1.0"},
      {"TemplateCode", args.template_code},
      {"Timestamp", args.timestamp.empty() ? utc_seconds_text() : args.timestamp},
      {"Version", "2017-05-25"},
  };
  // Must be added before signing, because the signature covers every parameter sent except itself.
  if (args.template_param) params["TemplateParam"] = *args.template_param;
  std::string signature = aliyun_signature("GET", params, args.access_key_secret);

  std::string url = args.endpoint;
  if (url.empty() || url.back() != '/') url += '/';
  // Base64 can contain +, / and =, so the signature is percent-encoded too before it enters the
  // URL.
  url += "?Signature=" + aliyun_percent_encode(signature) + "&" + canonical_query(params);

  core::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  core::HttpResponse response = core::http_request(request);
  // An unparsable body counts as an empty object, which leaves both fields empty and ends in the
  // HTTP status message below.
  Json reply = parse_json_or(response.body, Json::object());
  std::string code = json_str(reply, "Code");
  if (code == "OK") return;
  std::string message = json_str(reply, "Message");
  if (!message.empty()) throw std::runtime_error(message);
  if (!code.empty()) throw std::runtime_error("sms code=" + code);
  throw std::runtime_error("sms http status=" + std::to_string(response.status));
}

SmsResult send_cdp_alert_sms(const std::string& phone, const std::string& account_label) {
  if (phone.empty()) return {false, "no phone"};
  OnceSettings s = settings();
  std::optional<std::string> param;
  if (template_has_account()) param = build_alert_param(account_label);
  // Checked before the template code and credentials, so mock mode works with none configured. Its
  // ok result also makes the alert gate keep its window.
  if (is_mock_mode()) {
    core::print_line("[SMS-MOCK] cdp_alert phone=" + phone + " sign=" + s.sign_name +
                     " tmpl=" + s.template_code + " param=" + (param ? *param : "None"));
    return {true, "mock"};
  }
  try {
    if (s.template_code.empty()) throw std::runtime_error("SMS_ALERT_TEMPLATE_CODE 未配置");
    SendSmsArgs args;
    args.phone = phone;
    args.sign_name = s.sign_name;
    args.template_code = s.template_code;
    args.template_param = param;
    args.access_key_id = env::get_or("SMS_ACCESS_KEY_ID", "");
    args.access_key_secret = env::get_or("SMS_ACCESS_KEY_SECRET", "");
    std::string endpoint(core::trim(env::get_or("SMS_ENDPOINT", "")));
    // A blank setting keeps the default address from SendSmsArgs.
    if (!endpoint.empty()) args.endpoint = endpoint;
    aliyun_send_sms(args);
    return {true, "sent"};
  } catch (const std::exception& e) {
    sms_notify_log()->warn("[sms_notify] cdp_alert 真发失败 phone={}: {}", phone, e.what());
    return {false, std::string("send failed: ") + e.what()};
  }
}

void send_verification_code_sms(const std::string& phone, const std::string& code) {
  try {
    // Read from the environment on each call, unlike the alert template, so a change takes effect
    // without resetting the cached settings.
    std::string template_code(core::trim(env::get_or("SMS_VERIFY_TEMPLATE_CODE", "")));
    if (template_code.empty()) throw std::runtime_error("SMS_VERIFY_TEMPLATE_CODE 未配置");
    SendSmsArgs args;
    args.phone = phone;
    args.sign_name = settings().sign_name;
    args.template_code = template_code;
    args.template_param = dump_http(Json{{"code", code}});
    args.access_key_id = env::get_or("SMS_ACCESS_KEY_ID", "");
    args.access_key_secret = env::get_or("SMS_ACCESS_KEY_SECRET", "");
    std::string endpoint(core::trim(env::get_or("SMS_ENDPOINT", "")));
    if (!endpoint.empty()) args.endpoint = endpoint;
    aliyun_send_sms(args);
  } catch (const std::exception& e) {
    sms_notify_log()->warn("[sms_notify] 验证码短信发送失败 phone={}: {}", phone, e.what());
    // The caller needs the failure, so it is logged and then passed on unchanged.
    throw;
  }
}

void install_verification_code_sender() { auth::set_sms_sender(send_verification_code_sms); }

void reload_sms_settings_for_tests() {
  std::lock_guard lock(g_settings_mu);
  g_settings.reset();
}

}  // namespace korvana::notify
