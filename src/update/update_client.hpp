// The client's side of updates: compare the server's bundle for this
// platform with the one installed last, download it, check its digest and
// its signature (UPDATE_PUBLIC_KEY), unpack it beside the installed tree,
// back the installed tree up, lay the new files over it and record the new
// version; roll back from a complete backup. Nothing here throws into its
// callers; every operation answers a record.
//
// The installed tree (UPDATE_INSTALL_ROOT, default the folder of the
// running executable) holds the executable "ai-korvana", `webapp` and
// `skills`. Beside them: `.update_staging` (the unpacked bundle) and
// `.update_bak` (the tree before the last update; used only when its
// `.complete` marker shows the copy finished). In the user data root:
// `client.version` ("<version>|<sha256>") and `.update_pending`.
//
// The server address must be https unless it is a loopback address.
//
//   Json c = update::check_update();
//   if (json_bool(c, "has_update")) update::apply_update();
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::update {

std::filesystem::path install_root();
// The lower-cased system name of this computer ("linux", "darwin", ...).
std::string platform_word();

// {version, sha256}; {"fresh-install", ""} without a readable file.
Json get_current_version();
void set_current_version(const std::string& version, const std::string& sha256);

// The check's reason while UPDATE_PUBLIC_KEY is unset.
inline constexpr const char* kUpdatesOffReason =
    "未配置更新公钥 UPDATE_PUBLIC_KEY，自动更新已关闭";

// {ok true, current_version, current_sha256, latest_version, has_update,
// size_bytes, sha256, built_at} or {ok false, reason} (kUpdatesOffReason
// without a key, before any request).
Json check_update();
// {ok true, new_version, need_manual_restart true, msg} or {ok false,
// reason}. Refuses unsigned bundles and bundles whose digest or signature
// does not match; a failed backup ends the update before anything
// installed changes; a failed overlay is undone from the backup.
Json apply_update();
// {ok true, msg} or {ok false, reason}. client.version is left alone.
Json rollback_update();

// Starts the installed executable in place of this process (same
// arguments, every descriptor but the standard three closed). Returns only
// when that fails. Tests replace it.
void restart_into_installed();
void set_restart_hook(std::function<void()> hook);

}  // namespace korvana::update
