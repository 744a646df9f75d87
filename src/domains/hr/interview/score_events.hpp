// Interview score events: the append-only stream of per-dimension scores
// (by the live assistant, "ai", or by HR, "hr"), the dimension cache on the
// interview record that is rebuilt from it, and the three trace lists that
// keep what the assistant saw and decided ("assist", "sentinel",
// "scoring").
//
// Every function takes the tenant last; empty means the current tenant.
// Each call runs on its own short database session. Events are inserted
// and never changed; the cache can always be rebuilt from the stream.
//
//   int64_t id = append_event({.interview_id = 7, .data_id = "c1", .slot = "A",
//                              .score = 80, .actor = "hr", .actor_user_id = 3});
//   auto [dims, live] = rebuild_cache(7);          // live total or nothing
//   append_trace(7, "scoring", {{"validation_status", "applied"}});
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "src/core/json.hpp"

namespace korvana::domains::hr::interview {

// Evidence is stored cut to this many characters.
inline constexpr size_t kEvidenceMaxChars = 240;

struct ScoreEventInput {
  int64_t interview_id = 0;
  std::string data_id;
  std::string slot;
  std::optional<int64_t> score;
  std::string evidence;
  std::optional<int64_t> source_round;
  std::string actor;  // "ai" or "hr"
  std::optional<int64_t> actor_user_id;
  std::optional<std::string> confidence;
  std::string event_kind = "realtime_update";  // empty: "realtime_update"
  std::optional<std::string> source_question;
  std::optional<int64_t> previous_score;
  std::string reason;
  std::string status = "applied";  // empty: "applied"
};

// Inserts one event (created_at = UTC now) and returns its id. Checks
// nothing beyond the stored forms: callers validate slot, score and actor.
int64_t append_event(const ScoreEventInput& input, const std::string& tenant_id = "");

// The interview's events of the tenant, oldest first (ties by id): {id,
// dimension_slot, score, evidence, source_round, source_question,
// previous_score, event_kind, reason, status, actor, actor_user_id,
// confidence, created_at (stored time text)}.
Json list_events(int64_t interview_id, const std::string& tenant_id = "");

// A trace name other than "assist", "sentinel" or "scoring".
class TraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Entries kept per trace list and interview: INTERVIEW_TRACE_MAX_ENTRIES
// (1..kTraceKeepMax, default kTraceKeepDefault); the oldest go first.
inline constexpr long long kTraceKeepDefault = 200;
inline constexpr long long kTraceKeepMax = 5000;
size_t trace_keep_entries();

// Appends `payload` plus `id` (one more than the last entry's unless
// given) and `created_at` (UTC ISO text unless given) to the named list,
// drops the oldest entries beyond trace_keep_entries(), and returns the
// stored entry. Throws TraceError "非法 trace_name: x" or
// std::runtime_error "interview not found: <id>". A column that is not a
// JSON array starts afresh.
Json append_trace(int64_t interview_id, const std::string& trace_name, const Json& payload,
                  const std::string& tenant_id = "");
// The named list; [] for a missing interview. Throws TraceError for an
// unknown name.
Json list_trace(int64_t interview_id, const std::string& trace_name,
                const std::string& tenant_id = "");

// (radar {slots, labels, scores} or {}, weights map or null) of the
// interview's candidate and job; never throws on missing data.
std::pair<Json, Json> load_radar_and_weights(int64_t interview_id,
                                             const std::string& tenant_id = "");

// Projects the whole stream, writes it with each slot's
// resume_score_snapshot to interview_dimensions_json (through the
// repository, so dry-run mode writes nothing) and returns (map, live score).
// Rebuilds of one interview are serialised.
std::pair<Json, std::optional<int64_t>> rebuild_cache(int64_t interview_id,
                                                      const std::string& tenant_id = "");

}  // namespace korvana::domains::hr::interview
