/*
 * Reaches Qiniu over HTTP, proving each operation with an HMAC signature made from the account's
 * secret key. Uploads carry a signed JSON policy, downloads use a URL whose signature covers its
 * expiry time, and deletion sends a signed Authorization header; all of these go through
 * qiniu_sign. Operations build a new Settings value from the environment, so the backend object
 * keeps nothing between calls. The file download is a plain GET on the address that sign_url
 * produces.
 */
#include "src/storage/object_storage/qiniu.hpp"

#include "src/core/base64.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::storage::object_storage {

namespace fs = std::filesystem;

namespace {

auto qiniu_log() { return core::logger("src.storage.object_storage.qiniu"); }

// One operation's view of the environment. complete() tests just the four values that have no
// default; the scheme and the two hosts are filled in by settings().
struct Settings {
  QiniuCredentials cred;
  std::string bucket;
  std::string domain;
  std::string scheme;
  std::string up_host;
  std::string rs_host;
  bool complete() const {
    return !cred.access_key.empty() && !cred.secret_key.empty() && !bucket.empty() &&
           !domain.empty();
  }
};

// A variable holding only blanks counts as unset, so QINIU_SCHEME=" " still gives "https".
std::string setting(const char* key, const char* def = "") {
  std::string v(core::trim(env::get_or(key)));
  return v.empty() ? def : v;
}

Settings settings() {
  Settings s;
  s.cred.access_key = setting("QINIU_AK");
  s.cred.secret_key = setting("QINIU_SK");
  s.bucket = setting("QINIU_BUCKET");
  s.domain = setting("QINIU_DOMAIN");
  s.scheme = setting("QINIU_SCHEME", "https");
  s.up_host = setting("QINIU_UP_HOST", "https://up.qiniup.com");
  s.rs_host = setting("QINIU_RS_HOST", "https://rs.qiniuapi.com");
  while (!s.up_host.empty() && s.up_host.back() == '/') s.up_host.pop_back();
  while (!s.rs_host.empty() && s.rs_host.back() == '/') s.rs_host.pop_back();
  return s;
}

// Qiniu expects an absolute Unix time, not a duration: at second 1000, a lifetime of 600 gives
// 1600.
int64_t deadline_in(int seconds) { return static_cast<int64_t>(core::epoch_seconds()) + seconds; }

// Percent-encodes a key for a URL path: "/" and unreserved characters kept.
std::string encode_key_path(std::string_view key) {
  std::string out;
  // Encoding segment by segment keeps "/" as the separator. A key "a/b?c" becomes "a/b%3Fc", so
  // its "?" cannot be mistaken for the start of a query.
  auto parts = core::split(key, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += core::url_encode(parts[i]);
  }
  return out;
}

// One form upload; the HTTP status (or throws HttpError).
long form_upload(const Settings& s, const std::string& token, const std::string& key,
                 const fs::path& file) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = s.up_host + "/";
  req.timeout = std::chrono::minutes(10);
  // The key field must equal the key in the token's scope, or Qiniu refuses the upload.
  req.multipart = {
      {"token", token, "", "", ""},
      {"key", key, "", "", ""},
      {"file", "", file.filename().string(), "application/octet-stream", file.string()},
  };
  return core::http_request(req).status;
}

}  // namespace

std::string urlsafe_b64(std::string_view bytes) {
  return core::base64_encode(bytes, core::Base64Alphabet::url_safe);
}

std::string qiniu_sign(const QiniuCredentials& cred, std::string_view data) {
  // The access key goes in front in clear text so that the service can find the matching secret.
  // The SHA-1 digest has 20 bytes, so the encoded signature is always 28 characters.
  return cred.access_key + ":" + urlsafe_b64(core::hmac_sha1(cred.secret_key, data));
}

std::string qiniu_upload_token(const QiniuCredentials& cred, Json policy, int64_t deadline) {
  // The policy was taken by value, so adding the deadline does not change the caller's object.
  policy["deadline"] = deadline;
  std::string encoded = urlsafe_b64(dump_http(policy));
  // The signature covers the encoded text, and that same string is sent. Serialising the policy a
  // second time for sending could produce different bytes and break the match.
  return qiniu_sign(cred, encoded) + ":" + encoded;
}

std::string qiniu_private_url(const QiniuCredentials& cred, const std::string& base_url,
                              int64_t deadline) {
  std::string url = base_url + (base_url.find('?') == std::string::npos ? "?" : "&") +
                    "e=" + std::to_string(deadline);
  return url + "&token=" + qiniu_sign(cred, url);
}

std::string qiniu_management_auth(const QiniuCredentials& cred, const std::string& path_and_query,
                                  const std::string& form_body) {
  // The newline is part of the signed text even when the body is empty, as it is for deletion.
  return "QBox " + qiniu_sign(cred, path_and_query + "\n" + form_body);
}

