/*
 * Asks the server whether a different client bundle is on offer, installs it over the program's
 * own tree, and can put the previous members back. apply_update downloads, checks digest and
 * signature, unpacks into a staging folder, backs up the installed members and only then replaces
 * them; a stage that fails returns a refusal before the next begins. Staging and backup lie inside
 * the install root, and rollback_update relies on the backup's `.complete` marker. Results come
 * back as Json with `ok` and either a `reason` or details. An installed update takes effect after
 * a restart, which restart_into_installed performs through a hook or by exec.
 */
#include "src/update/update_client.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "src/config/config.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"
#include "src/core/whole_file.hpp"
#include "src/link/server_auth.hpp"
#include "src/update/bundle_archive.hpp"
#include "src/update/bundle_signature.hpp"
#include "src/update/bundle_store.hpp"

namespace korvana::update {
namespace {

namespace fs = std::filesystem;

auto update_log() { return core::logger("src.update.update_helper"); }

// The schema template and its identity go with the executable that made
// them (see storage/schema_template.hpp).
constexpr const char* kUpdateMembers[] = {kExecutableName,
                                          kReaderExecutableName,
                                          kMailModuleFileName,
                                          "schema_template.db",
                                          "schema_template.db.id",
                                          "webapp",
                                          "skills"};

// The mutex guards `hook`, which set_restart_hook writes and restart_into_installed copies.
struct UpdateRestartSlot {
  std::mutex mu;
  std::function<void()> hook;
};
UpdateRestartSlot& update_restart_slot() {
  static UpdateRestartSlot s;
  return s;
}

Json update_fail(const std::string& reason) { return Json{{"ok", false}, {"reason", reason}}; }

bool update_loopback_host(const std::string& url) {
  auto u = core::parse_url(url, {.scheme_optional = true});
  if (!u || u->has_userinfo) return false;
  return u->host == "127.0.0.1" || u->host == "localhost" || (u->ipv6 && u->host == "::1");
}

// The server address and headers, or the refusal.
std::optional<link::ServerAuth> update_server(Json& refusal) {
  link::ServerAuth auth = link::server_auth();
  if (auth.base_url.empty()) {
    refusal = update_fail("SYNC_SERVER_URL / AGENT_TOKEN 未配置");
    return std::nullopt;
  }
  if (!core::starts_with_ci(auth.base_url, "https://") && !update_loopback_host(auth.base_url)) {
    refusal = update_fail("更新服务器必须使用 https: " + auth.base_url);
    return std::nullopt;
  }
  return auth;
}

core::HttpRequest update_request(const link::ServerAuth& auth, const std::string& route,
                                 std::chrono::seconds timeout) {
  core::HttpRequest req;
  // For route `info` on Linux this ends in `client-bundle/info?os=linux`.
  req.url = auth.base_url + "/api/sync/client-bundle/" + route + "?" +
            core::url_query({{"os", platform_word()}});
  req.headers = auth.headers;
  req.timeout = timeout;
  return req;
}

// Copies `from` (a file or a folder tree) to `to`, keeping modes and times.
void update_copy(const fs::path& from, const fs::path& to) {
  if (fs::is_directory(from)) {
    fs::create_directories(to);
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                 fs::copy_options::copy_symlinks);
  } else {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(from));
  }
}

// Puts `from` in place of `to` through a temporary name in the same folder
// and a rename, so a running executable is replaced, never rewritten.
void update_place_file(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::path tmp = to;
  tmp += ".update-new";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
  // Mode and time are set under the temporary name, so the file is finished when the rename makes
  // it visible.
  fs::permissions(tmp, fs::status(from).permissions(), fs::perm_options::replace);
  fs::last_write_time(tmp, fs::last_write_time(from));
  fs::rename(tmp, to);
}

