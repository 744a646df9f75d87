/*
 * Turns stored trace rows into incidents, for one session or for the recent open ones.
 * scan_session reads the index once, loads payloads just for cookie rows and error rows of status
 * 400 or more, and hands each finding to insert_incident with a dedupe key; the ids that call
 * gives back are what it reports. scan_all_active repeats this for each open session over one
 * shared time window, and run_incident_scan_once wraps the outcome as a job result. No state is
 * held here between scans, so overlapping windows rely on the keys alone.
 */
#include "src/trace/incidents.hpp"

#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/trace/trace_store.hpp"

namespace korvana::trace {
namespace {

auto incidents_log() { return core::logger("src.trace.incidents"); }

// Keep these names in lower case: set_cookie_clears lower-cases the Set-Cookie line but not the
// name, so a name with a capital letter would never match.
const std::vector<std::string>& incidents_critical_cookies() {
  static const std::vector<std::string> names = {"wt2", "__zp_t_sk__", "bst", "wbg", "zp_at"};
  return names;
}

const std::vector<std::string>& incidents_rate_patterns() {
  static const std::vector<std::string> patterns = {"4106", "操作过于频繁", "频控"};
  return patterns;
}

// The burst title takes the size from this constant but spells out "60s" as text, so a new window
// length needs a new title too. incidents_bucket has its own 60000 and does not follow.
constexpr size_t kIncidentsBurstSize = 5;
constexpr int64_t kIncidentsBurstWindowMs = 60000;

// Buckets are fixed clock minutes, not a sliding window: 119999 falls in bucket 1 and 120000 in
// bucket 2, so two events one millisecond apart can still get different dedupe keys.
int64_t incidents_bucket(int64_t ts_ms) { return ts_ms / 60000; }

std::optional<std::string> incidents_tag(const Json& row) {
  if (row.contains("action_tag") && row["action_tag"].is_string())
    return row["action_tag"].get<std::string>();
  return std::nullopt;
}

// The record's payload, or an empty one when missing or unreadable.
Json incidents_payload(TraceStore& store, int64_t event_id) {
  // Each failed check ends in an empty object rather than null, because scan_session calls value()
  // on the result and that throws on anything but an object.
  auto rec = store.get_payload(event_id);
  if (!rec || !rec->contains("payload") || !(*rec)["payload"].is_object()) return Json::object();
  return (*rec)["payload"];
}

}  // namespace

bool set_cookie_clears(const std::string& line_in, const std::string& name) {
  const std::string line = core::lower(line_in);
  if (line.find(name + "=") == std::string::npos) return false;
  // Either an empty value or an expiry in the past counts: "wt2=; Path=/" matches by its value,
  // "wt2=abc; Max-Age=0" by its lifetime. The date forms are in lower case because the line has
  // been lowered.
  return line.find(name + "=;") != std::string::npos ||
         line.find(name + "=\"\"") != std::string::npos ||
         line.find("max-age=0") != std::string::npos ||
         line.find("expires=thu, 01 jan 1970") != std::string::npos ||
         line.find("expires=01-jan-1970") != std::string::npos;
}

std::vector<int64_t> scan_session(TraceStore& store, const std::string& sid,
                                  std::optional<int64_t> since_ms, std::optional<int64_t> until_ms,
                                  int64_t max_events) {
  IndexQuery q;
  q.session_id = sid;
  q.since_ms = since_ms;
  q.until_ms = until_ms;
  q.limit = max_events;
  q.order = "ASC";
  Json rows = store.query_index(q);
  std::vector<int64_t> found;
  if (rows.empty()) return found;
  // insert_incident may return no id; such a finding is left out, so the result holds just the ids
  // this scan was given.
  auto keep = [&](std::optional<int64_t> id) {
    if (id) found.push_back(*id);
  };
  std::vector<Json> errors;
  for (const auto& row : rows) {
    const std::string kind = json_str(row, "kind");
    const int64_t id = json_int(row, "id");
    const int64_t ts = json_int(row, "ts_ms");
    const std::string url = json_str(row, "url");
    if (kind == "cookie") {
      Json lines = incidents_payload(store, id).value("set_cookie", Json::array());
      if (!lines.is_array()) continue;
      for (const auto& line : lines) {
        if (!line.is_string()) continue;
        for (const auto& name : incidents_critical_cookies()) {
          if (!set_cookie_clears(line.get<std::string>(), name)) continue;
          // The key holds session, cookie name and minute. For session "s1", "wt2" cleared at
          // 125000 gives "cookie_loss:s1:wt2:2", and a second clearing in that minute builds the
          // same key.
          keep(store.insert_incident(
              sid, "cookie_loss", "critical",
              "BOSS 关键 cookie " + name + " 被清空 @ " + core::utf8_prefix(url, 80), {id},
              "cookie_loss:" + sid + ":" + name + ":" + std::to_string(incidents_bucket(ts)), ts,
              incidents_tag(row), {{"cookie_key", name}, {"url", url}}));
        }
      }
      continue;
    }
    const int64_t status = json_int(row, "status_code", 0);
    if (kind != "error" || status < 400) continue;
    errors.push_back(row);
    // Keyed by event id, so each refusal is an incident of its own. There is no continue here: a
    // 403 also counts towards a burst, and its body is still checked for rate-limit text.
    if (status == 403) {
      keep(store.insert_incident(sid, "block_403", "error", "403 阻断 @ " + core::utf8_prefix(url, 80),
                                 {id}, "block_403:" + sid + ":" + std::to_string(id), ts,
                                 incidents_tag(row),
                                 {{"url", url}, {"method", row.value("method", Json())}}));
    }
    Json payload = incidents_payload(store, id);
    std::string body;
    if (payload.contains("response") && payload["response"].is_object())
      body = json_str(payload["response"], "body");
    for (const auto& pattern : incidents_rate_patterns()) {
      if (body.find(pattern) == std::string::npos) continue;
      keep(store.insert_incident(
          sid, "rate_limit", "warn",
          "BOSS 频控 (" + pattern + ") @ " + core::utf8_prefix(url, 80), {id},
          "rate_limit:" + sid + ":" + std::to_string(incidents_bucket(ts)), ts, incidents_tag(row),
          {{"matched", pattern}, {"url", url}, {"status_code", status}}));
      // One pattern is enough. The key leaves the pattern out, so a second match on this event
      // would only build the same key again.
      break;
    }
  }
  // The burst check subtracts the first time from the last in each group of five, which needs
  // ascending times. Rows with equal times keep their index order.
  std::stable_sort(errors.begin(), errors.end(), [](const Json& a, const Json& b) {
    return json_int(a, "ts_ms") < json_int(b, "ts_ms");
  });
  // Writing the bound as a sum avoids unsigned wrap-around when there are fewer than five errors.
  // Seven errors give the starts 0, 1 and 2.
  for (size_t i = 0; i + kIncidentsBurstSize <= errors.size(); ++i) {
    const Json& first = errors[i];
    const Json& last = errors[i + kIncidentsBurstSize - 1];
    const int64_t span = json_int(last, "ts_ms") - json_int(first, "ts_ms");
    // A wide group does not end the search, as a later one may be tighter. With errors at 0, 50,
    // 60, 70, 80 and 90 s, the first group spans 80000 and is skipped, the second spans 40000 and
    // is stored.
    if (span > kIncidentsBurstWindowMs) continue;
    std::vector<int64_t> ids;
    for (size_t k = i; k < i + kIncidentsBurstSize; ++k) ids.push_back(json_int(errors[k], "id"));
    keep(store.insert_incident(
        sid, "error_burst", "warn",
        "60s 内 " + std::to_string(kIncidentsBurstSize) + "+ 4xx 错误（首条 " +
            core::utf8_prefix(json_str(first, "url"), 50) + "）",
        ids, "error_burst:" + sid + ":" + std::to_string(incidents_bucket(json_int(first, "ts_ms"))),
        json_int(first, "ts_ms"), incidents_tag(first),
        {{"window_size", kIncidentsBurstSize}, {"window_ms", span}}));
  }
  return found;
}

std::map<std::string, std::vector<int64_t>> scan_all_active(TraceStore& store, int64_t lookback_ms) {
  std::map<std::string, std::vector<int64_t>> out;
  try {
    // Read once, so all sessions are scanned up to the same moment.
    const int64_t now = now_ms();
    for (const auto& s : store.list_sessions(20)) {
      if (!s["ended_at_ms"].is_null()) continue;
      const std::string sid = json_str(s, "session_id");
      auto ids = scan_session(store, sid, now - lookback_ms, now);
      if (ids.empty()) continue;
      incidents_log()->info("[incident] session={} 新检测 {} 个 incident", sid, ids.size());
      out[sid] = std::move(ids);
    }
  } catch (const std::exception& e) {
    // The try block surrounds the whole loop, so a failure in one session ends the scan; sessions
    // already finished stay in the result.
    incidents_log()->error("[incident] scan_all_active 异常: {}", e.what());
  }
  return out;
}

Json run_incident_scan_once(TraceStore& store) {
  try {
    // A failure inside the scan is logged and absorbed there, so it shows here as fewer sessions,
    // not as ok false.
    auto by_session = scan_all_active(store);
    int64_t count = 0;
    Json map = Json::object();
    for (const auto& [sid, ids] : by_session) {
      count += static_cast<int64_t>(ids.size());
      map[sid] = ids;
    }
    if (count > 0)
      incidents_log()->warn("[incident_scan] 新检测到 {} 个风控事件: {}", count, dump_python(map));
    return {{"ok", true}, {"ts", core::to_iso(core::now_utc())}, {"new_count", count}, {"by_session", map}};
  } catch (const std::exception& e) {
    incidents_log()->error("incident_scan 失败: {}", e.what());
    return {{"ok", false}, {"error", e.what()}, {"ts", core::to_iso(core::now_utc())}};
  }
}

}  // namespace korvana::trace
