// The HR workbench's work queue: every open candidate the viewer may see in
// exactly one of thirteen stages, with the funnel, system alerts and the
// coming week's interviews; plus the day's screened candidates and the
// interview schedule.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/work_queue_reads.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/services/work_queue.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/http.hpp"
#include "webapp/routers/dashboard_api.hpp"

namespace korvana::webapp {

namespace {

using http::HttpException;
using http::Request;
using http::Response;
namespace wq_repo = domains::hr::repo;
namespace wq = domains::hr::services;

// Used for the parts of the queue that may fail without failing the page: the offline alert and
// the upcoming interviews.
auto work_queue_log() { return core::logger("webapp.routers.dashboard_work_queue"); }

bool work_queue_in(std::string_view v, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}

// Accepts the analysis as an object or as its JSON text and copies only the five fields listed. A
// missing row, unparsable text or a non-object gives null. A field absent from the analysis is
// still present in the result, as null, so the shape is fixed.
Json work_queue_stage3(const Json& inter) {
  Json v = inter.is_object() ? inter.value("stage3_analysis_json", Json()) : Json();
  if (v.is_string()) v = parse_json_or(v.get<std::string>(), Json());
  if (!v.is_object()) return nullptr;
  Json out = Json::object();
  for (const char* key :
       {"status", "final_recommendation", "final_score", "in_progress_reason", "degrade_reason"}) {
    out[key] = v.value(key, Json());
  }
  return out;
}

// Lower ranks come first in the queue. Any priority not named here gets 9 and sorts last.
int work_queue_class_rank(const std::string& priority) {
  if (priority == "urgent") return 1;
  if (priority == "pending") return 2;
  if (priority == "waiting") return 3;
  return 9;
}

// ---- Dates ----

std::optional<core::Timestamp> work_queue_parse_date(const std::string& text) {
  // Only the exact shape YYYY-MM-DD passes. With the digits checked one by one, the std::stoi
  // calls below cannot throw.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  const int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)),
            d = std::stoi(text.substr(8, 2));
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const core::Timestamp t = core::make_timestamp(y, m, d);
  const core::CivilTime c = core::civil(t);
  // Catches days that the month lacks. 2023-02-30 passes the range checks, but no timestamp can
  // give that date back, so the comparison fails.
  if (c.year != y || c.month != m || c.day != d) return std::nullopt;
  return t;
}

// Adds eight hours before taking the date, so 17:00 UTC on 1 May already counts as 2 May. The
// result carries the China date at 00:00 without the shift taken back out. A caller that needs the
// UTC instant must subtract eight hours, as work_queue_screened_page does.
core::Timestamp work_queue_cn_today() {
  const core::CivilTime c = core::civil(core::now_utc() + std::chrono::hours(8));
  return core::make_timestamp(c.year, c.month, c.day);
}

// ---- Interview schedule window ----

struct WorkQueueWindow {
  // One entry for each interview record the viewer may see, in the order the records were read.
  std::vector<Json> entries;
  // The same entries grouped, one card for each exam session and one for each record without a
  // session.
  std::vector<Json> cards;
};

// The rows a window of interview records names, each table read once.
struct WorkQueueWindowRows {
  // Keyed by data_id, unlike the maps below, which are keyed by numeric row id.
  std::map<std::string, Json> candidates, interactions;
  std::map<int64_t, Json> attempts, sessions, jobs;
};

// Collects the ids first and then reads each table in one call, so the cost does not grow by a
// query for every interview. Jobs must come last, because their ids are known only once the
// sessions have been read.
WorkQueueWindowRows work_queue_window_rows(const std::vector<Json>& records,
                                           const std::string& tenant) {
  std::vector<std::string> data_ids;
  std::vector<int64_t> attempt_ids, session_ids, job_ids;
  for (const Json& r : records) {
    data_ids.push_back(json_str(r, "data_id"));
    if (auto id = wq_repo::as_int(r.value("exam_attempt_id", Json()))) attempt_ids.push_back(*id);
    if (auto id = wq_repo::as_int(r.value("exam_session_id", Json()))) session_ids.push_back(*id);
  }
  WorkQueueWindowRows rows;
  rows.candidates = wq_repo::candidate_rows_by_data_id(data_ids, tenant);
  rows.attempts = wq_repo::exam_attempt_rows_by_id(attempt_ids);
  // Only this read may fail without losing the window, at the price of has_stage3 being false
  // throughout. An exception from any of the other reads goes on to the caller.
  try {
    rows.interactions = wq_repo::interaction_rows_by_data_id(data_ids, tenant);
  } catch (const std::exception&) {
    rows.interactions.clear();  // no stage-3 marks, as for a missing row
  }
  rows.sessions = wq_repo::exam_session_rows_by_id(session_ids, tenant);
  for (const auto& [id, session] : rows.sessions) {
    if (auto job_id = wq_repo::as_int(session.value("linked_job_id", Json())))
      job_ids.push_back(*job_id);
  }
  rows.jobs = wq_repo::job_rows_by_id(job_ids, tenant);
  return rows;
}

// Gives a pointer into the map instead of a copy, or null when the key is absent. The pointer is
// good only while the map lives and keeps that element.
template <typename Key>
const Json* work_queue_row(const std::map<Key, Json>& rows, const Key& key) {
  auto it = rows.find(key);
  return it == rows.end() ? nullptr : &it->second;
}

// Filters the records by visibility, turns each into an entry and groups the entries by exam
// session. The cards are sorted and completed after the loop, because their time range and counts
// need every entry of the group.
WorkQueueWindow work_queue_sessions_window(const Json& viewer, const std::string& tenant,
                                           core::Timestamp start, core::Timestamp end,
                                           const std::vector<std::string>& statuses) {
  auto records = wq_repo::interview_rows_scheduled_between(start, end, statuses, tenant);
  const WorkQueueWindowRows rows = work_queue_window_rows(records, tenant);
  WorkQueueWindow out;
  struct Group {
    Json card;
    // Earliest and latest time as ISO text. Empty means that no record of the group has had a time
    // so far.
    std::string min, max;
    std::vector<Json> entries;
  };
  // Remembers the order in which groups first appeared, which the map loses by sorting on the key
  // text. The stable sort below falls back on it for ties.
  std::vector<std::string> order;
  std::map<std::string, Group> groups;
  for (const Json& r : records) {
    const std::string data_id = json_str(r, "data_id");
    // A record whose candidate row is missing is dropped along with the forbidden ones, since the
    // owner and team needed to judge visibility come from that row.
    const Json* cand = work_queue_row(rows.candidates, data_id);
    if (!cand || !domains::hr::access::can_view_candidate(
                     viewer, wq_repo::as_int(cand->value("owner_user_id", Json())),
                     wq_repo::as_int(cand->value("team_id", Json())))) {
      continue;
    }
    bool finished = false;
    // An exam counts as finished only when the record links an attempt, the attempt's row was
    // found and its finished_at is filled.
    if (auto attempt_id = wq_repo::as_int(r.value("exam_attempt_id", Json()))) {
      const Json* attempt = work_queue_row(rows.attempts, *attempt_id);
      finished = attempt && wq::work_queue_filled(*attempt, "finished_at");
    }
    const Json* inter = work_queue_row(rows.interactions, data_id);
    const bool stage3 = inter && wq::work_queue_filled(*inter, "stage3_analysis_json");
    auto session_id = wq_repo::as_int(r.value("exam_session_id", Json()));
    const Json when = wq_repo::iso_or_null(r.value("scheduled_at", Json()));
    Json entry = {{"interview_id", r["id"]},
                  {"data_id", data_id},
                  {"candidate_name", json_str(*cand, "name")},
                  {"candidate_phone", cand->value("phone", Json())},
                  {"candidate_job", cand->value("job", Json())},
                  {"scheduled_at", when},
                  {"round", r.value("round", Json())},
                  {"round_label", r.value("round_label", Json())},
                  {"status", r.value("status", Json())},
                  {"match_code", r.value("match_code", Json())},
                  {"interviewer", r.value("interviewer", Json())},
                  {"location", r.value("location", Json())},
                  {"has_exam_session", session_id.has_value()},
                  {"exam_finished", finished},
                  {"has_transcript", wq::work_queue_filled(r, "transcript_text")},
                  {"has_stage3", stage3}};
    // A copy, because the same entry is moved into its group at the end of the loop.
    out.entries.push_back(entry);
    // The prefixes keep the two id spaces apart: session 12 becomes "sess:12" and an interview 12
    // without a session becomes "unbound:12". Interviews without a session therefore never share a
    // card.
    const std::string key = session_id ? "sess:" + std::to_string(*session_id)
                                       : "unbound:" + std::to_string(json_int(r, "id"));
    // Inserts an empty group only for a new key, so the session's fields are filled once, by the
    // first record that names it.
    auto [it, created] = groups.try_emplace(key);
    Group& g = it->second;
    if (created) {
      order.push_back(key);
      // Starting with every field null gives a card without a session the same keys as one with a
      // session.
      Json card = {{"session_id", nullptr},        {"session_token", nullptr},
                   {"session_test_type", nullptr}, {"session_question_count", nullptr},
                   {"exam_url", nullptr},          {"linked_job_title", nullptr}};
      if (session_id) {
        card["session_id"] = *session_id;
        // If the session's row is not found, the card keeps its session_id and leaves the other
        // session fields null.
        if (const Json* session = work_queue_row(rows.sessions, *session_id)) {
          card["session_token"] = session->value("token", Json());
          card["session_test_type"] = session->value("test_type", Json());
          card["session_question_count"] = session->value("question_count", Json());
          card["exam_url"] = "/exam/s/" + json_str(*session, "token");
          if (auto job_id = wq_repo::as_int(session->value("linked_job_id", Json()))) {
            if (const Json* job = work_queue_row(rows.jobs, *job_id))
              card["linked_job_title"] = job->value("title", Json());
          }
        }
      }
      g.card = std::move(card);
    }
    if (when.is_string()) {
      const std::string w = when.get<std::string>();
      // Text comparison works as time comparison here because the ISO strings share one format,
      // with the largest unit first.
      if (g.min.empty() || w < g.min) g.min = w;
      if (g.max.empty() || w > g.max) g.max = w;
    }
    g.entries.push_back(std::move(entry));
  }
  const std::string window_start = core::to_iso(start);
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    // A group without any time is placed as if it began at the start of the window, so it goes
    // ahead of cards with later times. Equal times keep their first-seen order.
    const std::string& ma = groups[a].min.empty() ? window_start : groups[a].min;
    const std::string& mb = groups[b].min.empty() ? window_start : groups[b].min;
    return ma < mb;
  });
  for (const std::string& key : order) {
    Group& g = groups[key];
    Json counts = Json::object();
    for (const Json& e : g.entries) {
      const std::string s = json_str(e, "status");
      // Three entries with the statuses scheduled, scheduled and exam_done give {"scheduled": 2,
      // "exam_done": 1}.
      counts[s] = counts.value(s, 0) + 1;
    }
    Json card = g.card;
    card["scheduled_at_min"] = g.min.empty() ? Json() : Json(g.min);
    card["scheduled_at_max"] = g.max.empty() ? Json() : Json(g.max);
    // Counts interview records, so a candidate with two records in the same session counts twice.
    card["candidate_count"] = g.entries.size();
    card["status_counts"] = counts;
    card["candidates"] = Json(g.entries);
    out.cards.push_back(std::move(card));
  }
  return out;
}