// Merges the staged members into the root: a member the bundle lacks is left alone, and so are
// installed files in a folder that the bundle no longer has. A throw midway leaves earlier
// replacements in place, so the caller has to restore from the backup.
void update_overlay(const fs::path& staging, const fs::path& root) {
  for (const char* member : kUpdateMembers) {
    const fs::path src = staging / member;
    std::error_code ec;
    if (!fs::exists(src, ec)) continue;
    if (fs::is_regular_file(src)) {
      update_place_file(src, root / member);
      continue;
    }
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator();
         ++it) {
      // The entry `webapp/a/b.js` in staging lands at `webapp/a/b.js` under the root.
      const fs::path dest = root / member / fs::relative(it->path(), src);
      if (it->is_directory()) {
        fs::create_directories(dest);
      } else if (it->is_regular_file()) {
        update_place_file(it->path(), dest);
      }
    }
  }
}

// The installed members back from a complete backup.
void update_restore(const fs::path& backup, const fs::path& root) {
  for (const char* member : kUpdateMembers) {
    const fs::path saved = backup / member;
    std::error_code ec;
    if (!fs::exists(saved, ec)) continue;
    if (fs::is_regular_file(saved)) {
      update_place_file(saved, root / member);
    } else {
      // The folder is cleared first so that files the update added disappear; copying over it
      // would keep them.
      fs::remove_all(root / member);
      update_copy(saved, root / member);
    }
  }
}

// The marker is written after the last member is copied, so its absence means the backup stopped
// partway.
bool update_backup_complete(const fs::path& backup) {
  std::error_code ec;
  return fs::is_regular_file(backup / ".complete", ec);
}

std::vector<std::string> update_own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a NUL: `ab\0-c\0` gives `ab` at i = 2 and `-c` at i = 5. An empty
  // argument is kept as an empty string.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

}  // namespace

fs::path install_root() {
  std::string root(core::trim(env::get_or("UPDATE_INSTALL_ROOT")));
  if (!root.empty()) return root;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Once the running executable has been replaced, Linux adds ` (deleted)` to the link's target;
  // taking the parent folder drops that along with the file name.
  return ec ? fs::current_path() : exe.parent_path();
}

std::string platform_word() {
  utsname u{};
  if (::uname(&u) != 0) return "linux";
  // `Linux` becomes `linux`; the cut at 32 matches the longest word is_platform_word accepts.
  return core::lower(u.sysname).substr(0, 32);
}

Json get_current_version() {
  std::ifstream in(config::user_data_root() / "client.version", std::ios::binary);
  if (!in) return Json{{"version", "fresh-install"}, {"sha256", ""}};
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text(core::trim(ss.str()));
  // `1.2|ab` splits at index 3 into version `1.2` and digest `ab`; text without a bar is a version
  // whose digest is unknown.
  auto bar = text.find('|');
  if (bar == std::string::npos) return Json{{"version", text}, {"sha256", ""}};
  return Json{{"version", std::string(core::trim(text.substr(0, bar)))},
              {"sha256", std::string(core::trim(text.substr(bar + 1)))}};
}

// A failed write is logged and not thrown, because the program files are already replaced when
// apply_update calls this.
void set_current_version(const std::string& version, const std::string& sha256) {
  try {
    core::write_file_whole(config::user_data_root() / "client.version", version + "|" + sha256);
  } catch (const std::exception& e) {
    update_log()->warn("[update] 写 version 失败: {}", e.what());
  }
}

