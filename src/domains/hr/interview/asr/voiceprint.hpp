// Tencent Cloud VoicePrint (speech recognition API, version 2019-06-14,
// region "ap-guangzhou") over its signed HTTP API (TC3-HMAC-SHA256) through
// the project's HTTP client. The account's secret id and key are the
// recognition settings of asr/config and never leave the server.
//
//   std::string id = enroll(pcm);                 // throws VoiceprintError
//   double score = verify(id, clip);              // 0..100, higher = more alike
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::domains::hr::interview::asr {

inline constexpr const char* kVoiceprintRegion = "ap-guangzhou";
inline constexpr const char* kVoiceprintVersion = "2019-06-14";
inline constexpr const char* kVoiceprintEndpoint = "https://asr.tencentcloudapi.com";

class VoiceprintError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The new voiceprint id of the PCM (mono 16-bit 16 kHz).
std::string enroll(const std::string& pcm);
// The comparison score of the PCM against the voiceprint.
double verify(const std::string& voiceprint_id, const std::string& pcm);

// One action call: the JSON answer's "Response" object. Throws
// VoiceprintError for a service error, a non-2xx status or an answer that
// is not JSON; CredsMissing without credentials; core::HttpError on
// transport failure.
Json invoke(const std::string& action, const Json& params);

// The Authorization header of a TC3-HMAC-SHA256 request (POST "/",
// signed headers content-type and host, service "asr").
std::string tc3_authorization(std::string_view secret_id, std::string_view secret_key,
                              std::string_view host, std::string_view content_type,
                              std::string_view payload, int64_t timestamp);

// Test seam: the service base URL ("" restores kVoiceprintEndpoint).
void set_voiceprint_endpoint(const std::string& base_url);

}  // namespace korvana::domains::hr::interview::asr
