/*
 * Keeps the tenant's invitation rules, candidate dialogues and weekly hours, and turns stored rows
 * into records. Rows leave through invite_to_record, except in open_invite_session_rows, which
 * returns them as stored. Column updates of the three tables share update_invite_row, which
 * filters the names and stamps updated_at, while append_session_message writes the transcript
 * itself because it must read the old text first. Inserts read their row back in the same
 * transaction, so the returned record shows what the table holds. The overloads taking a
 * Connection work inside the caller's transaction; the others open their own.
 */
#include "src/domains/hr/repository/invites.hpp"

#include <map>

#include "src/auth/rbac.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;
using storage::Table;
using storage::Where;

namespace {

auto invites_log() { return core::logger("src.domains.hr.repo"); }

// A row in record form: times as ISO text, JSON lists decoded (an empty
// list for a null column).
Json invite_to_record(const Table& t, Json row) {
  // A null list column becomes [] before to_api_row gets the row, so callers can loop over job_ids
  // or transcript without a null check. contains is asked first because operator[] on a non-const
  // object would add the missing key, and a row read with fewer columns would gain one.
  for (const auto& col : t.columns()) {
    if (col.type.kind == storage::Kind::kJsonList && row.contains(col.name) &&
        row[col.name].is_null())
      row[col.name] = Json::array();
  }
  return storage::to_api_row(t, std::move(row));
}

std::vector<Json> invite_records(const Table& t, std::vector<Json> rows) {
  for (auto& row : rows) row = invite_to_record(t, std::move(row));
  return rows;
}

std::optional<Json> invite_record(const Table& t, std::optional<Json> row) {
  if (!row) return std::nullopt;
  return invite_to_record(t, std::move(*row));
}

// The default limit of -1 stands for no limit, so a caller passing on a limit from outside has to
// deal with zero and negative values first, as list_invite_sessions does.
storage::SelectOptions invite_order(std::string order_by, int64_t limit = -1) {
  storage::SelectOptions opts;
  opts.order_by = std::move(order_by);
  opts.limit = limit;
  return opts;
}

// Tenant and id are matched together, so an id of another tenant behaves like a missing one: reads
// give nothing, updates and deletes give false.
Where invite_by_id(std::string_view tenant_id, int64_t id) {
  return Where().eq("tenant_id", tid(tenant_id)).eq("id", id);
}

// The given columns of `t` (not the key or tenant) plus updated_at now,
// written to the tenant's row `id`. False for no fields or no row.
bool update_invite_row(Connection& c, const Table& t, int64_t id, const Json& fields,
                       std::string_view tenant_id) {
  if (!fields.is_object() || fields.empty()) return false;
  Json values = Json::object();
  for (const auto& [key, value] : fields.items()) {
    // A caller's updated_at is dropped because the stamp below replaces it. Unknown names are
    // skipped without an error, so fields holding nothing but "id" still pass the empty check
    // above, write updated_at alone and give true when the row exists.
    if (key == "id" || key == "tenant_id" || key == "updated_at" || !t.has(key)) continue;
    values[key] = value;
  }
  values["updated_at"] = now_stored();
  return storage::update(c, t, values, invite_by_id(tenant_id, id)) > 0;
}

// Wraps the overload above in its own transaction. Code that already holds a Connection calls the
// other one, so that its update commits or rolls back with the rest of its work.
bool update_invite_row(const Table& t, int64_t id, const Json& fields, std::string_view tenant_id) {
  return storage::db().transaction(
      [&](Connection& c) { return update_invite_row(c, t, id, fields, tenant_id); });
}

// Builds the NOT IN list from the header's constant, so a status added there also ends a dialogue
// for get_active_invite_session.
std::vector<Json> invite_final_status_values() {
  std::vector<Json> out;
  for (auto s : kFinalInviteSessionStatuses) out.emplace_back(std::string(s));
  return out;
}

}  // namespace

bool is_final_invite_session_status(std::string_view status) {
  // The comparison is exact: case and surrounding spaces count, and an empty status is not final.
  for (auto s : kFinalInviteSessionStatuses)
    if (s == status) return true;
  return false;
}

