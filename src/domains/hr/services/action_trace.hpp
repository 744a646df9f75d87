// The action trace store: one JSON line per timed step of site work, in one
// file per local day under `traces/` of the user data root, with failure
// screenshots under `screenshots/`; and the performance dashboard's
// readings over those files (timings per action, candidates, a candidate's
// timeline, a summary).
//
// Writing never fails its caller: a record that cannot be written is lost.
// Every record carries the tenant it was written in (`tenant_id`, from the
// tenant context when the caller gave none); readers filter by tenant
// unless asked for all. Times: `ts` epoch seconds of the installed clock,
// `ts_human` and the file's day in the machine's local time.
//
//   Json rec = {{"action", "open_candidate"}, {"duration_ms", 120}, {"success", true}};
//   trace::write_trace(rec);
//   Json rows = trace::timings(trace::read_window(1, "co1"));
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::trace {

std::filesystem::path traces_dir();
std::filesystem::path shots_dir();
// The day file of the local date of `epoch_seconds` ("YYYY-MM-DD.jsonl").
std::filesystem::path day_file(double epoch_seconds);

// True for 12 lower-case hexadecimal characters (a trace id, and the only
// screenshot file names accepted).
bool is_trace_id(const std::string& id);
// A fresh trace id: the first 12 characters of a random UUID's hex form.
std::string new_trace_id();
// The screenshot file of a trace id; nothing for an id that is not one.
std::optional<std::filesystem::path> screenshot_path(const std::string& trace_id);

// Completes `record` in place (ts, ts_human, tenant_id when absent) and
// appends it to today's file. Never throws.
void write_trace(Json& record);
// The first record with this trace id in today's file and the six days
// before, newest day first; null when none (or the id is not one).
Json find_trace(const std::string& trace_id);
// The last `limit` records of today's file, oldest first (lines that are
// not JSON left out); empty for a limit of zero or below.
std::vector<Json> list_recent_traces(int limit = 20);

// The records of the last `hours` hours (`ts` at or after now - hours), from
// every day file the window touches, newest day first and file order
// within a day; of `tenant` only, or of every tenant when `tenant` is empty.
std::vector<Json> read_window(double hours, const std::string& tenant);

// The label of a step key ("未知动作" for an empty one; the key itself for
// an unknown one).
std::string action_cn(const std::string& action);

// Per action: count, fail_count, fail_rate, avg_ms, p50_ms, p95_ms, max_ms,
// slowest average first.
Json timings(const std::vector<Json>& records);
// Candidates by name, most recently seen first, at most `limit`.
Json candidates(const std::vector<Json>& records, int64_t limit);
// The timeline of one candidate name, oldest first.
Json candidate_timeline(const std::vector<Json>& records, const std::string& name);
// trace_count, candidate_count, fail_count, total_duration_sec,
// actions_breakdown (most frequent first).
Json summary(const std::vector<Json>& records);

}  // namespace korvana::domains::hr::trace
