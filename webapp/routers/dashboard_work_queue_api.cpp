// The HR workbench's work queue: every open candidate the viewer may see in
// exactly one of thirteen stages, with the funnel, system alerts and the
// coming week's interviews; plus the day's screened candidates and the
// interview schedule.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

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

auto work_queue_log() { return core::logger("webapp.routers.dashboard_work_queue"); }

bool work_queue_in(const std::string& v, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}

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

int work_queue_class_rank(const std::string& priority) {
  if (priority == "urgent") return 1;
  if (priority == "pending") return 2;
  if (priority == "waiting") return 3;
  return 9;
}

double work_queue_score(const Json& item) {
  const Json& v = item.value("ai_score", Json());
  return v.is_number() ? v.get<double>() : 0.0;
}

void work_queue_sort(std::vector<Json>& items, size_t limit) {
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    const int ra = work_queue_class_rank(json_str(a, "priority"));
    const int rb = work_queue_class_rank(json_str(b, "priority"));
    if (ra != rb) return ra < rb;
    const std::string ua = a["updated_at"].is_string() ? a["updated_at"].get<std::string>() : "";
    const std::string ub = b["updated_at"].is_string() ? b["updated_at"].get<std::string>() : "";
    if (ua != ub) return ua > ub;  // "" (none) sorts last
    return work_queue_score(a) > work_queue_score(b);
  });
  if (items.size() > limit) items.resize(limit);
}

// ---- Dates ----

std::optional<core::Timestamp> work_queue_parse_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  const int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)),
            d = std::stoi(text.substr(8, 2));
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const core::Timestamp t = core::make_timestamp(y, m, d);
  const core::CivilTime c = core::civil(t);
  if (c.year != y || c.month != m || c.day != d) return std::nullopt;
  return t;
}

core::Timestamp work_queue_cn_today() {
  const core::CivilTime c = core::civil(core::now_utc() + std::chrono::hours(8));
  return core::make_timestamp(c.year, c.month, c.day);
}

// ---- Interview schedule window ----

struct WorkQueueWindow {
  std::vector<Json> entries;
  std::vector<Json> cards;
};

// The rows a window of interview records names, each table read once.
struct WorkQueueWindowRows {
  std::map<std::string, Json> candidates, interactions;
  std::map<int64_t, Json> attempts, sessions, jobs;
};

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

template <typename Key>
const Json* work_queue_row(const std::map<Key, Json>& rows, const Key& key) {
  auto it = rows.find(key);
  return it == rows.end() ? nullptr : &it->second;
}

WorkQueueWindow work_queue_sessions_window(const Json& viewer, const std::string& tenant,
                                           core::Timestamp start, core::Timestamp end,
                                           const std::vector<std::string>& statuses) {
  auto records = wq_repo::interview_rows_scheduled_between(start, end, statuses, tenant);
  const WorkQueueWindowRows rows = work_queue_window_rows(records, tenant);
  WorkQueueWindow out;
  struct Group {
    Json card;
    std::string min, max;
    std::vector<Json> entries;
  };
  std::vector<std::string> order;
  std::map<std::string, Group> groups;
  for (const Json& r : records) {
    const std::string data_id = json_str(r, "data_id");
    const Json* cand = work_queue_row(rows.candidates, data_id);
    if (!cand || !domains::hr::access::can_view_candidate(
                     viewer, wq_repo::as_int(cand->value("owner_user_id", Json())),
                     wq_repo::as_int(cand->value("team_id", Json())))) {
      continue;
    }
    bool finished = false;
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
    out.entries.push_back(entry);
    const std::string key = session_id ? "sess:" + std::to_string(*session_id)
                                       : "unbound:" + std::to_string(json_int(r, "id"));
    auto [it, created] = groups.try_emplace(key);
    Group& g = it->second;
    if (created) {
      order.push_back(key);
      Json card = {{"session_id", nullptr},        {"session_token", nullptr},
                   {"session_test_type", nullptr}, {"session_question_count", nullptr},
                   {"exam_url", nullptr},          {"linked_job_title", nullptr}};
      if (session_id) {
        card["session_id"] = *session_id;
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
      if (g.min.empty() || w < g.min) g.min = w;
      if (g.max.empty() || w > g.max) g.max = w;
    }
    g.entries.push_back(std::move(entry));
  }
  const std::string window_start = core::to_iso(start);
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    const std::string& ma = groups[a].min.empty() ? window_start : groups[a].min;
    const std::string& mb = groups[b].min.empty() ? window_start : groups[b].min;
    return ma < mb;
  });
  for (const std::string& key : order) {
    Group& g = groups[key];
    Json counts = Json::object();
    for (const Json& e : g.entries) {
      const std::string s = json_str(e, "status");
      counts[s] = counts.value(s, 0) + 1;
    }
    Json card = g.card;
    card["scheduled_at_min"] = g.min.empty() ? Json() : Json(g.min);
    card["scheduled_at_max"] = g.max.empty() ? Json() : Json(g.max);
    card["candidate_count"] = g.entries.size();
    card["status_counts"] = counts;
    card["candidates"] = Json(g.entries);
    out.cards.push_back(std::move(card));
  }
  return out;
}