// ---- Rules ----

std::vector<Json> list_auto_invite_rules(std::optional<int64_t> owner_user_id,
                                         std::string_view tenant_id) {
  const auto& t = auto_invite_rules_table();
  Where where = Where().eq("tenant_id", tid(tenant_id));
  if (owner_user_id) where.eq("owner_user_id", *owner_user_id);
  return invite_records(t, storage::select(t, where, invite_order("id DESC")));
}

std::optional<Json> get_auto_invite_rule(int64_t rule_id, std::string_view tenant_id) {
  const auto& t = auto_invite_rules_table();
  return invite_record(t, storage::select_one(t, invite_by_id(tenant_id, rule_id)));
}

Json create_auto_invite_rule(int64_t owner_user_id, std::string_view name, const Json& fields,
                             std::string_view tenant_id) {
  const auto& t = auto_invite_rules_table();
  Json values = fields.is_object() ? fields : Json::object();
  // The id is erased so that the table assigns one. Tenant, owner and name are set after the copy,
  // so the arguments win over entries of the same name in fields.
  values.erase("id");
  values["tenant_id"] = tid(tenant_id);
  values["owner_user_id"] = owner_user_id;
  values["name"] = std::string(name);
  return storage::db().transaction([&](Connection& c) {
    int64_t id = storage::insert(c, t, values);
    // The optional can be dereferenced because the row was inserted a step earlier in this
    // transaction. Reading it back also brings in columns the caller did not give.
    return *invite_record(t, storage::select_one(c, t, Where().eq("id", id)));
  });
}

bool update_auto_invite_rule(int64_t rule_id, const Json& fields, std::string_view tenant_id) {
  return update_invite_row(auto_invite_rules_table(), rule_id, fields, tenant_id);
}

bool delete_auto_invite_rule(int64_t rule_id, std::string_view tenant_id) {
  return storage::remove(auto_invite_rules_table(), invite_by_id(tenant_id, rule_id)) > 0;
}

// ---- Dialogues ----

std::optional<Json> get_active_invite_session(Connection& c, std::string_view data_id,
                                              std::string_view tenant_id) {
  const auto& t = auto_invite_sessions_table();
  // Several unfinished dialogues may exist for one candidate; the descending id order with limit 1
  // picks the latest. With open dialogues 4 and 9 and a failed 12, the result is 9.
  return invite_record(t, storage::select_one(c, t,
                                              Where()
                                                  .eq("tenant_id", tid(tenant_id))
                                                  .eq("data_id", std::string(data_id))
                                                  .not_in("status", invite_final_status_values()),
                                              invite_order("id DESC", 1)));
}

std::optional<Json> get_active_invite_session(std::string_view data_id,
                                              std::string_view tenant_id) {
  return storage::db().read(
      [&](Connection& c) { return get_active_invite_session(c, data_id, tenant_id); });
}

std::vector<Json> list_invite_sessions(const InviteSessionFilter& filter,
                                       std::string_view tenant_id) {
  // Zero or less means no rows here. Passed on, -1 would be the "no limit" value of invite_order
  // and return the whole table of the tenant.
  if (filter.limit <= 0) return {};
  const auto& t = auto_invite_sessions_table();
  Where where = Where().eq("tenant_id", tid(tenant_id));
  if (filter.status) where.eq("status", *filter.status);
  if (filter.rule_id) where.eq("rule_id", *filter.rule_id);
  return invite_records(t, storage::select(t, where, invite_order("id DESC", filter.limit)));
}

