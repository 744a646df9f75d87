/*
 * Sends interview invitations by rule and moves running invitation sessions forward. A dispatch
 * run walks the enabled rules by id; a rule that passes its checks ranks candidates, gives them
 * interview times, inserts a session row and sends through a hook. The run then queues scans for
 * replies on waiting sessions, while a separate tick hands a few due sessions to another hook.
 * Both work on a copy of the hooks taken at their start. The sessions table links the steps: a
 * row's status decides whether its candidate may be invited again, scanned or ticked.
 */
#include "src/domains/hr/invite/rules_engine.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/invite/dialogue_engine.hpp"
#include "src/domains/hr/invite/dispatch.hpp"
#include "src/domains/hr/invite/slots.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/events/remote_flags.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::invite {
namespace {

using storage::Where;

auto rules_engine_log() { return core::logger("src.domains.hr.services.invite_engine"); }

// A session in one of these states no longer blocks a new invitation to its candidate, and the
// tick leaves it alone. "human_takeover" is not among them, so a session held by a person still
// counts as open.
const std::vector<std::string>& invite_engine_closed() {
  static const std::vector<std::string> s = {"abandoned",         "failed",
                                             "interview_created", "human_takeover_done",
                                             "ended_no_interest", "ended_human_takeover",
                                             "ended_completed"};
  return s;
}
// States in which the dispatch run looks for candidate replies. "interview_created" is in the
// closed list as well: such a session does not block as an open one and is not ticked, but its
// chat is still scanned.
const std::vector<std::string>& invite_engine_waiting() {
  static const std::vector<std::string> s = {"waiting_reply",         "time_proposed",
                                             "asking_decline_reason", "accepted_followup",
                                             "rescheduling",          "interview_created"};
  return s;
}

std::vector<Json> invite_engine_json_list(const std::vector<std::string>& v) {
  return std::vector<Json>(v.begin(), v.end());
}

// Guards the slot below. invite_hooks_slot() does not lock by itself, so callers must hold this
// mutex for as long as they use the returned reference.
std::mutex invite_hooks_mu;
InviteEngineHooks& invite_hooks_slot() {
  static InviteEngineHooks hooks;
  return hooks;
}

// Returns a copy with the empty members filled in, so callers can invoke the hooks without holding
// the lock and without testing for an empty function. The defaults go into the copy only; the slot
// keeps just what was installed.
InviteEngineHooks invite_engine_hooks() {
  std::lock_guard g(invite_hooks_mu);
  InviteEngineHooks h = invite_hooks_slot();
  // The defaults: the dialogue engine (pipeline) and the server's dispatch.
  if (!h.create_interview_and_notify)
    h.create_interview_and_notify = [](int64_t session_id, core::Timestamp confirmed_cn,
                                       const std::string& reply, const std::string&,
                                       const std::string& tenant) {
      return invite::create_interview_and_notify(session_id, confirmed_cn, reply, tenant);
    };
  if (!h.send_invite_message)
    h.send_invite_message = [](const InviteMessage& m) {
      InviteMessageRequest req;
      req.data_id = m.data_id;
      req.text = m.text;
      req.tenant_id = m.tenant;
      // An empty requester or a session id of 0 or less is not copied, which leaves the request's
      // own initial value in place.
      if (!m.requested_by.empty()) req.requested_by = m.requested_by;
      if (m.session_id > 0) req.session_id = m.session_id;
      // The two flags have opposite senses: check_rate true must become skip_rate_check false.
      req.skip_rate_check = !m.check_rate;
      req.boss_account_owner_user_id = m.owner_user_id;
      return send_invite_message(req).to_json();
    };
  if (!h.send_scan_inbound)
    h.send_scan_inbound = [](const std::string& data_id, const std::string& tenant,
                             int64_t session_id, const std::string& requested_by) {
      return send_scan_inbound(data_id, tenant, session_id, requested_by).to_json();
    };
  if (!h.process_session_tick)
    h.process_session_tick = [](int64_t session_id, const std::string& tenant) {
      return invite::process_session_tick(session_id, tenant);
    };
  // Without an installed pause check the engine counts as never paused.
  if (!h.pause_info) h.pause_info = [] { return std::optional<Json>(); };
  return h;
}

// The dispatch step trace: milliseconds since the run began, the step and
// its details.
class InviteTrace {
 public:
  // The start time and the verbose switch are taken once per object, so one run shares a single
  // time base and a changed environment variable takes effect with the next run.
  InviteTrace()
      : began_(std::chrono::steady_clock::now()),
        verbose_(env::flag("DISPATCH_TRACE_VERBOSE", false)) {}
  void key(const std::string& step, const std::string& details = "") const { emit(step, details); }
  void verbose(const std::string& step, const std::string& details = "") const {
    if (verbose_) emit(step, details);
  }

