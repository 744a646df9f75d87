/*
 * Picks the backend for new files and guards access to stored ones by company. New uploads follow
 * STORAGE_BACKEND, while an existing URI goes to the backend of its own scheme, so changing the
 * setting does not redirect old addresses. A remote address is judged by the text of its key in
 * tenant_owns_uri; a local file must also pass company_file, which checks where the path really
 * leads after links are resolved. The two backends are single static objects, and code here
 * compares their addresses to learn which one is active.
 */
#include "src/storage/object_storage/storage.hpp"

#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/paths/paths.hpp"
#include "src/storage/object_storage/local_backend.hpp"

namespace korvana::storage::object_storage {

namespace fs = std::filesystem;

namespace {

auto storage_log() { return core::logger("src.storage.object_storage"); }

// Built on first use and kept for the life of the process; the pointer comparisons further down
// rely on there being exactly one instance.
const QiniuBackend& qiniu() {
  static const QiniuBackend b;
  return b;
}

const LocalBackend& local() {
  static const LocalBackend b;
  return b;
}

// A new scheme has to be added here, in backend_for_scheme and in is_storage_uri, or its URIs are
// refused at one of these points.
const StorageBackend* matching_backend(const std::string& uri) {
  if (qiniu().matches(uri)) return &qiniu();
  if (local().matches(uri)) return &local();
  return nullptr;
}

// Compares names only and never looks at the disk, so both paths must already be resolved; an
// unresolved ".." would count as an ordinary component.
bool is_within_folder(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

const StorageBackend* backend_for_scheme(std::string_view scheme) {
  if (scheme == "qiniu") return &qiniu();
  if (scheme == "local") return &local();
  return nullptr;
}

const StorageBackend& get_active_backend() {
  std::string name = core::lower(core::trim(env::get_or("STORAGE_BACKEND", "qiniu")));
  const StorageBackend* chosen = backend_for_scheme(name);
  if (!chosen) {
    throw std::invalid_argument("未知 STORAGE_BACKEND='" + name + "'，可选 ['local', 'qiniu']");
  }
  // Local storage is exempt because it is the fallback itself. It is returned without checking
  // that its root can be created; its upload checks that.
  if (chosen != &local() && !chosen->is_configured()) {
    storage_log()->warn("[storage] {} 未配置，降级到 local", name);
    return local();
  }
  return *chosen;
}

bool is_configured() {
  try {
    // Because of the fallback, missing Qiniu settings alone do not make this false. It is false
    // when the local root cannot be created or the backend name is unknown.
    return get_active_backend().is_configured();
  } catch (...) {
    return false;
  }
}

bool is_storage_uri(std::string_view value) {
  if (value.empty() || value.front() == '/' || value.substr(0, 5) == "file:" ||
      value.substr(0, 4) == "http")
    return false;
  if (value.find("://") == std::string_view::npos) return false;
  return value.substr(0, 8) == "qiniu://" || value.substr(0, 8) == "local://";
}

bool tenant_owns_uri(std::string_view uri, std::string_view tenant_id, std::string_view area) {
  const size_t sep = uri.find("://");
  if (tenant_id.empty() || area.empty() || sep == std::string_view::npos) return false;
  std::string_view key = uri.substr(sep + 3);
  const std::string prefix = std::string(area) + "/" + std::string(tenant_id) + "/";
  if (key.substr(0, prefix.size()) != prefix || key.size() == prefix.size()) return false;
  // The loop below splits on "/" only and would not see segments divided by a backslash.
  if (key.find('\\') != std::string_view::npos) return false;
  // No step out of the company's folder.
  std::string_view rest = key;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    // Without a further slash, substr takes the whole remainder, so the last segment is tested
    // before the loop ends. Only an exact ".." is refused; a name like "a..b" passes.
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

namespace {

// `path` with links and ".." resolved, when it exists; nothing otherwise.
std::optional<fs::path> resolved_existing(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Whether the resolved `file` lies in one of the company's own folders.
bool in_company_folders(const fs::path& file, const std::string& tenant_id,
                        std::string_view area) {
  std::vector<fs::path> folders;
  try {
    folders.push_back(local().root() / std::string(area) / tenant_id);
    if (area == "resumes") folders.push_back(paths::resume_dir(tenant_id));
  } catch (const std::invalid_argument&) {
    return false;  // not a company id at all
  }
  for (const fs::path& folder : folders) {
    // The folder is resolved like the file. If the store were reached through a link, comparing a
    // resolved file with an unresolved folder would fail for the company's own files. A folder
    // that does not exist is skipped.
    auto root = resolved_existing(folder);
    if (root && file != *root && is_within_folder(*root, file)) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> company_file(const std::string& value, const std::string& tenant_id,
                                     std::string_view area) {
  if (value.empty() || tenant_id.empty() || area.empty()) return std::nullopt;
  fs::path named;
  if (local().matches(value)) {
    if (!tenant_owns_uri(value, tenant_id, area)) return std::nullopt;
    auto path = local().to_local_path(value);
    if (!path) return std::nullopt;
    named = *path;
  } else if (!value.empty() && value.front() == '/') {
    named = fs::path(value);
  } else {
    return std::nullopt;  // a remote address, a relative path, file://, anything else
  }
  // Resolving comes before the folder test, so a link inside the company's folder is judged by its
  // target. Callers receive this resolved path, the one that was checked, and not the original
  // value.
  auto file = resolved_existing(named);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec) || !in_company_folders(*file, tenant_id, area))
    return std::nullopt;
  return file;
}

bool resume_exists(const std::string& path_or_uri, const std::string& tenant_id) {
  if (path_or_uri.empty()) return false;
  // An address is not looked up in the store: its company is its key's.
  if (is_storage_uri(path_or_uri)) return tenant_owns_uri(path_or_uri, tenant_id, "resumes");
  return company_file(path_or_uri, tenant_id, "resumes").has_value();
}

std::optional<std::string> upload(const fs::path& local_path, const std::string& tenant_id,
                                  const std::string& filename, const std::string& prefix) {
  // An unknown STORAGE_BACKEND throws from here, whereas is_configured turns it into false.
  return get_active_backend().upload(local_path, tenant_id, filename, prefix);
}

namespace {

// Does not check ownership. Code that gives the address to someone must do that first, as sign_url
// does; head_exists uses it just for a yes or no.
std::optional<std::string> any_sign_url(const std::string& uri, int expires) {
  if (!is_storage_uri(uri)) return std::nullopt;
  const StorageBackend* b = matching_backend(uri);
  return b ? b->sign_url(uri, expires) : std::nullopt;
}

}  // namespace

std::optional<std::string> sign_url(const std::string& uri, const std::string& tenant_id,
                                    int expires) {
  if (!tenant_owns_uri(uri, tenant_id, "resumes")) return std::nullopt;
  return any_sign_url(uri, expires);
}

bool is_served_locally(const std::string& uri) {
  if (!local().matches(uri)) return false;
  try {
    return &get_active_backend() == &local();
  } catch (const std::invalid_argument&) {
    return false;
  }
}

std::optional<fs::path> locally_served_file(const std::string& uri,
                                            const std::string& tenant_id) {
  if (!is_served_locally(uri)) return std::nullopt;
  return company_file(uri, tenant_id, "resumes");
}

std::optional<UploadCredential> upload_credential(const std::string& tenant_id,
                                                  const std::string& filename, int expires) {
  // Outside the try, so an unknown backend name still throws to the caller, while a name that
  // object_key rejects gives nothing.
  const StorageBackend& active = get_active_backend();
  if (&active != &qiniu()) return std::nullopt;
  try {
    return qiniu().upload_credential(tenant_id, filename, expires);
  } catch (const std::invalid_argument& e) {
    storage_log()->warn("[storage] upload_credential 拒绝：{}", e.what());
    return std::nullopt;
  }
}

bool head_exists(const std::string& uri) {
  // Local URIs get no signed address, so the answer for them is false even when the file exists.
  auto url = any_sign_url(uri, 60);
  if (!url) return false;
  try {
    core::HttpRequest req;
    req.method = "HEAD";
    req.url = *url;
    req.timeout = std::chrono::seconds(8);
    req.follow_redirects = true;
    return core::http_request(req).status == 200;
  } catch (...) {
    return false;
  }
}

bool download(const std::string& uri, const fs::path& dst, const std::string& tenant_id,
              std::string_view area) {
  if (!is_storage_uri(uri) || local().matches(uri)) {
    try {
      auto src = company_file(uri, tenant_id, area);
      if (!src) return false;
      if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
      fs::copy_file(*src, dst, fs::copy_options::overwrite_existing);
      // Time and permissions are copied after the content. If either step throws, the result is
      // false although dst has already been written.
      fs::last_write_time(dst, fs::last_write_time(*src));
      fs::permissions(dst, fs::status(*src).permissions());
      return true;
    } catch (...) {
      return false;
    }
  }
  if (!tenant_owns_uri(uri, tenant_id, area)) return false;
  const StorageBackend* b = matching_backend(uri);
  return b ? b->download(uri, dst) : false;
}

bool remove(const std::string& uri, const std::string& tenant_id, std::string_view area) {
  if (is_storage_uri(uri) && !local().matches(uri)) {
    if (!tenant_owns_uri(uri, tenant_id, area)) return false;
    const StorageBackend* b = matching_backend(uri);
    return b ? b->remove(uri) : false;
  }
  std::error_code ec;
  if (auto path = company_file(uri, tenant_id, area)) {
    fs::remove(*path, ec);
    return !ec;
  }
  // Already gone from the company's own folder: nothing is left to delete.
  std::optional<fs::path> named;
  if (local().matches(uri)) {
    if (tenant_owns_uri(uri, tenant_id, area)) named = local().to_local_path(uri);
  } else if (!uri.empty() && uri.front() == '/') {
    named = fs::path(uri);
  }
  // symlink_status does not follow links, so a dangling link counts as present. Anything still
  // there was refused by company_file and must not be reported as deleted.
  if (!named || fs::exists(fs::symlink_status(*named, ec))) return false;
  // A missing file cannot be resolved, so its parent is resolved and the name joined on. Deleting
  // a company's file a second time thus returns true, while a missing path elsewhere returns
  // false.
  auto folder = resolved_existing(named->parent_path());
  return folder && in_company_folders(*folder / named->filename(), tenant_id, area);
}

std::optional<fs::path> resolve_to_local_path(const std::string& uri,
                                              const std::string& tenant_id,
                                              std::string_view area) {
  if (uri.empty()) return std::nullopt;
  if (!is_storage_uri(uri)) return company_file(uri, tenant_id, area);
  if (!tenant_owns_uri(uri, tenant_id, area)) return std::nullopt;
  if (local().matches(uri)) {
    // A local address names its path whether or not the file exists yet.
    auto path = local().to_local_path(uri);
    if (!path) return std::nullopt;
    if (auto file = company_file(uri, tenant_id, area)) return file;
    std::error_code ec;
    // Something exists at the path but company_file refused it, such as a directory or a link
    // leading elsewhere. is_symlink is asked as well because exists reports false for a dangling
    // link.
    if (fs::exists(*path, ec) || fs::is_symlink(*path, ec)) return std::nullopt;
    return path;
  }
  std::string ext = fs::path(uri.substr(uri.find("://") + 3)).extension().string();
  if (ext.empty()) ext = ".bin";
  std::string pattern = (fs::temp_directory_path() / ("oss_dl_XXXXXX" + ext)).string();
  // mkstemps replaces the six X's in place and needs the length of what follows them, 4 for
  // ".pdf". It also creates the file, which reserves the name; the descriptor is not needed
  // because download writes by path.
  int fd = ::mkstemps(pattern.data(), static_cast<int>(ext.size()));
  if (fd < 0) return std::nullopt;
  ::close(fd);
  fs::path tmp(pattern);
  if (download(uri, tmp, tenant_id, area)) return tmp;
  // The caller owns the temporary file only after a successful download, so a failed one is
  // cleaned up here.
  std::error_code ec;
  fs::remove(tmp, ec);
  return std::nullopt;
}

}  // namespace korvana::storage::object_storage