// ---- Routes ----

std::string work_queue_gap(int64_t seconds) {
  // Whole minutes below an hour, rounded down, then hours and minutes: 450 seconds gives "7min",
  // 3600 gives "1h0min" and 7500 gives "2h5min".
  if (seconds < 3600) return std::to_string(seconds / 60) + "min";
  return std::to_string(seconds / 3600) + "h" + std::to_string((seconds % 3600) / 60) + "min";
}

// Judges the tenant by its most recently seen client. Seen within five minutes gives no alert,
// seen longer ago an error, and tokens without any readable last-seen time a warning. A tenant
// without unrevoked tokens gets no alert.
std::optional<Json> work_queue_agent_alert(const std::string& tenant) {
  const std::vector<Json> tokens = auth::list_unrevoked_agent_tokens(tenant);
  std::optional<core::Timestamp> newest_at;
  for (const Json& t : tokens) {
    const Json& seen = t.value("last_seen_at", Json());
    if (!seen.is_string()) continue;
    auto ts = core::parse_timestamp(seen.get<std::string>());
    // Keeps the newest time over all tokens, so one live client is enough to silence the alert
    // even if the others are long offline. Unreadable times are passed over.
    if (ts && (!newest_at || *ts > *newest_at)) newest_at = ts;
  }
  if (newest_at) {
    const int64_t gap =
        std::chrono::duration_cast<std::chrono::seconds>(core::now_utc() - *newest_at).count();
    // A last-seen time slightly ahead of this server's clock gives a negative gap and also counts
    // as online.
    if (gap <= 300) return std::nullopt;
    // The last time any of the company's clients was seen, on the China
    // wall clock like every other time the pages show; which device it was
    // is for the devices page.
    const core::CivilTime c = core::civil(*newest_at + std::chrono::hours(8));
    return Json{{"key", "agent_offline"},
                {"level", "error"},
                {"label", "本机 RPA 离线 " + work_queue_gap(gap)},
                {"value", fmt::format("本机客户端可能因电脑睡眠或网络中断而离线，请检查它是否在运行。"
                                      "（最后在线 {:02d}:{:02d}:{:02d}，北京时间）",
                                      c.hour, c.minute, c.second)}};
  }
  // Reached only when no token gave a readable time, which is why the wording says never online
  // instead of offline.
  if (!tokens.empty()) {
    return Json{{"key", "agent_offline"},
                {"level", "warning"},
                {"label", "本机 RPA 从未上线"},
                {"value", "已生成装机凭证，但本机客户端从未连上服务器。请在本机启动客户端。"}};
  }
  return std::nullopt;
}