 private:
  void emit(const std::string& step, const std::string& details) const {
    // The steady clock keeps the offsets from jumping when the system time is adjusted.
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began_)
                    .count();
    rules_engine_log()->info("[dispatch_trace t+{:.0f}ms] {}{}", ms, step,
                              details.empty() ? "" : " " + details);
  }
  std::chrono::steady_clock::time_point began_;
  bool verbose_;
};

// "YYYY-MM-DD HH:MM" and other pieces of a naive time.
std::string invite_minute_text(core::Timestamp t) { return core::to_stored_text(t).substr(0, 16); }
// Cuts month and day out of the stored text by position, so it depends on the "YYYY-MM-DD HH:MM"
// layout: "2025-03-07 10:00" with "月" and "日" gives "03月07日". Leading zeros stay.
std::string invite_month_day(core::Timestamp t, const char* sep_month, const char* sep_day) {
  const std::string s = core::to_stored_text(t);
  return s.substr(5, 2) + sep_month + s.substr(8, 2) + sep_day;
}

// Floats are cut toward zero (5.9 gives 5). Null, text and booleans give nullopt, which callers
// read as "not set".
std::optional<int64_t> invite_int(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

double invite_num(const Json& v, double def = 0) { return v.is_number() ? v.get<double>() : def; }

// Counts sessions whose status is outside the closed list, so a status unknown to that list blocks
// a new invitation too.
bool invite_has_open_session(const std::string& tenant, const std::string& data_id) {
  return storage::count(auto_invite_sessions_table(),
                        Where()
                            .eq("tenant_id", tenant)
                            .eq("data_id", data_id)
                            .not_in("status", invite_engine_json_list(invite_engine_closed()))) > 0;
}

// A first-round interview record whose invitation did not fail stops a new
// invitation (one without any invitation status too: it may have been booked
// by hand).
bool invite_has_live_interview(const std::string& tenant, const std::string& data_id) {
  for (const Json& r :
       storage::select(interview_record_table(),
                       Where().eq("tenant_id", tenant).eq("data_id", data_id).eq("round", 1))) {
    if (json_str(r, "invitation_status") != "rpa_failed") return true;
  }
  return false;
}

// Takes back the session row of an invitation that did not go out, so that it does not block the
// candidate as an open session. The status condition protects a row that has already moved on from
// "initiated". Errors are only logged, because this also runs inside catch blocks and must not end
// the rule's loop.
void invite_drop_initiated(int64_t session_id) {
  try {
    storage::remove(auto_invite_sessions_table(),
                    Where().eq("id", session_id).eq("status", "initiated"));
  } catch (const std::exception& e) {
    rules_engine_log()->warn("[auto_invite] session clean-up failed sess={}: {}", session_id,
                              e.what());
  }
}

// One result row of the candidate query, that is a candidate together with one job. The same
// person can occur several times when several of their jobs match.
struct InviteCandidate {
  std::string data_id;
  std::string name;
  std::string cand_job;
  std::optional<int64_t> job_id;
  std::string job_title;
  int64_t job_priority = 5;
  double score = 0;
  bool selected = false;
};

// The placeholders are bound in order: tenant, then score floor. The text ends in a space inside
// the WHERE clause because invite_dispatch_rule appends further AND conditions and the LIMIT.
constexpr const char* kInviteCandidatesSql =
    "SELECT c.data_id AS data_id, c.name AS name, c.job AS cand_job, i.job_id AS job_id, "
    "i.ai_score AS ai_score, i.ai_recommendation AS rec, j.title AS job_title, "
    "j.priority AS job_priority, j.owner_user_id AS job_owner "
    "FROM candidates c "
    "JOIN candidate_profile_v2 pr ON pr.tenant_id = c.tenant_id AND pr.data_id = c.data_id "
    "JOIN interactions i ON i.tenant_id = c.tenant_id AND i.data_id = c.data_id "
    "JOIN candidate_work_pool p ON p.tenant_id = c.tenant_id AND p.data_id = c.data_id "
    "JOIN jobs j ON j.tenant_id = c.tenant_id AND j.id = i.job_id AND j.is_active = 1 "
    "WHERE c.tenant_id = ? AND p.next_action = 'send_invite' "
    "AND COALESCE(p.blocked_reason, '') = '' AND i.ai_score >= ? "
    "AND i.status IN ('evaluated', 'screening_pass') "
    "AND (c.source IS NULL OR c.source = 'boss') ";

// Handles one rule; the number of candidates sent.
int invite_dispatch_rule(int64_t rule_id, const InviteEngineHooks& hooks,
                         const InviteTrace& trace) {
  // The rule is read again here rather than passed in, so one that was disabled or deleted while
  // earlier rules were running is skipped.
  auto rule_row = storage::select_one(auto_invite_rules_table(), Where().eq("id", rule_id));
  if (!rule_row || !json_bool(*rule_row, "enabled")) return 0;
  const Json& rule = *rule_row;
  const std::string prefix = "rule=" + std::to_string(rule_id);
  trace.key("rule_enter id=" + std::to_string(rule_id));
  const std::string tenant = json_str(rule, "tenant_id", "default");
  // This return and the ones for working hours, interval and quota leave the rule row untouched,
  // so a skipped run does not restart the interval.
  if (events::should_stop(tenant)) {
    rules_engine_log()->info("[auto_invite] tenant={} stop flag active → 本轮跳过 rule={}", tenant,
                              rule_id);
    return 0;
  }
  // Two clocks are needed: UTC for last_dispatched_at and the interval, China time for working
  // hours, the quota day and the interview times.
  const core::Timestamp now = core::now_utc();
  const core::Timestamp now_cn = core::now_cn();
  const core::CivilTime cn = core::civil(now_cn);
  const bool saturday_ok = json_bool(rule, "work_on_saturday");
  // The end hour is exclusive: with 9 and 18, dispatch runs from 09:00 to 17:59. Weekdays count
  // from Monday as 0, so 6 is Sunday, which is always off, and 5 is Saturday, which the rule can
  // allow.
  if (cn.hour < json_int(rule, "work_hour_start", 9) ||
      cn.hour >= json_int(rule, "work_hour_end", 18) || cn.weekday == 6 ||
      (cn.weekday == 5 && !saturday_ok)) {
    trace.verbose(prefix + " skip_work_time");
    return 0;
  }
  if (auto last = rule.value("last_dispatched_at", Json()); last.is_string()) {
    auto at = core::parse_timestamp(last.get<std::string>());
    // With an interval of 60, a rule last dispatched at 08:00 runs again from 09:00 on. A missing
    // or unreadable time does not hold the rule back.
    if (at && now < *at + std::chrono::minutes(json_int(rule, "interval_min", 60))) {
      trace.verbose(prefix + " skip_interval");
      return 0;
    }
  }
  const std::string today = core::to_date_text(now_cn);
  // The stored counter belongs to sent_today_date. On another date it counts as 0, which is the
  // daily reset; the new date is written at the end of the run.
  int64_t sent_today =
      json_str(rule, "sent_today_date") == today ? json_int(rule, "sent_today") : 0;
  // Stays unset when the quota is null, 0 or negative, meaning no limit. A quota of 20 with 15
  // already sent leaves room for 5.
  std::optional<int64_t> room;
  if (auto quota = invite_int(rule.value("daily_quota", Json())); quota && *quota > 0) {
    if (sent_today >= *quota) return 0;
    room = *quota - sent_today;
  }
  std::set<int64_t> selected_jobs;
  for (const Json& j : rule.value("job_ids", Json::array()))
    if (auto id = invite_int(j)) selected_jobs.insert(*id);
  // The rule with this reserved name takes its score floor from the configured threshold, first
  // for the tenant and then per job, and ignores min_ai_score.
  const bool full_auto = json_str(rule, "name") == "__auto_mode__";
  const double floor = full_auto ? repo::get_invite_score_threshold(std::nullopt, tenant)
                                 : static_cast<double>(json_int(rule, "min_ai_score", 70));

  std::string sql = kInviteCandidatesSql;
  // Values must be added in the order in which their placeholders appear in the SQL, so the owner
  // may only follow the tenant and the floor.
  storage::Params params = {tenant, floor};
  auto owner = invite_int(rule.value("owner_user_id", Json()));
  if (owner) {
    sql += "AND j.owner_user_id = ? ";
    params.push_back(*owner);
  }
  // Values other than these two add no condition, so such a rule accepts any recommendation.
  const std::string min_rec = json_str(rule, "min_recommendation");
  if (min_rec == "strong_yes") sql += "AND i.ai_recommendation = 'strong_yes' ";
  if (min_rec == "yes") sql += "AND i.ai_recommendation IN ('strong_yes', 'yes') ";
  sql += "LIMIT 200";
  auto rows = storage::db().read([&](storage::Connection& c) { return c.query(sql, params); });
  trace.verbose(prefix + " candidates_query_done", std::to_string(rows.size()));

  std::vector<InviteCandidate> pool;
  // Caches the threshold per job, so a job shared by many candidates is looked up once per run.
  std::map<int64_t, double> job_floor;
  for (const Json& r : rows) {
    InviteCandidate c;
    c.data_id = json_str(r, "data_id");
    c.name = json_str(r, "name");
    c.cand_job = json_str(r, "cand_job");
    c.job_id = invite_int(r.value("job_id", Json()));
    c.job_title = json_str(r, "job_title");
    c.job_priority = invite_int(r.value("job_priority", Json())).value_or(5);
    c.score = invite_num(r.value("ai_score", Json()));
    c.selected = c.job_id && selected_jobs.count(*c.job_id);
    if (full_auto && c.job_id) {
      auto it = job_floor.find(*c.job_id);
      if (it == job_floor.end())
        it = job_floor.emplace(*c.job_id, repo::get_invite_score_threshold(c.job_id, tenant)).first;
      // The query has already applied the tenant floor, so this can only narrow the pool: with a
      // tenant floor of 70 and a job threshold of 80, a score of 75 is dropped here.
      if (c.score < it->second) continue;
    }
    pool.push_back(std::move(c));
  }
  // Jobs chosen in the rule come first, then the higher priority number, then the higher score. A
  // candidate with priority 8 and score 75 precedes one with priority 5 and score 95.
  std::stable_sort(pool.begin(), pool.end(),
                   [](const InviteCandidate& a, const InviteCandidate& b) {
                     if (a.selected != b.selected) return a.selected;
                     if (a.job_priority != b.job_priority) return a.job_priority > b.job_priority;
                     return a.score > b.score;
                   });
  // The cut comes before the quick mode's second sort, so job priority still decides who is among
  // the 50 even where it no longer decides their order.
  if (pool.size() > 50) pool.resize(50);
  const auto in_selected =
      std::count_if(pool.begin(), pool.end(), [](const InviteCandidate& c) { return c.selected; });
  rules_engine_log()->info("[auto_invite] 候选人池 P1(选中岗位+已画像)={}, P3(未选岗位+已画像)={}",
                            in_selected, static_cast<long>(pool.size()) - in_selected);

  std::string mode = core::lower(json_str(rule, "mode"));
  // An empty mode means quick. Any other word than "quick" takes the slot branch, which asks the
  // candidate by message instead of creating the interview at once.
  if (mode.empty()) mode = "quick";
  const bool quick = mode == "quick";
  QuickOptions qopt;
  qopt.now_cn = now_cn;
  qopt.allow_saturday = saturday_ok;
  SlotOptions sopt;
  std::vector<TimeSlot> slots;
  BookedCounts booked;
  const std::string tier = json_str(rule, "quick_tier", "T2");
  if (quick) {
    qopt.tier_capacity = tier_to_capacity(tier);
    qopt.morning_time = json_str(rule, "quick_morning_time", "10:00");
    qopt.afternoon_time = json_str(rule, "quick_afternoon_time", "14:00");
    // Covers a time that is stored but empty, so the anchor search gets a usable text.
    if (qopt.morning_time.empty()) qopt.morning_time = "10:00";
    if (qopt.afternoon_time.empty()) qopt.afternoon_time = "14:00";
    booked = load_booked_anchors_quick(tenant, qopt);
    // Quick mode ranks by score within the chosen and the other jobs, without priority. The 95
    // from priority 5 now precedes the 75 from priority 8 and gets its time first.
    std::stable_sort(pool.begin(), pool.end(),
                     [](const InviteCandidate& a, const InviteCandidate& b) {
                       if (a.selected != b.selected) return a.selected;
                       return a.score > b.score;
                     });
  } else {
    sopt.slot_capacity = static_cast<int>(json_int(rule, "slot_capacity", 8));
    // Zero or negative settings are replaced by the default here and in the two checks below, so
    // they are treated like missing ones.
    if (sopt.slot_capacity <= 0) sopt.slot_capacity = 8;
    sopt.oversend_ratio = invite_num(rule.value("oversend_ratio", Json()), 1.5);
    if (sopt.oversend_ratio <= 0) sopt.oversend_ratio = 1.5;
    sopt.anchor_step_minutes = static_cast<int>(json_int(rule, "anchor_step_minutes", 60));
    if (sopt.anchor_step_minutes <= 0) sopt.anchor_step_minutes = 60;
    sopt.now_cn = now_cn;
    sopt.allow_saturday = saturday_ok;
    slots = slots_from_records(repo::list_available_time_slots(true, tenant));
    // Uses the same anchor step as the later choice of a time, so that bookings are counted on the
    // grid from which new anchors are picked.
    booked = load_booked_anchors(tenant, 7, sopt.anchor_step_minutes);
  }

  int sent = 0;
  for (size_t idx = 0; idx < pool.size(); ++idx) {
    const InviteCandidate& cand = pool[idx];
    const std::string cp = prefix + " cand[" + std::to_string(idx) + "]";
    // Only successful sends use up room, so the loop goes on past failed candidates until the
    // quota is filled or the pool ends.
    if (room && sent >= *room) {
      trace.verbose(cp + " break_quota");
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    // Asked per candidate and not once for the pool, so sessions opened earlier in this loop or by
    // another rule are seen. That matters when one person is in the pool for several jobs.
    const bool open = invite_has_open_session(tenant, cand.data_id);
    auto took = std::chrono::steady_clock::now() - t0;
    // Slow checks are logged even with verbose tracing off.
    if (took > std::chrono::milliseconds(100)) trace.key(cp + " active_check SLOW");
    if (open) continue;
    t0 = std::chrono::steady_clock::now();
    const bool interviewed = invite_has_live_interview(tenant, cand.data_id);
    if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(100))
      trace.key(cp + " iv_check SLOW");
    if (interviewed) continue;

    std::optional<Anchor> anchor;
    std::string mode_word = "quick";
    if (quick) {
      anchor = pick_quick_anchor(booked, qopt);
    } else {
      auto [a, m] = pick_anchor_for_candidate(slots, booked, sopt);
      anchor = a;
      mode_word = m;
    }
    trace.key(cp + " pick_anchor_done", anchor ? invite_minute_text(*anchor) : "none");
    // Ends the loop instead of trying the next candidate: the choice depends only on bookings and
    // options, so the next one would get the same answer.
    if (!anchor) {
      rules_engine_log()->warn("[auto_invite] rule={} 停止派单：{}", rule_id,
                                quick ? "quick 14 天内全满 (tier=" + tier + ")"
                                      : std::string("所有时段都满（cap+oversend）"));
      break;
    }
    // The count() test comes first because booked[...] alone would add an empty entry for a new
    // anchor merely by logging it.
    rules_engine_log()->info(
        "[auto_invite] cand={} 分配锚点 {} (mode={}, 已 booked {}, score={:.1f})", cand.data_id,
        invite_minute_text(*anchor), mode_word, booked.count(*anchor) ? booked[*anchor] : 0,
        cand.score);
    std::string title = cand.job_title.empty() ? cand.cand_job : cand.job_title;
    if (title.empty()) title = "我们的职位";
    // The row must exist before anything is sent, since both hooks need its id. Each failure path
    // below therefore has to deal with a row that is already stored.
    const int64_t session_id = storage::insert(
        auto_invite_sessions_table(), {{"tenant_id", tenant},
                                       {"rule_id", rule_id},
                                       {"data_id", cand.data_id},
                                       {"job_id", cand.job_id ? Json(*cand.job_id) : Json()},
                                       {"status", "initiated"},
                                       {"suggested_time", core::to_stored_text(*anchor)},
                                       {"mode", mode}});
    // Set only when the hook reports success. It guards the booking count, the quota and the
    // number returned.
    bool counted = false;
    if (quick) {
      try {
        const std::string reply = "您好，您的简历看完非常匹配，我们已为您安排了" +
                                  invite_month_day(*anchor, "月", "日") + " " +
                                  core::to_stored_text(*anchor).substr(11, 5) +
                                  "的面试，期待您按时到场。如有不便请直接回复我们。";
        Json answer = hooks.create_interview_and_notify(session_id, *anchor, reply,
                                                        "quick_mode_auto_dispatch", tenant);
        const std::string action = json_str(answer, "action");
        trace.key(cp + " create_invite_done", action);
        // For these two answers the row is removed. "rpa_failed" is not counted either, but its
        // row stays as the hook left it. Any other action counts as sent.
        if (action == "no_op" || action == "error") {
          rules_engine_log()->warn("[auto_invite quick] 创建面试失败 cand={} reason={}",
                                    cand.data_id, json_str(answer, "reason"));
          invite_drop_initiated(session_id);
        } else if (action == "rpa_failed") {
          rules_engine_log()->warn(
              "[auto_invite quick] 派 BOSS 邀面 RPA 失败 cand={} reason={} (IR/sess 已 mark "
              "failed，下轮可重派)",
              cand.data_id, json_str(answer, "reason"));
        } else {
          counted = true;
        }
      } catch (const std::exception& e) {
        rules_engine_log()->warn("[auto_invite quick] 派 BOSS 邀面异常 cand={}: {}", cand.data_id,
                                  e.what());
        invite_drop_initiated(session_id);
      }
    } else {
      try {
        InviteMessage msg;
        msg.data_id = cand.data_id;
        // "您好" stands for a missing name; build_opening_message recognises it and drops it.
        msg.text =
            build_opening_message(cand.name.empty() ? "您好" : cand.name, title, *anchor, tenant);
        msg.tenant = tenant;
        msg.requested_by = "auto_dispatch:rule" + std::to_string(rule_id);
        msg.session_id = session_id;
        // The owner comes from the rule, not from the candidate's job, and stays unset for a rule
        // without one.
        msg.owner_user_id = owner;
        Json answer = hooks.send_invite_message(msg);
        if (!json_bool(answer, "ok")) {
          rules_engine_log()->warn("[auto_invite] 派开场白失败 cand={} reason={}", cand.data_id,
                                    json_str(answer, "reason"));
          invite_drop_initiated(session_id);
        } else {
          counted = true;
        }
      } catch (const std::exception& e) {
        rules_engine_log()->warn("[auto_invite] send_invite_message 异常: {}", e.what());
        invite_drop_initiated(session_id);
      }
    }
    // After a failure neither the anchor nor the quota is used up, so the next candidate can be
    // offered the same time.
    if (!counted) continue;
    // Keeps the in-memory counts in step with what was just sent; pick_quick_anchor and
    // pick_anchor_for_candidate see this run's bookings through them.
    ++booked[*anchor];
    ++sent;
    rules_engine_log()->info(
        "[auto_invite {}] 派出 cand={} name={} anchor={}", mode, cand.data_id, cand.name,
        invite_month_day(*anchor, "-", "") + " " + core::to_stored_text(*anchor).substr(11, 5));
  }
  trace.key(prefix + " loop_done", std::to_string(sent));
  // Written even when nothing was sent, so a run with an empty pool or no free time also starts
  // the interval anew. It adds to the counter value read at the start of the run.
  storage::update(auto_invite_rules_table(),
                  {{"last_dispatched_at", core::to_stored_text(now)},
                   {"sent_today", sent_today + sent},
                   {"sent_today_date", today}},
                  Where().eq("id", rule_id));
  trace.key(prefix + " final_update_done");
  return sent;
}

}  // namespace

