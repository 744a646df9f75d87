#include "src/agent_service/run_records.hpp"

#include <memory>

#include "src/agent/orchestrator.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"

namespace korvana::agent_service {

namespace {

std::shared_ptr<spdlog::logger> run_records_log() {
  return core::logger("src.agent_service.run_records");
}

Json run_records_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json run_records_opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

Json run_records_base(const RunRow& row) {
  return Json{{"id", row.id},
              {"tenant_id", row.tenant_id},
              {"trigger", row.trigger},
              {"data_id", run_records_opt(row.data_id)},
              {"job_id", run_records_opt(row.job_id)},
              {"candidate_name", run_records_opt(row.candidate_name)},
              {"owner_user_id", run_records_opt(row.owner_user_id)}};
}

// Runs one write; a failure is logged with `what` and swallowed (the
// caller's run goes on without its row).
template <class F>
void run_records_write(const char* what, const std::string& run_id, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    run_records_log()->error("[agent_runner] {} 写入失败 agent_run={} err={}", what, run_id,
                             e.what());
  }
}

// `value` as stored in a turn: whole when its JSON text has at most
// kStoredToolTextChars characters, else a marked preview of that text.
Json run_records_cut(const Json& value) {
  if (value.is_null()) return value;
  const std::string text = value.is_string() ? value.get<std::string>() : dump_stored(value);
  const size_t size = core::utf8_length(text);
  if (size <= kStoredToolTextChars) return value;
  return Json{{"_truncated", true},
              {"_size", size},
              {"_max", kStoredToolTextChars},
              {"_preview", core::utf8_prefix(text, kStoredToolTextChars)}};
}

// A turn as stored: tool results and call arguments cut to the bound.
Json run_records_stored_turn(const agent_runtime::AgentTurn& turn) {
  Json out = turn.to_dict();
  for (Json& entry : out["tool_results"]) {
    if (!entry.is_object()) continue;
    if (entry.contains("output")) entry["output"] = run_records_cut(entry["output"]);
    if (entry.contains("error")) entry["error"] = run_records_cut(entry["error"]);
  }
  for (Json& call : out["assistant_tool_calls"]) {
    if (call.is_object() && call.contains("arguments"))
      call["arguments"] = run_records_cut(call["arguments"]);
  }
  return out;
}

}  // namespace

std::string error_text(const std::exception& e) {
  return agent::error_type_name(e) + ": " + e.what();
}

void persist_started(const RunRow& row) {
  run_records_write("started row", row.id, [&] {
    Json values = run_records_base(row);
    values["job_title"] = run_records_opt(row.job_title);
    values["status"] = "running";
    values["system_prompt"] = row.system_prompt;
    values["user_query"] = row.user_query;
    values["started_at"] = core::to_stored_text(core::now_utc());
    values["correlation_id"] = run_records_opt(row.correlation_id);
    values["degraded"] = row.degrade_reason.has_value();
    if (row.degrade_reason) values["degrade_reason"] = *row.degrade_reason;
    domains::hr::repo::insert_agent_run(values);
  });
}

void persist_skipped_debounce(const RunRow& row, int window_seconds) {
  run_records_write("skipped row", row.id, [&] {
    const std::string now = core::to_stored_text(core::now_utc());
    Json values = run_records_base(row);
    values["status"] = "skipped_debounce";
    values["started_at"] = now;
    values["ended_at"] = now;
    values["error_message"] =
        "cross-path debounce(" + std::to_string(window_seconds) + "s): 已有近窗 run 占用";
    values["degraded"] = true;
    values["degrade_reason"] = "skipped_debounce";
    domains::hr::repo::insert_agent_run(values);
  });
}

void persist_done(const std::string& run_id, const agent_runtime::AgentResult& result,
                  bool keep_cancel_mark) {
  run_records_write("end row", run_id, [&] {
    Json turns = Json::array();
    for (const auto& turn : result.turns) turns.push_back(run_records_stored_turn(turn));
    Json values = {{"final_response", run_records_opt(result.final_response)},
                   {"turns_json", dump_stored(turns)},
                   {"total_duration_ms", result.total_duration_ms},
                   {"total_prompt_tokens", result.total_prompt_tokens},
                   {"total_completion_tokens", result.total_completion_tokens}};
    if (keep_cancel_mark) {
      // Only the trace of what the run did; the status is the cancel's.
      domains::hr::repo::update_agent_run(run_id, values);
      return;
    }
    values["status"] = agent_runtime::status_value(result.status);
    values["error_message"] = run_records_opt(result.error);
    values["ended_at"] = core::to_stored_text(core::now_utc());
    domains::hr::repo::update_agent_run(run_id, values);
  });
}

void persist_cancelled(const std::string& run_id) {
  run_records_write("cancel mark", run_id,
                    [&] { domains::hr::repo::mark_agent_run_cancelled(run_id, "task cancelled"); });
}

void persist_failed(const std::string& run_id, const std::string& error) {
  run_records_write("failed row", run_id, [&] {
    domains::hr::repo::update_agent_run(run_id,
                                        Json{{"status", "failed"},
                                             {"error_message", error},
                                             {"ended_at", core::to_stored_text(core::now_utc())}});
  });
}

}  // namespace korvana::agent_service