std::vector<Json> list_visible_invite_sessions(const InviteSessionFilter& filter,
                                               const auth::SqlCondition& visible,
                                               std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  storage::Params params{tenant};
  // The join compares the tenant as well as data_id, so a candidate with the same data_id in
  // another tenant cannot decide what is visible. Column names carry their table because both
  // tables have tenant_id and data_id.
  std::string sql =
      "SELECT auto_invite_sessions.id FROM auto_invite_sessions LEFT JOIN candidates ON "
      "candidates.data_id = auto_invite_sessions.data_id AND candidates.tenant_id = "
      "auto_invite_sessions.tenant_id WHERE auto_invite_sessions.tenant_id = ?";
  if (filter.status) {
    sql += " AND auto_invite_sessions.status = ?";
    params.emplace_back(*filter.status);
  }
  if (filter.rule_id) {
    sql += " AND auto_invite_sessions.rule_id = ?";
    params.emplace_back(*filter.rule_id);
  }
  // The condition's text is joined by a bare AND, so one with a top-level OR must bring its own
  // parentheses, or the OR would escape the tenant filter.
  sql += " AND " + visible.sql + " ORDER BY auto_invite_sessions.id DESC LIMIT ?";
  // Parameters are bound by position and must follow the order of the question marks: tenant,
  // status, rule, the condition's own values, then the limit. A new clause needs its value added
  // at the matching place.
  params.insert(params.end(), visible.params.begin(), visible.params.end());
  params.emplace_back(filter.limit);
  auto ids = storage::db().read([&](Connection& c) { return c.query(sql, params); });
  std::vector<Json> out;
  for (const Json& row : ids) {
    // The full rows are fetched one by one after the id query, in its order. A dialogue deleted
    // between the two reads is left out, so the list can be shorter than the limit.
    if (auto s = get_invite_session(json_int(row, "id"), tenant)) out.push_back(*s);
  }
  return out;
}

std::vector<Json> open_invite_session_rows(int64_t limit, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  // Ids are chosen and ordered first, full rows follow by key. "last_message_at IS NULL" is 0 for
  // a dialogue with messages and 1 without, which puts the silent ones last. The status list is
  // separate from kFinalInviteSessionStatuses: "human_takeover" is excluded here, while
  // "interview_created" stays in. A change to one list does not reach the other.
  auto ids = storage::db().read([&](Connection& c) {
    return c.query(
        "SELECT id FROM auto_invite_sessions WHERE tenant_id = ? AND status NOT IN ('abandoned', "
        "'failed', 'human_takeover', 'human_takeover_done', 'ended_no_interest', "
        "'ended_human_takeover', 'ended_completed') ORDER BY last_message_at IS NULL, "
        "last_message_at DESC, id DESC LIMIT ?",
        {tenant, limit});
  });
  std::vector<Json> keys;
  for (const Json& row : ids) keys.push_back(row["id"]);
  // The rows are indexed by id so that the result does not depend on the order in which
  // rows_with_keys returns them.
  std::map<int64_t, Json> by_id;
  for (Json& row : rows_with_keys(auto_invite_sessions_table(), "id", keys, tenant)) {
    const int64_t id = json_int(row, "id");
    by_id.emplace(id, std::move(row));
  }
  std::vector<Json> out;
  // Walking the keys again restores the order of the first query; an id whose row has gone in the
  // meantime is skipped.
  for (const Json& key : keys) {
    auto it = by_id.find(as_int(key).value_or(0));
    if (it != by_id.end()) out.push_back(it->second);
  }
  return out;
}

std::optional<Json> get_invite_session(int64_t session_id, std::string_view tenant_id) {
  const auto& t = auto_invite_sessions_table();
  return invite_record(t, storage::select_one(t, invite_by_id(tenant_id, session_id)));
}

Json create_invite_session(std::optional<int64_t> rule_id, std::string_view data_id,
                           std::optional<int64_t> job_id, std::string_view tenant_id) {
  const auto& t = auto_invite_sessions_table();
  // A missing rule or job is stored as null, not as 0, so it cannot be taken for an id.
  Json values = {{"tenant_id", tid(tenant_id)},
                 {"rule_id", rule_id ? Json(*rule_id) : Json()},
                 {"data_id", std::string(data_id)},
                 {"job_id", job_id ? Json(*job_id) : Json()},
                 {"status", "initiated"}};
  return storage::db().transaction([&](Connection& c) {
    int64_t id = storage::insert(c, t, values);
    return *invite_record(t, storage::select_one(c, t, Where().eq("id", id)));
  });
}

