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

// A counted run: its items are handed to workers, and the record ends only
// when every item has told how it went, so a page sees what happened, not
// what was handed out. Whoever hands out items opens (or joins) the run,
// expects each item before handing it out, and closes its part when done:
//
//   if (!open_counted(key, "重新 AI 画像", false)) return;  // one at a time
//   expect(key); queue(item);     // the worker later: outcome(key, ...)
//   close_counted(key);
//
// "done" comes with the last outcome after every opener closed; current is
// the number of outcomes, and the record gains `succeeded`, `failed` and
// `failures` ([{data_id, name, reason}], the first kMaxListedFailures).
inline constexpr size_t kMaxListedFailures = 50;
// Opens a counted run (current 0, total 0). A run of this key that is
// running is joined when `join` (its note kept), else false is returned.
bool open_counted(const std::string& task, const std::string& note, bool join);
// One more item is on its way; nothing without a running counted record.
void expect(const std::string& task, int64_t items = 1);
// How one item went (`reason` when it failed); `name` becomes current_item.
void outcome(const std::string& task, const std::string& data_id, const std::string& name,
             bool ok, const std::string& reason = "");
// This opener handed out all its items.
void close_counted(const std::string& task);

}  // namespace korvana::domains::hr::ops_progress