// ---- Routes ----

std::string work_queue_gap(int64_t seconds) {
  if (seconds < 3600) return std::to_string(seconds / 60) + "min";
  return std::to_string(seconds / 3600) + "h" + std::to_string((seconds % 3600) / 60) + "min";
}

std::optional<Json> work_queue_agent_alert(const std::string& tenant) {
  const std::vector<Json> tokens = auth::list_unrevoked_agent_tokens(tenant);
  const Json* newest = nullptr;
  std::optional<core::Timestamp> newest_at;
  for (const Json& t : tokens) {
    const Json& seen = t.value("last_seen_at", Json());
    if (!seen.is_string()) continue;
    auto ts = core::parse_timestamp(seen.get<std::string>());
    if (ts && (!newest_at || *ts > *newest_at)) {
      newest_at = ts;
      newest = &t;
    }
  }
  if (newest) {
    const int64_t gap =
        std::chrono::duration_cast<std::chrono::seconds>(core::now_utc() - *newest_at).count();
    if (gap <= 300) return std::nullopt;
    const core::CivilTime c = core::civil(*newest_at);
    return Json{{"key", "agent_offline"},
                {"level", "error"},
                {"label", "本机 RPA 离线 " + work_queue_gap(gap)},
                {"value", fmt::format("本机 webapp 可能因 Mac 睡眠卡死或网络中断。请检查本机是否在跑 + "
                                      "重启 webapp。（token #{} 最后心跳 {:02d}:{:02d}:{:02d}）",
                                      json_int(*newest, "id"), c.hour, c.minute, c.second)}};
  }
  if (!tokens.empty()) {
    return Json{{"key", "agent_offline"},
                {"level", "warning"},
                {"label", "本机 RPA 从未上线"},
                {"value", "已发 agent token 但本机 webapp 从未上来鉴权。请在本机启动 webapp。"}};
  }
  return std::nullopt;
}

// One open candidate of the queue before its stage is known.
struct WorkQueueCandidate {
  const Json* cand;
  Json inter;
  const std::vector<Json>* records;
  bool asks_profile = false;
};

