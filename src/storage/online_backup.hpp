// A consistent copy of a live SQLite database file through SQLite's online
// backup (a plain file copy of a database in write-ahead-log mode can miss
// committed pages that still sit in the log).
#pragma once
#include <filesystem>

namespace korvana::storage {

// Copies `source` into a new database file `target` (replaced when
// present) from fresh connections on both, closed afterwards. Throws
// DbError naming the step and SQLite's message when a step fails; a partly
// written target is removed then.
void online_backup(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace korvana::storage
