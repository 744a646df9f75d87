// The daily database backup: an online copy of the configured database into
// `backups/app-<local %Y%m%d-%H%M%S>.db` next to it, retention of the newest
// DB_BACKUP_KEEP (14) backups, and an optional operator command run through
// the system shell after each backup (DB_BACKUP_OFFSITE_CMD, with "{path}"
// replaced by the new file, shell-quoted, and the path also in BACKUP_PATH).
//
// Result record: {ok, status "complete"|"degraded", path, size_bytes, kept,
// pruned, offsite?, offsite_error?, retention_warning?, degrade_reason?}.
// A failed operator command or an unusable DB_BACKUP_KEEP never turns a
// written backup into a degraded one.
//
//   Json r = scheduler::backup_database(config::config().db_path);
#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "src/core/json.hpp"

namespace korvana::scheduler {

struct DbBackupOptions {
  std::chrono::milliseconds offsite_timeout = std::chrono::seconds(300);
};

// The operator command with every "{path}" replaced by `path` quoted for
// the shell where it stands: single-quoted outside quotes, escaped inside a
// double-quoted or single-quoted word the operator wrote (so "{path}" and
// '{path}' keep working as written). A path with blanks or shell characters
// stays one argument.
std::string fill_backup_command(const std::string& command, const std::string& path);

// One backup of `db_path`. Never throws: a missing file or a failed copy
// answers {ok false, status "degraded", degrade_reason}.
Json backup_database(const std::filesystem::path& db_path, const DbBackupOptions& options = {});

}  // namespace korvana::scheduler
