// The HR workbench's work-queue stages: every open candidate falls in exactly
// one of thirteen stages, or is closed. The classification reads only what
// it is given (the interaction row, the candidate's interview records and a
// probe for profile signals) and touches no storage; the router gathers the
// rows and shapes the answer.
//
//   auto cls = services::classify_work_queue(inter, records, [&] { return profiled(); });
//   if (cls.stage != "closed") { const auto& def = services::work_queue_stage(cls.stage); ... }
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::services {

// One stage of the queue: its key, label, priority ("urgent", "pending",
// "waiting") and the label of the next action.
struct WorkQueueStage {
  const char* key;
  const char* label;
  const char* priority;
  const char* next_action;
};

// The thirteen stages in funnel order.
const std::vector<WorkQueueStage>& work_queue_stages();
// The stage of `key`; throws std::logic_error for an unknown key ("closed"
// included).
const WorkQueueStage& work_queue_stage(const std::string& key);

// Where a candidate stands: the stage key ("closed" when the candidate leaves
// the queue), the action keys offered, the interview record the stage refers
// to (a pointer into the records given, or nullptr) and, while a 1:1 waits
// for its transcript, that record's match code.
struct WorkQueueClass {
  WorkQueueClass(std::string s, std::vector<std::string> k = {}, const Json* iv = nullptr,
                 Json code = nullptr)
      : stage(std::move(s)), keys(std::move(k)), interview(iv), match_code(std::move(code)) {}
  std::string stage;
  std::vector<std::string> keys;
  const Json* interview;
  Json match_code;
};

// Classifies one candidate. `inter` is the interaction row (an empty object
// when there is none); `records` its interview records in round order (the
// last one not "needs_review" counts); `has_profile_signals` is asked only
// when neither a decision, a block nor an interview decides. In order:
// final decision hire/reject/dropped or a pooled resume → closed; decision
// "pending" → pending_review; a blocking status → needs_followup, drift or
// awaiting_hr; then the latest interview's status; then awaiting_eval or
// awaiting_resume without profile signals, else awaiting_booking.
WorkQueueClass classify_work_queue(const Json& inter, const std::vector<Json>& records,
                                   const std::function<bool()>& has_profile_signals);

// The same rule over typed facts, for callers that classify many
// candidates and build nothing per candidate: the interaction's status and
// final decision ("" without one), whether its stage-3 analysis holds
// anything, and the latest interview record that counts (the last one not
// "needs_review"): its status and whether it holds a transcript.
struct WorkQueueFacts {
  std::string_view status, decision;
  bool stage3 = false;
  bool has_latest = false;
  std::string_view latest_status;
  bool latest_transcript = false;
};
inline constexpr int kWorkQueueClosed = -1;
// The index of the candidate's stage in work_queue_stages(), or
// kWorkQueueClosed.
int work_queue_stage_index(const WorkQueueFacts& facts,
                           const std::function<bool()>& has_profile_signals);
// The action keys a stage offers (by its index).
const std::vector<std::string>& work_queue_action_keys(int stage_index);

// An interaction status that holds the candidate for a person.
bool work_queue_blocked(const std::string& status);
// The row holds a non-blank value under `key` (text not only spaces, a
// non-empty list or object, any number or boolean).
bool work_queue_filled(const Json& row, const char* key);
// Where in the flow a blocked or abnormal candidate stopped (a label), or
// null for the other stages.
Json work_queue_flow_stage(const std::string& stage, const Json& inter);

}  // namespace korvana::domains::hr::services
