/*
 * Links finished exam attempts to interview records. The link is stored on the interview row
 * alone, in `exam_attempt_id`, and both automatic binds also move that row from "scheduled" to
 * "exam_done". Binding runs from either end: `try_auto_bind` starts from an attempt and looks for
 * a waiting interview, while `try_bind_recent_attempt` starts from an interview and looks for an
 * attempt already finished. Both prefer a row of the same exam session, then the nearest in time.
 * `manual_bind` sets a chosen pair and releases other interviews holding the attempt. The two
 * getters read the link in each direction, and each function first resolves its tenant.
 */
#include "src/domains/hr/services/exam_interview_link.hpp"

#include <chrono>

#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::services {

namespace {

auto link_log() { return core::logger("src.domains.hr.services.exam_interview_link"); }

// An explicit tenant wins, then the tenant of the current context, then "default", so the queries
// below never filter on an empty tenant.
std::string link_tenant(const std::string& tenant_id) {
  if (!tenant_id.empty()) return tenant_id;
  std::string t = context::current_tenant();
  return t.empty() ? "default" : t;
}

// A null or non-string column gives nothing, which lets the callers pass over a row without a
// usable time instead of failing on it.
std::optional<core::Timestamp> link_time(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return core::parse_timestamp(v.get<std::string>());
}

// Absolute gap, so earlier and later times compete equally: 10:00 against 10:30 gives
// -1,800,000,000 µs and returns 1,800,000,000. Both arguments must be in the same time zone.
int64_t link_distance_us(core::Timestamp a, core::Timestamp b) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(a - b).count();
  return d < 0 ? -d : d;
}

// Copies columns as stored, except `scheduled_at`, which is turned into ISO form.
Json link_interview_brief(const Json& r) {
  return {{"id", r["id"]},
          {"data_id", r["data_id"]},
          {"round", r["round"]},
          {"round_label", r["round_label"]},
          {"scheduled_at", storage::iso_from_stored(r["scheduled_at"])},
          {"status", r["status"]},
          {"match_code", r["match_code"]},
          {"exam_attempt_id", r["exam_attempt_id"]},
          {"pass_decision", r["pass_decision"]}};
}

// Reads through the caller's connection, so the check belongs to the same transaction as the bind
// that depends on it.
bool link_referenced(storage::Connection& c, const std::string& tenant, int64_t attempt_id) {
  return storage::count(c, interview_record_table(),
                        storage::Where().eq("tenant_id", tenant).eq("exam_attempt_id", attempt_id)) > 0;
}

}  // namespace

