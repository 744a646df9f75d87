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
// expects each item before handing it out, and closes its part when done;
// each call names the run it belongs to, so a late word of an earlier run
// changes nothing:
//
//   const int64_t run = open_counted(key, "重新 AI 画像", false);  // 0: one runs
//   expect(key, run); queue(item, run);   // the worker later: outcome(key, run, ...)
//   close_counted(key, run);
//
// "done" comes with the last outcome after every opener closed; current is
// the number of outcomes, and the record gains `run`, `succeeded`, `failed`
// and `failures` ([{data_id, name, reason}], the first kMaxListedFailures).
// A run that heard nothing for kCountedRunIdleSeconds (its items lost, say
// with a stopped queue) no longer holds the key: the next opener starts anew.
inline constexpr size_t kMaxListedFailures = 50;
inline constexpr double kCountedRunIdleSeconds = 1800;
// Opens a counted run (current 0, total 0) and returns its id (above 0). A
// live run of this key is joined when `join` (its id returned, its note
// kept), else 0 is returned.
int64_t open_counted(const std::string& task, const std::string& note, bool join);
// One more item of run `run` is on its way.
void expect(const std::string& task, int64_t run, int64_t items = 1);
// How one item of run `run` went (`reason` when it failed); `name` becomes
// current_item.
void outcome(const std::string& task, int64_t run, const std::string& data_id,
             const std::string& name, bool ok, const std::string& reason = "");
// This opener of run `run` handed out all its items.
void close_counted(const std::string& task, int64_t run);

}  // namespace korvana::domains::hr::ops_progress
