// The live interview assistant. Every newly stored transcript sentence
// nudges the assistant of its interview (`note_bubble`); a maintainer loop
// then asks the LLM, over the newest window of the talk, to keep a rolling
// list of topic lines (exactly one "open", sealed lines never change,
// numbers only grow) and to propose per-dimension scores. Proposals pass
// the sentinel and the scoring rules below and become AI score events
// (score_events). Changes are published as "interview_assist" events to
// the tenant's live feed and the list is stored in assist_cards_json.
//
// Threads: one maintainer loop per interview at a time (a burst of
// sentences during one LLM call costs exactly one more step); across all
// interviews at most one assistant LLM call is in flight. Every failure of
// a step degrades to a "degraded" event instead of stopping the interview.
// After a restart or a stop, new topic lines continue numbering after the
// highest round stored for the interview.
//
//   note_bubble(7, "c1", "candidate", "我之前做过三年后端");   // "noted"
//   reset_session(7);                                             // at the stop
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::interview {

inline constexpr size_t kAssistMaxLines = 50;
inline constexpr size_t kAssistWindowSegments = 30;
// Characters of the window an "assist" trace entry keeps (the newest).
inline constexpr size_t kAssistTraceWindowChars = 4000;
inline constexpr int kAssistMaxTokens = 400;
inline constexpr int kMaxUpdatesPerSlotAndLine = 3;

// The assistant's state of one interview (owned by the assistant; steps of
// one interview never overlap).
struct AssistSession {
  int64_t interview_id = 0;
  std::string tenant_id;
  std::optional<std::string> system;
  std::optional<std::string> data_id;
  std::optional<int64_t> job_id;
  Json scores = Json::array();  // topic lines {round, question, comment, score, status, ts}
  std::optional<std::string> rubric;
  std::optional<std::string> target_profile;
  int64_t round_floor = 0;  // highest round stored before this session
  bool dirty = false;
  bool running = false;
  core::CancelToken cancel;
};

// ---- Entry points ----

// "ignored" for blank text; otherwise marks the session dirty (creating
// it), kicks the maintainer and answers "noted".
std::string note_bubble(int64_t interview_id, const std::string& tenant_id,
                        const std::string& role, const std::string& text);
// Removes the session and cancels its running step (nothing is traced or
// published for a cancelled step).
void reset_session(int64_t interview_id);

// The model call: (system, user, cancel) → reply text. The default is the
// chat client with max_tokens 400, temperature 0.3 and JSON mode.
using AssistChatFn =
    std::function<std::string(const std::string&, const std::string&, const core::CancelToken&)>;
void set_assist_chat(AssistChatFn chat);  // {} restores the default

// Tests: the topic lines of a live session (null without one), waiting
// until no maintainer loop runs, and dropping every session.
Json assist_session_lines(int64_t interview_id);
void wait_assist_idle();
void reset_assist_for_tests();

// ---- Pure parts of a step ----

// The reply as {open_question, open_eval (object or null), new_question
// (text or null), dimension_updates, degraded, degrade_reason}; nothing
// when it is not a JSON object (a ```json fence is stripped).
std::optional<Json> parse_maintainer(const std::string& raw);
// (new lines, assist events). New lines are numbered after the last line,
// or after `round_floor` when the list is empty.
std::pair<Json, Json> reconcile(const Json& rounds, const Json& out, int64_t round_floor = 0);
// The maintainer's user message.
std::string build_maintainer_user(const Json& rounds, const std::string& window);

// ---- Dimension scoring ----

// The rule-based judge of whether the window holds a scorable answer.
Json sentinel_decision(const std::string& window);
// Keys of the `dimensions` object of the JSON after the rubric block's last
// "评分标准:"; empty (no check) when there is none.
std::set<std::string> rubric_slots(const std::string& rubric_text);
// 12 for "high", 8 for "medium", 3 otherwise.
int step_limit(const std::string& confidence);
// (round, question) of the last line; (null, null) for no line.
std::pair<Json, Json> current_round_for_update(const Json& rounds);
// Applies the output's dimension updates; returns the ids written. Without
// a sentinel record one is computed and appended to the "sentinel" trace.
std::vector<int64_t> apply_dimension_updates(AssistSession& session, const Json& out,
                                             const Json& rounds, const std::string& data_id,
                                             const std::string& window,
                                             const Json* sentinel = nullptr);
// Rolls back slots whose net movement within the sealed line contradicts
// the line's final score; returns the ids written.
std::vector<int64_t> reconcile_sealed_round(AssistSession& session, const Json& sealed_line,
                                            const std::string& data_id);

}  // namespace korvana::domains::hr::interview
