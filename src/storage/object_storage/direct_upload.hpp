// A client's direct upload of one file into Qiniu Kodo with an upload token
// that the server issued for exactly one object key (the client holds no
// storage keys). It speaks version 2 of the vendor's resumable upload: start
// an upload, send the file in parts, complete it with the parts' tags.
//
// The bucket is read from the token's put policy ("<bucket>:<key>" scope);
// the endpoint is QINIU_UP_HOST (default "https://up.qiniup.com"), read at
// every call. Each request carries the header "Authorization: UpToken
// <token>" and a time limit of its own.
//
//   long status = direct_upload_v2(path, cred.token, cred.key);
//   if (status != 200) report("七牛直传失败 status=" + std::to_string(status));
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace korvana::storage::object_storage {

inline constexpr size_t kDirectUploadPartBytes = 4 * 1024 * 1024;

// Uploads `file` to `key`. Returns 200 when the upload completed, else the
// HTTP status of the step that failed (start, a part, or completion); stops
// at the first failing step. Throws core::HttpError on a transport failure
// or time-out, std::invalid_argument for a token whose policy cannot be
// read or names no bucket, std::runtime_error when the file cannot be read.
long direct_upload_v2(const std::filesystem::path& file, const std::string& token,
                      const std::string& key, size_t part_bytes = kDirectUploadPartBytes);

// The bucket named by an upload token's put policy; std::invalid_argument
// when the token is malformed.
std::string bucket_of_upload_token(const std::string& token);

}  // namespace korvana::storage::object_storage