bool append_session_message(int64_t session_id, std::string_view role, std::string_view text,
                            std::string_view tenant_id) {
  const auto& t = auto_invite_sessions_table();
  const std::string tenant = tid(tenant_id);
  return storage::db().transaction([&](Connection& c) {
    // The column is read by plain SQL to get the text itself, since damaged text has to be told
    // apart from an empty transcript. Read and write share one transaction, so that two appends
    // cannot both start from the same old list and lose a message.
    auto row =
        c.query_one("SELECT transcript FROM auto_invite_sessions WHERE tenant_id = ? AND id = ?",
                    {tenant, session_id});
    if (!row) return false;
    const Json& stored_text = (*row)["transcript"];
    Json transcript = Json::array();
    if (stored_text.is_string() && !stored_text.get_ref<const std::string&>().empty()) {
      // The discarded value is not an array, so broken JSON and valid JSON of another shape, such
      // as {"a": 1}, both end in the check below. Falling back to an empty list instead would
      // overwrite the stored text with one message.
      transcript =
          parse_json_or(stored_text.get_ref<const std::string&>(), Json(Json::value_t::discarded));
      if (!transcript.is_array()) {
        invites_log()->warn(
            "[append_session_message] session={} transcript 不是 JSON 列表，保留原文不追加",
            session_id);
        return false;
      }
    }
    const std::string now = now_stored();
    // The entry's ts is ISO text inside the JSON, while the two columns below take the storage
    // form of the time, shared so that they are equal.
    transcript.push_back({{"role", std::string(role)},
                          {"text", std::string(text)},
                          {"ts", core::to_iso(core::now_utc())}});
    storage::update(
        c, t,
        {{"transcript", dump_stored(transcript)}, {"last_message_at", now}, {"updated_at", now}},
        Where().eq("tenant_id", tenant).eq("id", session_id));
    return true;
  });
}

bool update_invite_session(Connection& c, int64_t session_id, const Json& fields,
                           std::string_view tenant_id) {
  return update_invite_row(c, auto_invite_sessions_table(), session_id, fields, tenant_id);
}

bool update_invite_session(int64_t session_id, const Json& fields, std::string_view tenant_id) {
  return update_invite_row(auto_invite_sessions_table(), session_id, fields, tenant_id);
}

// ---- Time slots ----

std::vector<Json> list_available_time_slots(bool enabled_only, std::string_view tenant_id) {
  const auto& t = available_time_slots_table();
  Where where = Where().eq("tenant_id", tid(tenant_id));
  if (enabled_only) where.eq("enabled", true);
  // NULL weekdays sort first in ascending order.
  return invite_records(t, storage::select(t, where, invite_order("weekday, start_time, id")));
}

Json create_time_slot(std::optional<int> weekday, std::string_view start_time,
                      std::string_view end_time, std::optional<int64_t> created_by,
                      std::optional<std::string> note, std::string_view tenant_id) {
  const auto& t = available_time_slots_table();
  // The optional keeps weekday 0, a Monday, apart from a slot without a weekday, which is stored
  // as null. The two times are stored as given, without a check of their format or order.
  Json values = {{"tenant_id", tid(tenant_id)},
                 {"weekday", weekday ? Json(*weekday) : Json()},
                 {"start_time", std::string(start_time)},
                 {"end_time", std::string(end_time)},
                 {"enabled", true},
                 {"note", note ? Json(*note) : Json()},
                 {"created_by", created_by ? Json(*created_by) : Json()}};
  return storage::db().transaction([&](Connection& c) {
    int64_t id = storage::insert(c, t, values);
    return *invite_record(t, storage::select_one(c, t, Where().eq("id", id)));
  });
}

bool update_time_slot(int64_t slot_id, const Json& fields, std::string_view tenant_id) {
  return update_invite_row(available_time_slots_table(), slot_id, fields, tenant_id);
}

bool delete_time_slot(int64_t slot_id, std::string_view tenant_id) {
  return storage::remove(available_time_slots_table(), invite_by_id(tenant_id, slot_id)) > 0;
}

}  // namespace korvana::domains::hr::repo