// The work the builds have done so far: candidates classified, items
// built, and rows read by key for them.
std::atomic<uint64_t> g_classified{0}, g_kept{0}, g_items_built{0}, g_rows_by_key{0};

// One open candidate that may reach the page: its stage's index and rank
// and the keys of the order.
struct WorkQueueOpen {
  // Index into work_queue_stages(), used later to fetch the stage's labels and actions.
  int stage;
  int rank;
  // Kept as text and compared as text, newest first, so the order relies on one fixed timestamp
  // format.
  std::string updated_at;
  double score;
  // Last key of the order, which settles candidates that tie on rank, time and score.
  int64_t pos;
  std::string data_id;
  std::optional<int64_t> latest_record;  // the latest interview record's id
};

// `stage`: only that stage's items ("" for all); `offset`: items skipped
// after the order; `take`: of the page's candidates, those to build an item
// for (all when empty). The funnel always counts every stage. Every
// candidate the viewer sees is classified from a few typed columns as its
// row goes by and only counted; the candidates that may reach the page are
// kept, and only the page's items are built, from rows read by key.
Json work_queue_build(const Json& viewer, const std::string& tenant, size_t limit,
                      const std::string& stage = "", size_t offset = 0,
                      const WorkQueueTake& take = {}) {
  const auto& stages = wq::work_queue_stages();
  // Read once before the scan, so each candidate's job is checked in memory.
  std::set<int64_t> active_jobs;
  wq_repo::JobFilter only_active;
  only_active.only_active = true;
  for (const Json& j : wq_repo::list_jobs(only_active, tenant))
    active_jobs.insert(json_int(j, "id"));
  // Sixty days back. It is applied to the interaction's last change, not to the candidate's
  // creation.
  const core::Timestamp cutoff = core::now_utc() - std::chrono::hours(24 * 60);
  int64_t hidden = 0;
  std::set<int64_t> offline_jobs;
  std::vector<int64_t> funnel(stages.size(), 0);
  // Stays at the closed value when the stage is unknown. Closed candidates leave the scan before
  // the stage is compared, so an unknown stage matches nothing and the total is 0.
  int only_stage = wq::kWorkQueueClosed;
  for (size_t s = 0; s < stages.size(); ++s)
    if (stage == stages[s].key) only_stage = static_cast<int>(s);
  // Ranks are worked out once per stage, sparing a string comparison for every candidate scanned.
  std::vector<int> rank(stages.size());
  for (size_t s = 0; s < stages.size(); ++s) rank[s] = work_queue_class_rank(stages[s].priority);
  // The order: priority, then the newest change, then the highest score,
  // then the company's order.
  const auto before = [](const WorkQueueOpen& a, const WorkQueueOpen& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    if (a.score != b.score) return a.score > b.score;
    return a.pos < b.pos;
  };
  // The first `reach` of the order, kept as a heap whose top is the last
  // of them.
  const size_t reach = offset + limit < offset ? SIZE_MAX : offset + limit;
  std::vector<WorkQueueOpen> kept;
  size_t total = 0;
  const wq_repo::WorkQueueFactView* current = nullptr;
  // Built once and reused for all rows, it reads whichever row current points to. Passing a
  // callback lets the classifier ask for the profile flag only when it needs it.
  const std::function<bool()> has_profile_signals = [&] { return current->profiled; };
  // Visibility is part of the query, so candidates the viewer may not see enter neither the funnel
  // nor the hidden count.
  wq_repo::for_each_work_queue_fact(
      tenant, domains::hr::access::candidate_visibility_filter(viewer, "c.owner_user_id", "c.team_id"),
      [&](const wq_repo::WorkQueueFactView& f) {
        // A candidate untouched for more than sixty days leaves before anything is counted. One
        // without an interaction, or with an empty or unreadable time, goes on.
        if (f.has_inter && !f.updated_at.empty()) {
          auto ts = core::parse_timestamp(f.updated_at);
          if (ts && *ts < cutoff) return;
        }
        // Catches candidates whose job is no longer active. Those without a job id and those in a
        // blocked status are let through to be classified.
        if (f.has_inter && f.job_id && !active_jobs.count(*f.job_id) &&
            !wq::work_queue_blocked(std::string(f.status))) {
          // Someone already hired, rejected or dropped is left out without being reported, because
          // the alert is about unfinished candidates. Either way the candidate does not reach the
          // funnel.
          if (!work_queue_in(f.decision, {"hire", "reject", "dropped"})) {
            ++hidden;
            offline_jobs.insert(*f.job_id);
          }
          return;
        }
        wq::WorkQueueFacts in;
        in.status = f.status;
        in.decision = f.decision;
        in.stage3 = f.stage3;
        in.has_latest = f.has_latest;
        in.latest_status = f.latest_status;
        in.latest_transcript = f.latest_transcript;
        // Must point to this row before the classifier runs, since the callback reads through it.
        // The view is used only during this call.
        current = &f;
        const int s = wq::work_queue_stage_index(in, has_profile_signals);
        ++g_classified;
        if (s == wq::kWorkQueueClosed) return;
        // Counted before the stage filter, so the funnel stays complete when a single stage is
        // requested. The total below counts only what passes the filter.
        ++funnel[static_cast<size_t>(s)];
        if (!stage.empty() && s != only_stage) return;
        ++total;
        // A zero-length page needs only the counts. Without this return, the full-heap branch
        // would match at size 0 and read the front of an empty vector.
        if (reach == 0) return;
        const int r = rank[static_cast<size_t>(s)];
        if (kept.size() == reach) {
          // Not before the last kept one: it cannot reach the page.
          const WorkQueueOpen& last = kept.front();
          // The same order as before, written against the raw row so that a losing candidate costs
          // no string copies. The two must change together, or the heap would drop candidates that
          // belong on the page.
          if (r != last.rank ? r > last.rank
              : f.updated_at != last.updated_at ? f.updated_at < last.updated_at
              : f.score != last.score ? f.score < last.score
                                      : f.pos > last.pos)
            return;
          // std::pop_heap only moves the last-ranked candidate to the end of the vector; pop_back
          // then removes it. This keeps memory bounded by reach however many candidates are
          // scanned.
          std::pop_heap(kept.begin(), kept.end(), before);
          kept.pop_back();
        }
        // Copies the texts out of the row view, because the kept candidates are used after the
        // scan has ended.
        kept.push_back({s, r, std::string(f.updated_at), f.score, f.pos, std::string(f.data_id),
                        f.has_latest ? std::optional(f.latest_id) : std::nullopt});
        std::push_heap(kept.begin(), kept.end(), before);
      });
  g_kept += kept.size();
  // Leaves the candidates in page order, best first. It needs an intact heap built with this same
  // comparison.
  std::sort_heap(kept.begin(), kept.end(), before);
  // An offset beyond the end gives an empty page. With offset 20, limit 10 and 25 matches, 25 are
  // kept and positions 20 to 24 form the page.
  const size_t first = std::min(offset, kept.size());
  const size_t last = kept.size();

  // The page's candidates to build, and their rows by key.
  std::vector<const WorkQueueOpen*> page;
  std::vector<std::string> page_ids;
  std::vector<int64_t> record_ids, session_ids;
  for (size_t n = first; n < last; ++n) {
    const WorkQueueOpen& open = kept[n];
    // A stage refused by take is left out and not replaced by a later candidate, so the page can
    // be shorter than limit. The funnel and the total are unaffected.
    if (take && !take(stages[static_cast<size_t>(open.stage)].key)) continue;
    // Stores addresses inside kept, which therefore must not grow or be reordered from here on.
    page.push_back(&open);
    page_ids.push_back(open.data_id);
    if (open.latest_record) record_ids.push_back(*open.latest_record);
  }
  // The links come first because they hold the exam session ids that the session read below needs.
  const auto records = wq_repo::work_queue_record_links(record_ids, tenant);
  for (const auto& [id, links] : records)
    if (auto sid = wq_repo::as_int(links.exam_session_id)) session_ids.push_back(*sid);
  const auto cands = wq_repo::candidate_rows_by_data_id(page_ids, tenant);
  const auto inters = wq_repo::interaction_rows_by_data_id(page_ids, tenant);
  const std::map<int64_t, Json> exam_sessions = wq_repo::exam_session_rows_by_id(session_ids, tenant);
  g_rows_by_key += records.size() + cands.size() + inters.size() + exam_sessions.size();
  std::vector<Json> items;
  items.reserve(page.size());
  for (const WorkQueueOpen* open : page) {
    const WorkQueueOpen& f = *open;
    const wq::WorkQueueStage& def = stages[static_cast<size_t>(open->stage)];
    const std::string stage_key = def.key;
    // Stays null when the candidate has no interview or its record was not found, and the item's
    // interview fields are then null.
    const wq_repo::WorkQueueRecordLinks* interview = nullptr;
    if (f.latest_record) {
      auto rit = records.find(*f.latest_record);
      if (rit != records.end()) interview = &rit->second;
    }
    const Json* cand_row = work_queue_row(cands, f.data_id);
    const Json cand = cand_row ? *cand_row : Json::object();
    const Json* inter_row = work_queue_row(inters, f.data_id);
    // A missing interaction stays null rather than an empty object, which is why the fields below
    // test is_object() before reading. Calling value() on a null Json throws.
    const Json inter = inter_row ? *inter_row : Json();
    Json token = nullptr;
    if (interview) {
      if (auto sid = wq_repo::as_int(interview->exam_session_id)) {
        if (const Json* session = work_queue_row(exam_sessions, *sid))
          token = session->value("token", Json());
      }
    }
    // The match code is shown only in the stage that waits for a transcript; in the other stages
    // it is null even if the record has one.
    const bool waits_for_transcript = stage_key == "awaiting_transcript";
    std::string name = json_str(cand, "name");
    items.push_back(
        {{"data_id", f.data_id},
         {"candidate_name", name.empty() ? "(未知)" : name},
         {"candidate_job", json_str(cand, "job")},
         {"candidate_phone", json_str(cand, "phone")},
         {"stage", stage_key},
         {"stage_label", def.label},
         {"priority", def.priority},
         {"next_action_label", def.next_action},
         {"action_keys", Json(wq::work_queue_action_keys(open->stage))},
         {"interview_id", interview ? interview->id : Json()},
         {"match_code", waits_for_transcript && interview ? interview->match_code : Json()},
         {"exam_session_token", token},
         {"ai_score", inter.is_object() ? inter.value("ai_score", Json()) : Json()},
         {"ai_recommendation",
          inter.is_object() ? inter.value("ai_recommendation", Json()) : Json()},
         {"stage3", work_queue_stage3(inter)},
         {"updated_at",
          inter.is_object() ? wq_repo::iso_or_null(inter.value("updated_at", Json())) : Json()},
         {"flow_stage", wq::work_queue_flow_stage(stage_key, inter)},
         {"hold", wq_repo::hold_of(inter)}});
  }
  g_items_built += items.size();
  Json funnel_out = Json::array();
  // Stages with no candidates are listed too, with count 0, so the funnel always has the same
  // length and order.
  for (size_t s = 0; s < stages.size(); ++s) {
    funnel_out.push_back({{"stage", stages[s].key},
                          {"label", stages[s].label},
                          {"priority", stages[s].priority},
                          {"count", funnel[s]}});
  }
  Json alerts = Json::array();
  // The first number counts candidates and the second distinct jobs: five hidden candidates on two
  // inactive jobs give 5 and 2.
  if (hidden > 0) {
    alerts.push_back(
        {{"key", "hidden_inactive_job"},
         {"level", "warning"},
         {"label", std::to_string(hidden) + " 个在途候选人因岗位已下线被隐藏"},
         {"count", hidden},
         {"value", "涉及 " + std::to_string(offline_jobs.size()) +
                       " 个已下线岗位。如需继续处理这些候选人，请到岗位管理重新启用对应岗位。"}});
  }
  // A failed check is logged and costs only this alert, not the whole queue.
  try {
    if (auto alert = work_queue_agent_alert(tenant)) alerts.push_back(*alert);
  } catch (const std::exception& e) {
    work_queue_log()->warn("[work-queue] agent_offline 检测失败: {}", e.what());
  }
  Json upcoming = Json::array(), sessions = Json::array();
  // Runs apart for the same reason. Both arrays are filled only after the window has been built,
  // so a failure leaves both empty.
  try {
    const core::Timestamp start = work_queue_cn_today();
    // Seven days from today's China date. Completed interviews are left out here, whereas the
    // schedule route includes them.
    auto window = work_queue_sessions_window(viewer, tenant, start, start + std::chrono::hours(24 * 7),
                                             {"scheduled", "exam_done", "interview_active"});
    upcoming = Json(window.entries);
    sessions = Json(window.cards);
  } catch (const std::exception& e) {
    work_queue_log()->warn("[work-queue] upcoming 拉取失败: {}", e.what());
  }
  return {{"funnel", funnel_out},
          {"upcoming_interviews", upcoming},
          {"upcoming_sessions", sessions},
          {"items", Json(items)},
          {"total", total},
          {"system_alerts", alerts}};
}