bool QiniuBackend::is_configured() const { return settings().complete(); }

std::optional<std::string> QiniuBackend::upload(const fs::path& local_path,
                                                const std::string& tenant_id,
                                                const std::string& filename,
                                                const std::string& prefix) const {
  Settings s = settings();
  if (!s.complete()) {
    qiniu_log()->warn("[qiniu] 未配置");
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(local_path, ec)) {
    qiniu_log()->warn("[qiniu] 本地文件不存在：{}", local_path.string());
    return std::nullopt;
  }
  // Declared outside the try so the error log can name it; it is still empty there if object_key
  // itself threw.
  std::string key;
  try {
    key = object_key(prefix, tenant_id, filename, local_path);
    std::string scope = s.bucket + ":" + key;
    long status = form_upload(s, qiniu_upload_token(s.cred, {{"scope", scope}}, deadline_in(3600)),
                              key, local_path);
    // 614 reports that the key already exists. The retry uses a new token that states insertOnly
    // 0, and it happens once: a second 614 ends in the failure branch below.
    if (status == 614) {
      qiniu_log()->info("[qiniu] key 已存在，覆盖：{}", key);
      std::string token =
          qiniu_upload_token(s.cred, {{"scope", scope}, {"insertOnly", 0}}, deadline_in(3600));
      status = form_upload(s, token, key, local_path);
    }
    if (status != 200) {
      qiniu_log()->warn("[qiniu] 上传失败 status={} key={}", status, key);
      return std::nullopt;
    }
    qiniu_log()->info("[qiniu] ✓ 上传 key={} size={}", key, fs::file_size(local_path, ec));
    return make_uri(key);
  } catch (const std::exception& e) {
    qiniu_log()->error("[qiniu] 上传异常 key={}: {}", key, e.what());
    return std::nullopt;
  }
}

std::optional<UploadCredential> QiniuBackend::upload_credential(const std::string& tenant_id,
                                                                const std::string& filename,
                                                                int expires) const {
  Settings s = settings();
  if (!s.complete()) return std::nullopt;
  // There is no local file here, so the source path is empty. A std::invalid_argument from
  // object_key is not caught and reaches the caller.
  std::string key = object_key("resumes", tenant_id, filename, {});
  std::string token = qiniu_upload_token(
      s.cred, {{"scope", s.bucket + ":" + key}, {"insertOnly", 0}}, deadline_in(expires));
  return UploadCredential{token, key, make_uri(key)};
}

std::optional<std::string> QiniuBackend::sign_url(const std::string& uri, int expires) const {
  Settings s = settings();
  if (!s.complete() || !matches(uri)) return std::nullopt;
  std::string key = parse_uri(uri);
  // The address is computed without contacting Qiniu, so getting one does not show that the object
  // exists.
  std::string base = s.scheme + "://" + s.domain + "/" + encode_key_path(key);
  return qiniu_private_url(s.cred, base, deadline_in(expires));
}

bool QiniuBackend::download(const std::string& uri, const fs::path& dst) const {
  // Ten minutes of validity comfortably outlasts the 30-second limit on the request.
  auto url = sign_url(uri, 600);
  if (!url) return false;
  try {
    if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
    core::HttpRequest req;
    req.url = *url;
    req.timeout = std::chrono::seconds(30);
    req.follow_redirects = true;
    auto resp = core::http_download(req, dst.string());
    if (resp.status != 200) {
      qiniu_log()->warn("[qiniu] 下载失败 status={}", resp.status);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    qiniu_log()->warn("[qiniu] 下载异常: {}", e.what());
    return false;
  }
}

bool QiniuBackend::remove(const std::string& uri) const {
  Settings s = settings();
  if (!s.complete() || !matches(uri)) return false;
  // Base64 folds the slashes of the key into a single path segment: bucket "b" with key "x" gives
  // "/delete/Yjp4". The same path string is both signed and requested, and the two must stay
  // identical.
  std::string path = "/delete/" + urlsafe_b64(s.bucket + ":" + parse_uri(uri));
  try {
    core::HttpRequest req;
    req.method = "POST";
    req.url = s.rs_host + path;
    req.timeout = std::chrono::seconds(30);
    req.headers = {{"Authorization", qiniu_management_auth(s.cred, path, "")},
                   {"Content-Type", "application/x-www-form-urlencoded"}};
    long status = core::http_request(req).status;
    // Qiniu answers 612 when the object does not exist, so deleting something already gone counts
    // as success.
    return status == 200 || status == 612;
  } catch (const std::exception& e) {
    qiniu_log()->warn("[qiniu] delete 异常: {}", e.what());
    return false;
  }
}

}  // namespace korvana::storage::object_storage
