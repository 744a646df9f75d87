// The client's periodic push of its records to the cloud server.
//
// Every candidate, interaction and AI profile row changed since the last
// push (its `updated_at`, for profiles `extracted_at`, later than the
// watermark) goes up on a request of its own, together with the rows that
// failed last time for a passing reason (the retry list: transport
// failures, 5xx, 401, 408, 429; a row refused with another 4xx leaves it
// with one warning and goes again once it changes); then resumes kept only
// on this computer ("local://" addresses) are uploaded straight into object
// storage with a one-object credential from the server, and the
// interaction is told its new address.
//
// Watermark file `sync_state.json` in the user data root, written whole
// (indent 2, non-ASCII as is):
//   {"last_sync_at": "<naive UTC ISO start time of the last push that got
//    past its reachability check>",
//    "retry": {"candidate": [data_id...], "interaction": [...], "profile": [...]},
//    "refused": [{"table": "candidate" | "interaction" | "profile", "data_id",
//                 "reason": "out_of_sight" | "read_only", "detail": <the server's
//                 answer>, "since": <naive UTC ISO, its first refusal so>}...]}
// Missing, unreadable or unparsable: every row with a time set is sent.
// A watermark later than the run's start means the wall clock went back
// since it was written: the run then sends every row too (the server's
// upserts absorb it). Within one process a step back between two runs is
// caught as well: the run selects from the watermark less the step.
// While the server refuses the credential (401) the push waits for the
// link back-off of link_state.hpp, as the action poll does.
//
//   Json stats = client_sync::push_once();   // {candidates, interactions, profiles,
//                                     //  resumes, errors, error_detail[, unsent]}
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::client_sync {

// One push. Blocking; run it on a worker thread. Answers
//   {"skipped": true, "reason": "env not set"}              no address or credential
//   {"skipped": true, "reason": "token_revoked",
//    "retry_in_seconds": n}                                  credential refused, held back
//   {"skipped": true, "reason": "server unreachable: ..."}  GET /api/sync/stats failed
//   the statistics otherwise (row failures are counted, never thrown).
// A failure of the local database throws and leaves the watermark alone.
Json push_once();

// A row kept because the server refused it for the credential's user.
struct RefusedPushRow {
  std::string table;  // "candidate" | "interaction" | "profile"
  std::string data_id;
  std::string reason;  // "out_of_sight" | "read_only"
  std::string detail;  // the server's answer (or why it was not sent)
  std::string since;   // stored form: its first refusal for this reason
};

struct PushState {
  std::string last_sync_at;  // stored form ("YYYY-MM-DD HH:MM:SS.ffffff")
  std::vector<std::string> retry_candidates;
  std::vector<std::string> retry_interactions;
  std::vector<std::string> retry_profiles;
  std::vector<RefusedPushRow> refused;
};
std::filesystem::path push_state_path();
// The watermark, retry and refused lists (the epoch and empty lists when
// unreadable).
PushState read_push_state();
// Hands the refused list on disk to the console's count (link_state.hpp)
// when this process has not pushed yet: after a restart the count is
// there before the first push.
void load_refused_rows();

// Test seam: the steady clock the step-back check reads (empty: the real
// one); also forgets the reading of the last run.
using PushSteadyClock = std::function<std::chrono::steady_clock::time_point()>;
void set_push_steady_clock_for_tests(PushSteadyClock clock);

}  // namespace korvana::client_sync
