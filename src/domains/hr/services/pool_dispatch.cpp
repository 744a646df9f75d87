/*
 * Feeds the pending_action queue from the candidate work pool in two independent passes, one for
 * greetings and one for rejections. Each pass runs in a single transaction: it finds the stopped
 * tenants, counts the rows it leaves out, selects a limited batch and inserts one action per row.
 * The idempotency key written with an action is what the SQL of the next pass looks for, so the
 * two spellings must agree. Exceptions derived from std::exception are logged and answered as ok
 * false instead of being thrown.
 */
#include "src/domains/hr/services/pool_dispatch.hpp"

#include <set>

#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/events/remote_flags.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::services {
namespace {

auto pool_dispatch_log() { return core::logger("src.domains.hr.services.pool_dispatch"); }

const char* const kCloseMarker = "[自动关闭·未发拒绝消息]";

// The tenants of the work pool whose stop flag is up now; a failing check
// counts as no stop.
std::vector<std::string> pool_dispatch_stopped(storage::Connection& c, const char* tag) {
  std::vector<std::string> stopped;
  // The tenants one index seek apart each, not a walk of the whole pool.
  constexpr const char* kPoolTenants =
      "WITH RECURSIVE t(tenant_id) AS ("
      "SELECT MIN(tenant_id) FROM candidate_work_pool UNION ALL "
      "SELECT (SELECT MIN(tenant_id) FROM candidate_work_pool WHERE tenant_id > t.tenant_id) "
      "FROM t WHERE t.tenant_id IS NOT NULL) "
      "SELECT tenant_id FROM t WHERE tenant_id IS NOT NULL";
  // Each recursive step asks for the smallest tenant above the previous one. For rows of tenants
  // a, a and b it yields a, b and then NULL, which ends the recursion and is filtered out. An
  // empty pool starts with NULL and gives no rows.
  for (const Json& r : c.query(kPoolTenants)) {
    const std::string tenant = json_str(r, "tenant_id");
    // The guard sits inside the loop, so a failing check for one tenant does not keep the others
    // from being checked.
    try {
      if (events::should_stop(tenant)) {
        pool_dispatch_log()->info("[{}] tenant={} stop flag active → skip dispatch", tag, tenant);
        stopped.push_back(tenant);
      }
    } catch (const std::exception&) {
      // Counts as no stop.
    }
  }
  return stopped;
}

// " AND p.tenant_id NOT IN (?, ...)" for the stopped tenants ("" for none);
// the values go to `params`.
std::string pool_dispatch_not_stopped(const std::vector<std::string>& stopped,
                                      storage::Params& params) {
  // With nothing stopped, the condition is left out and no parameter is added, which avoids an
  // empty IN list.
  if (stopped.empty()) return "";
  std::string sql = " AND p.tenant_id NOT IN (";
  for (size_t i = 0; i < stopped.size(); ++i) {
    // Placeholders and values grow in step: two stopped tenants give "(?, ?)" and two parameters.
    // The values land behind those already in `params`, so this fragment must follow the text
    // whose placeholders they fill.
    sql += i ? ", ?" : "?";
    params.push_back(stopped[i]);
  }
  return sql + ")";
}

int64_t pool_dispatch_count(storage::Connection& c, const std::string& sql,
                            const storage::Params& params) {
  // Wrapping the whole select lets the counters reuse the same conditions as the batch query. The
  // text passed in carries no LIMIT, so the count covers more than one batch. A missing or
  // non-integer value counts as 0.
  auto v = c.query_value("SELECT COUNT(*) FROM (" + sql + ")", params);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

// Rows of the pool dispatcher, joined to what the action needs.
constexpr const char* kPoolBase =
    "SELECT p.tenant_id, p.data_id, p.priority_tier, p.next_action, c.name AS cand_name, "
    "c.job_id AS cand_job_id, "
    "COALESCE(NULLIF(i.boss_job_title, ''), NULLIF(c.job, '')) AS job_title, "
    "j.owner_user_id AS owner "
    "FROM candidate_work_pool p "
    "JOIN candidates c ON c.tenant_id = p.tenant_id AND c.data_id = p.data_id "
    "LEFT JOIN interactions i ON i.tenant_id = p.tenant_id AND i.data_id = p.data_id "
    "LEFT JOIN jobs j ON j.tenant_id = c.tenant_id AND j.id = c.job_id "
    "WHERE p.next_action = 'send_greeting' AND p.priority_tier IS NOT NULL "
    "AND COALESCE(p.blocked_reason, '') = '' "
    "AND COALESCE(p.current_stage, '') NOT IN ('closed', 'rejected', 'interview_done') "
    "AND COALESCE(NULLIF(i.boss_job_title, ''), NULLIF(c.job, '')) IS NOT NULL";
// The concatenated key must match the idempotency_key that run_pool_dispatch_once inserts, for
// example "pool_dispatch:t1:c9". An action in one of the listed statuses blocks its candidate only
// from the given time on; any other status does not block at all. The placeholder belongs to that
// time and comes after those of the tenant list.
constexpr const char* kPoolOpenAction =
    "EXISTS (SELECT 1 FROM pending_action a "
    "WHERE a.idempotency_key = 'pool_dispatch:' || p.tenant_id || ':' || p.data_id "
    "AND a.status IN ('pending', 'running', 'done') AND a.requested_at >= ?)";

// Rows of the close dispatcher (parameters: closed-since, marker prefix).
constexpr const char* kCloseBase =
    "SELECT p.tenant_id, p.data_id, p.current_stage, p.ai_score AS pool_score, "
    "LOWER(TRIM(COALESCE(NULLIF(p.ai_recommendation, ''), i.ai_recommendation, ''))) AS rec, "
    "c.name AS cand_name, "
    "COALESCE(NULLIF(i.boss_job_title, ''), NULLIF(c.job, '')) AS job_title, "
    "j.owner_user_id AS owner, i.rejection_text AS rejection_text "
    "FROM candidate_work_pool p "
    "JOIN interactions i ON i.tenant_id = p.tenant_id AND i.data_id = p.data_id "
    "JOIN candidates c ON c.tenant_id = p.tenant_id AND c.data_id = p.data_id "
    "LEFT JOIN jobs j ON j.tenant_id = c.tenant_id AND j.id = c.job_id "
    "WHERE COALESCE(p.blocked_reason, '') = '' "
    "AND (p.next_action = 'close' OR (p.current_stage = 'closed' AND p.closed_at >= ?)) "
    "AND LOWER(TRIM(COALESCE(i.hr_final_decision, ''))) NOT IN ('hire', 'pending') "
    "AND COALESCE(NULLIF(i.boss_job_title, ''), NULLIF(c.job, '')) IS NOT NULL "
    "AND ((LOWER(TRIM(COALESCE(NULLIF(p.ai_recommendation, ''), i.ai_recommendation, ''))) "
    "IN ('no', 'strong_no', 'neutral') "
    "AND i.status IN ('evaluated', 'screening_fail', 'rejected', 'closed')) "
    "OR (i.rejection_text LIKE ? AND (INSTR(i.rejection_text, '简历画像') > 0 "
    "OR INSTR(i.rejection_text, '匹配度') > 0 OR INSTR(i.rejection_text, '画像不通过') > 0)))";
// Unlike the check for greetings this one has no time limit: a rejection that is pending, running
// or done blocks another for the same candidate for as long as its row exists. There is no
// placeholder here, so the parameters of the base query suffice.
constexpr const char* kCloseOpenAction =
    "EXISTS (SELECT 1 FROM pending_action a "
    "WHERE a.idempotency_key = 'send_rejection:' || p.tenant_id || ':' || p.data_id "
    "AND a.status IN ('pending', 'running', 'done'))";

Json pool_dispatch_opt(const Json& v) { return v.is_null() ? Json() : v; }

}  // namespace

// The steps leave gaps between the tiers: P0 is 10, P1 is 30, and so on up to 90 for P4.
// Rejections use a fixed 20, between P0 and P1. The comparison is exact, so any other text, such
// as "p0", ends at 100.
int pool_tier_priority(const std::string& tier) {
  if (tier == "P0") return 10;
  if (tier == "P1") return 30;
  if (tier == "P2") return 50;
  if (tier == "P3") return 70;
  if (tier == "P4") return 90;
  return 100;
}

// An empty name simply makes the text open with the greeting. Trimming touches the outer ends
// only, so blanks inside a name or title stay.
std::string close_rejection_text(const std::string& candidate_name, const std::string& job_title) {
  std::string text =
      candidate_name + "您好，感谢您对「" + job_title +
      "」岗位的关注与投递。经过综合评估，本次您的经历与岗位当前的需求匹配度暂时不够"
      "契合，很遗憾未能为您安排面试。也非常感谢您抽时间了解我们，祝您求职顺利、早日找"
      "到心仪的机会！";
  return std::string(core::trim(text));
}

Json run_pool_dispatch_once() {
  try {
    const core::Timestamp start = core::now_utc();
    // One time is taken for the whole pass: it stamps each inserted action, and the 24-hour limit
    // is derived from it. Both go through to_stored_text, so the SQL compares texts of one format.
    const std::string started = core::to_stored_text(start);
    const std::string day_ago = core::to_stored_text(start - std::chrono::hours(24));
    Json result;
    // Selection and inserts share the transaction, so an exception in the middle of the batch
    // leads to an error answer and not to a partial count.
    storage::db().transaction([&](storage::Connection& c) {
      std::vector<std::string> stopped = pool_dispatch_stopped(c, "pool_dispatch");
      storage::Params params;
      std::string where_tenant = pool_dispatch_not_stopped(stopped, params);
      // Counters of the rows left out, then the dispatchable rows.
      storage::Params dup_params = params;
      // The time goes last, because the open-action condition is appended after the tenant list.
      // The two statements below follow the same order.
      dup_params.push_back(day_ago);
      const int64_t duplicates = pool_dispatch_count(
          c, std::string(kPoolBase) + where_tenant + " AND " + kPoolOpenAction, dup_params);
      storage::Params owner_params = params;
      owner_params.push_back(day_ago);
      // The conditions do not overlap: a row with an open action counts as a duplicate whatever
      // its owner, and only the remaining rows are split by whether the job has an owner. A
      // candidate without a matching job has a NULL owner through the left join and is counted
      // here.
      const int64_t no_owner =
          pool_dispatch_count(c,
                              std::string(kPoolBase) + where_tenant +
                                  " AND j.owner_user_id IS NULL AND NOT " + kPoolOpenAction,
                              owner_params);
      storage::Params row_params = params;
      row_params.push_back(day_ago);
      // Ten rows at most are taken, the lowest tier text first and the highest score first within
      // a tier. The rest wait for a later call, where the rows queued now are held back by their
      // open action.
      auto rows = c.query(std::string(kPoolBase) + where_tenant +
                              " AND j.owner_user_id IS NOT NULL AND NOT " + kPoolOpenAction +
                              " ORDER BY p.priority_tier ASC, p.priority_score DESC LIMIT 10",
                          row_params);
      // This answer carries no skip counters, so a reader must not rely on those keys being there.
      if (rows.empty()) {
        result = {{"ok", true}, {"dispatched", 0}, {"candidates_considered", 0}};
        return;
      }
      pool_dispatch_log()->info("[pool_dispatch] 池中 {} 个候选人待派单（按优先级取 top 10）",
                                rows.size());
      int dispatched = 0;
      for (const Json& r : rows) {
        const std::string tenant = json_str(r, "tenant_id");
        const std::string data_id = json_str(r, "data_id");
        const std::string tier = json_str(r, "priority_tier");
        const int priority = pool_tier_priority(tier);
        const std::string name = json_str(r, "cand_name");
        // The payload carries the owner of the job, which the query guarantees to be present,
        // along with the tier and next action that led to the dispatch.
        Json payload = {{"candidate_name", name},
                        {"job_title", r["job_title"]},
                        {"boss_account_owner_user_id", r["owner"]},
                        {"__pool_dispatch", true},
                        {"__pool_tier", tier},
                        {"__pool_next_action", r["next_action"]}};
        // The "pending" status, the key and requested_at together make the row visible to
        // kPoolOpenAction. Changing any of them here without the SQL would let the next pass queue
        // the candidate again.
        storage::insert(c, pending_action_table(),
                        {{"tenant_id", tenant},
                         {"data_id", data_id},
                         {"action_type", "process_one_candidate"},
                         {"payload_json", payload},
                         {"status", "pending"},
                         {"requested_by", "pool_dispatcher"},
                         {"idempotency_key", "pool_dispatch:" + tenant + ":" + data_id},
                         {"requested_at", started},
                         {"priority", priority}});
        ++dispatched;
        pool_dispatch_log()->info(
            "[pool_dispatch] enqueue PA #?? {} data_id={} tier={} next_action={} priority={} "
            "owner={}",
            name.empty() ? "?" : name, data_id, tier, json_str(r, "next_action"), priority,
            dump_http(r["owner"]));
      }
      result = {{"ok", true},
                {"dispatched", dispatched},
                {"skipped_duplicate", duplicates},
                {"skipped_no_owner", no_owner},
                {"candidates_considered", rows.size()}};
    });
    return result;
  } catch (const std::exception& e) {
    pool_dispatch_log()->error("[pool_dispatch] 异常: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

Json run_close_dispatch_once() {
  try {
    const core::Timestamp start = core::now_utc();
    const std::string started = core::to_stored_text(start);
    // A candidate already in stage "closed" is considered for 48 hours after closing; one whose
    // next action is "close" has no such limit.
    const std::string closed_since = core::to_stored_text(start - std::chrono::hours(48));
    const std::string marker_like = std::string(kCloseMarker) + "%";
    Json result;
    storage::db().transaction([&](storage::Connection& c) {
      std::vector<std::string> stopped = pool_dispatch_stopped(c, "close_dispatch");
      // The order follows the placeholders in kCloseBase: first the closing time, then the marker
      // pattern. The stopped tenants are added behind them.
      storage::Params params = {closed_since, marker_like};
      std::string where_tenant = pool_dispatch_not_stopped(stopped, params);
      // A row qualifies in one of two ways: a recommendation of no, strong_no or neutral with a
      // matching interaction status, or a rejection text that starts with the marker and names a
      // profile reason. In both cases a final HR decision of "hire" or "pending" keeps the row
      // out, and a blocked reason does too.
      const std::string base = std::string(kCloseBase) + where_tenant;
      const int64_t duplicates = pool_dispatch_count(c, base + " AND " + kCloseOpenAction, params);
      const int64_t no_owner = pool_dispatch_count(
          c, base + " AND j.owner_user_id IS NULL AND NOT " + kCloseOpenAction, params);
      // The three statements take the same parameters, since the open-action condition adds none.
      // Up to 30 rows are handled per call, and the rest stay for a later one.
      auto rows = c.query(base + " AND j.owner_user_id IS NOT NULL AND NOT " + kCloseOpenAction +
                              " ORDER BY p.priority_tier ASC, p.priority_score DESC LIMIT 30",
                          params);
      int dispatched = 0;
      for (const Json& r : rows) {
        const std::string tenant = json_str(r, "tenant_id");
        const std::string data_id = json_str(r, "data_id");
        const std::string name = json_str(r, "cand_name");
        const std::string title = json_str(r, "job_title");
        const std::string text = close_rejection_text(name, title);
        // Only a blank rejection text is filled in. An existing one, such as a marker text, stays
        // in the interaction, while the queued action carries the newly built message in either
        // case.
        if (core::trim(json_str(r, "rejection_text")).empty()) {
          storage::update(c, interactions_table(), {{"rejection_text", text}},
                          storage::Where().eq("tenant_id", tenant).eq("data_id", data_id));
        }
        Json payload = {{"text", text},
                        {"__candidate_name", name},
                        {"candidate_name", name},
                        {"job_title", title},
                        {"boss_account_owner_user_id", r["owner"]},
                        {"__close_dispatch", true},
                        {"__ai_recommendation", json_str(r, "rec")},
                        {"__ai_score", pool_dispatch_opt(r["pool_score"])}};
        // The key is the one kCloseOpenAction searches for, so this row keeps later passes from
        // queuing a second rejection for the candidate.
        storage::insert(c, pending_action_table(),
                        {{"tenant_id", tenant},
                         {"data_id", data_id},
                         {"action_type", "send_rejection"},
                         {"payload_json", payload},
                         {"status", "pending"},
                         {"requested_by", "close_dispatcher"},
                         {"idempotency_key", "send_rejection:" + tenant + ":" + data_id},
                         {"requested_at", started},
                         {"priority", 20}});
        ++dispatched;
        pool_dispatch_log()->info(
            "[close_dispatch] enqueue PA #?? {} data_id={} stage={} rec={} score={} owner={}",
            name.empty() ? "?" : name, data_id, json_str(r, "current_stage"), json_str(r, "rec"),
            dump_http(r["pool_score"]), dump_http(r["owner"]));
      }
      // The last two skip counters are constants: the base query drops such rows before they are
      // counted, so they appear in none of the numbers. An empty batch gets the same set of keys
      // here, with dispatched 0.
      result = {{"ok", true},
                {"dispatched", dispatched},
                {"skipped_duplicate", duplicates},
                {"skipped_no_owner", no_owner},
                {"skipped_not_profile_close", 0},
                {"skipped_hr_whitelist", 0},
                {"candidates_considered", rows.size()}};
    });
    return result;
  } catch (const std::exception& e) {
    pool_dispatch_log()->error("[close_dispatch] 异常: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace korvana::domains::hr::services
