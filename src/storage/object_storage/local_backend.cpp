#include "src/storage/object_storage/local_backend.hpp"

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::storage::object_storage {

namespace fs = std::filesystem;

namespace {

auto local_backend_log() { return core::logger("src.storage.object_storage.local"); }

// With HOME=/home/u, "~" gives /home/u and "~/files" gives /home/u/files; "~bob/files" comes back
// unchanged because other users' homes are not looked up.
fs::path expand_home(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  std::string home = env::get_or("HOME");
  if (p.size() == 1) return home;
  if (p[1] == '/') return fs::path(home) / p.substr(2);
  return p;
}

// `path` lies at or below `root` (both normalised, links resolved where
// they exist).
bool is_within(const fs::path& root, const fs::path& path) {
  // Comparing whole components keeps /data/store2 out of the root /data/store, which a plain
  // string prefix test would let in.
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::optional<fs::path> confined(const fs::path& root, const std::string& key) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  // relative_path drops a leading "/", since an absolute right-hand side would replace the base
  // instead of extending it. weakly_canonical also accepts a target that does not exist yet, which
  // upload needs, and it resolves links and ".." before the check below.
  fs::path target = fs::weakly_canonical(base / fs::path(key).relative_path(), ec);
  if (ec) return std::nullopt;
  // is_within accepts the root itself, so a key such as "." needs the separate equality test.
  if (!is_within(base, target) || target == base) return std::nullopt;
  return target;
}

}  // namespace

fs::path LocalBackend::root() const {
  std::string configured = std::string(core::trim(env::get_or("LOCAL_STORAGE_ROOT")));
  if (!configured.empty()) return expand_home(configured);
  return config::user_data_root() / "data" / "storage";
}

bool LocalBackend::is_configured() const {
  std::error_code ec;
  fs::create_directories(root(), ec);
  return !ec;
}

std::optional<std::string> LocalBackend::upload(const fs::path& local_path,
                                                const std::string& tenant_id,
                                                const std::string& filename,
                                                const std::string& prefix) const {
  if (!is_configured()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(local_path, ec)) {
    local_backend_log()->warn("[local] 源文件不存在：{}", local_path.string());
    return std::nullopt;
  }
  std::string key;
  try {
    key = object_key(prefix, tenant_id, filename, local_path);
  } catch (const std::invalid_argument& e) {
    local_backend_log()->warn("[local] 拒绝存储：{}", e.what());
    return std::nullopt;
  }
  auto target = confined(root(), key);
  if (!target) return std::nullopt;
  fs::create_directories(target->parent_path(), ec);
  if (ec) return std::nullopt;
  // The source may already be the stored file, and copying a file onto itself is an error, so that
  // case skips the copy and still returns the URI.
  if (!fs::exists(*target) || !fs::equivalent(local_path, *target, ec)) {
    fs::copy_file(local_path, *target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      local_backend_log()->warn("[local] 复制失败：{}", ec.message());
      return std::nullopt;
    }
    // The modification time has to be set separately from the copy. ec is not examined after these
    // two calls, so failing to set time or permissions does not fail the upload.
    fs::last_write_time(*target, fs::last_write_time(local_path, ec), ec);
    fs::permissions(*target, fs::status(local_path, ec).permissions(), ec);
  }
  local_backend_log()->info("[local] ✓ 已落 {}", target->string());
  // The URI holds the key and not the resolved path, so it stays independent of where the root is.
  return make_uri(key);
}

std::optional<std::string> LocalBackend::sign_url(const std::string&, int) const {
  return std::nullopt;
}

bool LocalBackend::download(const std::string& uri, const fs::path& dst) const {
  auto src = to_local_path(uri);
  if (!src || !fs::is_regular_file(*src)) return false;
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
  fs::copy_file(*src, dst, fs::copy_options::overwrite_existing);
  return true;
}

bool LocalBackend::remove(const std::string& uri) const {
  auto path = to_local_path(uri);
  if (!path) return false;
  std::error_code ec;
  // A file that is already missing leaves ec clear, so removing the same URI twice returns true
  // both times.
  if (fs::exists(*path, ec)) fs::remove(*path, ec);
  if (ec) {
    local_backend_log()->warn("[local] delete 失败: {}", ec.message());
    return false;
  }
  return true;
}

std::optional<fs::path> LocalBackend::to_local_path(const std::string& uri) const {
  if (!matches(uri)) return std::nullopt;
  return confined(root(), parse_uri(uri));
}

}  // namespace korvana::storage::object_storage
