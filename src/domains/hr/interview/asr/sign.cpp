/*
 * Computes request signatures and decides which strings qualify for one. The check works in a
 * fixed order, from the prefix through the key=value pairs, the required keys and the secret id to
 * the two times, and returns the first reason it meets. Signing does not run the check itself, so
 * a caller checks first and then signs the very same string.
 */
#include "src/domains/hr/interview/asr/sign.hpp"

#include <map>
#include <set>
#include <string>

#include "src/core/base64.hpp"
#include "src/core/digest.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/interview/asr/config.hpp"

namespace korvana::domains::hr::interview::asr {

namespace {

const std::set<std::string, std::less<>>& asr_sign_allowed_params() {
  static const std::set<std::string, std::less<>> keys = {
      "secretid",          "timestamp",       "expired",           "nonce",
      "engine_model_type", "voice_id",        "voice_format",      "hotword_id",
      "hotword_list",      "customization_id", "filter_dirty",     "filter_modal",
      "filter_punc",       "filter_empty_result", "convert_num_mode", "word_info",
      "vad_silence_time",  "needvad",         "max_speak_time",    "noise_threshold",
      "input_sample_rate", "reinforce_hotword", "sentence_max_length", "replace_text_id",
      "emotion_recognition", "speaker_diarization"};
  return keys;
}

bool asr_sign_value_ok(std::string_view v) {
  for (char ch : v) {
    // Without this cast a UTF-8 byte would be negative where char is signed and would fail the
    // 0x21 test; as it is, bytes from 0x80 up pass.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c == 0x7f || c == '&' || c == '=' || c == '?' || c == '#' || c == '/')
      return false;
  }
  return true;
}

}  // namespace

std::string sign_with_key(std::string_view sign_str, std::string_view secret_key) {
  return core::base64_encode(core::hmac_sha1(secret_key, sign_str));
}

std::string sign(std::string_view sign_str) { return sign_with_key(sign_str, get_creds().secret_key); }

std::optional<std::string> check_realtime_sign_str(std::string_view s, std::string_view appid,
                                                   std::string_view secret_id, int64_t now_epoch) {
  // The "?" closes the app id, so a longer id that merely begins with the configured one does not
  // match.
  const std::string prefix = std::string(kRealtimeHostPath) + std::string(appid) + "?";
  if (s.substr(0, prefix.size()) != prefix) return "host/path/appid 不符";
  const std::string_view query = s.substr(prefix.size());
  if (query.empty()) return "缺少参数";
  std::map<std::string, std::string, std::less<>> params;
  for (const std::string& pair : core::split(query, "&")) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return "参数格式错误";
    std::string key = pair.substr(0, eq);
    std::string value = pair.substr(eq + 1);
    if (!asr_sign_allowed_params().count(key)) return "不允许的参数: " + key;
    if (!asr_sign_value_ok(value)) return "参数值含非法字符: " + key;
    // A repeated key is refused, so the value checked below is the only one the string carries for
    // that key.
    if (!params.emplace(std::move(key), std::move(value)).second) return "参数重复";
  }
  // An empty value passes the character test above, so the required keys are tested for content
  // here.
  for (const char* required :
       {"secretid", "timestamp", "expired", "nonce", "engine_model_type", "voice_id"})
    if (!params.count(required) || params[required].empty())
      return std::string("缺少参数: ") + required;
  if (params["secretid"] != secret_id) return "secretid 不符";
  auto ts = core::parse_int(params["timestamp"]);
  auto exp = core::parse_int(params["expired"]);
  if (!ts || !exp) return "timestamp/expired 非整数";
  if (*ts > now_epoch + kSignClockSkewSeconds || *ts < now_epoch - kSignClockSkewSeconds)
    return "timestamp 过期或超前";
  // With timestamp 1000 and now 1100, `expired` may be 1101 to 87400: after both times and at most
  // 86400 seconds past the timestamp.
  if (*exp <= *ts || *exp - *ts > kSignMaxLifetimeSeconds || *exp <= now_epoch)
    return "expired 超出范围";
  return std::nullopt;
}

}  // namespace korvana::domains::hr::interview::asr
