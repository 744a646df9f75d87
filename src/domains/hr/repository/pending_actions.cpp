/*
 * Adds, finds, counts and cancels rows of the pending_action table. A row enters here with status
 * "pending", is looked up by idempotency key, data id, action type or status, and can be moved to
 * "cancelled" here while it is still pending. Calls that take a tenant resolve it through tid(),
 * while the counts and the claimed list by priority run over all tenants. Time bounds go through
 * stored() first, so they are compared in the form the table holds.
 */
#include "src/domains/hr/repository/pending_actions.hpp"

#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

namespace {

// Shared by both inserts so that they write the same columns. The tenant must already be resolved,
// since it is stored exactly as passed.
Json pending_action_values(const NewPendingAction& a, const std::string& tenant) {
  return {{"tenant_id", tenant},
          {"data_id", a.data_id},
          {"action_type", a.action_type},
          {"payload_json", a.payload},
          {"status", "pending"},
          {"requested_by", a.requested_by},
          {"idempotency_key", a.idempotency_key}};
}

}  // namespace

int64_t insert_pending_action(const NewPendingAction& action, std::string_view tenant_id) {
  return storage::insert(pending_action_table(), pending_action_values(action, tid(tenant_id)));
}

std::pair<Json, bool> insert_pending_action_once(const NewPendingAction& action,
                                                 std::string_view tenant_id) {
  // Resolved once up front, so the search for an existing action and the insert work on the same
  // tenant.
  const std::string tenant = tid(tenant_id);
  std::pair<Json, bool> out;
  // The search and the insert share this transaction. In two separate ones, a second identical
  // request could search before the first had inserted, and both would queue.
  storage::db().transaction([&](storage::Connection& c) {
    storage::SelectOptions newest;
    newest.order_by = "id DESC";
    // Only live statuses block a new action. Once the earlier one is done, failed or cancelled,
    // the same key queues again.
    auto existing = storage::select_one(c, pending_action_table(),
                                        storage::Where()
                                            .eq("tenant_id", tenant)
                                            .eq("idempotency_key", action.idempotency_key)
                                            .in("status", {"pending", "running"}),
                                        newest);
    if (existing) {
      out = {*existing, true};
      return;
    }
    const int64_t id =
        storage::insert(c, pending_action_table(), pending_action_values(action, tenant));
    // Built by hand from the new id, without reading the row back, so callers get the full row
    // only when the flag is true.
    out = {{{"id", id}, {"status", "pending"}}, false};
  });
  return out;
}

DispatchCounts pool_dispatch_counts(core::Timestamp from, core::Timestamp to) {
  const storage::Where base = storage::Where()
                                  .ge("requested_at", stored(from))
                                  .lt("requested_at", stored(to))
                                  .ge("priority", 10)
                                  .le("priority", 90);
  // Each count extends its own copy of the base conditions, because the builder changes the object
  // it is called on. With 8 done and 2 failed rows in the window, settled is 10 and done is 8.
  const auto& t = pending_action_table();
  DispatchCounts out;
  out.settled = storage::count(t, storage::Where(base).in("status", {"done", "failed"}));
  out.done = storage::count(t, storage::Where(base).eq("status", "done"));
  return out;
}

std::vector<Json> claimed_immediate_actions(core::Timestamp from, core::Timestamp to,
                                            bool completed) {
  storage::Where where = storage::Where()
                             .ge("requested_at", stored(from))
                             .lt("requested_at", stored(to))
                             .eq("priority", 0)
                             .not_null("claimed_at");
  // Narrows the same conditions in place; without the flag, actions claimed but still unfinished
  // are returned too.
  if (completed) where.not_null("completed_at");
  return storage::select(pending_action_table(), where);
}

std::vector<Json> actions_for(std::string_view action_type,
                              const std::vector<std::string>& data_ids,
                              std::string_view tenant_id) {
  storage::SelectOptions newest;
  newest.order_by = "id DESC";
  // Searched by the ids: the company and the type only filter what they find.
  storage::Where where =
      storage::keyed_where(pending_action_table(), "data_id",
                           std::vector<Json>(data_ids.begin(), data_ids.end()), tid(tenant_id));
  where.eq_filter("action_type", std::string(action_type));
  return storage::select(pending_action_table(), where, newest);
}

std::optional<Json> newest_live_action(const std::vector<std::string>& action_types,
                                       core::Timestamp since, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  auto rows = storage::db().read([&](storage::Connection& c) {
    std::string marks;
    storage::Params params{tenant};
    // Builds one placeholder per type and binds in the order the SQL reads them: two types give
    // "?, ?" and the values tenant, first type, second type, since.
    for (const std::string& t : action_types) {
      marks += marks.empty() ? "?" : ", ?";
      params.emplace_back(t);
    }
    params.emplace_back(stored(since));
    // A running action counts however old it is, and a completed one by its completion time,
    // whatever its status. With since at 10:00, one completed at 09:59 is passed over and one
    // cancelled at 10:05 counts.
    return c.query("SELECT id FROM pending_action WHERE tenant_id = ? AND action_type IN (" +
                       marks +
                       ") AND (status = 'running' OR (completed_at IS NOT NULL AND completed_at >= "
                       "?)) ORDER BY id DESC LIMIT 1",
                   params);
  });
  if (rows.empty()) return std::nullopt;
  // The query fetched just the id; this second read returns the row in the same form as the other
  // readers.
  return storage::select_one(pending_action_table(), storage::Where().eq("id", rows[0]["id"]));
}

std::optional<Json> newest_failed_action(std::string_view data_id,
                                         const std::vector<std::string>& action_types,
                                         core::Timestamp since, std::string_view tenant_id) {
  storage::SelectOptions newest;
  // Ordered by request time and not by id, unlike the other lookups here, to match the lower bound
  // on requested_at.
  newest.order_by = "requested_at DESC";
  newest.limit = 1;
  return storage::select_one(
      pending_action_table(),
      storage::Where()
          .eq("tenant_id", tid(tenant_id))
          .eq("data_id", std::string(data_id))
          .in("action_type", std::vector<Json>(action_types.begin(), action_types.end()))
          .eq("status", "failed")
          .ge("requested_at", stored(since)),
      newest);
}

// The status condition leaves running and finished actions untouched, so a second call finds
// nothing left to cancel and answers 0.
int cancel_pending_actions(std::string_view data_id, core::Timestamp at, const Json& result,
                           std::string_view tenant_id) {
  return storage::update(
      pending_action_table(),
      Json{{"status", "cancelled"}, {"completed_at", stored(at)}, {"result_json", result}},
      storage::Where()
          .eq("tenant_id", tid(tenant_id))
          .eq("data_id", std::string(data_id))
          .eq("status", "pending"));
}

}  // namespace korvana::domains::hr::repo
