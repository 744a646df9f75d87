/*
 * Uploads a file in three stages over HTTP: a start request yields an upload id, the loop sends
 * numbered parts under that id, and a final request lists the parts' tags to assemble the object.
 * The bucket in the request paths comes out of the token itself, so a caller passes only token and
 * key. A status other than 200 ends the upload at that step and is returned; parts already sent
 * are left as they are.
 */
#include "src/storage/object_storage/direct_upload.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "src/core/base64.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/storage/object_storage/qiniu.hpp"

namespace korvana::storage::object_storage {
namespace {

namespace fs = std::filesystem;

auto direct_upload_log() { return core::logger("src.storage.object_storage.direct_upload"); }

std::string direct_upload_host() {
  std::string host(core::trim(env::get_or("QINIU_UP_HOST")));
  // A value of blanks only counts as unset. Trailing slashes are dropped next because the paths
  // appended to the host begin with "/".
  if (host.empty()) host = "https://up.qiniup.com";
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

// URL-safe Base64 back to bytes (padding optional).
std::optional<std::string> direct_upload_b64_decode(std::string text) {
  return core::base64_decode(text, core::Base64Alphabet::url_safe);
}

core::HttpRequest direct_upload_request(std::string method, std::string url,
                                        const std::string& token) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Authorization", "UpToken " + token}};
  // The limit holds for one request, so an upload of many parts may take far longer in total.
  req.timeout = std::chrono::minutes(2);
  return req;
}

}  // namespace

std::string bucket_of_upload_token(const std::string& token) {
  // The policy is the token's last colon-separated field, hence the search from the end; a token
  // ending in ":" has none and is refused.
  auto last = token.rfind(':');
  if (last == std::string::npos || last + 1 >= token.size())
    throw std::invalid_argument("upload token without a policy");
  auto policy_text = direct_upload_b64_decode(token.substr(last + 1));
  Json policy = policy_text ? parse_json_or(*policy_text, nullptr) : Json();
  std::string scope = policy.is_object() ? json_str(policy, "scope") : "";
  // "docs:a/b.pdf" gives "docs"; a scope without ":" names the bucket alone and is kept whole.
  std::string bucket = scope.substr(0, scope.find(':'));
  if (bucket.empty()) throw std::invalid_argument("upload token names no bucket");
  return bucket;
}

long direct_upload_v2(const fs::path& file, const std::string& token, const std::string& key,
                      size_t part_bytes) {
  const std::string base = direct_upload_host() + "/buckets/" +
                           core::url_encode(bucket_of_upload_token(token)) + "/objects/" +
                           urlsafe_b64(key) + "/uploads";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  // With a size of 0 the loop would read nothing, send one empty part and complete an empty
  // object.
  if (part_bytes == 0) part_bytes = kDirectUploadPartBytes;

  core::HttpRequest start = direct_upload_request("POST", base, token);
  core::HttpResponse started = core::http_request(start);
  if (started.status != 200) return started.status;
  std::string upload_id = json_str(parse_json_or(started.body, nullptr), "uploadId");
  if (upload_id.empty()) throw std::runtime_error("upload start answered no uploadId");

  Json parts = Json::array();
  std::string chunk(part_bytes, '\0');
  for (int number = 1;; ++number) {
    in.read(chunk.data(), static_cast<std::streamsize>(part_bytes));
    size_t got = static_cast<size_t>(in.gcount());
    // An empty file is still one (empty) part.
    if (got == 0 && number > 1) break;
    core::HttpRequest put = direct_upload_request(
        "PUT", base + "/" + core::url_encode(upload_id) + "/" + std::to_string(number), token);
    // Only the bytes just read are copied, since after a short read the buffer still holds the
    // tail of the previous part.
    put.body.assign(chunk.data(), got);
    put.headers.emplace_back("Content-Type", "application/octet-stream");
    put.headers.emplace_back("Content-MD5", core::md5_hex(put.body));
    core::HttpResponse sent = core::http_request(put);
    if (sent.status != 200) return sent.status;
    parts.push_back(
        {{"etag", json_str(parse_json_or(sent.body, nullptr), "etag")}, {"partNumber", number}});
    // A short part is the last one: 10 MiB in 4 MiB parts goes out as 4, 4 and 2. An exact 8 MiB
    // has no short part, so a third read returning 0 bytes ends the loop above.
    if (got < part_bytes) break;
  }

  core::HttpRequest done =
      direct_upload_request("POST", base + "/" + core::url_encode(upload_id), token);
  done.headers.emplace_back("Content-Type", "application/json");
  done.body = dump_http({{"parts", parts},
                         {"fname", file.filename().string()},
                         {"mimeType", "application/octet-stream"}});
  core::HttpResponse completed = core::http_request(done);
  if (completed.status == 200)
    direct_upload_log()->info("[qiniu] ✓ 直传 key={} parts={}", key, parts.size());
  return completed.status;
}

}  // namespace korvana::storage::object_storage
