// Incident detection over the recorded traffic: a login cookie cleared by
// the site ("cookie_loss"), a rate-limit answer ("rate_limit"), a 403
// refusal ("block_403") and a burst of error answers ("error_burst"),
// stored in the trace store's incident table. The dedupe keys keep each
// incident single however often the same events are scanned.
//
// Blocking (SQLite reads and writes). `scan_session` passes index failures
// on; `scan_all_active` and the job body never throw.
//
//   auto ids = trace::scan_session(store, sid);
//   Json job = trace::run_incident_scan_once(store);
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::trace {

class TraceStore;

// Whether a Set-Cookie line clears the (critical) cookie `name`.
bool set_cookie_clears(const std::string& line, const std::string& name);

// The ids of the incidents newly stored for the session's events in the
// window, in the order found.
std::vector<int64_t> scan_session(TraceStore& store, const std::string& session_id,
                                  std::optional<int64_t> since_ms = std::nullopt,
                                  std::optional<int64_t> until_ms = std::nullopt,
                                  int64_t max_events = 2000);

// The open sessions among the 20 latest, scanned over the last
// `lookback_ms`: session id -> new incident ids (sessions without any left
// out).
std::map<std::string, std::vector<int64_t>> scan_all_active(TraceStore& store,
                                                            int64_t lookback_ms = 300000);

// The "incident_scan" job's body: {ok true, ts, new_count, by_session} or
// {ok false, error, ts}.
Json run_incident_scan_once(TraceStore& store);

}  // namespace korvana::trace