Json check_update() {
  // Without the key no bundle can be installed: updates are off, and
  // neither the launcher nor the periodic job starts a download.
  if (core::trim(env::get_or("UPDATE_PUBLIC_KEY")).empty())
    return update_fail(kUpdatesOffReason);
  Json refusal;
  auto auth = update_server(refusal);
  if (!auth) return refusal;
  Json info;
  try {
    core::HttpResponse resp =
        core::http_request(update_request(*auth, "info", std::chrono::seconds(10)));
    if (resp.status >= 400)
      return update_fail("server HTTP " + std::to_string(resp.status) + ": " +
                         core::utf8_prefix(resp.body, 200));
    info = parse_json_or(resp.body, Json::object());
  } catch (const std::exception& e) {
    return update_fail(std::string("请求失败: ") + e.what());
  }
  Json current = get_current_version();
  const std::string latest_version = json_str(info, "version", "unknown");
  const std::string latest_sha = json_str(info, "sha256");
  const std::string cur_version = current["version"], cur_sha = current["sha256"];
  // A recorded digest decides alone: `ab` against `cd` is an update even under the same version
  // name. Without one, as in a fresh install, the version names are compared.
  const bool has_update = !cur_sha.empty() ? cur_sha != latest_sha : cur_version != latest_version;
  return Json{{"ok", true},
              {"current_version", cur_version},
              {"current_sha256", cur_sha},
              {"latest_version", latest_version},
              {"has_update", has_update},
              {"size_bytes", info.value("size", Json(0))},
              {"sha256", latest_sha},
              {"built_at", info.value("built_at", Json(0))}};
}

