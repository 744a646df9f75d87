// The traffic trace store: trace sessions, events, incidents, input
// recordings and the site agent's per-call metrics, under `traffic/` in the
// user data root.
//
// Each event's full record is one JSON line in `<session>/events.jsonl`; the
// SQLite index `index.db` holds a compact row per event with the byte offset
// of its line, plus the sessions, incidents, recordings and metrics. Lists
// and scans read the index only; one detail read is one seek.
//
// Before a record is written, cookie, Set-Cookie and token header values
// are redacted (trace_redact.hpp). Files and the index are owner-only.
// Sessions that ended more than the retention period ago
// (TRACE_RETENTION_DAYS, default 14) are removed when a new one starts.
//
// `record`, `insert_incident` and `record_api_metric` never throw (tracing
// never disturbs the work it watches); the session and recording writes and
// the queries pass database failures on. Writes of this process are
// serialised by one lock; an append and its index row also hold an advisory
// lock on the session file, so another process's writer (the proxy add-on)
// never interleaves with it.
//
//   auto& s = trace::trace_store();
//   std::string sid = s.start_session("console-start");
//   auto id = s.record(sid, "api", payload, {.url = u, .method = "GET", .status_code = 200});
//   Json rec = *s.get_payload(*id);
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::storage {
class Db;
}

namespace korvana::trace {

// The optional columns of an event.
struct EventMeta {
  std::optional<std::string> action_tag{};
  std::optional<std::string> url{};
  std::optional<std::string> method{};
  std::optional<int64_t> status_code{};
  std::optional<std::string> summary{};
  std::optional<int64_t> ts_ms{};
};

struct IndexQuery {
  std::string session_id{};
  std::vector<std::string> kinds{};
  std::optional<int64_t> since_ms{};
  std::optional<int64_t> until_ms{};
  std::string action_tag{};
  std::optional<int64_t> status_code{};
  int64_t limit = 200;
  std::string order = "DESC";
};

struct IncidentQuery {
  std::string session_id{};
  std::vector<std::string> types{};
  std::string severity{};
  std::optional<int64_t> since_ms{};
  int64_t limit = 100;
};

// The event kinds a record may have.
bool is_event_kind(const std::string& kind);

// Milliseconds since the epoch of the installed clock.
int64_t now_ms();

class TraceStore {
 public:
  // `root` is the traffic folder (created on first use).
  explicit TraceStore(std::filesystem::path root);
  ~TraceStore();
  TraceStore(const TraceStore&) = delete;
  TraceStore& operator=(const TraceStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path session_file(const std::string& session_id) const;

  std::string start_session(const std::string& note = "");
  void end_session(const std::string& session_id);
  std::optional<std::string> latest_active_session();
  // {session_id, started_at_ms, ended_at_ms, note, event_count}, latest first.
  Json list_sessions(int64_t limit = 50);
  // Removes sessions (rows, events, files) that ended before `cutoff_ms`;
  // answers how many.
  int prune_sessions_ended_before(int64_t cutoff_ms);

  // The new event id; nothing for an unknown kind or any failure.
  std::optional<int64_t> record(const std::string& session_id, const std::string& kind,
                                const Json& payload, const EventMeta& meta = {}) noexcept;
  Json query_index(const IndexQuery& q);
  // The whole record of the event's line, or nothing.
  std::optional<Json> get_payload(int64_t event_id);
  // The event's index row (id, session_id, ts_ms, kind, action_tag, url,
  // method, status_code, summary, byte_offset), or nothing. Database errors
  // propagate.
  std::optional<Json> get_index_row(int64_t event_id);

  std::optional<int64_t> insert_incident(const std::string& session_id, const std::string& type,
                                         const std::string& severity, const std::string& summary,
                                         const std::vector<int64_t>& evidence_ids,
                                         const std::string& dedupe_key,
                                         std::optional<int64_t> detected_at_ms = std::nullopt,
                                         std::optional<std::string> action_tag = std::nullopt,
                                         const Json& payload = Json::object()) noexcept;
  Json list_incidents(const IncidentQuery& q);
  std::optional<Json> get_incident(int64_t incident_id);

  int64_t start_recording(const std::string& session_id, const std::string& name = "");
  void end_recording(int64_t recording_id, const std::string& notes = "");
  void update_recording_notes(int64_t recording_id, const std::string& notes);
  Json list_recordings(int64_t limit = 50);
  std::optional<Json> get_recording(int64_t recording_id);
  std::optional<Json> latest_active_recording();

  void record_api_metric(const std::string& method, const std::string& path_taken, bool succeeded,
                         std::optional<int64_t> latency_ms = std::nullopt,
                         std::optional<std::string> error_class = std::nullopt,
                         bool fallback_used = false) noexcept;
  Json api_metrics_summary(std::optional<int64_t> since_ms = std::nullopt,
                           const std::string& method = "");
  Json session_stats(const std::string& session_id);

  // Runs `fn` on this thread's connection to the index (read queries).
  storage::Db& db();

 private:
  void ensure_schema();

  std::filesystem::path root_;
  std::unique_ptr<storage::Db> db_;
  std::once_flag schema_once_;
  std::recursive_mutex write_mu_;
};

// The store under `traffic/` of the configured user data root, following
// the configuration (tests that reload it get a new store).
TraceStore& trace_store();

}  // namespace korvana::trace
