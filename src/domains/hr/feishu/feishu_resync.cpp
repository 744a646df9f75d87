/*
 * Runs in two passes over the interactions that have an AI profile: first the decisions of each
 * tenant are pulled, then the candidates are pushed page by page. The calls to Feishu go through
 * the two hooks, each made inside a `TenantScope`, because the default push works on the current
 * tenant. A tenant or candidate that throws is counted and passed over, while an error outside
 * those inner handlers ends the run as failed. Progress is reported under `kResyncTask`
 * throughout.
 */
#include "src/domains/hr/feishu/feishu_resync.hpp"

#include <set>

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/feishu/feishu_sync.hpp"
#include "src/domains/hr/feishu/hr_feedback_sync.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::feishu {
namespace {

namespace progress = domains::hr::ops_progress;

auto& resync_log() {
  static auto l = core::logger("webapp.feishu_resync");
  return l;
}

// Rows read per query; it is both the limit and the step of the offset, and the two must stay
// equal or rows would be missed or repeated.
constexpr int64_t kResyncPage = 200;

}  // namespace

// The push is forced, so a pause after repeated mirroring failures does not make this run skip
// candidates.
ResyncHooks default_resync_hooks() {
  return {[](const std::string& data_id) { return upsert_candidate(data_id, true); },
          [](const std::string& tenant) { return domains::hr::feishu::pull_hr_decisions(tenant); }};
}

void run_feishu_resync(const ResyncHooks& hooks) {
  try {
    // The same condition as in the page query below, so the total and the step index count the
    // same kind of rows.
    const int64_t total = storage::db().read([](storage::Connection& c) {
      return c.query_value("SELECT COUNT(*) FROM interactions WHERE ai_profile_json IS NOT NULL")
          .value_or(Json(0))
          .get<int64_t>();
    });
    progress::start(kResyncTask, total, "飞书全量重推（28 字段）");
    // HR decisions written in Feishu come back before anything is re-pushed.
    const auto tenants = storage::db().read([](storage::Connection& c) {
      return c.query(
          "SELECT DISTINCT tenant_id FROM interactions WHERE ai_profile_json IS NOT NULL");
    });
    // Tables whose decisions could not be read (a company whose pull threw
    // counts one): the report says the decisions are incomplete.
    int64_t decision_tables_failed = 0;
    // All tenants are pulled before the first push, so a push can't overwrite a decision that has
    // not been read yet.
    for (const Json& t : tenants) {
      const std::string tenant = json_str(t, "tenant_id");
      try {
        context::TenantScope scope(tenant);
        const Json pulled = hooks.pull_decisions(tenant);
        // A result that is not an object adds nothing; one with `tables_failed` 2 adds 2.
        decision_tables_failed += pulled.is_object() ? json_int(pulled, "tables_failed", 0) : 0;
      } catch (const std::exception& e) {
        ++decision_tables_failed;
        resync_log()->warn("[feishu_resync] tenant={} HR 决定回拉失败: {}", tenant, e.what());
      }
    }
    Json pushed = Json::array(), skipped = Json::array(), failed = Json::array();
    std::set<std::string> tables;
    int64_t index = 0;
    // Goes on until a page comes back empty: 450 rows are read at offsets 0, 200 and 400, and the
    // read at 600 ends the loop.
    for (int64_t offset = 0;; offset += kResyncPage) {
      // The left joins keep interactions that have no candidate or job row, and a null score sorts
      // as 0. The page is complete before its first push, so the slow Feishu calls do not run
      // inside the database read.
      const auto rows = storage::db().read([&](storage::Connection& c) {
        return c.query(
            "SELECT i.tenant_id, i.data_id, i.ai_score, c.name, j.feishu_table_id "
            "FROM interactions i "
            "LEFT JOIN candidates c ON c.data_id = i.data_id AND c.tenant_id = i.tenant_id "
            "LEFT JOIN jobs j ON j.id = i.job_id AND j.tenant_id = i.tenant_id "
            "WHERE i.ai_profile_json IS NOT NULL "
            "ORDER BY COALESCE(i.ai_score, 0) DESC, i.created_at, i.data_id LIMIT ? OFFSET ?",
            {kResyncPage, offset});
      });
      if (rows.empty()) break;
      for (const Json& row : rows) {
        // Counts skipped rows too, so the progress can reach the total.
        ++index;
        const std::string data_id = json_str(row, "data_id");
        const std::string tenant = json_str(row, "tenant_id");
        context::TenantScope scope(tenant);
        std::string name(core::trim(json_str(row, "name")));
        if (name.empty()) {
          // Without a name the data id stands in, less its mail prefix: "mail:42" is shown as
          // "42". This name serves the progress and the report; the push gets the data id alone.
          name = data_id.rfind("mail:", 0) == 0 ? data_id.substr(5) : data_id;
          name = std::string(core::trim(name));
        }
        if (name.empty() || core::lower(name) == "none") {
          skipped.push_back({{"data_id", data_id}, {"reason", "姓名为空"}});
          progress::step(kResyncTask, index, "(跳过无名)");
          continue;
        }
        progress::step(kResyncTask, index, name);
        try {
          auto r = hooks.push(data_id);
          // An empty result means the candidate was not pushed, which is reported as skipped and
          // not as failed.
          if (!r) {
            skipped.push_back({{"data_id", data_id}, {"reason", "同步模块返回空"}});
            continue;
          }
          const std::string table = json_str(row, "feishu_table_id");
          // A set, so a table shared by many candidates counts once; jobs without their own table
          // share one entry.
          tables.insert(table.empty() ? "(default)" : table);
          const Json score = row["ai_score"].is_number() ? row["ai_score"] : Json(0);
          pushed.push_back({{"name", name},
                            {"score", score},
                            {"action", json_str(*r, "action")},
                            {"record_id", json_str(*r, "record_id")}});
        } catch (const std::exception& e) {
          // The error text is cut to 200 so that a long reply does not swell the report.
          failed.push_back(
              {{"name", name}, {"data_id", data_id}, {"error", core::utf8_prefix(e.what(), 200)}});
        }
      }
    }
    std::string msg = "同步完成：清旧 0 · 推送 " + std::to_string(pushed.size()) + " · 跳过 " +
                      std::to_string(skipped.size()) + " · 失败 " + std::to_string(failed.size());
    // Added only when something could not be read, so a full run keeps the plain message.
    if (decision_tables_failed > 0)
      msg += "；飞书读取失败 " + std::to_string(decision_tables_failed) + " 张表（HR 决定未拉全）";
    progress::done(kResyncTask,
                   {{"deleted_before_resync", 0},
                    {"tables_touched", tables.size()},
                    {"pushed", pushed.size()},
                    {"skipped", skipped.size()},
                    {"failed", failed.size()},
                    {"decision_tables_failed", decision_tables_failed},
                    {"details", {{"pushed", pushed}, {"skipped", skipped}, {"failed", failed}}},
                    {"msg", msg}});
  } catch (const std::exception& e) {
    // Also ends the progress record, which would otherwise stay open after a failed database read.
    resync_log()->error("[feishu_resync] 失败: {}", e.what());
    progress::fail(kResyncTask, e.what());
  }
}

}  // namespace korvana::domains::hr::feishu