Response work_queue_route(Request& req) {
  // A page of at most 200 items, whatever `limit` asks.
  const auto [limit, offset] = req.page_limit(50, http::Request::kMaxPageLimit);
  const std::string stage = req.query("stage");
  // Checked here because the build itself would answer an unknown stage with an empty list instead
  // of an error.
  if (!stage.empty()) {
    bool known = false;
    for (const auto& s : wq::work_queue_stages()) known = known || s.key == stage;
    if (!known)
      throw http::validation_error({"query", "stage"}, "unknown stage", "value_error.enum");
  }
  return Response::json(work_queue_build(req.context().current_user, context::current_tenant(),
                                         static_cast<size_t>(limit), stage,
                                         static_cast<size_t>(offset)));
}

// The day's screened candidates the viewer sees (profiles finished that
// China day, newest first): `count` of the whole day from one count query,
// and the rows of the page (`limit` none: the whole day) read by key.
struct WorkQueueScreened {
  // Comes from the count query and not from the length of items, which holds one page at most.
  int64_t count = 0;
  Json items = Json::array();
};

// Finds the day's profiles first, then reads their candidates, interactions and jobs by key. The
// rows keep the order in which the profile query returned them.
WorkQueueScreened work_queue_screened_page(const Json& viewer, const std::string& tenant,
                                           core::Timestamp day, size_t offset,
                                           std::optional<size_t> limit, bool count_only = false) {
  // The day arrives as a China date at 00:00, so eight hours are taken off to get UTC: 2 May runs
  // from 16:00 UTC on 1 May to 16:00 UTC on 2 May.
  const core::Timestamp start = day - std::chrono::hours(8);
  const core::Timestamp end = start + std::chrono::hours(24);
  wq_repo::ScreenedProfiles screened = wq_repo::screened_profile_rows(
      tenant, domains::hr::access::candidate_visibility_filter(viewer, "c.owner_user_id", "c.team_id"),
      core::to_stored_text(start), core::to_stored_text(end), offset, limit, count_only);
  WorkQueueScreened out;
  out.count = screened.count;
  const std::vector<Json>& profiles = screened.rows;
  std::vector<std::string> data_ids;
  for (const Json& p : profiles) data_ids.push_back(json_str(p, "data_id"));
  const auto cands = wq_repo::candidate_rows_by_data_id(data_ids, tenant);
  const auto inters = wq_repo::interaction_rows_by_data_id(data_ids, tenant);
  std::vector<int64_t> job_ids;
  // The job ids are known only from the interactions, so the jobs have to be read after them.
  for (const auto& [data_id, inter] : inters) {
    if (auto jid = wq_repo::as_int(inter.value("job_id", Json()))) job_ids.push_back(*jid);
  }
  const auto jobs = wq_repo::job_rows_by_id(job_ids, tenant);
  for (const Json& p : profiles) {
    const std::string data_id = json_str(p, "data_id");
    const Json* cand = work_queue_row(cands, data_id);
    // A profile whose candidate row was not found gives no item but is still part of count, so a
    // page can hold fewer rows than were asked for.
    if (!cand) continue;
    const Json* inter = work_queue_row(inters, data_id);
    std::string job_title = json_str(*cand, "job");
    // The job text on the candidate comes first, and the title of the interaction's job only fills
    // in when that text is empty.
    if (job_title.empty() && inter) {
      if (auto jid = wq_repo::as_int(inter->value("job_id", Json()))) {
        if (const Json* job = work_queue_row(jobs, *jid)) job_title = json_str(*job, "title");
      }
    }
    const std::string name = json_str(*cand, "name");
    out.items.push_back(
        {{"data_id", data_id},
         {"candidate_name", name.empty() ? "(未知)" : name},
         {"job_title", job_title},
         {"ai_score", inter ? inter->value("ai_score", Json()) : Json()},
         {"ai_recommendation", inter ? inter->value("ai_recommendation", Json()) : Json()},
         {"summary", core::utf8_prefix(json_str(p, "summary"), 80)},
         {"extracted_at", wq_repo::iso_or_null(p.value("extracted_at", Json()))}});
  }
  return out;
}