// Returns the id of the interview tied to the attempt, whether bound now or earlier, or nothing
// when no interview fits.
std::optional<int64_t> try_auto_bind(int64_t attempt_id, const std::string& tenant_id,
                                     int window_hours) {
  const std::string tenant = link_tenant(tenant_id);
  // Everything is looked up before the writers' turn is taken; the bind is
  // one conditional update that holds only while the record still waits
  // for its exam, so a record bound meanwhile is left as it is.
  auto attempt = storage::select_one(exam_attempt_table(),
                                     storage::Where().eq("id", attempt_id).eq("tenant_id", tenant));
  if (!attempt || (*attempt)["finished_at"].is_null()) return std::nullopt;
  // Looks up the interview that already holds this attempt. It is used twice: before the search,
  // and again when the conditional update changes no row.
  const auto bound = [&]() -> std::optional<int64_t> {
    auto existing = storage::select_one(
        interview_record_table(),
        storage::Where().eq("tenant_id", tenant).eq("exam_attempt_id", attempt_id));
    if (existing) return (*existing)["id"].get<int64_t>();
    return std::nullopt;
  };
  // Makes a repeated call harmless: an attempt that is already linked returns its interview and
  // never takes a second one.
  if (auto existing = bound()) return existing;

  std::string key = json_str(*attempt, "data_id");
  const std::string phone = json_str(*attempt, "phone");
  // An attempt may carry only a phone number; the candidate row with that phone in the same tenant
  // then supplies the `data_id` that interviews are searched by.
  if (key.empty() && !phone.empty()) {
    auto cand = storage::select_one(candidates_table(),
                                    storage::Where().eq("tenant_id", tenant).eq("phone", phone));
    if (cand) key = json_str(*cand, "data_id");
  }
  if (key.empty()) {
    link_log()->info("[link] aid={} 无候选人标识，跳过自动绑定", attempt_id);
    return std::nullopt;
  }
  const core::Timestamp now = core::now_cn();
  const auto window = std::chrono::hours(window_hours);
  // Only interviews still waiting for an exam qualify. The bounds are inclusive and centred on the
  // current China time, not on the attempt's `finished_at`: at 14:00 with a window of 2 hours,
  // interviews from 12:00 to 16:00 match.
  const std::vector<Json> rows = storage::select(
      interview_record_table(),
      storage::Where()
          .eq("tenant_id", tenant)
          .eq("data_id", key)
          .eq("status", "scheduled")
          .is_null("exam_attempt_id")
          .ge("scheduled_at", core::to_stored_text(now - window))
          .le("scheduled_at", core::to_stored_text(now + window)));
  if (rows.empty()) {
    link_log()->info("[link] aid={} 候选人 {} 窗口内无待考面试", attempt_id, key);
    return std::nullopt;
  }
  // The pool holds pointers into `rows`, so `rows` must stay alive and unmodified until the bind
  // is done.
  std::vector<const Json*> pool;
  for (const Json& r : rows)
    if (r["exam_session_id"] == (*attempt)["session_id"]) pool.push_back(&r);
  if (pool.empty()) {
    link_log()->info("[link] aid={} 无同考场面试，按时间就近兜底", attempt_id);
    for (const Json& r : rows) pool.push_back(&r);
  }
  const Json* best = nullptr;
  int64_t best_gap = 0;
  // Nearest to now wins: at 14:00, an interview at 13:00 (gap 1 h) beats one at 15:30 (gap 1.5 h).
  // The strict comparison keeps the first row on a tie.
  for (const Json* r : pool) {
    auto at = link_time((*r)["scheduled_at"]);
    if (!at) continue;
    const int64_t gap = link_distance_us(*at, now);
    if (!best || gap < best_gap) {
      best = r;
      best_gap = gap;
    }
  }
  if (!best) return std::nullopt;
  const int64_t iv = (*best)["id"].get<int64_t>();
  // The status and null conditions repeat those of the search, because the record may have changed
  // since it was read without a transaction.
  const int changed = storage::update(interview_record_table(),
                                      {{"exam_attempt_id", attempt_id}, {"status", "exam_done"}},
                                      storage::Where()
                                          .eq("id", iv)
                                          .eq("tenant_id", tenant)
                                          .eq("status", "scheduled")
                                          .is_null("exam_attempt_id"));
  // Gives the interview id if a concurrent call linked this same attempt, and nothing if the
  // record was lost to another one; no second-best interview is tried.
  if (changed == 0) return bound();  // bound meanwhile, to this attempt or another
  link_log()->info("[link] ✓ aid={} 自动绑到 interview.id={} (候选人 {}, 第 {} 轮)", attempt_id,
                   iv, key, json_int(*best, "round", 1));
  return iv;
}

// The reverse direction, for an interview recorded after the exam was finished. Returns the
// attempt id, or nothing. Search, check and write share one transaction, so the final update needs
// no condition on the old state.
std::optional<int64_t> try_bind_recent_attempt(int64_t interview_id, const std::string& tenant_id,
                                               int window_hours) {
  const std::string tenant = link_tenant(tenant_id);
  return storage::db().transaction([&](storage::Connection& c) -> std::optional<int64_t> {
    auto iv = storage::select_one(c, interview_record_table(),
                                  storage::Where().eq("id", interview_id).eq("tenant_id", tenant));
    if (!iv) return std::nullopt;
    // An existing link is returned whatever the interview's status, so this test has to come
    // before the "scheduled" check.
    if ((*iv)["exam_attempt_id"].is_number_integer())
      return (*iv)["exam_attempt_id"].get<int64_t>();
    auto at_cn = link_time((*iv)["scheduled_at"]);
    if (json_str(*iv, "status") != "scheduled" || !at_cn) return std::nullopt;
    // `scheduled_at` is China time while `finished_at` is compared in UTC, so 14:00 becomes 06:00
    // before the window and the gaps are computed. Without the conversion both would be off by
    // eight hours.
    const core::Timestamp at = core::to_utc_from_cn(*at_cn);
    const auto window = std::chrono::hours(window_hours);
    const std::string data_id = json_str(*iv, "data_id");
    const std::vector<Json> rows = storage::select(
        c, exam_attempt_table(),
        storage::Where()
            .eq("tenant_id", tenant)
            .eq("data_id", data_id)
            .ge("finished_at", core::to_stored_text(at - window))
            .le("finished_at", core::to_stored_text(at + window)));
    // `free` collects attempts no interview holds yet, and `same_session` is its subset from the
    // interview's own exam session. Skipping held attempts keeps one attempt from serving two
    // interviews.
    std::vector<const Json*> free, same_session;
    for (const Json& r : rows) {
      if (link_referenced(c, tenant, r["id"].get<int64_t>())) continue;
      free.push_back(&r);
      if (r["session_id"] == (*iv)["exam_session_id"]) same_session.push_back(&r);
    }
    if (free.empty()) return std::nullopt;
    // Kept as a flag because the log line below also reports that the match rests on time alone.
    const bool fallback = same_session.empty();
    const std::vector<const Json*>& pool = fallback ? free : same_session;
    const Json* best = nullptr;
    int64_t best_gap = 0;
    for (const Json* r : pool) {
      auto fin = link_time((*r)["finished_at"]);
      if (!fin) continue;
      const int64_t gap = link_distance_us(*fin, at);
      if (!best || gap < best_gap) {
        best = r;
        best_gap = gap;
      }
    }
    if (!best) return std::nullopt;
    const int64_t aid = (*best)["id"].get<int64_t>();
    storage::update(c, interview_record_table(),
                    {{"exam_attempt_id", aid}, {"status", "exam_done"}},
                    storage::Where().eq("id", interview_id).eq("tenant_id", tenant));
    link_log()->info("[link] ✓ 建面试 iv={} 反向补绑已完成 attempt aid={} (候选人 {}{})",
                     interview_id, aid, data_id, fallback ? " · 时间兜底非同考场" : "");
    return aid;
  });
}