// Fetches the description afresh instead of taking check_update's answer, so digest and signature
// are those the server offers now. Until the overlay starts, a failure leaves the installed
// members untouched.
Json apply_update() {
  Json refusal;
  auto auth = update_server(refusal);
  if (!auth) return refusal;
  const std::string public_key(core::trim(env::get_or("UPDATE_PUBLIC_KEY")));
  if (public_key.empty()) return update_fail("未配置更新公钥 UPDATE_PUBLIC_KEY，拒绝安装");

  std::string version, expected, signature;
  try {
    core::HttpRequest req = update_request(*auth, "info", std::chrono::seconds(10));
    core::HttpResponse resp = core::http_request(req);
    if (!resp.ok()) throw std::runtime_error("HTTP " + std::to_string(resp.status));
    Json info = Json::parse(resp.body);
    version = json_str(info, "version");
    expected = json_str(info, "sha256");
    signature = json_str(info, "signature");
  } catch (const std::exception& e) {
    return update_fail(std::string("获取 info 失败: ") + e.what());
  }

  // The download goes to a temporary file that is removed whatever happens.
  static std::mt19937_64 rng{std::random_device{}()};
  const fs::path archive =
      fs::temp_directory_path() / ("kelm_bundle_" + std::to_string(rng()) + ".tar.gz");
  struct RemoveArchive {
    fs::path p;
    ~RemoveArchive() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_archive{archive};
  std::string bytes;
  try {
    core::HttpRequest req = update_request(*auth, "download", std::chrono::seconds(120));
    core::HttpResponse resp = core::http_download(req, archive.string());
    if (resp.status >= 400) return update_fail("下载 HTTP " + std::to_string(resp.status));
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    return update_fail(std::string("下载失败: ") + e.what());
  }
  // An empty digest is refused rather than skipping the comparison. A match shows that the
  // download agrees with the description; the signature check that follows ties the bytes to the
  // private key.
  if (expected.empty() || core::sha256_hex(bytes) != expected) return update_fail("sha256 不匹配");
  if (signature.empty() || !verify_bundle(bytes, signature, public_key))
    return update_fail("签名校验失败，拒绝安装");

  const fs::path root = install_root();
  const fs::path staging = root / ".update_staging";
  try {
    // Leftovers of an interrupted run are cleared, or their files would be installed along with
    // the new ones.
    fs::remove_all(staging);
    unpack_safely(archive, staging);
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    return update_fail(std::string("解压失败: ") + e.what());
  }
  std::error_code ec;
  if (!fs::is_regular_file(staging / kExecutableName, ec) ||
      !fs::is_directory(staging / "webapp", ec)) {
    fs::remove_all(staging, ec);
    return update_fail(std::string("bundle 结构异常 (缺 ") + kExecutableName + " 或 webapp)");
  }

  // A backup that did not complete ends the update before anything changes.
  const fs::path backup = root / ".update_bak";
  try {
    // Dropping the old backup also removes its `.complete`, so rollback_update refuses until the
    // new one is finished, and members of an older version cannot mix in.
    fs::remove_all(backup);
    fs::create_directories(backup);
    for (const char* member : kUpdateMembers)
      if (fs::exists(root / member)) update_copy(root / member, backup / member);
    core::write_file_whole(backup / ".complete", version);
  } catch (const std::exception& e) {
    update_log()->warn("[update] 备份失败，放弃更新: {}", e.what());
    fs::remove_all(backup, ec);
    fs::remove_all(staging, ec);
    return update_fail(std::string("备份失败: ") + e.what());
  }

  try {
    update_overlay(staging, root);
  } catch (const std::exception& e) {
    update_log()->error("[update] 覆盖失败，尝试回滚: {}", e.what());
    try {
      // Some members may be new and others old at this point; the backup made above holds the
      // previous ones.
      update_restore(backup, root);
    } catch (const std::exception& again) {
      update_log()->error("[update] 回滚也失败: {}", again.what());
    }
    fs::remove_all(staging, ec);
    return update_fail(std::string("覆盖失败（已回滚）: ") + e.what());
  }

  fs::remove_all(staging, ec);
  // Recorded only after the overlay succeeded: check_update compares this digest with the
  // server's, so recording it earlier would hide an update that failed.
  set_current_version(version, expected);
  update_log()->info("[update] ✓ 更新到 {} 完成", version);
  try {
    core::write_file_whole(config::user_data_root() / ".update_pending", version);
  } catch (...) {
    // Only a hint for the next start; the update itself is complete.
  }
  return Json{{"ok", true},
              {"new_version", version},
              {"need_manual_restart", true},
              {"msg", "已更新到 " + version + "，重启程序后生效。"}};
}

Json rollback_update() {
  const fs::path root = install_root();
  const fs::path backup = root / ".update_bak";
  std::error_code ec;
  // Without both the marker and the saved executable nothing is touched. The backup stays after a
  // rollback, so it can be repeated.
  if (!update_backup_complete(backup) || !fs::exists(backup / kExecutableName, ec))
    return update_fail("无备份可回滚");
  try {
    update_restore(backup, root);
  } catch (const std::exception& e) {
    return update_fail(std::string("回滚失败: ") + e.what());
  }
  return Json{{"ok", true}, {"msg", "已回滚；请手动重启 webapp"}};
}

void set_restart_hook(std::function<void()> hook) {
  auto& s = update_restart_slot();
  std::lock_guard lock(s.mu);
  s.hook = std::move(hook);
}

void restart_into_installed() {
  std::function<void()> hook;
  {
    auto& s = update_restart_slot();
    std::lock_guard lock(s.mu);
    // The hook is copied here and called after the lock is released, so it may itself call
    // set_restart_hook without a deadlock.
    hook = s.hook;
  }
  if (hook) return hook();
  const fs::path exe = install_root() / kExecutableName;
  std::vector<std::string> args = update_own_arguments();
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  // `argv` points into the strings of `args`, which must not change or go away before execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Listening sockets and database files must not pass to the new program.
  std::error_code ec;
  // Numbers are collected first because the iterator has a descriptor of its own in this folder;
  // it is closed by the time the flags are set, and fcntl on its number just fails.
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec))
    fds.push_back(std::atoi(e.path().filename().c_str()));
  // Standard input, output and error stay open for the new program. The others are marked, not
  // closed, so this process still has them if execv fails.
  for (int fd : fds)
    if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  update_log()->warn("[update] 重启进入新版本: {}", exe.string());
  ::execv(exe.c_str(), argv.data());
  // Reached only when execv failed, as success does not return; control then goes back to the
  // caller in the old program.
  update_log()->error("[update] 重启失败: {}", std::strerror(errno));
}

}  // namespace korvana::update
