// Signing of the browser recogniser's request strings. The browser builds
// the real-time recognition request string
//   asr.cloud.tencent.com/asr/v2/<appid>?engine_model_type=..&expired=..&nonce=..
//   &secretid=..&timestamp=..&voice_id=..
// and the server answers Base64(HMAC-SHA1(string, secret key)). Only such
// a string is signed: the configured app id and secret id, the expected
// host and path, a fresh timestamp, a bounded expiry and known parameters
// (`check_realtime_sign_str`), so the key cannot sign anything else.
//
//   auto why = check_realtime_sign_str(s, creds.appid, creds.secret_id, now);
//   if (!why) signature = sign(s);
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::domains::hr::interview::asr {

inline constexpr const char* kRealtimeHostPath = "asr.cloud.tencent.com/asr/v2/";
// A timestamp may lie this far from the server's clock.
inline constexpr int64_t kSignClockSkewSeconds = 300;
// `expired` may lie at most this far after `timestamp`.
inline constexpr int64_t kSignMaxLifetimeSeconds = 86400;

// Base64 (standard, padded) of HMAC-SHA1(sign_str) under `secret_key`.
std::string sign_with_key(std::string_view sign_str, std::string_view secret_key);
// sign_with_key with the configured secret key (CredsMissing without it).
std::string sign(std::string_view sign_str);

// Nothing when `sign_str` is a real-time recognition request of this app
// and secret id, fresh at `now_epoch`; otherwise the reason it is refused.
std::optional<std::string> check_realtime_sign_str(std::string_view sign_str,
                                                   std::string_view appid,
                                                   std::string_view secret_id, int64_t now_epoch);

}  // namespace korvana::domains::hr::interview::asr
