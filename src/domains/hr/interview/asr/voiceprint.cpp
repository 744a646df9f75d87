/*
 * Enrols and compares voices by sending signed JSON calls to the speech service. `enroll` and
 * `verify` each wrap the audio as base64 and go through `invoke`, which reads the credentials and
 * the base URL, has `tc3_authorization` sign the exact payload, and turns service errors into
 * VoiceprintError. What they get back is the inner answer, from which they take one field and
 * throw if it is unusable. The base URL is the one piece of shared state and is guarded by a
 * mutex.
 */
#include "src/domains/hr/interview/asr/voiceprint.hpp"

#include <chrono>
#include <mutex>

#include "src/core/base64.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/http_client.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"
#include "src/domains/hr/interview/asr/config.hpp"

namespace korvana::domains::hr::interview::asr {

namespace {

std::mutex voiceprint_mu;
// Empty means kVoiceprintEndpoint is used; read and written under voiceprint_mu.
std::string voiceprint_base;

std::string voiceprint_endpoint() {
  std::lock_guard g(voiceprint_mu);
  return voiceprint_base.empty() ? kVoiceprintEndpoint : voiceprint_base;
}

// "host[:port]" of a base URL.
std::string voiceprint_host(const std::string& url) {
  // The result is both signed and sent as the Host header, so a port in the base URL has to stay
  // in it. A URL that cannot be parsed is used whole.
  auto u = core::parse_url(url, {.scheme_optional = true});
  return u ? u->authority() : url;
}

// `Data` of the answer, or the answer itself.
const Json& voiceprint_data(const Json& answer) {
  // The result refers into `answer`, so the caller must keep that object alive while reading it.
  if (answer.contains("Data") && answer["Data"].is_object()) return answer["Data"];
  return answer;
}

}  // namespace

std::string tc3_authorization(std::string_view secret_id, std::string_view secret_key,
                              std::string_view host, std::string_view content_type,
                              std::string_view payload, int64_t timestamp) {
  const std::string date =
      core::to_date_text(core::Timestamp(std::chrono::seconds(timestamp)));
  // The parts are method, path, an empty query line, the headers, their names and the body hash.
  // The service rebuilds this text from the request it receives, so a changed byte, order or line
  // break makes the signature fail.
  const std::string canonical = "POST\n/\n\ncontent-type:" + std::string(content_type) +
                                "\nhost:" + std::string(host) + "\n\ncontent-type;host\n" +
                                core::sha256_hex(payload);
  const std::string scope = date + "/asr/tc3_request";
  const std::string to_sign = "TC3-HMAC-SHA256\n" + std::to_string(timestamp) + "\n" + scope +
                              "\n" + core::sha256_hex(canonical);
  // Each digest is the key of the next one, as raw bytes; only the final signature is turned into
  // hex.
  const std::string k_date = core::hmac_sha256("TC3" + std::string(secret_key), date);
  const std::string k_service = core::hmac_sha256(k_date, "asr");
  const std::string k_signing = core::hmac_sha256(k_service, "tc3_request");
  const std::string signature = core::to_hex(core::hmac_sha256(k_signing, to_sign));
  return "TC3-HMAC-SHA256 Credential=" + std::string(secret_id) + "/" + scope +
         ", SignedHeaders=content-type;host, Signature=" + signature;
}

Json invoke(const std::string& action, const Json& params) {
  const AsrCreds creds = get_creds();
  // Read once, so that the URL and the signed host agree even if set_voiceprint_endpoint runs in
  // the meantime.
  const std::string base = voiceprint_endpoint();
  const std::string host = voiceprint_host(base);
  const std::string content_type = "application/json; charset=utf-8";
  const std::string payload = dump_http(params);
  // The same value goes into the signature and the X-TC-Timestamp header; two clock readings could
  // differ and break the match.
  const auto timestamp = static_cast<int64_t>(core::epoch_seconds());
  core::HttpRequest req;
  req.method = "POST";
  req.url = base + "/";
  req.body = payload;
  req.timeout = std::chrono::seconds(15);
  req.connect_timeout = std::chrono::seconds(5);
  req.headers = {{"Content-Type", content_type},
                 {"Host", host},
                 {"X-TC-Action", action},
                 {"X-TC-Version", kVoiceprintVersion},
                 {"X-TC-Region", kVoiceprintRegion},
                 {"X-TC-Timestamp", std::to_string(timestamp)},
                 {"Authorization", tc3_authorization(creds.secret_id, creds.secret_key, host,
                                                     content_type, payload, timestamp)}};
  core::HttpResponse res = core::http_request(req);
  Json body = parse_json_or(res.body, nullptr);
  if (!body.is_object())
    throw VoiceprintError(action + " HTTP " + std::to_string(res.status) + ": 响应不是 JSON");
  Json answer = body.contains("Response") && body["Response"].is_object() ? body["Response"] : body;
  // Checked before the HTTP status, so a failed call that carries an error object reports the
  // service's code and message instead of a bare status number.
  if (answer.contains("Error") && answer["Error"].is_object())
    throw VoiceprintError(action + " 失败: " + json_str(answer["Error"], "Code") + " " +
                          json_str(answer["Error"], "Message"));
  if (!res.ok())
    throw VoiceprintError(action + " HTTP " + std::to_string(res.status));
  return answer;
}

std::string enroll(const std::string& pcm) {
  Json answer =
      invoke("VoicePrintEnroll",
             {{"VoiceFormat", 0}, {"SampleRate", 16000}, {"Data", core::base64_encode(pcm)}});
  const Json& data = voiceprint_data(answer);
  const Json id = data.value("VoicePrintId", Json());
  if (!id.is_string() || id.get<std::string>().empty())
    throw VoiceprintError("VoicePrintEnroll 无 VoicePrintId: " + dump_python(answer));
  return id.get<std::string>();
}

double verify(const std::string& voiceprint_id, const std::string& pcm) {
  Json answer = invoke("VoicePrintVerify", {{"VoiceFormat", 0},
                                            {"SampleRate", 16000},
                                            {"VoicePrintId", voiceprint_id},
                                            {"Data", core::base64_encode(pcm)}});
  const Json& data = voiceprint_data(answer);
  const Json score = data.value("Score", Json());
  // The score is accepted as a number or as numeric text: 87.5 and "87.5" both give 87.5.
  if (score.is_number()) return score.get<double>();
  if (score.is_string())
    if (auto v = core::parse_double(score.get<std::string>())) return *v;
  throw VoiceprintError("VoicePrintVerify 无有效 Score: " + dump_python(answer));
}

void set_voiceprint_endpoint(const std::string& base_url) {
  std::lock_guard g(voiceprint_mu);
  voiceprint_base = base_url;
}

}  // namespace korvana::domains::hr::interview::asr
