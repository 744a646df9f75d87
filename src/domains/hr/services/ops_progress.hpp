// In-memory progress of long maintenance runs, one record per task key, so a
// route can start a run on a background thread, answer at once and let the
// page poll. Process-wide, guarded by one mutex, not persisted.
//
//   ops_progress::start("rescore:c1", 40, "v2 画像管线");
//   ops_progress::step("rescore:c1", 3, "张三");
//   ops_progress::done("rescore:c1", {{"enqueued", 40}});
//   Json s = ops_progress::status("rescore:c1");   // {task, status, current, ...}
#pragma once
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::ops_progress {

// Creates or replaces the record: "running", current 0, empty current_item.
void start(const std::string& task, int64_t total, const std::string& note = "");
// Sets current (and current_item when non-empty, with the key of the row
// it names, for readers who may not see every row); nothing without a record.
void step(const std::string& task, int64_t current, const std::string& current_item = "",
          const std::string& current_key = "");
// "done" with the result; current becomes total when it fell short.
void done(const std::string& task, const Json& result = nullptr);
// "failed" with the error text.
void fail(const std::string& task, const std::string& error);
// {status: "unknown", task} without a record; else {task, status, current,
// total, current_item, elapsed, note, result, error}. `task` names the
// record as `shown_as` when given (per-tenant keys answer their plain name).
// `current_key`, when given, receives the key step() gave with the item.
Json status(const std::string& task, const std::string& shown_as = "",
            std::string* current_key = nullptr);
bool is_running(const std::string& task);
// Starts the record only when none of this key is running; true when started.
bool try_start(const std::string& task, int64_t total, const std::string& note = "");
void clear(const std::string& task);

}  // namespace korvana::domains::hr::ops_progress
