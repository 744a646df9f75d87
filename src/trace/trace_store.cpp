/*
 * Keeps traffic traces as append-only JSON lines per session and finds them again through SQLite
 * rows. A write first obtains the lazily opened database, then takes the process lock; an event is
 * redacted, appended under a file lock and indexed with the byte position where its line began,
 * which the detail read later seeks to. Incidents, recordings and call metrics live in the
 * database alone. Events, incidents and recordings hang on a session id, and starting a session
 * also clears out expired ones. A process-wide accessor hands out the current store for the
 * configured folder.
 */
#include "src/trace/trace_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/storage/db.hpp"
#include "src/trace/trace_redact.hpp"

namespace korvana::trace {
namespace {

namespace fs = std::filesystem;

// Each statement says IF NOT EXISTS, so the script can run again on an existing index; for the
// same reason, a column added here does not reach a table that is already there. Sessions and
// recordings count as open while ended_at_ms is NULL. No foreign keys link the tables, so removing
// a session has to name each one. api_metrics has no session_id, and pruning leaves it alone.
constexpr const char* kTraceStoreSchema = R"SQL(
CREATE TABLE IF NOT EXISTS trace_sessions (
  session_id TEXT PRIMARY KEY,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  note TEXT
);
CREATE TABLE IF NOT EXISTS trace_events_index (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  ts_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  action_tag TEXT,
  url TEXT,
  method TEXT,
  status_code INTEGER,
  summary TEXT,
  byte_offset INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_trace_session_ts ON trace_events_index (session_id, ts_ms);
CREATE INDEX IF NOT EXISTS ix_trace_kind_status ON trace_events_index (kind, status_code);
CREATE INDEX IF NOT EXISTS ix_trace_action ON trace_events_index (action_tag);
CREATE TABLE IF NOT EXISTS trace_incidents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  detected_at_ms INTEGER NOT NULL,
  type TEXT NOT NULL,
  severity TEXT NOT NULL,
  summary TEXT NOT NULL,
  action_tag TEXT,
  evidence_ids TEXT NOT NULL,
  payload_json TEXT,
  dedupe_key TEXT NOT NULL UNIQUE
);
CREATE INDEX IF NOT EXISTS ix_incidents_session_ts ON trace_incidents (session_id, detected_at_ms);
CREATE INDEX IF NOT EXISTS ix_incidents_type ON trace_incidents (type);
CREATE TABLE IF NOT EXISTS api_metrics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts_ms INTEGER NOT NULL,
  method TEXT NOT NULL,
  path_taken TEXT NOT NULL,
  succeeded INTEGER NOT NULL,
  latency_ms INTEGER,
  error_class TEXT,
  fallback_used INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS ix_api_metrics_method_ts ON api_metrics (method, ts_ms);
CREATE INDEX IF NOT EXISTS ix_api_metrics_ts ON api_metrics (ts_ms);
CREATE TABLE IF NOT EXISTS trace_recordings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  name TEXT,
  notes TEXT
);
CREATE INDEX IF NOT EXISTS ix_recordings_session ON trace_recordings (session_id, started_at_ms);
)SQL";

// An empty optional becomes JSON null rather than "" or 0, so an absent status or latency stays
// distinct from a real value.
Json trace_store_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json trace_store_opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// Eight random bytes written as hex give 16 characters, which fits the length and character set
// that trace_store_safe_id accepts.
std::string trace_store_session_id() { return core::to_hex(auth::random_bytes(8)); }

// A session id names a folder: only what a session id is made of.
bool trace_store_safe_id(const std::string& id) {
  // An empty id has to fail: root_ / "" is the root itself, and pruning would then remove the
  // whole store. Dots and slashes fail in the loop below, so neither ".." nor "a/b" can lead out
  // of the root.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

void trace_store_owner_only_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // The mode is replaced even when the folder already existed, so one with wider access is
  // narrowed to 0700. Errors stay in `ec`; a folder that could not be made shows up when a file in
  // it is opened.
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Turns a stored incident row into the shape callers get: the two JSON text columns are parsed,
// and `payload_json` is renamed to `payload`. Damaged text falls back to an empty array or object
// instead of failing the whole list. Evidence entries that are not integers are dropped, so
// [3,"x",7] becomes [3,7].
Json trace_store_incident(Json row) {
  Json ids = parse_json_or(json_str(row, "evidence_ids"), Json::array());
  Json clean = Json::array();
  if (ids.is_array()) {
    for (const auto& v : ids) {
      if (v.is_number_integer()) clean.push_back(v);
    }
  }
  row["evidence_ids"] = clean;
  Json payload = parse_json_or(json_str(row, "payload_json"), Json::object());
  row["payload"] = payload.is_object() ? payload : Json::object();
  row.erase("payload_json");
  return row;
}

}  // namespace

