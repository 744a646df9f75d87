// Object storage dispatch: the only operations callers use. New files go to
// the backend named by STORAGE_BACKEND ("qiniu" by default, or "local"),
// falling back to local storage when Qiniu is not configured. Rows of older
// versions hold absolute file paths ("legacy paths"); those are accepted
// only when they lie inside the user data root after resolving links, and
// are otherwise treated as not found.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "src/storage/object_storage/backend.hpp"
#include "src/storage/object_storage/qiniu.hpp"

namespace korvana::storage::object_storage {

// The backend for new files. std::invalid_argument
// "未知 STORAGE_BACKEND='x'，可选 ['local', 'qiniu']" for an unknown name.
const StorageBackend& get_active_backend();
// The backend for a scheme ("qiniu", "local"), or nullptr.
const StorageBackend* backend_for_scheme(std::string_view scheme);

bool is_configured();
// Not empty, not beginning with "/", "file:" or "http", and "<known
// scheme>://" at the start.
bool is_storage_uri(std::string_view value);
// Whether `uri` names an object of company `tenant_id` in `area`
// ("resumes"): "<scheme>://<area>/<tenant>/<rest>", `rest` not empty, with
// no ".." segment and no backslash. Whoever serves or stores an address
// for a company checks it: a stored address is data, not a permission.
bool tenant_owns_uri(std::string_view uri, std::string_view tenant_id, std::string_view area);
// Empty → false; a storage URI → true without contacting the store; a legacy
// path → whether that (permitted) file exists.
bool resume_exists(const std::string& path_or_uri);
std::optional<std::string> upload(const std::filesystem::path& local_path,
                                  const std::string& tenant_id, const std::string& filename = "",
                                  const std::string& prefix = "resumes");
std::optional<std::string> sign_url(const std::string& uri, int expires = 3600);
// A "local://" file while the active backend is local (a server without
// object storage): nothing can sign it, so the web application serves it
// itself (the HR API's resume route).
bool is_served_locally(const std::string& uri);
// The file of such a reference when it exists.
std::optional<std::filesystem::path> locally_served_file(const std::string& uri);
std::optional<UploadCredential> upload_credential(const std::string& tenant_id,
                                                  const std::string& filename, int expires = 600);
// The object really exists: HEAD on a 60-second address, 8-second limit.
bool head_exists(const std::string& uri);
bool download(const std::string& uri, const std::filesystem::path& dst);
bool remove(const std::string& uri);
// A local file for the reference: a permitted legacy path when it exists, a
// local URI's path (existing or not), or a temporary "oss_dl_*" copy of a
// remote object that the caller removes.
std::optional<std::filesystem::path> resolve_to_local_path(const std::string& uri);

// A legacy path that resolves (links followed) inside the user data root.
std::optional<std::filesystem::path> permitted_legacy_path(const std::string& value);

}  // namespace korvana::storage::object_storage
