// The `agent_runs` row of a server-side agent run. Each writer opens its own
// short transaction, commits, and logs instead of throwing on failure. A
// run starts only once its started row is written; its end is written
// once, tried until it lands.
//
//   if (!persist_started({.id = run_id, .trigger = "inbound", ...})) return;
//   persist_done(run_id, result);
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "src/agent_runtime/types.hpp"

namespace korvana::agent_service {

// What the started row and the skipped row hold.
struct RunRow {
  std::string id;
  std::string trigger;
  std::optional<std::string> data_id;
  std::optional<int64_t> job_id;
  std::optional<std::string> candidate_name = "?";
  std::optional<std::string> job_title;
  std::string system_prompt;
  std::string user_query;
  std::optional<std::string> correlation_id;
  std::optional<int64_t> owner_user_id;
  std::string tenant_id;
  std::optional<std::string> degrade_reason;  // set: degraded
};

// Characters of one tool result (output or error) and of one call's
// arguments kept in a stored turn; longer ones are stored as a marked
// preview ({"_truncated", "_size", "_max", "_preview"}). The model saw them
// whole, within the tool's own size limit.
inline constexpr size_t kStoredToolTextChars = 4000;
// Calls (with their results) kept per stored turn; the rest are counted in
// the turn's `tool_calls_cut`.
inline constexpr size_t kStoredCallsPerTurn = 32;
// Characters of the answer and of a turn's text kept; longer ones are cut
// and marked "…（已截断，共 N 字符）". Tool names are cut like echoed ones.
inline constexpr size_t kStoredAnswerChars = 20000;
// Characters of a run's stored turns as a whole; the turns past it keep
// their index only, marked `trace_cut`.
inline constexpr size_t kStoredTraceChars = 1000000;

// A new row in status "running", started now (UTC); a row queued for the
// run is written over unless it was cancelled meanwhile. A write the busy
// database refused is tried again, kStartWriteAttempts times in all with
// kStartWriteRetryFirst doubling between them. False when the row was not
// written (logged): the run must not go on, since nothing would list it.
[[nodiscard]] bool persist_started(const RunRow& row);
inline constexpr int kStartWriteAttempts = 3;
inline constexpr std::chrono::milliseconds kStartWriteRetryFirst{250};
// A new row (or the queued one) in status "skipped_debounce" that started
// and ended now, with
// the error "cross-path debounce(<window>s): 已有近窗 run 占用" and the
// degrade reason "skipped_debounce"; tried like the started row, a final
// failure logged.
void persist_skipped_debounce(const RunRow& row, int window_seconds);
// A run's end is written once (repo::end_agent_run): the first end wins,
// a later one only adds its trace. An end write that fails (the database
// busy past its wait) is tried again on a steady back-off, kEndWriteRetryFirst
// doubling up to kEndWriteRetryMax between attempts, until it lands.

// The loop's outcome: its status, answer, turns and totals, ended now. A
// run already cancelled keeps "cancelled" and gains the trace.
void persist_done(const std::string& run_id, const agent_runtime::AgentResult& result);
// Status "cancelled", ended now, with the turns that ran when `partial` is
// given; an empty error becomes "task cancelled" (a note already there,
// such as the cancel route's, is kept). A run already ended keeps its end
// and gains the trace.
void persist_cancelled(const std::string& run_id,
                       const agent_runtime::AgentResult* partial = nullptr);
// Status "failed" with `error`, ended now, unless the run already ended.
void persist_failed(const std::string& run_id, const std::string& error);

inline constexpr std::chrono::milliseconds kEndWriteRetryFirst{500};
inline constexpr std::chrono::milliseconds kEndWriteRetryMax{30000};

// Test seams of the end write, and of the started (or skipped) row:
// `before` runs ahead of each attempt (a throw fails that attempt), `wait`
// replaces the steady wait between attempts. Empty functions restore the
// defaults.
struct EndWriteSeams {
  std::function<void(const std::string& run_id)> before;
  std::function<void(std::chrono::milliseconds)> wait;
};
void set_end_write_seams_for_tests(EndWriteSeams seams);
void set_start_write_seams_for_tests(EndWriteSeams seams);

// "<error type>: <message>", the form stored for failures.
std::string error_text(const std::exception& e);

}  // namespace korvana::agent_service