// `stage`: only that stage's items ("" for all); `offset`: items skipped
// after the order. The funnel always counts every stage.
Json work_queue_build(const Json& viewer, const std::string& tenant, size_t limit,
                      const std::string& stage = "", size_t offset = 0) {
  std::set<int64_t> active_jobs;
  wq_repo::JobFilter only_active;
  only_active.only_active = true;
  for (const Json& j : wq_repo::list_jobs(only_active, tenant))
    active_jobs.insert(json_int(j, "id"));
  std::map<std::string, Json> inters;
  for (Json& i : wq_repo::list_interaction_rows(tenant)) {
    std::string key = json_str(i, "data_id");
    inters.emplace(std::move(key), std::move(i));
  }
  std::map<std::string, std::vector<Json>> records;
  for (Json& r : wq_repo::list_interview_rows(tenant)) {
    records[json_str(r, "data_id")].push_back(std::move(r));
  }
  const core::Timestamp cutoff = core::now_utc() - std::chrono::hours(24 * 60);
  int64_t hidden = 0;
  std::set<int64_t> offline_jobs;
  const std::vector<Json> no_records;
  const std::vector<Json> candidates = wq_repo::list_candidate_rows(tenant);
  std::vector<WorkQueueCandidate> open;
  for (const Json& cand : candidates) {
    const std::string data_id = json_str(cand, "data_id");
    auto it = inters.find(data_id);
    const Json inter = it == inters.end() ? Json() : it->second;
    if (inter.is_object()) {
      const Json& up = inter.value("updated_at", Json());
      if (up.is_string() && !up.get<std::string>().empty()) {
        auto ts = core::parse_timestamp(up.get<std::string>());
        if (ts && *ts < cutoff) continue;
      }
    }
    const bool visible = domains::hr::access::can_view_candidate(
        viewer, wq_repo::as_int(cand.value("owner_user_id", Json())),
        wq_repo::as_int(cand.value("team_id", Json())));
    if (inter.is_object()) {
      auto job_id = wq_repo::as_int(inter.value("job_id", Json()));
      if (job_id && !active_jobs.count(*job_id) &&
          !wq::work_queue_blocked(json_str(inter, "status"))) {
        if (visible && !work_queue_in(json_str(inter, "hr_final_decision"),
                                      {"hire", "reject", "dropped"})) {
          ++hidden;
          offline_jobs.insert(*job_id);
        }
        continue;
      }
    }
    if (!visible) continue;
    auto rit = records.find(data_id);
    open.push_back({&cand, inter, rit == records.end() ? &no_records : &rit->second});
  }
  // The classifier asks whether a profile has signals only for some
  // candidates: ask it once with a probe to learn which, read those
  // profiles in one query, and classify with the answers.
  std::vector<std::string> profile_ids;
  for (WorkQueueCandidate& c : open) {
    const Json inter_or_empty = c.inter.is_object() ? c.inter : Json::object();
    wq::classify_work_queue(inter_or_empty, *c.records, [&] {
      c.asks_profile = true;
      return false;
    });
    if (c.asks_profile) profile_ids.push_back(json_str(*c.cand, "data_id"));
  }
  const std::map<std::string, Json> profiles =
      profile_ids.empty() ? std::map<std::string, Json>()
                          : wq_repo::profile_rows_by_data_id(profile_ids, {"signals_json"}, tenant);
  std::vector<wq::WorkQueueClass> classes;
  std::vector<int64_t> session_ids;
  for (const WorkQueueCandidate& c : open) {
    const Json inter_or_empty = c.inter.is_object() ? c.inter : Json::object();
    wq::WorkQueueClass cls = wq::classify_work_queue(inter_or_empty, *c.records, [&] {
      const Json* profile = work_queue_row(profiles, json_str(*c.cand, "data_id"));
      return profile && wq::work_queue_filled(*profile, "signals_json");
    });
    if (cls.interview) {
      if (auto sid = wq_repo::as_int(cls.interview->value("exam_session_id", Json()))) {
        session_ids.push_back(*sid);
      }
    }
    classes.push_back(std::move(cls));
  }
  const std::map<int64_t, Json> exam_sessions =
      wq_repo::exam_session_rows_by_id(session_ids, tenant);
  std::map<std::string, int64_t> funnel;
  std::vector<Json> items;
  for (size_t n = 0; n < open.size(); ++n) {
    const Json& cand = *open[n].cand;
    const Json& inter = open[n].inter;
    const wq::WorkQueueClass& cls = classes[n];
    const std::string data_id = json_str(cand, "data_id");
    if (cls.stage == "closed") continue;
    ++funnel[cls.stage];
    if (!stage.empty() && cls.stage != stage) continue;
    const wq::WorkQueueStage& def = wq::work_queue_stage(cls.stage);
    Json token = nullptr;
    if (cls.interview) {
      if (auto sid = wq_repo::as_int(cls.interview->value("exam_session_id", Json()))) {
        if (const Json* session = work_queue_row(exam_sessions, *sid))
          token = session->value("token", Json());
      }
    }
    std::string name = json_str(cand, "name");
    items.push_back(
        {{"data_id", data_id},
         {"candidate_name", name.empty() ? "(未知)" : name},
         {"candidate_job", json_str(cand, "job")},
         {"candidate_phone", json_str(cand, "phone")},
         {"stage", cls.stage},
         {"stage_label", def.label},
         {"priority", def.priority},
         {"next_action_label", def.next_action},
         {"action_keys", Json(cls.keys)},
         {"interview_id", cls.interview ? (*cls.interview)["id"] : Json()},
         {"match_code", cls.match_code},
         {"exam_session_token", token},
         {"ai_score", inter.is_object() ? inter.value("ai_score", Json()) : Json()},
         {"ai_recommendation",
          inter.is_object() ? inter.value("ai_recommendation", Json()) : Json()},
         {"stage3", work_queue_stage3(inter)},
         {"updated_at",
          inter.is_object() ? wq_repo::iso_or_null(inter.value("updated_at", Json())) : Json()},
         {"flow_stage", wq::work_queue_flow_stage(cls.stage, inter)}});
  }
  const size_t total = items.size();
  work_queue_sort(items, offset + limit);
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(offset, items.size())));
  Json funnel_out = Json::array();
  for (const auto& s : wq::work_queue_stages()) {
    funnel_out.push_back(
        {{"stage", s.key}, {"label", s.label}, {"priority", s.priority}, {"count", funnel[s.key]}});
  }
  Json alerts = Json::array();
  if (hidden > 0) {
    alerts.push_back(
        {{"key", "hidden_inactive_job"},
         {"level", "warning"},
         {"label", std::to_string(hidden) + " 个在途候选人因岗位已下线被隐藏"},
         {"count", hidden},
         {"value", "涉及 " + std::to_string(offline_jobs.size()) +
                       " 个已下线岗位。如需继续处理这些候选人，请到岗位管理重新启用对应岗位。"}});
  }
  try {
    if (auto alert = work_queue_agent_alert(tenant)) alerts.push_back(*alert);
  } catch (const std::exception& e) {
    work_queue_log()->warn("[work-queue] agent_offline 检测失败: {}", e.what());
  }
  Json upcoming = Json::array(), sessions = Json::array();
  try {
    const core::Timestamp start = work_queue_cn_today();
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
  const long long limit = req.query_int("limit", 50);
  if (limit < 0 || limit > 100000) {
    throw http::validation_error({"query", "limit"}, "ensure this value is within 0 and 100000",
                                 "value_error.number.not_in_range");
  }
  const long long offset = req.query_int("offset", 0);
  if (offset < 0 || offset > 10000000)
    throw http::validation_error({"query", "offset"}, "ensure this value is within 0 and 10000000",
                                 "value_error.number.not_in_range");
  const std::string stage = req.query("stage");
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

Json work_queue_screened_items(const Json& viewer, const std::string& tenant, core::Timestamp day) {
  const core::Timestamp start = day - std::chrono::hours(8);
  const core::Timestamp end = start + std::chrono::hours(24);
  const std::vector<Json> profiles = wq_repo::profiles_extracted_between(start, end, tenant);
  std::vector<std::string> data_ids;
  for (const Json& p : profiles) data_ids.push_back(json_str(p, "data_id"));
  const auto cands = wq_repo::candidate_rows_by_data_id(data_ids, tenant);
  const auto inters = wq_repo::interaction_rows_by_data_id(data_ids, tenant);
  std::vector<int64_t> job_ids;
  for (const auto& [data_id, inter] : inters) {
    if (auto jid = wq_repo::as_int(inter.value("job_id", Json()))) job_ids.push_back(*jid);
  }
  const auto jobs = wq_repo::job_rows_by_id(job_ids, tenant);
  std::set<std::string> seen;
  Json items = Json::array();
  for (const Json& p : profiles) {
    const std::string data_id = json_str(p, "data_id");
    if (!seen.insert(data_id).second) continue;
    const Json* cand = work_queue_row(cands, data_id);
    if (!cand || !domains::hr::access::can_view_candidate(
                     viewer, wq_repo::as_int(cand->value("owner_user_id", Json())),
                     wq_repo::as_int(cand->value("team_id", Json())))) {
      continue;
    }
    const Json* inter = work_queue_row(inters, data_id);
    std::string job_title = json_str(*cand, "job");
    if (job_title.empty() && inter) {
      if (auto jid = wq_repo::as_int(inter->value("job_id", Json()))) {
        if (const Json* job = work_queue_row(jobs, *jid)) job_title = json_str(*job, "title");
      }
    }
    const std::string name = json_str(*cand, "name");
    items.push_back(
        {{"data_id", data_id},
         {"candidate_name", name.empty() ? "(未知)" : name},
         {"job_title", job_title},
         {"ai_score", inter ? inter->value("ai_score", Json()) : Json()},
         {"ai_recommendation", inter ? inter->value("ai_recommendation", Json()) : Json()},
         {"summary", core::utf8_prefix(json_str(p, "summary"), 80)},
         {"extracted_at", wq_repo::iso_or_null(p.value("extracted_at", Json()))}});
  }
  return items;
}

Response work_queue_screened(Request& req) {
  const std::string date = req.query("date");
  core::Timestamp day;
  if (date.empty()) {
    day = work_queue_cn_today();
  } else if (auto parsed = work_queue_parse_date(date)) {
    day = *parsed;
  } else {
    throw HttpException(400, "date 非法: " + date + "（应为 YYYY-MM-DD）");
  }
  // A page of the day's list: `limit` 1 to 200 (all of the day when not
  // given, as before), `offset` rows skipped; `count` is the whole day's.
  const auto limit_q = req.query_opt("limit");
  const long long offset = req.query_int("offset", 0);
  if (offset < 0)
    throw http::validation_error({"query", "offset"}, "ensure this value is greater than or equal to 0",
                                 "value_error.number.not_ge");
  Json items = work_queue_screened_items(req.context().current_user, context::current_tenant(), day);
  const size_t count = items.size();
  if (limit_q) {
    const size_t limit = static_cast<size_t>(std::clamp<long long>(req.query_int("limit", 20), 1, 200));
    Json page = Json::array();
    for (size_t i = static_cast<size_t>(offset); i < items.size() && page.size() < limit; ++i)
      page.push_back(std::move(items[i]));
    items = std::move(page);
  }
  return Response::json({{"ok", true},
                         {"date", core::to_date_text(day)},
                         {"count", count},
                         {"items", items}});
}

Response work_queue_schedule(Request& req) {
  const auto start_q = req.query_opt("start");
  const auto end_q = req.query_opt("end");
  std::optional<core::Timestamp> start =
      start_q ? work_queue_parse_date(*start_q) : std::optional(work_queue_cn_today());
  std::optional<core::Timestamp> end;
  if (start) end = end_q ? work_queue_parse_date(*end_q) : std::optional(*start + std::chrono::hours(48));
  if (!start || !end) {
    throw HttpException(400, "日期非法: start=" + start_q.value_or("") + " end=" + end_q.value_or("") +
                                 "（应为 YYYY-MM-DD）");
  }
  if (*end < *start) throw HttpException(400, "end 不能早于 start");
  if (*end - *start > std::chrono::hours(24 * 92)) throw HttpException(400, "区间最长 92 天");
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

Json build_work_queue(const Json& viewer, const std::string& tenant, size_t limit) {
  return work_queue_build(viewer, tenant, limit);
}

size_t count_screened_today(const Json& viewer, const std::string& tenant) {
  return work_queue_screened_items(viewer, tenant, work_queue_cn_today()).size();
}

void register_dashboard_work_queue_routes(http::Router& router) {
  auto cand_read = auth::require_feature("hr", "candidate", "read");
  auto iv_read = auth::require_feature("hr", "interview", "read");
  // clang-format off
  router.get(  "/work-queue",            work_queue_route).guard(cand_read);
  router.get(  "/screened-candidates",   work_queue_screened).guard(cand_read);
  router.get(  "/interview-schedule",    work_queue_schedule).guard(iv_read);
  // clang-format on
}

}  // namespace korvana::webapp