Response work_queue_screened(Request& req) {
  const std::string date = req.query("date");
  core::Timestamp day;
  // An empty date means today in China. A date that is given but invalid is a 400 and never falls
  // back to today.
  if (date.empty()) {
    day = work_queue_cn_today();
  } else if (auto parsed = work_queue_parse_date(date)) {
    day = *parsed;
  } else {
    throw HttpException(400, "date 非法: " + date + "（应为 YYYY-MM-DD）");
  }
  // A page of the day's list: `limit` 1 to 200 (20 when not given),
  // `offset` rows skipped; `count` is the whole day's.
  const auto page = req.page_limit(20, http::Request::kMaxPageLimit);
  WorkQueueScreened screened =
      work_queue_screened_page(req.context().current_user, context::current_tenant(), day,
                               static_cast<size_t>(page.offset), static_cast<size_t>(page.limit));
  return Response::json({{"ok", true},
                         {"date", core::to_date_text(day)},
                         {"count", screened.count},
                         {"items", std::move(screened.items)}});
}

Response work_queue_schedule(Request& req) {
  const auto start_q = req.query_opt("start");
  const auto end_q = req.query_opt("end");
  // Today is used only when start is absent. A start that is present but unreadable leaves this
  // empty and leads to the 400 below.
  std::optional<core::Timestamp> start =
      start_q ? work_queue_parse_date(*start_q) : std::optional(work_queue_cn_today());
  std::optional<core::Timestamp> end;
  // Computed only with a valid start, since the default builds on it. Without an end the range
  // closes two days after start: 1 May gives 3 May, and as the last day is included, three days
  // are shown.
  if (start) end = end_q ? work_queue_parse_date(*end_q) : std::optional(*start + std::chrono::hours(48));
  if (!start || !end) {
    throw HttpException(400, "日期非法: start=" + start_q.value_or("") + " end=" + end_q.value_or("") +
                                 "（应为 YYYY-MM-DD）");
  }
  // Equal dates are allowed and show a single day.
  if (*end < *start) throw HttpException(400, "end 不能早于 start");
  // Measures the distance between the two dates, before the last day is added. A distance of 92
  // passes and covers 93 calendar days.
  if (*end - *start > std::chrono::hours(24 * 92)) throw HttpException(400, "区间最长 92 天");
  // Adds a day to end because the caller names the last day to show, while the window needs the
  // moment at which that day is over.
  auto window = work_queue_sessions_window(req.context().current_user, context::current_tenant(),
                                           *start, *end + std::chrono::hours(24),
                                           {"scheduled", "exam_done", "interview_active", "completed"});
  return Response::json({{"ok", true},
                         {"start", core::to_date_text(*start)},
                         {"end", core::to_date_text(*end)},
                         {"session_count", window.cards.size()},
                         {"candidate_count", window.entries.size()},
                         {"sessions", Json(window.cards)}});
}

}  // namespace