// Binds the given pair without any check of candidate, session, time window or finished state.
// Returns false, with nothing written, when either row is absent from the tenant.
bool manual_bind(int64_t attempt_id, int64_t interview_id, const std::string& tenant_id) {
  const std::string tenant = link_tenant(tenant_id);
  return storage::db().transaction([&](storage::Connection& c) {
    auto attempt = storage::select_one(c, exam_attempt_table(),
                                       storage::Where().eq("id", attempt_id).eq("tenant_id", tenant));
    auto iv = storage::select_one(c, interview_record_table(),
                                  storage::Where().eq("id", interview_id).eq("tenant_id", tenant));
    if (!attempt || !iv) return false;
    // Releases the attempt from other interviews first, so that the lookups by `exam_attempt_id`
    // find a single row. The target is excluded, which makes binding the same pair again harmless.
    for (const Json& other : storage::select(c, interview_record_table(),
                                             storage::Where()
                                                 .eq("tenant_id", tenant)
                                                 .eq("exam_attempt_id", attempt_id)
                                                 .ne("id", interview_id))) {
      storage::update(c, interview_record_table(), {{"exam_attempt_id", nullptr}},
                      storage::Where().eq("id", other["id"]));
      link_log()->info("[link] manual_bind 解开 interview.id={} 之前的绑定", json_int(other, "id"));
    }
    // An attempt previously linked to this interview is replaced. The status advances only from
    // "scheduled"; an interview in any other status keeps it.
    Json change = {{"exam_attempt_id", attempt_id}};
    if (json_str(*iv, "status") == "scheduled") change["status"] = "exam_done";
    storage::update(c, interview_record_table(), change, storage::Where().eq("id", interview_id));
    link_log()->info("[link] ✓ manual_bind aid={} ↔ interview.id={}", attempt_id, interview_id);
    return true;
  });
}

// Returns JSON null when no interview holds the attempt.
Json get_interview_for_attempt(int64_t attempt_id, const std::string& tenant_id) {
  const std::string tenant = link_tenant(tenant_id);
  auto iv = storage::select_one(
      interview_record_table(),
      storage::Where().eq("tenant_id", tenant).eq("exam_attempt_id", attempt_id));
  return iv ? link_interview_brief(*iv) : Json();
}

Json get_attempt_for_interview(int64_t interview_id, const std::string& tenant_id) {
  const std::string tenant = link_tenant(tenant_id);
  auto iv = storage::select_one(interview_record_table(),
                                storage::Where().eq("id", interview_id).eq("tenant_id", tenant));
  // An unknown interview and one without a link both give null, as does a link whose attempt is
  // not found in the tenant.
  if (!iv || !(*iv)["exam_attempt_id"].is_number_integer()) return nullptr;
  auto a = storage::select_one(
      exam_attempt_table(),
      storage::Where().eq("id", (*iv)["exam_attempt_id"]).eq("tenant_id", tenant));
  if (!a) return nullptr;
  auto session =
      storage::select_one(exam_session_table(), storage::Where().eq("id", (*a)["session_id"]));
  // The analysis text itself is not returned, only whether a non-empty string is stored. A missing
  // session leaves `session_token` null and does not fail the call.
  const Json& analysis = (*a)["ai_analysis_json"];
  return {{"id", (*a)["id"]},
          {"session_id", (*a)["session_id"]},
          {"session_token", session ? (*session)["token"] : Json()},
          {"data_id", (*a)["data_id"]},
          {"candidate_name", (*a)["candidate_name"]},
          {"phone", (*a)["phone"]},
          {"started_at", storage::iso_from_stored((*a)["started_at"])},
          {"finished_at", storage::iso_from_stored((*a)["finished_at"])},
          {"ai_analyzed_at", storage::iso_from_stored((*a)["ai_analyzed_at"])},
          {"raw_score", (*a)["raw_score"]},
          {"iq_band", (*a)["iq_band"]},
          {"iq_label", (*a)["iq_label"]},
          {"has_ai_analysis", analysis.is_string() && !analysis.get<std::string>().empty()}};
}

}  // namespace korvana::domains::hr::services
