// Qiniu Kodo over its HTTP API: upload tokens, form upload, private download
// addresses, deletion through the management API.
//
// Settings (environment, read at every call): QINIU_AK, QINIU_SK,
// QINIU_BUCKET, QINIU_DOMAIN (all four needed), QINIU_SCHEME ("https"),
// QINIU_UP_HOST (upload endpoint, default "https://up.qiniup.com") and
// QINIU_RS_HOST (management endpoint, default "https://rs.qiniuapi.com").
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/json.hpp"
#include "src/storage/object_storage/backend.hpp"

namespace korvana::storage::object_storage {

// URL-safe Base64 ("-" and "_"), with padding.
std::string urlsafe_b64(std::string_view bytes);

struct QiniuCredentials {
  std::string access_key;
  std::string secret_key;
};

// "<ak>:<urlsafe_b64(hmac_sha1(sk, data))>"
std::string qiniu_sign(const QiniuCredentials& cred, std::string_view data);
// "<ak>:<sign>:<encoded policy>" for the put policy (deadline added).
std::string qiniu_upload_token(const QiniuCredentials& cred, Json policy, int64_t deadline);
// `base_url` plus "e=<deadline>" and "token=<ak>:<sign of the URL with e>".
std::string qiniu_private_url(const QiniuCredentials& cred, const std::string& base_url,
                              int64_t deadline);
// "QBox <ak>:<sign of path[?query] + "\n" + body>" for the management API.
std::string qiniu_management_auth(const QiniuCredentials& cred, const std::string& path_and_query,
                                  const std::string& form_body);

struct UploadCredential {
  std::string token;
  std::string key;
  std::string uri;
};

class QiniuBackend : public StorageBackend {
 public:
  std::string_view scheme() const override { return "qiniu"; }
  bool is_configured() const override;
  std::optional<std::string> upload(const std::filesystem::path& local_path,
                                    const std::string& tenant_id, const std::string& filename,
                                    const std::string& prefix) const override;
  std::optional<std::string> sign_url(const std::string& uri, int expires) const override;
  bool download(const std::string& uri, const std::filesystem::path& dst) const override;
  bool remove(const std::string& uri) const override;
  // A token that writes exactly "resumes/<tenant>/<base name>" (overwrite
  // allowed) for `expires` seconds; nothing when not configured.
  std::optional<UploadCredential> upload_credential(const std::string& tenant_id,
                                                    const std::string& filename,
                                                    int expires = 600) const;
};

}  // namespace korvana::storage::object_storage
