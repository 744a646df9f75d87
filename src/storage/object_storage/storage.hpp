// Object storage dispatch: the only operations callers use. New files go to
// the backend named by STORAGE_BACKEND ("qiniu" by default, or "local"),
// falling back to local storage when Qiniu is not configured. Rows of older
// versions hold absolute file paths ("legacy paths"). A stored value is
// data, not a permission: every operation that opens, serves, copies or
// deletes a stored document is given the company it acts for, and reaches
// only that company's own files (company_file, tenant_owns_uri).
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
// The readable file that a stored value names for company `tenant_id`, or
// nothing: a "local://" address that tenant_owns_uri grants in `area`, or
// an absolute path, whose file (links and ".." resolved) exists and lies
// inside the company's own folders: the local store's <area>/<tenant>/
// and, for "resumes", paths::resume_dir(tenant). Remote addresses,
// relative paths, "file://" and anything else give nothing.
std::optional<std::filesystem::path> company_file(const std::string& value,
                                                  const std::string& tenant_id,
                                                  std::string_view area = "resumes");
// Empty → false; a storage URI → whether tenant_owns_uri grants it, without
// contacting the store; a legacy path → whether company_file finds it.
bool resume_exists(const std::string& path_or_uri, const std::string& tenant_id);
std::optional<std::string> upload(const std::filesystem::path& local_path,
                                  const std::string& tenant_id, const std::string& filename = "",
                                  const std::string& prefix = "resumes");
// A signed address of an object that tenant_owns_uri grants `tenant_id` in
// "resumes"; nothing otherwise.
std::optional<std::string> sign_url(const std::string& uri, const std::string& tenant_id,
                                    int expires = 3600);
// A "local://" file while the active backend is local (a server without
// object storage): nothing can sign it, so the web application serves it
// itself (the HR API's resume route).
bool is_served_locally(const std::string& uri);
// The file of such a reference when company_file grants it to `tenant_id`.
std::optional<std::filesystem::path> locally_served_file(const std::string& uri,
                                                         const std::string& tenant_id);
std::optional<UploadCredential> upload_credential(const std::string& tenant_id,
                                                  const std::string& filename, int expires = 600);
// The object really exists: HEAD on a 60-second address, 8-second limit.
bool head_exists(const std::string& uri);
// Copies (download) or deletes the stored document of company
// `tenant_id`: a local file only when company_file grants it, an address
// only when tenant_owns_uri does. False otherwise or on failure.
bool download(const std::string& uri, const std::filesystem::path& dst,
              const std::string& tenant_id, std::string_view area = "resumes");
bool remove(const std::string& uri, const std::string& tenant_id,
            std::string_view area = "resumes");
// A local file for the reference of company `tenant_id`: the file
// company_file grants, a granted local URI's path not yet written, or a
// temporary "oss_dl_*" copy of a granted remote object that the caller
// removes; nothing for anything another company's or outside its folders.
std::optional<std::filesystem::path> resolve_to_local_path(const std::string& uri,
                                                           const std::string& tenant_id,
                                                           std::string_view area = "resumes");

}  // namespace korvana::storage::object_storage
