/*
 * Derives a candidate's work pool row from the candidate, its interaction, its newest invitation
 * session and its newest round-one interview, and writes the row when a signature of those inputs
 * has changed. sync_one handles one candidate in one transaction and writes the stage event after
 * it. backfill_all and sync_incremental only choose the candidates; both go through
 * pool_sync_batch, which loads the tenant's job selection and priorities once and shares them
 * between the calls. The outcome words returned by sync_one are tallied in PoolSyncCounters.
 */
#include "src/domains/hr/services/candidate_pool_sync.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/services/no_interest.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::services {

using storage::Connection;
using storage::Where;

namespace {

auto pool_log() { return core::logger("src.domains.hr.services.candidate_pool_sync"); }

bool pool_in(std::string_view value, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (w == value) return true;
  return false;
}

std::string pool_text(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  return json_str(row, key);
}

std::optional<double> pool_number(const Json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool pool_before_invitation(std::string_view stage) {
  return pool_in(stage, {stage::kDiscovered, stage::kGreeted, stage::kResumeRequested,
                         stage::kResumeReceived, stage::kProfiling, stage::kEvaluated});
}
// In these stages only a cancelled or declined marker blocks; an accepted one fits an invitation
// already sent.
bool pool_invitation_under_way(std::string_view stage) {
  return pool_in(stage, {stage::kInviteSent, stage::kInviteReplied, stage::kInterviewScheduled});
}
bool pool_after_evaluation(std::string_view stage) {
  return pool_in(stage, {stage::kInviteSent, stage::kInviteReplied, stage::kInterviewScheduled,
                         stage::kInterviewDone, stage::kClosed});
}

// The text form of one signature part: "" for null, text as it is, numbers
// as Python prints them.
std::string pool_signature_part(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return core::format_float(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::string pool_md5_prefix(const std::string& text) {
  return core::md5_hex(text).substr(0, 16);
}

// Gives null both for a missing row and for a missing key, so callers need not test the row first.
Json pool_field(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? Json() : *it;
}

// Fingerprint that tells whether the pool row needs rewriting. A part keeps its place between the
// bars even when empty, so a value moving from one field to another changes the text. Blocked
// reason and threshold go in as computed, so a new threshold rewrites an evaluated candidate
// though no source row changed. A new kPoolSyncLogicVersion changes the signatures and so forces a
// rewrite.
std::string pool_signature(const Json& candidate, const Json& interaction, const Json& session,
                           const Json& interview, const std::string& blocked_reason,
                           std::optional<double> threshold) {
  std::vector<std::string> parts = {
      std::string(kPoolSyncLogicVersion),
      pool_signature_part(pool_field(candidate, "updated_at")),
      pool_signature_part(pool_field(interaction, "status")),
      pool_signature_part(pool_field(interaction, "updated_at")),
      pool_signature_part(pool_field(interaction, "ai_score")),
      pool_signature_part(pool_field(interaction, "ai_recommendation")),
      pool_signature_part(pool_field(session, "status")),
      pool_signature_part(pool_field(session, "updated_at")),
      pool_signature_part(pool_field(session, "last_ai_intent")),
      pool_signature_part(pool_field(interview, "status")),
      pool_signature_part(pool_field(interview, "updated_at")),
      blocked_reason,
      threshold ? core::format_float(*threshold) : std::string()};
  return pool_md5_prefix(core::join(parts, "|"));
}

std::string pool_quoted(std::string_view s) { return dump_python(Json(std::string(s))); }

struct PoolSourceRows {
  Json candidate, interaction, session, interview;  // null when missing
};

PoolSourceRows pool_read_sources(Connection& c, const std::string& tenant,
                                 const std::string& data_id) {
  PoolSourceRows rows;
  auto by_key = Where().eq("tenant_id", tenant).eq("data_id", data_id);
  if (auto r = storage::select_one(c, candidates_table(), by_key)) rows.candidate = *r;
  if (rows.candidate.is_null()) return rows;
  if (auto r = storage::select_one(c, interactions_table(), by_key)) rows.interaction = *r;
  // A candidate can have several sessions and interview records; the one with the highest id
  // decides.
  storage::SelectOptions newest;
  newest.order_by = "id DESC";
  newest.limit = 1;
  if (auto r = storage::select_one(c, auto_invite_sessions_table(), by_key, newest))
    rows.session = *r;
  // Records marked rpa_failed or needs_review are passed over, so an older usable one can be
  // chosen instead. The IS NULL test is needed because in SQL NULL NOT IN (...) is not true and
  // would drop rows without a status.
  auto round_one = Where()
                       .eq("tenant_id", tenant)
                       .eq("data_id", data_id)
                       .eq("round", 1)
                       .raw(
                           "invitation_status IS NULL OR invitation_status NOT IN ('rpa_failed', "
                           "'needs_review')");
  if (auto r = storage::select_one(c, interview_record_table(), round_one, newest))
    rows.interview = *r;
  return rows;
}

// The outcome word for the counters, and the stage event to write once the transaction has
// committed.
struct PoolSyncCounted {
  std::string result;
  std::optional<repo::NewEvent> transition;
};

// Reading the sources, comparing with the stored row and writing it share the caller's
// transaction. The stage event is only prepared here and handed back to sync_one.
PoolSyncCounted pool_sync_in_transaction(Connection& c, const std::string& tenant,
                                         const std::string& data_id, const PoolSyncContext& ctx) {
  PoolSourceRows src = pool_read_sources(c, tenant, data_id);
  if (src.candidate.is_null()) return {"skipped", std::nullopt};
  const Json& inter = src.interaction;

  const std::string stage = compute_stage(inter, src.session, src.interview);
  const std::string intent = compute_intent(inter, src.session);

  // Blocked reason.
  std::string reason;
  const std::string inter_status = pool_text(inter, "status");
  // Falls back step by step to give a blocked candidate a text: the rejection text, else the
  // status, else kAwaitingHr.
  if (inter.is_object() && is_blocked(inter_status, pool_text(inter, "wait_action"))) {
    reason = pool_text(inter, "rejection_text");
    if (reason.empty()) reason = inter_status;
    if (reason.empty()) reason = status::kAwaitingHr;
  }
  // Used only when the interaction gave no reason. Once an invitation is sent, a preview of 对方已拒绝
  // blocks the candidate while 已确认面试 does not; before an invitation both do.
  if (auto marker = preview_marker(pool_text(src.candidate, "preview")); marker && reason.empty()) {
    const bool decline = *marker != "boss_preview_invite_accepted_sync_review";
    if (pool_before_invitation(stage) || (pool_invitation_under_way(stage) && decline))
      reason = *marker;
  }

  // Invitation threshold.
  std::optional<int64_t> job_id;
  if (auto v = repo::as_int(pool_field(src.candidate, "job_id")); v && *v != 0) job_id = *v;
  std::optional<double> threshold;
  const std::optional<double> ai_score = pool_number(inter, "ai_score");
  bool qualifies = false;
  if (inter.is_object() && stage == stage::kEvaluated) {
    // A failed lookup leaves threshold empty, so qualifies stays false and no invitation is
    // planned, but the rest of the row is still synced.
    try {
      threshold = repo::get_invite_score_threshold(job_id, tenant);
    } catch (const std::exception& e) {
      pool_log()->warn("[pool_sync] {} get_invite_score_threshold 异常 → 保守不邀: {}", data_id,
                       e.what());
    }
    // Reaching the threshold is enough: 75 against 75 qualifies. A missing score or threshold does
    // not.
    qualifies = threshold && ai_score && *ai_score >= *threshold;
  }
  const std::string recommendation = pool_text(inter, "ai_recommendation");
  // A neutral recommendation that does not qualify has no automatic next step, so the row says
  // that a person must decide. A neutral one that qualifies gets send_invite below.
  if (reason.empty() && stage == stage::kEvaluated &&
      core::lower(core::trim(recommendation)) == "neutral" && !qualifies) {
    reason = "边界候选人(评分 " + (ai_score ? core::format_float(*ai_score) : std::string("无")) +
             "/neutral): 需 HR 人工决定邀面或拒绝";
  }

  const PoolPriority priority =
      compute_priority(src.candidate, inter, ctx.selected_job_ids, ctx.jobs_priority_map);
  const std::string signature =
      pool_signature(src.candidate, inter, src.session, src.interview, reason, threshold);

  // Only evaluated candidates get an action here; for other stages it stays null. A score of 90
  // with strong_no leads to close, not to an invitation.
  Json next_action;
  const bool negative = recommendation == "no" || recommendation == "strong_no";
  if (stage == stage::kEvaluated && qualifies && !negative) {
    next_action = "send_invite";
  } else if (stage == stage::kEvaluated && negative) {
    // A recorded decision of hire or pending holds back the close; an empty or any other decision
    // does not.
    const std::string hr = core::lower(core::trim(pool_text(inter, "hr_final_decision")));
    if (hr != "hire" && hr != "pending") next_action = "close";
  }

  const std::string now = repo::now_stored();
  const auto& pool = candidate_work_pool_table();
  Json values = {{"job_id", pool_field(src.candidate, "job_id")},
                 {"candidate_name", pool_field(src.candidate, "name")},
                 {"current_stage", stage},
                 {"hr_intent", intent},
                 {"next_action", next_action},
                 {"blocked_reason", reason.empty() ? Json() : Json(reason)},
                 {"priority_tier", priority.tier},
                 {"priority_score", priority.score},
                 {"interaction_status", inter.is_object() ? pool_field(inter, "status") : Json()},
                 {"session_id", pool_field(src.session, "id")},
                 {"interview_id", pool_field(src.interview, "id")},
                 {"ai_score", pool_field(inter, "ai_score")},
                 {"ai_recommendation", pool_field(inter, "ai_recommendation")}};

  auto existing =
      storage::select_one(c, pool, Where().eq("tenant_id", tenant).eq("data_id", data_id));
  if (!existing) {
    Json row = values;
    row["tenant_id"] = tenant;
    row["data_id"] = data_id;
    // A new invitation is due at once; without one there is no due time.
    row["next_action_at"] = next_action == "send_invite" ? Json(now) : Json();
    Json discovered = pool_field(src.candidate, "created_at");
    row["discovered_at"] = discovered.is_null() || discovered == "" ? Json(now) : discovered;
    row["enqueued_at"] = now;
    row["synced_at"] = now;
    row["synced_signature"] = signature;
    storage::insert(c, pool, row);
    return {"created", std::nullopt};
  }
  // Returns before any write, so synced_at keeps the time of the last write to the row, not of the
  // last look.
  if (pool_text(*existing, "synced_signature") == signature) return {"unchanged", std::nullopt};

  const std::string old_stage = pool_text(*existing, "current_stage");
  const Json old_intent = pool_field(*existing, "hr_intent");
  const Json old_next = pool_field(*existing, "next_action");
  // The stage does not drop to a lower rank: if the stored row says an interview is scheduled and
  // the sources now give evaluated, the stored stage stays. The new signature is saved all the
  // same, so the warning is not repeated until an input of the signature changes.
  std::string kept = stage;
  if (stage_rank(stage) < stage_rank(old_stage)) {
    kept = old_stage;
    pool_log()->warn("[pool_sync] {} compute_stage 降级 {}→{}(源表可能滞后/未同步)→ 防降级保持 {}",
                     data_id, pool_quoted(old_stage), pool_quoted(stage), pool_quoted(kept));
  }
  values["current_stage"] = kept;
  // Tests the kept stage, not the computed one, so a candidate held at a later stage loses its due
  // time even if the sources look evaluated.
  if (pool_after_evaluation(kept)) {
    values["next_action_at"] = nullptr;
  } else if (next_action == "send_invite") {
    // A missing due time becomes now. A future one is pulled forward only when send_invite has
    // just replaced another action; if the invitation was already planned, its later time stays.
    // Past times are left as they are. Times compare as text, which relies on both having the
    // stored format.
    const Json due = pool_field(*existing, "next_action_at");
    if (due.is_null()) {
      values["next_action_at"] = now;
    } else if (old_next != next_action && due.is_string() && due.get<std::string>() > now) {
      values["next_action_at"] = now;
    }
  }
  // Set only while closed_at is empty, so later updates keep the first closing time and reason.
  if (kept == stage::kClosed && pool_field(*existing, "closed_at").is_null()) {
    values["closed_at"] = now;
    values["close_reason"] = intent == "no_interest" ? "no_interest" : "completed";
  }
  values["synced_at"] = now;
  values["synced_signature"] = signature;
  storage::update(c, pool, values, Where().eq("id", (*existing)["id"]));

  PoolSyncCounted out{"updated", std::nullopt};
  // Newly created rows and updates that keep the stage produce no transition event.
  if (!old_stage.empty() && old_stage != kept) {
    repo::NewEvent ev;
    ev.event_type = "stage_transitioned";
    ev.data_id = data_id;
    ev.from_stage = old_stage;
    ev.to_stage = kept;
    ev.success = true;
    ev.payload = {{"intent", intent},
                  {"old_intent", old_intent},
                  {"next_action", next_action},
                  {"old_next_action", old_next},
                  {"priority_tier", priority.tier},
                  {"source", "candidate_pool_sync"}};
    out.transition = std::move(ev);
  }
  return out;
}

// A failure of one candidate is logged and counted as skipped, so the rest go on. A failure to
// load the context lies outside the try and reaches the caller.
PoolSyncCounters pool_sync_batch(const std::string& tenant, const std::vector<std::string>& keys) {
  const PoolSyncContext ctx = load_pool_sync_context(tenant);
  PoolSyncCounters counters;
  for (const auto& key : keys) {
    try {
      counters.add(sync_one(key, tenant, &ctx));
    } catch (const std::exception& e) {
      pool_log()->warn("[pool_sync] sync_one {} 失败: {}", key, e.what());
      counters.add("skipped");
    }
  }
  return counters;
}

// The stage the source rows put a candidate in.
std::string_view pool_compute_stage(const Json& interaction, const Json& session,
                                    const Json& interview) {
  // The order of the checks is the precedence: a rejecting interaction beats the interview, the
  // interview beats the session, and the session beats the other interaction statuses. An
  // interaction marked kRejected with a scheduled interview is therefore closed. A status not
  // listed falls through to the next source.
  const std::string inter_status = pool_text(interaction, "status");
  if (interaction.is_object() &&
      pool_in(inter_status, {status::kRejected, status::kScreeningFail, status::kResumePooled}))
    return stage::kClosed;
  if (interview.is_object()) {
    const std::string s = pool_text(interview, "status");
    if (pool_in(s, {"completed", "exam_done"})) return stage::kInterviewDone;
    if (pool_in(s, {"interview_active", "scheduled"})) return stage::kInterviewScheduled;
    if (pool_in(s, {"rejected_after_exam", "cancelled"})) return stage::kClosed;
  }
  if (session.is_object()) {
    const std::string s = pool_text(session, "status");
    if (s == "interview_created") return stage::kInviteSent;
    if (pool_in(s, {"time_proposed", "accepted_followup", "rescheduling", "asking_decline_reason"}))
      return stage::kInviteReplied;
    if (pool_in(s, {"waiting_reply", "initiated"})) return stage::kInviteSent;
    if (pool_in(s, {"ended_no_interest", "ended_human_takeover", "human_takeover_done", "abandoned",
                    "failed", "ended_completed"}))
      return stage::kClosed;
  }
  if (interaction.is_object()) {
    if (pool_in(inter_status, {status::kEvaluated, status::kScreeningPass}))
      return stage::kEvaluated;
    if (inter_status == status::kResumeReceived) {
      // A received resume counts as evaluated once a raw score is stored, whatever its value, or
      // the score is above 0. A score of 0 with no raw score means profiling.
      auto score = pool_number(interaction, "ai_score");
      bool raw = !pool_field(interaction, "ai_score_raw").is_null();
      return raw || (score && *score > 0) ? stage::kEvaluated : stage::kProfiling;
    }
    if (inter_status == status::kResumeRequested) return stage::kResumeRequested;
    if (pool_in(inter_status, {status::kGreeted, status::kReplied, status::kScreeningSent}))
      return stage::kGreeted;
  }
  return stage::kDiscovered;
}

}  // namespace

int stage_rank(std::string_view stage) { return pool_stage_rank(stage).value_or(-1); }

std::string compute_stage(const Json& interaction, const Json& session, const Json& interview) {
  return std::string(pool_compute_stage(interaction, session, interview));
}

// Evidence is taken in order and the first match answers: interaction status, rejection text, AI
// intent, session status. An AI intent of decline in a session still at waiting_reply gives
// no_interest. Values not listed end as unknown.
std::string compute_intent(const Json& interaction, const Json& session) {
  if (interaction.is_object()) {
    if (pool_in(pool_text(interaction, "status"), {status::kRejected, status::kScreeningFail}))
      return "no_interest";
    if (services::contains_no_interest_keyword(pool_text(interaction, "rejection_text")))
      return "no_interest";
  }
  if (session.is_object()) {
    const std::string ai_intent = pool_text(session, "last_ai_intent");
    if (pool_in(ai_intent, {"decline", "decline_reason_no_interest", "out_of_scope",
                            "max_followup_takeover", "max_reschedule_takeover", "error"}))
      return "no_interest";
    if (pool_in(ai_intent, {"confirm_time", "accepted_question"})) return "interested";
    if (pool_in(pool_text(session, "status"),
                {"waiting_reply", "time_proposed", "asking_decline_reason", "accepted_followup"}))
      return "interested";
  }
  return "unknown";
}

// Score is 0.4 times the AI score plus 5 times the job priority, plus 200 for a selected job. An
// AI score of 80, priority 5 and a selected job give 32 + 25 + 200 = 257 in tier P1; no score and
// an unselected job of priority 5 give 25 in P4.
PoolPriority compute_priority(const Json& candidate, const Json& interaction,
                              const repo::JobIdSet& selected_job_ids,
                              const std::map<int64_t, int64_t>& jobs_priority_map) {
  const int64_t job = repo::as_int(pool_field(candidate, "job_id")).value_or(0);
  const auto ai = pool_number(interaction, "ai_score");
  double score = 0;
  if (ai && *ai != 0) score += *ai * 0.4;
  auto it = jobs_priority_map.find(job);
  score += static_cast<double>(it == jobs_priority_map.end() ? 5 : it->second) * 5;
  const bool selected = selected_job_ids.count(job) > 0;
  if (selected) score += 200;
  const bool profiled = ai && *ai > 0;
  std::string tier = selected && profiled ? "P1" : selected ? "P2" : profiled ? "P3" : "P4";
  return {tier, score};
}

std::optional<std::string> preview_marker(std::string_view preview) {
  const std::string_view text = core::trim(preview);
  if (text.empty()) return std::nullopt;
  struct Marker {
    std::string_view name;
    std::initializer_list<std::string_view> phrases;
  };
  // Tried from top to bottom, so a text with phrases of two markers gets the earlier one. The
  // names are stored as blocked_reason, and pool_sync_in_transaction compares the accepted one
  // literally, so a rename must cover both places.
  static const std::array<Marker, 3> kMarkers = {{
      {"boss_preview_invite_cancelled_needs_review",
       {"面试已取消", "该面试已取消", "面试邀请已取消", "取消了面试", "取消面试邀请"}},
      {"boss_preview_invite_declined_needs_review",
       {"拒绝了面试邀请", "拒绝面试邀请", "对方已拒绝"}},
      {"boss_preview_invite_accepted_sync_review",
       {"同意了面试邀请", "接受了面试邀请", "已确认面试"}},
  }};
  for (const auto& m : kMarkers) {
    for (auto phrase : m.phrases)
      if (text.find(phrase) != std::string_view::npos) return std::string(m.name);
  }
  return std::nullopt;
}

PoolSyncContext load_pool_sync_context(std::string_view tenant_id) {
  const std::string tenant = repo::tid(tenant_id);
  PoolSyncContext ctx;
  auto mode = repo::auto_mode_setting(tenant);
  // With the setting absent or switched off the selection stays empty, and no candidate gets tier
  // P1 or P2.
  if (mode.exists && mode.enabled) ctx.selected_job_ids = mode.job_ids;
  auto rows = storage::db().read([&](Connection& c) {
    return c.query("SELECT id, priority FROM jobs WHERE tenant_id = ?", {tenant});
  });
  for (const auto& row : rows) {
    // A null or zero priority becomes 5, the same value compute_priority uses for a job missing
    // from the map.
    int64_t p = repo::as_int(row["priority"]).value_or(0);
    ctx.jobs_priority_map[json_int(row, "id")] = p == 0 ? 5 : p;
  }
  return ctx;
}

std::string sync_one(std::string_view data_id, std::string_view tenant_id,
                     const PoolSyncContext* context) {
  if (tenant_id.empty()) throw std::invalid_argument("sync_one: tenant_id is required");
  const std::string tenant(tenant_id);
  std::optional<PoolSyncContext> loaded;
  // The optional owns a context loaded here and lives to the end of the function, so the pointer
  // stays valid during the transaction.
  if (!context) context = &loaded.emplace(load_pool_sync_context(tenant));
  const std::string key(data_id);
  PoolSyncCounted done = storage::db().transaction(
      [&](Connection& c) { return pool_sync_in_transaction(c, tenant, key, *context); });
  // Written after the commit: a rolled-back sync leaves no event, and a failing event write cannot
  // undo the pool row.
  if (done.transition) {
    try {
      repo::write_event(*done.transition, tenant);
    } catch (const std::exception& e) {
      pool_log()->warn("[pool_sync] write_event(stage_transitioned) 异常（不阻塞）: {}", e.what());
    }
  }
  return done.result;
}

void PoolSyncCounters::add(std::string_view result) {
  if (result == "created") {
    ++created;
  } else if (result == "updated") {
    ++updated;
  } else if (result == "unchanged") {
    ++unchanged;
  } else {
    ++skipped;
  }
}

Json PoolSyncCounters::to_json() const {
  return {
      {"created", created}, {"updated", updated}, {"unchanged", unchanged}, {"skipped", skipped}};
}

// An empty tenant means "default" here, whereas sync_one throws. Candidates are committed one by
// one, so an interrupted run keeps what it finished and can simply be repeated.
PoolSyncCounters backfill_all(std::string_view tenant_id) {
  const std::string tenant = tenant_id.empty() ? "default" : std::string(tenant_id);
  auto rows = storage::db().read([&](Connection& c) {
    return c.query("SELECT data_id FROM candidates WHERE tenant_id = ? ORDER BY data_id", {tenant});
  });
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(json_str(row, "data_id"));
  pool_log()->info("[pool_sync] backfill 开始 — tenant={} 候选人数={}", tenant, keys.size());
  PoolSyncCounters counters = pool_sync_batch(tenant, keys);
  pool_log()->info("[pool_sync] backfill 完成: {}", dump_python(counters.to_json()));
  return counters;
}

PoolSyncCounters sync_incremental(std::optional<std::string> tenant_id, int since_minutes) {
  const std::string cutoff =
      repo::stored(core::now_utc() - std::chrono::minutes(std::max(0, since_minutes)));
  std::string sql;
  storage::Params params;
  // UNION drops duplicates, so a candidate changed in two tables is synced once. The parameters
  // are pushed in the order of the question marks: 8 with a tenant, 4 without.
  for (const char* table :
       {"candidates", "interactions", "auto_invite_sessions", "interview_record"}) {
    if (!sql.empty()) sql += " UNION ";
    sql += std::string("SELECT tenant_id, data_id FROM ") + table + " WHERE updated_at > ?";
    params.push_back(cutoff);
    if (tenant_id) {
      sql += " AND tenant_id = ?";
      params.push_back(*tenant_id);
    }
  }
  // Each table's changed rows come by its updated_at index; ordered here
  // (in SQL the order would have SQLite walk a whole table in key order).
  auto rows = storage::db().read([&](Connection& c) { return c.query(sql, params); });
  // Grouped because a context belongs to one tenant; each batch loads its own.
  std::map<std::string, std::vector<std::string>> by_tenant;
  for (const auto& row : rows)
    by_tenant[json_str(row, "tenant_id")].push_back(json_str(row, "data_id"));
  for (auto& [tenant, keys] : by_tenant) std::sort(keys.begin(), keys.end());
  PoolSyncCounters total;
  for (const auto& [tenant, keys] : by_tenant) {
    PoolSyncCounters c = pool_sync_batch(tenant, keys);
    if (c.any()) {
      pool_log()->info("[pool_sync] 增量同步 {} (扫 {} 候选人)", dump_python(c.to_json()),
                       keys.size());
    }
    total.created += c.created;
    total.updated += c.updated;
    total.unchanged += c.unchanged;
    total.skipped += c.skipped;
  }
  return total;
}

// Covers all tenants and looks back 5 minutes, so runs have to follow each other within that time
// to miss no change. Overlap costs little, since an unchanged signature ends the sync early.
Json run_candidate_pool_sync_once() {
  try {
    const PoolSyncCounters c = sync_incremental(std::nullopt, 5);
    return {{"ok", true},
            {"created", c.created},
            {"updated", c.updated},
            {"unchanged", c.unchanged},
            {"skipped", c.skipped}};
  } catch (const std::exception& e) {
    pool_log()->error("[candidate_pool_sync] 异常: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace korvana::domains::hr::services