// Builds the first page over all stages. A take function limits which items are built but not what
// the funnel and the total count.
Json build_work_queue(const Json& viewer, const std::string& tenant, size_t limit,
                      const WorkQueueTake& take) {
  return work_queue_build(viewer, tenant, limit, "", 0, take);
}

// Totals over all builds since the process started. Each counter is loaded on its own, so during a
// running build the four values may belong to slightly different moments.
WorkQueueWork work_queue_work() {
  return {g_classified.load(), g_kept.load(), g_items_built.load(), g_rows_by_key.load()};
}

// Asks for the count only, with the same visibility filter and day limits as the screened list, so
// the number agrees with that list's count.
size_t count_screened_today(const Json& viewer, const std::string& tenant) {
  return static_cast<size_t>(
      work_queue_screened_page(viewer, tenant, work_queue_cn_today(), 0, std::nullopt, true).count);
}

void register_dashboard_work_queue_routes(http::Router& router) {
  // The interview schedule has a guard of its own, so a role can be given the candidate lists
  // without the schedule, or the other way round.
  auto cand_read = auth::require_feature("hr", "candidate", "read");
  auto iv_read = auth::require_feature("hr", "interview", "read");
  // clang-format off
  router.get(  "/work-queue",            work_queue_route).guard(cand_read);
  router.get(  "/screened-candidates",   work_queue_screened).guard(cand_read);
  router.get(  "/interview-schedule",    work_queue_schedule).guard(iv_read);
  // clang-format on
}

}  // namespace korvana::webapp