// The gate for `record`. The queries do not apply it, so filtering on another kind simply matches
// no event written by this class.
bool is_event_kind(const std::string& kind) {
  return kind == "api" || kind == "error" || kind == "cookie" || kind == "input" ||
         kind == "action";
}

// The cast cuts off the fraction of a millisecond: 1.2345 seconds gives 1234.
int64_t now_ms() { return static_cast<int64_t>(core::epoch_seconds() * 1000.0); }

TraceStore::TraceStore(fs::path root) : root_(std::move(root)) {}
// Defined here because the header only forward-declares storage::Db, and unique_ptr needs the
// complete type to delete it.
TraceStore::~TraceStore() = default;

storage::Db& TraceStore::db() {
  // Threads that arrive together wait until one has finished the whole setup. If the setup throws,
  // the flag stays unset and the next call tries again. The folder must come first, since the
  // database file is created inside it.
  std::call_once(schema_once_, [this] {
    trace_store_owner_only_dir(root_);
    db_ = std::make_unique<storage::Db>(root_ / "index.db");
    ensure_schema();
  });
  return *db_;
}

void TraceStore::ensure_schema() {
  // Uses db_ directly: calling db() from here would enter call_once again on the flag that is
  // still being served, and deadlock.
  db_->read([](storage::Connection& c) { c.exec_script(kTraceStoreSchema); });
}

fs::path TraceStore::session_file(const std::string& session_id) const {
  return root_ / session_id / "events.jsonl";
}

// Prunes first, then creates the folder, the empty event file and finally the row, so a session
// that the queries can see already had its folder prepared. Other sessions that are still open are
// not closed by this.
std::string TraceStore::start_session(const std::string& note) {
  storage::Db& d = db();
  const int64_t days = env::get_int("TRACE_RETENTION_DAYS", 14);
  if (days > 0) {
    try {
      // With the default of 14 days the cutoff lies 14 * 86400000 = 1209600000 ms before now. A
      // setting of 0 or less turns pruning off. A failure is only logged, because old data must
      // not keep a new session from starting.
      prune_sessions_ended_before(now_ms() - days * 86400000LL);
    } catch (const std::exception& e) {
      core::logger("src.trace.trace_store")->warn("[trace] 清理旧 trace 失败: {}", e.what());
    }
  }
  std::lock_guard lock(write_mu_);
  const std::string id = trace_store_session_id();
  trace_store_owner_only_dir(root_ / id);
  {
    // ofstream takes no file mode, so the mask is what turns its usual 0666 into 0600. The inner
    // braces close the stream before the row is inserted.
    mode_t old = ::umask(077);
    std::ofstream(session_file(id), std::ios::app);
    ::umask(old);
  }
  d.read([&](storage::Connection& c) {
    c.exec("INSERT INTO trace_sessions (session_id, started_at_ms, ended_at_ms, note) "
           "VALUES (?, ?, NULL, ?)",
           {id, now_ms(), note});
  });
  return id;
}

void TraceStore::end_session(const std::string& session_id) {
  storage::Db& d = db();
  std::lock_guard lock(write_mu_);
  d.read([&](storage::Connection& c) {
    // The NULL test keeps the first end time when a session is ended twice; an unknown id changes
    // nothing.
    c.exec("UPDATE trace_sessions SET ended_at_ms = ? WHERE session_id = ? AND ended_at_ms IS NULL",
           {now_ms(), session_id});
  });
}