// Merges rather than replaces: an empty member leaves the installed hook as it is. To return to
// the defaults use reset_invite_engine_hooks(). Runs in progress keep the copy they began with.
void set_invite_engine_hooks(InviteEngineHooks hooks) {
  std::lock_guard g(invite_hooks_mu);
  InviteEngineHooks& slot = invite_hooks_slot();
  if (hooks.create_interview_and_notify)
    slot.create_interview_and_notify = std::move(hooks.create_interview_and_notify);
  if (hooks.send_invite_message) slot.send_invite_message = std::move(hooks.send_invite_message);
  if (hooks.send_scan_inbound) slot.send_scan_inbound = std::move(hooks.send_scan_inbound);
  if (hooks.process_session_tick) slot.process_session_tick = std::move(hooks.process_session_tick);
  if (hooks.pause_info) slot.pause_info = std::move(hooks.pause_info);
}

void reset_invite_engine_hooks() {
  std::lock_guard g(invite_hooks_mu);
  invite_hooks_slot() = InviteEngineHooks{};
}

// Matches are exact in case and the order of the words matters. "招聘小助手" stands before "小助手" so
// that it goes as a whole; the other way round "招聘" would be left behind.
std::string scrub_ai_words(std::string text) {
  for (const char* word :
       {"AI", "ai助手", "招聘小助手", "小助手", "智能助手", "机器人", "自动回复"}) {
    if (text.find(word) == std::string::npos) continue;
    rules_engine_log()->warn("[scrub] 发现 forbidden 词 '{}'，已剔除", word);
    text = core::replace_all(text, word, "");
  }
  return text;
}

