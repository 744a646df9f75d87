/*
 * Copies a database through SQLite's backup API: the old target is deleted, both files are opened
 * on handles that close themselves, and one step moves the pages across.
 */
#include "src/storage/online_backup.hpp"

#include <sqlite3.h>

#include <memory>

#include "src/storage/db.hpp"

namespace korvana::storage {
namespace {

namespace fs = std::filesystem;

struct OnlineBackupCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using OnlineBackupHandle = std::unique_ptr<sqlite3, OnlineBackupCloser>;

OnlineBackupHandle online_backup_open(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // SQLite can return a handle even when the open fails, so it is owned before rc is checked and
  // the throw closes it too.
  OnlineBackupHandle handle(raw);
  if (rc != SQLITE_OK) {
    throw DbError("open " + file.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)),
                  rc, rc);
  }
  sqlite3_busy_timeout(raw, 30000);
  return handle;
}

}  // namespace

void online_backup(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::remove(target, ec);
  try {
    OnlineBackupHandle from = online_backup_open(source, SQLITE_OPEN_READONLY);
    OnlineBackupHandle to = online_backup_open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
    if (!backup) {
      int code = sqlite3_errcode(to.get());
      throw DbError(std::string("backup init: ") + sqlite3_errmsg(to.get()), code, code);
    }
    int rc = sqlite3_backup_step(backup, -1);
    // Finished before rc is tested, so the throw cannot leak the backup object.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw DbError(std::string("backup step: ") + sqlite3_errstr(rc), rc, rc);
  } catch (...) {
    // Unwinding has already closed both handles, so the target is no longer open here.
    fs::remove(target, ec);
    throw;
  }
}

}  // namespace korvana::storage
