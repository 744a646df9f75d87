/*
 * Stores score events, rebuilds the interview record's dimension cache from them and keeps bounded
 * trace lists in columns of that same record. rebuild_cache ties the parts together: it reads the
 * stream with list_events, projects it, loads radar and weights, adds the resume snapshots, stores
 * the map and returns the live score. append_event does not touch the cache, so a new event shows
 * up there only after a rebuild. Trace lists are separate from this path and are rewritten whole
 * on each append.
 */
#include "src/domains/hr/interview/score_events.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/interview/dimension_scoring.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::interview {

namespace {

// An unset optional becomes JSON null, which keeps "no score" apart from a score of 0.
Json score_events_opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }
Json score_events_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

std::string score_events_text(const Json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// Only these three literals can become a column name, so caller text never reaches the update as
// one. append_trace and list_trace call this first, so a wrong name throws before any database
// access.
const char* score_events_column(const std::string& trace_name) {
  if (trace_name == "assist") return "assist_trace_json";
  if (trace_name == "sentinel") return "sentinel_trace_json";
  if (trace_name == "scoring") return "scoring_trace_json";
  throw TraceError("非法 trace_name: " + trace_name);
}

std::optional<Json> score_events_interview_row(int64_t interview_id, const std::string& tenant) {
  return storage::select_one(interview_record_table(),
                             storage::Where().eq("id", interview_id).eq("tenant_id", tenant));
}

// One lock per interview for cache rebuilds.
std::shared_ptr<std::mutex> score_events_rebuild_lock(int64_t interview_id) {
  // `guard` covers just the map lookup and insertion. The caller locks the returned mutex after
  // `guard` is released, so a slow rebuild of one interview does not hold up the others.
  static std::mutex guard;
  static std::map<int64_t, std::shared_ptr<std::mutex>> locks;
  std::lock_guard g(guard);
  auto& slot = locks[interview_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

int64_t append_event(const ScoreEventInput& in, const std::string& tenant_id) {
  const std::string tenant = repo::tid(tenant_id);
  Json row = {{"tenant_id", tenant},
              {"interview_id", in.interview_id},
              {"data_id", in.data_id},
              {"dimension_slot", in.slot},
              {"score", score_events_opt(in.score)},
              {"evidence", core::utf8_prefix(in.evidence, kEvidenceMaxChars)},
              {"source_round", score_events_opt(in.source_round)},
              {"source_question", score_events_opt(in.source_question)},
              {"previous_score", score_events_opt(in.previous_score)},
              {"event_kind", in.event_kind.empty() ? "realtime_update" : in.event_kind},
              {"reason", in.reason},
              {"status", in.status.empty() ? "applied" : in.status},
              {"actor", in.actor},
              {"actor_user_id", score_events_opt(in.actor_user_id)},
              {"confidence", score_events_opt(in.confidence)},
              {"created_at", repo::now_stored()}};
  return storage::insert(interview_score_event_table(), row);
}

Json list_events(int64_t interview_id, const std::string& tenant_id) {
  const std::string tenant = repo::tid(tenant_id);
  storage::SelectOptions opts;
  // The second key gives events with equal times a fixed order from one read to the next.
  opts.order_by = "created_at ASC, id ASC";
  Json out = Json::array();
  for (const Json& r :
       storage::select(interview_score_event_table(),
                       storage::Where().eq("interview_id", interview_id).eq("tenant_id", tenant),
                       opts)) {
    // Rows with a null or empty kind or status get the same defaults that append_event writes, so
    // readers see no blanks.
    const std::string kind = score_events_text(r["event_kind"]);
    const std::string status = score_events_text(r["status"]);
    out.push_back({{"id", r["id"]},
                   {"dimension_slot", r["dimension_slot"]},
                   {"score", r["score"]},
                   {"evidence", r["evidence"]},
                   {"source_round", r["source_round"]},
                   {"source_question", r["source_question"]},
                   {"previous_score", r["previous_score"]},
                   {"event_kind", kind.empty() ? "realtime_update" : kind},
                   {"reason", score_events_text(r["reason"])},
                   {"status", status.empty() ? "applied" : status},
                   {"actor", r["actor"]},
                   {"actor_user_id", r["actor_user_id"]},
                   {"confidence", r["confidence"]},
                   {"created_at", r["created_at"]}});
  }
  return out;
}

size_t trace_keep_entries() {
  const long long v = env::get_int("INTERVIEW_TRACE_MAX_ENTRIES", kTraceKeepDefault);
  // A value out of range gives the default, not the nearest bound: 0 and 6000 both yield 200,
  // while 5000 is accepted. The result is at least 1, so append_trace keeps the entry it has just
  // added.
  return static_cast<size_t>(v >= 1 && v <= kTraceKeepMax ? v : kTraceKeepDefault);
}

Json append_trace(int64_t interview_id, const std::string& trace_name, const Json& payload,
                  const std::string& tenant_id) {
  const char* column = score_events_column(trace_name);
  const std::string tenant = repo::tid(tenant_id);
  auto row = score_events_interview_row(interview_id, tenant);
  if (!row) throw std::runtime_error("interview not found: " + std::to_string(interview_id));
  Json list = (*row)[column].is_array() ? (*row)[column] : Json::array();
  // A payload that is not an object is replaced by an empty one, so the stored entry then has only
  // `id` and `created_at`.
  Json entry = payload.is_object() ? payload : Json::object();
  if (!entry.contains("id")) {
    // Numbers keep growing after the oldest entries were dropped.
    int64_t last = static_cast<int64_t>(list.size());
    // The list size is the starting value for lists whose last entry has no integer id. With 200
    // entries ending in id 350, max(200, 350) leads to 351; the size alone would give 201 again
    // after every trim.
    if (!list.empty() && list.back().is_object() && list.back().contains("id") &&
        list.back()["id"].is_number_integer())
      last = std::max(last, list.back()["id"].get<int64_t>());
    entry["id"] = last + 1;
  }
  if (!entry.contains("created_at")) entry["created_at"] = core::to_iso(core::now_utc());
  list.push_back(entry);
  // A bounded list keeps every step's rewrite the same size however long
  // the interview runs.
  const size_t keep = trace_keep_entries();
  // With a limit of 200 and 201 entries, one is erased from the front. After the limit was lowered
  // to 50, the same list loses 151 in one go.
  if (list.size() > keep) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - keep));
  storage::update(interview_record_table(), {{column, dump_stored(list)}},
                  storage::Where().eq("id", interview_id).eq("tenant_id", tenant));
  return entry;
}

Json list_trace(int64_t interview_id, const std::string& trace_name,
                const std::string& tenant_id) {
  const char* column = score_events_column(trace_name);
  auto row = score_events_interview_row(interview_id, repo::tid(tenant_id));
  // A missing interview and a column without an array look the same to the caller here, whereas
  // append_trace throws for a missing interview.
  if (!row || !(*row)[column].is_array()) return Json::array();
  return (*row)[column];
}

std::pair<Json, Json> load_radar_and_weights(int64_t interview_id, const std::string& tenant_id) {
  const std::string tenant = repo::tid(tenant_id);
  Json radar = Json::object();
  Json weights;
  // Both results are assigned as the steps succeed, so an exception keeps what came before it: a
  // failure in get_job returns the radar with null weights.
  try {
    auto iv = score_events_interview_row(interview_id, tenant);
    if (!iv) return {radar, weights};
    const std::string data_id = score_events_text((*iv)["data_id"]);
    auto profile = storage::select_one(
        candidate_profile_v2_table(), storage::Where().eq("data_id", data_id).eq("tenant_id", tenant));
    if (profile && (*profile)["signals_json"].is_object()) {
      const Json& r = (*profile)["signals_json"].value("radar_data", Json());
      if (r.is_object()) radar = r;
    }
    std::optional<int64_t> job_id;
    // A failed lookup of the interaction costs only the weights; the radar read above is still
    // returned.
    try {
      auto inter = storage::select_one(interactions_table(),
                                       storage::Where().eq("data_id", data_id).eq("tenant_id", tenant));
      if (inter) job_id = repo::as_int((*inter)["job_id"]);
    } catch (const std::exception&) {
      job_id.reset();
    }
    if (job_id) {
      auto job = repo::get_job(*job_id, tenant);
      // An empty map is treated like no map, leaving `weights` null.
      if (job && (*job)["dimension_weights"].is_object() && !(*job)["dimension_weights"].empty())
        weights = (*job)["dimension_weights"];
    }
  } catch (const std::exception&) {
    // Missing or unreadable data degrades to what was read so far.
  }
  return {radar, weights};
}

std::pair<Json, std::optional<int64_t>> rebuild_cache(int64_t interview_id,
                                                      const std::string& tenant_id) {
  const std::string tenant = repo::tid(tenant_id);
  auto lock = score_events_rebuild_lock(interview_id);
  // The lock has to be held before the stream is read. Otherwise a rebuild that read earlier could
  // write last and put an older projection over a newer one. `lock` is declared before `g`, so the
  // mutex outlives its guard.
  std::lock_guard g(*lock);
  Json dims = project_dimensions(list_events(interview_id, tenant));
  auto [radar, weights] = load_radar_and_weights(interview_id, tenant);
  const Json slots = radar.value("slots", Json::array());
  const Json scores = radar.value("scores", Json::array());
  // The snapshot is the radar's own score, taken without the interview score: a resume score of 60
  // and an HR event of 80 give interview_score 80 and resume_score_snapshot 60. It stays null when
  // the radar lacks the slot or has no score at its position.
  for (auto& [slot, entry] : dims.items()) {
    Json snapshot;
    if (slots.is_array() && scores.is_array())
      for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].is_string() && slots[i].get<std::string>() == slot) {
          if (i < scores.size()) snapshot = scores[i];
          break;
        }
    entry["resume_score_snapshot"] = snapshot;
  }
  repo::update_interview(interview_id, {{"interview_dimensions_json", dump_stored(dims)}}, tenant);
  // compute_live_score merges the interview scores itself, so it gets the radar unmerged. The
  // total is returned but not written to the record here.
  return {dims, compute_live_score(radar, dims, weights)};
}

}  // namespace korvana::domains::hr::interview