// Finds the earliest hourly start inside the available slots within seven days that is at least
// two hours away. If there are no slots, they can't be read or none fits, it gives 10:00 on the
// next day that is not a Sunday.
core::Timestamp fallback_proposal_time(const std::string& tenant) {
  const core::Timestamp now_cn = core::now_cn();
  const core::Timestamp cutoff = now_cn + std::chrono::hours(2);
  const core::Timestamp today = std::chrono::floor<std::chrono::days>(now_cn);
  auto next_workday_ten = [&]() -> core::Timestamp {
    for (int d = 1; d < 8; ++d) {
      core::Timestamp day = today + std::chrono::days(d);
      // Only Sunday is passed over: asked on a Friday this gives Saturday 10:00, asked on a
      // Saturday it gives Monday 10:00.
      if (core::civil(day).weekday != 6) return day + std::chrono::hours(10);
    }
    return today + std::chrono::days(1) + std::chrono::hours(10);
  };
  std::vector<Json> slots;
  try {
    slots = repo::list_available_time_slots(true, tenant);
  } catch (const std::exception&) {
    slots.clear();  // counts as none
  }
  if (slots.empty()) return next_workday_ten();
  auto minutes_of = [](const std::string& hhmm) -> std::optional<int> {
    // Requires two-digit hours, so "9:00" is refused and its slot is skipped.
    if (hhmm.size() != 5 || hhmm[2] != ':') return std::nullopt;
    auto h = core::parse_int(hhmm.substr(0, 2)), m = core::parse_int(hhmm.substr(3, 2));
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    return static_cast<int>(*h * 60 + *m);
  };
  std::optional<core::Timestamp> best;
  for (int d = 0; d < 7; ++d) {
    core::Timestamp day = today + std::chrono::days(d);
    const int weekday = core::civil(day).weekday;
    // Sunday is left out even if a slot names it.
    if (weekday == 6) continue;
    for (const Json& s : slots) {
      auto w = invite_int(s.value("weekday", Json()));
      // A slot with a weekday applies to that day only. One without a weekday applies from Monday
      // to Friday, so Saturday needs a slot of its own.
      if (w ? *w != weekday : weekday == 5) continue;
      auto start = minutes_of(json_str(s, "start_time")), end = minutes_of(json_str(s, "end_time"));
      if (!start || !end) continue;
      // The full hour must fit: a slot from 09:00 to 11:30 offers 09:00 and 10:00, but not 11:00.
      // At 07:30 the cutoff is 09:30, so 10:00 is the first choice that day.
      for (int m = *start; m + 60 <= *end; m += 60) {
        core::Timestamp anchor = day + std::chrono::minutes(m);
        if (anchor >= cutoff && (!best || anchor < *best)) best = anchor;
      }
    }
  }
  return best ? *best : next_workday_ten();
}

