// The start-up migration: brings a database file of any earlier version up
// to the current schema, rebuilds indexes, backfills derived values and
// seeds defaults. Run once per process start, before the web application
// exists; safe to run any number of times on the same file.
//
// Steps are guarded (a failure is logged with its own "[migrate ...]" line
// and the run goes on; the step is tried again at the next start) or
// unguarded (the plain column additions and table creation: a failure ends
// the run). Every step that changes rows touches only rows still in their
// old state, seeds only empty tables, and records the one-time steps in
// `migration_markers`.
#pragma once
#include <string>
#include <string_view>

namespace korvana::migrate {

// Runs every step in order on the main database. Never throws: a failure
// that ends the run is printed as "[migrate] 启动迁移失败（不致命）: <error>"
// and the process goes on with what the run completed.
void run();

// True when the main database has the table.
bool table_exists(std::string_view table);
// True when the table-info pragma of the table lists the column.
bool column_exists(std::string_view table, std::string_view column);

// Adds `column` with `definition` (a code constant such as
// "INTEGER DEFAULT 1") in its own transaction and logs
// "[migrate] <table> + <column> <definition>". Does nothing when the table
// is missing or already has the column. Unsafe identifiers or definitions
// throw std::invalid_argument; database errors throw.
void add_column(std::string_view table, std::string_view column, std::string_view definition);

// The marker of the one-time switch-off of default Saturday interview times.
inline constexpr std::string_view kSaturdayOffMarker = "saturday_defaults_off";
// Whether the main database holds the named one-time marker.
bool has_marker(std::string_view name);

}  // namespace korvana::migrate
