// Watches the statements this thread's connection to the main database
// finishes: each one's SQL text and the virtual machine steps it took
// (SQLite's own count of the work done: every row and index entry visited
// costs steps, whatever the machine's speed), and answers query plans on
// the same connection.
#pragma once
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "src/storage/db.hpp"

namespace korvana::testing {

class StatementProbe {
 public:
  struct Run {
    std::string sql;
    int64_t steps = 0;
  };

  StatementProbe()
      : db_(static_cast<sqlite3*>(
            storage::db().read([](storage::Connection& c) { return c.raw_handle(); }))) {
    // Statements cached on the connection keep what they counted before.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s))
      sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
    sqlite3_trace_v2(db_, SQLITE_TRACE_PROFILE, &StatementProbe::on_trace, this);
  }
  ~StatementProbe() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementProbe(const StatementProbe&) = delete;
  StatementProbe& operator=(const StatementProbe&) = delete;

  const std::vector<Run>& runs() const { return runs_; }
  void clear() { runs_.clear(); }

  // The steps of the finished statements whose text contains `fragment`.
  int64_t steps(const std::string& fragment = "") const {
    int64_t total = 0;
    for (const Run& r : runs_)
      if (r.sql.find(fragment) != std::string::npos) total += r.steps;
    return total;
  }

  // The distinct texts of the finished statements containing `fragment`.
  std::vector<std::string> statements(const std::string& fragment) const {
    std::vector<std::string> out;
    for (const Run& r : runs_)
      if (r.sql.find(fragment) != std::string::npos &&
          std::find(out.begin(), out.end(), r.sql) == out.end())
        out.push_back(r.sql);
    return out;
  }

  // The detail lines of `sql`'s query plan (parameters unbound: the plan of
  // a statement without statistics does not depend on their values).
  std::vector<std::string> plan(const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    const std::string text = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      out.push_back(std::string("prepare failed: ") + sqlite3_errmsg(db_));
      return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
    sqlite3_finalize(s);
    return out;
  }

 private:
  static int on_trace(unsigned type, void* self, void* stmt, void*) {
    if (type != SQLITE_TRACE_PROFILE) return 0;
    auto* s = static_cast<sqlite3_stmt*>(stmt);
    static_cast<StatementProbe*>(self)->runs_.push_back(
        {sqlite3_sql(s), sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1)});
    return 0;
  }

  sqlite3* db_;
  std::vector<Run> runs_;
};

}  // namespace korvana::testing