// Without a suggested time it looks one up for the tenant. The scrub runs over the finished text,
// so it also changes names and titles: "AI工程师" is sent as "工程师".
std::string build_opening_message(const std::string& candidate_name, const std::string& job_title,
                                  std::optional<core::Timestamp> suggested_cn,
                                  const std::string& tenant) {
  const core::Timestamp at = suggested_cn ? *suggested_cn : fallback_proposal_time(tenant);
  static const char* const kWeekdays[] = {"一", "二", "三", "四", "五", "六", "日"};
  // Prevents the greeting from appearing twice when the caller passes it in place of a name.
  const std::string name = candidate_name == "您好" ? "" : candidate_name;
  const std::string time_text = invite_month_day(at, "月", "日") + "（周" +
                                kWeekdays[core::civil(at).weekday] + "）" +
                                core::to_stored_text(at).substr(11, 5);
  return scrub_ai_words("您好" + name + "，您应聘的「" + job_title + "」初筛已通过。想约您" +
                        time_text + "面试，方便吗？如时间不合适，请告诉我您的时间。");
}

// First sends new invitations, then queues reply scans. An error in the first part ends the run
// with ok false and no scans; an error in the second is only logged, so the result still reports
// what was dispatched.
Json run_auto_invite_dispatch_once() {
  const InviteEngineHooks hooks = invite_engine_hooks();
  InviteTrace trace;
  trace.key("ENTER");
  try {
    if (auto paused = hooks.pause_info()) {
      const int64_t remaining = json_int(*paused, "remaining_seconds");
      rules_engine_log()->info("[auto_invite] is_paused → 本轮跳过派单（剩 {}s: {}）", remaining,
                                core::utf8_prefix(json_str(*paused, "reason"), 80));
      return {{"ok", true}, {"skipped", "rpa_paused"}, {"remaining_seconds", remaining}};
    }
  } catch (const std::exception& e) {
    // A failing pause check does not stop the run; it is treated as not paused.
    rules_engine_log()->warn("[auto_invite] is_paused 检查异常（继续派单）: {}", e.what());
  }
  int dispatched = 0;
  try {
    // Only the ids are listed, since invite_dispatch_rule reads the full row itself. Sorting by id
    // keeps the order of the rules fixed.
    storage::SelectOptions ids;
    ids.columns = {"id"};
    ids.order_by = "id";
    auto rules = storage::select(auto_invite_rules_table(), Where().eq("enabled", true), ids);
    trace.key("rules_query_done", std::to_string(rules.size()));
    for (const Json& r : rules) dispatched += invite_dispatch_rule(json_int(r, "id"), hooks, trace);
  } catch (const std::exception& e) {
    trace.key("EXCEPTION", core::utf8_prefix(e.what(), 200));
    rules_engine_log()->error("[auto_invite] dispatch 异常: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
  trace.key("END_PHASE1_dispatch");
  if (dispatched > 0) rules_engine_log()->info("[auto_invite] 本轮派出开场白 {} 条", dispatched);

  Json result = {{"ok", true}, {"dispatched", dispatched}, {"scanned_inbound", 0}};
  try {
    // Stays at 30 when the variable is missing or not a number.
    int64_t max_pending = 30;
    if (auto n = core::parse_int(core::trim(env::get_or("AUTO_INVITE_MAX_PENDING_SCAN"))))
      max_pending = *n;
    try {
      const int64_t pending =
          storage::count(pending_action_table(),
                         Where().eq("action_type", "scan_inbound").eq("status", "pending"));
      // Exactly 30 waiting scans still pass and 31 stop this round. The count covers all tenants.
      // New invitations are not affected, as they have gone out by now.
      if (pending > max_pending) {
        rules_engine_log()->info(
            "[auto_invite] backpressure: pending scan_inbound {} > {}, 跳过本轮派 scan_inbound",
            pending, max_pending);
        result["skipped_scan_due_to_backpressure"] = pending;
        return result;
      }
    } catch (const std::exception& e) {
      rules_engine_log()->warn("[auto_invite] 背压检查异常（继续派单）: {}", e.what());
    }
    // Collects the disabled rules, not the enabled ones, so sessions without a rule or with a
    // deleted one are still scanned.
    std::set<int64_t> disabled;
    for (const Json& r : storage::select(auto_invite_rules_table(), Where().eq("enabled", false)))
      disabled.insert(json_int(r, "id"));
    int scanned = 0;
    storage::SelectOptions by_id;
    by_id.order_by = "id";
    for (const Json& s : storage::select(
             auto_invite_sessions_table(),
             Where().in("status", invite_engine_json_list(invite_engine_waiting())), by_id)) {
      // Quick sessions get no scan from here, whatever their status.
      if (core::lower(json_str(s, "mode")) == "quick") continue;
      if (auto rule = invite_int(s.value("rule_id", Json())); rule && disabled.count(*rule))
        continue;
      const int64_t sid = json_int(s, "id");
      try {
        Json answer =
            hooks.send_scan_inbound(json_str(s, "data_id"), json_str(s, "tenant_id", "default"),
                                    sid, "auto_invite_scan:rule_cron");
        // Counts newly queued scans only; other answers, such as a duplicate, are passed over
        // without an error.
        if (json_str(answer, "status") == "queued") ++scanned;
      } catch (const std::exception& e) {
        rules_engine_log()->warn("[auto_invite] scan_inbound 派单失败 sess={}: {}", sid, e.what());
      }
    }
    result["scanned_inbound"] = scanned;
    if (scanned > 0)
      rules_engine_log()->info(
          "[auto_invite] 本轮派出 scan_inbound {} 条（active session 候选人）", scanned);
  } catch (const std::exception& e) {
    rules_engine_log()->error("[auto_invite] scan_inbound 派单异常: {}", e.what());
  }
  return result;
}

// Handles at most five due sessions per call, the longest overdue first; the rest wait for a later
// call. One failing session does not keep the others from being processed.
Json run_auto_invite_tick_once() {
  const InviteEngineHooks hooks = invite_engine_hooks();
  try {
    if (hooks.pause_info()) return {{"ok", true}, {"skipped", "rpa_paused"}, {"processed", 0}};
  } catch (const std::exception&) {
    // A failing check counts as not paused.
  }
  std::vector<Json> due;
  try {
    std::vector<Json> untouched = invite_engine_json_list(invite_engine_closed());
    // A session taken over by a person is not closed, but the engine must not act on it, so it is
    // excluded in addition to the closed states.
    untouched.push_back("human_takeover");
    storage::SelectOptions o;
    o.order_by = "next_action_at";
    o.limit = 5;
    // The time is compared as stored text, which works because that layout runs from year to
    // minute with fixed widths. The current time must therefore be UTC in the same format.
    due = storage::select(auto_invite_sessions_table(),
                          Where()
                              .not_null("next_action_at")
                              .le("next_action_at", core::to_stored_text(core::now_utc()))
                              .not_in("status", untouched),
                          o);
  } catch (const std::exception& e) {
    rules_engine_log()->error("[auto_invite] tick 调度异常: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
  int processed = 0;
  for (const Json& s : due) {
    const int64_t sid = json_int(s, "id");
    try {
      Json answer = hooks.process_session_tick(sid, json_str(s, "tenant_id", "default"));
      rules_engine_log()->info("[auto_invite] tick session={} action={}", sid,
                                json_str(answer, "action"));
      // Counts hook calls that returned, whatever action they report; only an exception leaves a
      // session uncounted.
      ++processed;
    } catch (const std::exception& e) {
      rules_engine_log()->warn("[auto_invite] tick session={} 异常: {}", sid, e.what());
    }
  }
  return {{"ok", true}, {"processed", processed}};
}

}  // namespace korvana::domains::hr::invite