// Active means that no end time was stored. A session whose process stopped without calling
// end_session therefore still counts, and the latest start wins among several.
std::optional<std::string> TraceStore::latest_active_session() {
  auto v = db().read([](storage::Connection& c) {
    return c.query_value(
        "SELECT session_id FROM trace_sessions WHERE ended_at_ms IS NULL "
        "ORDER BY started_at_ms DESC LIMIT 1");
  });
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Json TraceStore::list_sessions(int64_t limit) {
  auto rows = db().read([&](storage::Connection& c) {
    return c.query(
        "SELECT s.session_id, s.started_at_ms, s.ended_at_ms, s.note, "
        "(SELECT COUNT(*) FROM trace_events_index e WHERE e.session_id = s.session_id) "
        "AS event_count FROM trace_sessions s ORDER BY s.started_at_ms DESC LIMIT ?",
        {limit});
  });
  return Json(rows);
}

// Open sessions are never removed, however old, because the query asks for an end time. The
// comparison is strict: a session that ended exactly at the cutoff stays. The lock is held
// throughout, so no `record` call on this store can append to a session while it is being deleted.
int TraceStore::prune_sessions_ended_before(int64_t cutoff_ms) {
  storage::Db& d = db();
  std::lock_guard lock(write_mu_);
  auto old = d.read([&](storage::Connection& c) {
    return c.query("SELECT session_id FROM trace_sessions WHERE ended_at_ms IS NOT NULL AND "
                   "ended_at_ms < ?",
                   {cutoff_ms});
  });
  int removed = 0;
  for (const auto& r : old) {
    const std::string id = json_str(r, "session_id");
    // One transaction per session, so a failure midway leaves no session half deleted, and those
    // already handled stay removed. The exception then ends the loop.
    d.transaction([&](storage::Connection& c) {
      c.exec("DELETE FROM trace_events_index WHERE session_id = ?", {id});
      c.exec("DELETE FROM trace_incidents WHERE session_id = ?", {id});
      c.exec("DELETE FROM trace_recordings WHERE session_id = ?", {id});
      c.exec("DELETE FROM trace_sessions WHERE session_id = ?", {id});
    });
    // The id is about to become a path for a recursive delete, so it is checked again even though
    // it comes from the database. The folder goes after the rows; if its removal fails, the
    // session is still gone from the lists and still counted.
    if (trace_store_safe_id(id)) {
      std::error_code ec;
      fs::remove_all(root_ / id, ec);
    }
    ++removed;
  }
  return removed;
}

// Builds and redacts the record before taking any lock, so that other writers wait only for the
// append and the insert. An id is answered only when both the line and its index row were written.
// The session id is checked for its form, not looked up in trace_sessions.
std::optional<int64_t> TraceStore::record(const std::string& session_id, const std::string& kind,
                                          const Json& payload, const EventMeta& meta) noexcept {
  if (!is_event_kind(kind) || !trace_store_safe_id(session_id)) return std::nullopt;
  try {
    const int64_t ts = meta.ts_ms ? *meta.ts_ms : now_ms();
    Json rec = {{"ts_ms", ts},
                {"kind", kind},
                {"action_tag", trace_store_opt(meta.action_tag)},
                {"url", trace_store_opt(meta.url)},
                {"method", trace_store_opt(meta.method)},
                {"status_code", trace_store_opt(meta.status_code)},
                {"summary", trace_store_opt(meta.summary)},
                {"payload", redact_payload(payload.is_object() ? payload : Json::object())}};
    // A JSON string cannot hold a raw line break, so the record stays on one line, which is what
    // lets get_payload read it back with a single getline.
    const std::string line = rec.dump() + "\n";
    storage::Db& d = db();
    std::lock_guard lock(write_mu_);
    trace_store_owner_only_dir(root_ / session_id);
    const fs::path file = session_file(session_id);
    // O_APPEND places each write at the current end of the file. The mode 0600 applies only if
    // this call creates the file.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    // The proxy add-on appends to the same file from its own process.
    ::flock(fd, LOCK_EX);
    std::optional<int64_t> id;
    // The inner try makes sure that the unlock and close below run even when the write or the
    // insert throws.
    try {
      struct stat st {};
      ::fstat(fd, &st);
      // The size must be read while the file lock is held; otherwise another process could append
      // in between and the offset would point at its line. For example, after a first line of 120
      // bytes, newline included, the second record gets offset 120.
      const int64_t offset = st.st_size;
      size_t done = 0;
      // write may accept only part of the data, so the loop continues from `done` until the whole
      // line is out.
      while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<size_t>(n);
      }
      // If the insert fails, the line stays in the file with no row pointing at it. Later offsets
      // remain right, because they come from the real file size and not from earlier rows.
      id = d.read([&](storage::Connection& c) {
        c.exec("INSERT INTO trace_events_index (session_id, ts_ms, kind, action_tag, url, method, "
               "status_code, summary, byte_offset) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {session_id, ts, kind, rec["action_tag"], rec["url"], rec["method"],
                rec["status_code"], rec["summary"], offset});
        return c.last_insert_rowid();
      });
    } catch (...) {
      id.reset();
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

// Each set filter adds one AND clause, and the "1=1" lets them all start the same way. An empty
// string, list or optional means no filter, not a match on empty. Both time bounds are inclusive.
Json TraceStore::query_index(const IndexQuery& q) {
  std::string sql =
      "SELECT id, session_id, ts_ms, kind, action_tag, url, method, status_code, summary, "
      "byte_offset FROM trace_events_index WHERE 1=1";
  // Values are bound by position, so each push_back has to follow its clause in the same order as
  // the question marks.
  storage::Params params;
  if (!q.session_id.empty()) {
    sql += " AND session_id = ?";
    params.push_back(q.session_id);
  }
  if (!q.kinds.empty()) {
    sql += " AND kind IN (";
    for (size_t i = 0; i < q.kinds.size(); ++i) {
      // Three kinds produce "IN (?, ?, ?)"; only the placeholders enter the SQL text, while the
      // kinds themselves are bound.
      sql += i ? ", ?" : "?";
      params.push_back(q.kinds[i]);
    }
    sql += ")";
  }
  if (q.since_ms) {
    sql += " AND ts_ms >= ?";
    params.push_back(*q.since_ms);
  }
  if (q.until_ms) {
    sql += " AND ts_ms <= ?";
    params.push_back(*q.until_ms);
  }
  if (!q.action_tag.empty()) {
    sql += " AND action_tag = ?";
    params.push_back(q.action_tag);
  }
  if (q.status_code) {
    sql += " AND status_code = ?";
    params.push_back(*q.status_code);
  }
  // The caller's order is compared, never pasted into the SQL. Whatever is not DESC, in any letter
  // case, sorts ascending.
  sql += core::iequals(q.order, "DESC") ? " ORDER BY ts_ms DESC" : " ORDER BY ts_ms ASC";
  sql += " LIMIT ?";
  params.push_back(q.limit);
  return Json(db().read([&](storage::Connection& c) { return c.query(sql, params); }));
}

std::optional<Json> TraceStore::get_index_row(int64_t event_id) {
  auto rows = db().read([&](storage::Connection& c) {
    return c.query(
        "SELECT id, session_id, ts_ms, kind, action_tag, url, method, status_code, "
        "summary, byte_offset FROM trace_events_index WHERE id = ?",
        {event_id});
  });
  if (rows.empty()) return std::nullopt;
  return Json(rows[0]);
}

// Finds the row, then reads exactly one line from its offset. A missing row, a missing file and a
// line that is not a JSON object all give the same empty answer. Unlike get_index_row, it also
// turns database errors into that answer.
std::optional<Json> TraceStore::get_payload(int64_t event_id) {
  try {
    auto row = db().read([&](storage::Connection& c) {
      return c.query_one("SELECT session_id, byte_offset FROM trace_events_index WHERE id = ?",
                         {event_id});
    });
    if (!row) return std::nullopt;
    const std::string sid = json_str(*row, "session_id");
    if (!trace_store_safe_id(sid)) return std::nullopt;
    // Binary mode keeps stream positions equal to the byte offsets that `record` stored.
    std::ifstream in(session_file(sid), std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(json_int(*row, "byte_offset"));
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    Json rec = parse_json_or(line, Json());
    if (!rec.is_object()) return std::nullopt;
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The dedupe key is unique over the whole table, not per session, so the first incident with a key
// wins until its session is pruned. A duplicate and a failure both answer nothing, and the caller
// cannot tell them apart.
std::optional<int64_t> TraceStore::insert_incident(
    const std::string& session_id, const std::string& type, const std::string& severity,
    const std::string& summary, const std::vector<int64_t>& evidence_ids,
    const std::string& dedupe_key, std::optional<int64_t> detected_at_ms,
    std::optional<std::string> action_tag, const Json& payload) noexcept {
  try {
    Json ids = Json::array();
    for (auto v : evidence_ids) ids.push_back(v);
    storage::Db& d = db();
    std::lock_guard lock(write_mu_);
    return d.read([&](storage::Connection& c) -> std::optional<int64_t> {
      int n = c.exec(
          "INSERT INTO trace_incidents (session_id, detected_at_ms, type, severity, summary, "
          "action_tag, evidence_ids, payload_json, dedupe_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(dedupe_key) DO NOTHING",
          {session_id, detected_at_ms ? *detected_at_ms : now_ms(), type, severity, summary,
           trace_store_opt(action_tag), ids.dump(),
           dump_stored(payload.is_object() ? payload : Json::object()), dedupe_key});
      // Nothing was inserted because the key exists. Returning here matters, since
      // last_insert_rowid would otherwise report the row of some earlier insert on this
      // connection.
      if (n == 0) return std::nullopt;
      return c.last_insert_rowid();
    });
  } catch (...) {
    return std::nullopt;
  }
}

// Builds its filters the way query_index does, but has only a lower time bound and a fixed order,
// latest first.
Json TraceStore::list_incidents(const IncidentQuery& q) {
  std::string sql = "SELECT * FROM trace_incidents WHERE 1=1";
  storage::Params params;
  if (!q.session_id.empty()) {
    sql += " AND session_id = ?";
    params.push_back(q.session_id);
  }
  if (!q.types.empty()) {
    sql += " AND type IN (";
    for (size_t i = 0; i < q.types.size(); ++i) {
      sql += i ? ", ?" : "?";
      params.push_back(q.types[i]);
    }
    sql += ")";
  }
  if (!q.severity.empty()) {
    sql += " AND severity = ?";
    params.push_back(q.severity);
  }
  if (q.since_ms) {
    sql += " AND detected_at_ms >= ?";
    params.push_back(*q.since_ms);
  }
  sql += " ORDER BY detected_at_ms DESC LIMIT ?";
  params.push_back(q.limit);
  Json out = Json::array();
  // Each row is moved into trace_store_incident, so callers see parsed evidence and payload here
  // just as from get_incident.
  for (auto& r : db().read([&](storage::Connection& c) { return c.query(sql, params); }))
    out.push_back(trace_store_incident(std::move(r)));
  return out;
}

std::optional<Json> TraceStore::get_incident(int64_t incident_id) {
  auto row = db().read([&](storage::Connection& c) {
    return c.query_one("SELECT * FROM trace_incidents WHERE id = ?", {incident_id});
  });
  if (!row) return std::nullopt;
  return trace_store_incident(std::move(*row));
}

int64_t TraceStore::start_recording(const std::string& session_id, const std::string& name) {
  storage::Db& d = db();
  std::lock_guard lock(write_mu_);
  return d.read([&](storage::Connection& c) {
    c.exec("INSERT INTO trace_recordings (session_id, started_at_ms, ended_at_ms, name, notes) "
           "VALUES (?, ?, NULL, ?, '')",
           {session_id, now_ms(), name});
    return c.last_insert_rowid();
  });
}

void TraceStore::end_recording(int64_t recording_id, const std::string& notes) {
  storage::Db& d = db();
  std::lock_guard lock(write_mu_);
  d.read([&](storage::Connection& c) {
    // Empty notes mean "leave them as they are", so text saved earlier through
    // update_recording_notes survives the end. In both branches a recording that has already ended
    // keeps its end time and its notes.
    if (notes.empty()) {
      c.exec("UPDATE trace_recordings SET ended_at_ms = ? WHERE id = ? AND ended_at_ms IS NULL",
             {now_ms(), recording_id});
    } else {
      c.exec("UPDATE trace_recordings SET ended_at_ms = ?, notes = ? WHERE id = ? AND "
             "ended_at_ms IS NULL",
             {now_ms(), notes, recording_id});
    }
  });
}

// Works on ended recordings too, and here an empty text does clear the notes.
void TraceStore::update_recording_notes(int64_t recording_id, const std::string& notes) {
  storage::Db& d = db();
  std::lock_guard lock(write_mu_);
  d.read([&](storage::Connection& c) {
    c.exec("UPDATE trace_recordings SET notes = ? WHERE id = ?", {notes, recording_id});
  });
}

Json TraceStore::list_recordings(int64_t limit) {
  return Json(db().read([&](storage::Connection& c) {
    return c.query(
        "SELECT r.*, (SELECT COUNT(*) FROM trace_events_index e WHERE e.session_id = r.session_id "
        "AND e.kind = 'input' AND e.ts_ms >= r.started_at_ms AND (r.ended_at_ms IS NULL OR "
        "e.ts_ms <= r.ended_at_ms)) AS input_count FROM trace_recordings r "
        "ORDER BY r.started_at_ms DESC LIMIT ?",
        {limit});
  }));
}

std::optional<Json> TraceStore::get_recording(int64_t recording_id) {
  return db().read([&](storage::Connection& c) {
    return c.query_one("SELECT * FROM trace_recordings WHERE id = ?", {recording_id});
  });
}

std::optional<Json> TraceStore::latest_active_recording() {
  return db().read([](storage::Connection& c) {
    return c.query_one(
        "SELECT * FROM trace_recordings WHERE ended_at_ms IS NULL ORDER BY started_at_ms DESC "
        "LIMIT 1");
  });
}

void TraceStore::record_api_metric(const std::string& method, const std::string& path_taken,
                                   bool succeeded, std::optional<int64_t> latency_ms,
                                   std::optional<std::string> error_class,
                                   bool fallback_used) noexcept {
  try {
    storage::Db& d = db();
    std::lock_guard lock(write_mu_);
    d.read([&](storage::Connection& c) {
      c.exec("INSERT INTO api_metrics (ts_ms, method, path_taken, succeeded, latency_ms, "
             "error_class, fallback_used) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {now_ms(), method, path_taken, succeeded ? 1 : 0, trace_store_opt(latency_ms),
              trace_store_opt(error_class), fallback_used ? 1 : 0});
    });
  } catch (...) {
    // Metrics never disturb the call they describe.
  }
}

Json TraceStore::api_metrics_summary(std::optional<int64_t> since_ms, const std::string& method) {
  std::string sql =
      "SELECT method, path_taken, COUNT(*) AS n, SUM(succeeded) AS ok_n, AVG(latency_ms) AS "
      "avg_lat, SUM(fallback_used) AS fallback_n FROM api_metrics WHERE 1=1";
  storage::Params params;
  if (since_ms) {
    sql += " AND ts_ms >= ?";
    params.push_back(*since_ms);
  }
  if (!method.empty()) {
    sql += " AND method = ?";
    params.push_back(method);
  }
  sql += " GROUP BY method, path_taken ORDER BY method, path_taken";
  return Json(db().read([&](storage::Connection& c) { return c.query(sql, params); }));
}

// Errors are counted by status, 400 and above, not by the kind "error"; an event without a status
// falls to the ELSE branch. API events with 200 and 404 plus one "error" event without a status
// give a total of 3 and an error_count of 1. A session without events gives zeros and an empty
// by_kind.
Json TraceStore::session_stats(const std::string& session_id) {
  auto rows = db().read([&](storage::Connection& c) {
    return c.query("SELECT kind, COUNT(*) AS n, SUM(CASE WHEN status_code >= 400 THEN 1 ELSE 0 END) "
                   "AS errors FROM trace_events_index WHERE session_id = ? GROUP BY kind",
                   {session_id});
  });
  Json by_kind = Json::object();
  int64_t total = 0;
  int64_t errors = 0;
  for (const auto& r : rows) {
    by_kind[json_str(r, "kind")] = json_int(r, "n");
    total += json_int(r, "n");
    errors += json_int(r, "errors");
  }
  return {{"session_id", session_id}, {"total", total}, {"by_kind", by_kind}, {"error_count", errors}};
}

// The root is worked out again on each call, under a lock, and a changed path swaps in a new
// store. Going back to an earlier path also builds a new one; retired stores are not reused.
TraceStore& trace_store() {
  static std::mutex mu;
  static std::unique_ptr<TraceStore> store;
  std::lock_guard lock(mu);
  const fs::path root = config::user_data_root() / "traffic";
  if (!store || store->root() != root) {
    // A replaced store stays alive: callers may still hold a reference.
    static std::vector<std::unique_ptr<TraceStore>> retired;
    if (store) retired.push_back(std::move(store));
    store = std::make_unique<TraceStore>(root);
  }
  return *store;
}

}  // namespace korvana::trace
