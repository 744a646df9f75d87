/*
 * Writes the life of an agent run to its database row. A run gets either a started row, later
 * closed by a done, cancelled or failed write, or a single skipped row that is already closed.
 * Start writes give up after a few attempts and report it, while end writes block the caller and
 * repeat until one lands. Before an end write, the answer and the turns are cut to fixed bounds.
 * Both retry loops take their hooks from shared state behind one mutex.
 */
#include "src/agent_service/run_records.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "src/agent/orchestrator.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"

namespace korvana::agent_service {

namespace {

std::shared_ptr<spdlog::logger> run_records_log() {
  return core::logger("src.agent_service.run_records");
}

// An absent value becomes JSON null, so the key is still present in the row's values.
Json run_records_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json run_records_opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// The columns common to the started and the skipped row; callers add the status and times.
Json run_records_base(const RunRow& row) {
  return Json{{"id", row.id},
              {"tenant_id", row.tenant_id},
              {"trigger", row.trigger},
              {"data_id", run_records_opt(row.data_id)},
              {"job_id", run_records_opt(row.job_id)},
              {"candidate_name", run_records_opt(row.candidate_name)},
              {"owner_user_id", run_records_opt(row.owner_user_id)}};
}

// `value` as stored in a turn: whole when its JSON text has at most
// kStoredToolTextChars characters, else a marked preview of that text.
Json run_records_cut(const Json& value) {
  if (value.is_null()) return value;
  // A string is measured by its own characters, other values by their JSON text. A value that fits
  // keeps its type, while a longer one becomes an object: with a bound of 5, "abcdefg" would be
  // stored with _size 7 and _preview "abcde".
  const std::string text = value.is_string() ? value.get<std::string>() : dump_stored(value);
  const size_t size = core::utf8_length(text);
  if (size <= kStoredToolTextChars) return value;
  return Json{{"_truncated", true},
              {"_size", size},
              {"_max", kStoredToolTextChars},
              {"_preview", core::utf8_prefix(text, kStoredToolTextChars)}};
}

// Text as stored: whole up to `max` characters, else its first `max`
// marked as cut.
std::string run_records_cut_text(const std::string& text, size_t max) {
  const size_t size = core::utf8_length(text);
  if (size <= max) return text;
  // The mark is added after the cut, so the result is longer than `max` by the mark's length.
  return core::utf8_prefix(text, max) + "…（已截断，共 " + std::to_string(size) + " 字符）";
}

// Keeps the first kStoredCallsPerTurn entries of a list; true when it cut.
bool run_records_keep_first(Json& list) {
  if (!list.is_array() || list.size() <= kStoredCallsPerTurn) return false;
  Json kept = Json::array();
  // The entries are moved out, which is fine because `list` is replaced right after.
  for (size_t i = 0; i < kStoredCallsPerTurn; ++i) kept.push_back(std::move(list[i]));
  list = std::move(kept);
  return true;
}

// A turn as stored: its text, names, call arguments and tool results cut
// to their bounds, and at most kStoredCallsPerTurn calls with their results
// (then `tool_calls_cut` says how many there were).
Json run_records_stored_turn(const agent_runtime::AgentTurn& turn) {
  Json out = turn.to_dict();
  if (out["assistant_content"].is_string())
    out["assistant_content"] =
        run_records_cut_text(out["assistant_content"].get<std::string>(), kStoredAnswerChars);
  // Both counts are taken before the lists are cut, as they must report the original numbers.
  const size_t calls = out["assistant_tool_calls"].size();
  const size_t results = out["tool_results"].size();
  // Two separate statements on purpose: joined in one `||`, a cut of the calls would skip the cut
  // of the results.
  const bool cut_calls = run_records_keep_first(out["assistant_tool_calls"]);
  const bool cut_results = run_records_keep_first(out["tool_results"]);
  if (cut_calls || cut_results)
    out["tool_calls_cut"] = {{"kept", kStoredCallsPerTurn}, {"calls", calls}, {"results", results}};
  // Runs after the lists were shortened, so no work goes into entries that are dropped. `out` is a
  // separate record, and the turn itself keeps its full values.
  for (Json& entry : out["tool_results"]) {
    if (!entry.is_object()) continue;
    if (entry["name"].is_string()) entry["name"] = agent::echo_name(entry["name"].get<std::string>());
    if (entry.contains("output")) entry["output"] = run_records_cut(entry["output"]);
    if (entry.contains("error")) entry["error"] = run_records_cut(entry["error"]);
  }
  for (Json& call : out["assistant_tool_calls"]) {
    if (!call.is_object()) continue;
    if (call["name"].is_string()) call["name"] = agent::echo_name(call["name"].get<std::string>());
    if (call.contains("arguments")) call["arguments"] = run_records_cut(call["arguments"]);
  }
  return out;
}

// The stored turns of a run, within kStoredTraceChars as a whole: the
// turns past the bound keep only their index, marked `trace_cut`.
Json run_records_stored_turns(const std::vector<agent_runtime::AgentTurn>& turns) {
  Json out = Json::array();
  size_t used = 0;
  for (const auto& turn : turns) {
    // Once the bound is passed, `used` stays above it, so later turns are neither converted nor
    // stored, however small. With a bound of 100 and turns of 60, 50 and 10 characters, the first
    // is stored, the second raises `used` to 110 and is reduced, and the third is reduced too.
    // What remains is therefore an unbroken beginning of the run.
    if (used <= kStoredTraceChars) {
      Json stored = run_records_stored_turn(turn);
      used += core::utf8_length(dump_stored(stored));
      if (used <= kStoredTraceChars) {
        out.push_back(std::move(stored));
        continue;
      }
    }
    // The reduced form keeps the keys of a turn with empty lists, so a reader can walk all turns
    // alike. Its own size is not added to `used`, so the final text may exceed the bound a little.
    out.push_back({{"turn_index", turn.turn_index},
                   {"assistant_content", nullptr},
                   {"assistant_tool_calls", Json::array()},
                   {"finish_reason", turn.finish_reason ? Json(*turn.finish_reason) : Json()},
                   {"tool_results", Json::array()},
                   {"duration_ms", turn.duration_ms},
                   {"model", turn.model},
                   {"trace_cut", true}});
  }
  return out;
}

// The candidates the run's calls name, read from the calls as the model
// made them (before any cut).
Json run_records_named(const std::vector<agent_runtime::AgentTurn>& turns) {
  Json dicts = Json::array();
  for (const auto& turn : turns) {
    Json calls = Json::array();
    for (const auto& c : turn.assistant_tool_calls) calls.push_back(c.to_dict());
    // Wrapped under the same key a stored turn uses, the shape handed to named_data_ids_of.
    // Reading the stored turns instead would miss candidates named in calls that were cut away.
    dicts.push_back({{"assistant_tool_calls", std::move(calls)}});
  }
  return domains::hr::repo::named_data_ids_of(dicts);
}

// The trace columns of a run's outcome.
Json run_records_trace(const agent_runtime::AgentResult& result) {
  std::optional<std::string> answer;
  if (result.final_response)
    answer = run_records_cut_text(*result.final_response, kStoredAnswerChars);
  // The preview is derived from the answer after its cut, but the candidate ids come from the
  // uncut turns. `turns_json` is JSON text, not a nested value.
  return Json{{"final_response", run_records_opt(answer)},
              {"turns_json", dump_stored(run_records_stored_turns(result.turns))},
              {"response_preview", domains::hr::repo::response_preview_of(answer)},
              {"named_data_ids", run_records_named(result.turns)},
              {"total_duration_ms", result.total_duration_ms},
              {"total_prompt_tokens", result.total_prompt_tokens},
              {"total_completion_tokens", result.total_completion_tokens}};
}

// Guards both sets of hooks below. Function-local statics are initialised on first use, so no
// order of start-up matters.
std::mutex& run_records_seams_mu() {
  static std::mutex mu;
  return mu;
}
EndWriteSeams& run_records_seams() {
  static EndWriteSeams seams;
  return seams;
}
EndWriteSeams& run_records_start_seams() {
  static EndWriteSeams seams;
  return seams;
}

// The run's one end write, tried until it lands.
void run_records_end(const std::string& run_id, const Json& end, const Json& trace) {
  std::chrono::milliseconds pause = kEndWriteRetryFirst;
  // There is no attempt limit: the loop ends only when end_agent_run returns, so the calling
  // thread stays here as long as the database keeps failing.
  for (int attempt = 1;; ++attempt) {
    EndWriteSeams seams;
    {
      // The hooks are copied under the lock and called after it is released, so a slow hook holds
      // up nobody and may itself set new hooks. Copying on each attempt lets a change take effect
      // at the next one.
      std::lock_guard lock(run_records_seams_mu());
      seams = run_records_seams();
    }
    try {
      // Inside the try, so a hook that throws acts like a failed write and leads to a retry.
      if (seams.before) seams.before(run_id);
      // False means another writer ended the run first. That is a final result, not a failure, so
      // it is logged and not tried again.
      const bool won = domains::hr::repo::end_agent_run(run_id, end, trace);
      if (!won)
        run_records_log()->info("[agent_runner] run already ended, trace kept agent_run={} status={}",
                                run_id, json_str(end, "status"));
      return;
    } catch (const std::exception& e) {
      run_records_log()->error(
          "[agent_runner] end row 写入失败，{}ms 后重试 agent_run={} attempt={} err={}",
          pause.count(), run_id, attempt, e.what());
    }
    if (seams.wait) {
      seams.wait(pause);
    } else {
      core::sleep_for(pause);
    }
    // The pause doubles up to the maximum: starting from 100 ms with a maximum of 500, it would
    // run 100, 200, 400, 500, 500.
    pause = std::min(pause * 2, kEndWriteRetryMax);
  }
}

// The row a run starts with: tried again while the database is busy,
// kStartWriteAttempts times in all. Whether it was written (a queued row
// cancelled meanwhile counts as written: its run ends at once).
bool run_records_start(const std::string& run_id, const char* what, const Json& values) {
  std::chrono::milliseconds pause = kStartWriteRetryFirst;
  for (int attempt = 1;; ++attempt) {
    EndWriteSeams seams;
    {
      std::lock_guard lock(run_records_seams_mu());
      seams = run_records_start_seams();
    }
    try {
      if (seams.before) seams.before(run_id);
      domains::hr::repo::start_agent_run(values);
      return true;
    } catch (const std::exception& e) {
      // Only a busy database is worth another try; other errors end the loop at the first attempt.
      // With 3 attempts allowed there would be two pauses, the second twice as long as the first.
      if (!domains::hr::repo::database_busy(e) || attempt >= kStartWriteAttempts) {
        run_records_log()->error("[agent_runner] {} 写入失败 agent_run={} attempt={} err={}", what,
                                 run_id, attempt, e.what());
        return false;
      }
      run_records_log()->warn("[agent_runner] {} 写入失败，{}ms 后重试 agent_run={} attempt={} err={}",
                              what, pause.count(), run_id, attempt, e.what());
    }
    if (seams.wait) {
      seams.wait(pause);
    } else {
      core::sleep_for(pause);
    }
    // Needs no upper limit, unlike the end write, because the number of attempts is bounded.
    pause *= 2;
  }
}

}  // namespace

std::string error_text(const std::exception& e) {
  return agent::error_type_name(e) + ": " + e.what();
}

// Returns false when the row could not be written, which the caller has to handle, as no exception
// reports it.
bool persist_started(const RunRow& row) {
  Json values = run_records_base(row);
  values["job_title"] = run_records_opt(row.job_title);
  values["status"] = "running";
  values["system_prompt"] = row.system_prompt;
  values["user_query"] = row.user_query;
  values["started_at"] = core::to_stored_text(core::now_utc());
  values["correlation_id"] = run_records_opt(row.correlation_id);
  values["named_data_ids"] = Json::array();
  // Derived from the reason, so the flag and the text cannot disagree. Without a reason the
  // `degrade_reason` key is left out altogether.
  values["degraded"] = row.degrade_reason.has_value();
  if (row.degrade_reason) values["degrade_reason"] = *row.degrade_reason;
  return run_records_start(row.id, "started row", values);
}

void persist_skipped_debounce(const RunRow& row, int window_seconds) {
  // One reading serves as both start and end, giving the row a duration of zero. A failed write is
  // logged and otherwise ignored.
  const std::string now = core::to_stored_text(core::now_utc());
  Json values = run_records_base(row);
  values["status"] = "skipped_debounce";
  values["started_at"] = now;
  values["ended_at"] = now;
  values["error_message"] =
      "cross-path debounce(" + std::to_string(window_seconds) + "s): 已有近窗 run 占用";
  values["degraded"] = true;
  values["degrade_reason"] = "skipped_debounce";
  values["named_data_ids"] = Json::array();
  (void)run_records_start(row.id, "skipped row", values);
}

void persist_done(const std::string& run_id, const agent_runtime::AgentResult& result) {
  // The end record is the trace plus status, error and end time. The trace is also passed on its
  // own, without a status, for a run that something else has already ended.
  Json end = run_records_trace(result);
  end["status"] = agent_runtime::status_value(result.status);
  end["error_message"] = run_records_opt(result.error);
  end["ended_at"] = core::to_stored_text(core::now_utc());
  run_records_end(run_id, end, run_records_trace(result));
}

void persist_cancelled(const std::string& run_id, const agent_runtime::AgentResult* partial) {
  // Without a partial result the trace is an empty object, so the write carries just the status
  // and end time.
  Json trace = partial ? run_records_trace(*partial) : Json::object();
  Json end = trace;
  end["status"] = "cancelled";
  end["ended_at"] = core::to_stored_text(core::now_utc());
  run_records_end(run_id, end, trace);
}

// Takes no result, so the row gets the error but no turns, answer or token counts.
void persist_failed(const std::string& run_id, const std::string& error) {
  run_records_end(run_id,
                  Json{{"status", "failed"},
                       {"error_message", error},
                       {"ended_at", core::to_stored_text(core::now_utc())}},
                  Json::object());
}

// Replaces the whole set, so a default-constructed value brings back the initial behaviour. An
// attempt that has already copied its hooks finishes with the old ones.
void set_end_write_seams_for_tests(EndWriteSeams seams) {
  std::lock_guard lock(run_records_seams_mu());
  run_records_seams() = std::move(seams);
}

void set_start_write_seams_for_tests(EndWriteSeams seams) {
  std::lock_guard lock(run_records_seams_mu());
  run_records_start_seams() = std::move(seams);
}

}  // namespace korvana::agent_service
