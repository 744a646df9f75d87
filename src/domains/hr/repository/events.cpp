/*
 * Appends rows to the event timeline and the conversation log, reads them back as JSON records,
 * and puts in place the unique index behind message de-duplication. Each writer comes in two
 * forms, one joining the caller's transaction through its Connection and one opening its own; both
 * test dry_run() first and end in the same insert helper. Reads run through db().read or
 * storage::count, and the two log listings shape their rows with event_record or message_record.
 * dedupe_candidate_messages must run once before insert_message can rely on the index to catch two
 * writers racing.
 */
#include "src/domains/hr/repository/events.hpp"

#include <algorithm>
#include <stdexcept>

#include "src/auth/rbac.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;

namespace {

// SQLite's extended result code for a broken UNIQUE constraint: the primary code 19 plus 8 << 8,
// so 19 + 2048 = 2067. The primary code alone would also match NOT NULL and foreign key failures.
constexpr int kSqliteConstraintUnique = 2067;
// dedupe_candidate_messages looks this name up both in the table's declared indexes and in
// sqlite_master, so the declaration must use exactly the same name.
constexpr std::string_view kMessageHashIndex = "ux_candidate_messages_tenant_data_hash";

// An absent optional becomes an explicit null, so the inserts below name the same columns whether
// or not a value was given.
template <class T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The text {"a":1} comes back as an object, while abc is not JSON and comes back as the string
// itself. A value that is not a string passes through unchanged.
Json decode_payload(const Json& stored_value) {
  if (!stored_value.is_string()) return stored_value;
  const auto& text = stored_value.get_ref<const std::string&>();
  if (text.empty()) return nullptr;
  // The discarded value marks a failed parse. A plain null could not, because the stored text
  // "null" parses to a real null.
  Json parsed = parse_json_or(text, Json(Json::value_t::discarded));
  return parsed.is_discarded() ? stored_value : parsed;
}

// Reads columns by name, so the query must select each one named here; list_events does so with
// select_all_sql(). A numeric success becomes a boolean (0 is false), and a null one stays null.
Json event_record(const Json& row) {
  return Json{{"id", row["id"]},
              {"data_id", row["data_id"]},
              {"event_type", row["event_type"]},
              {"payload", decode_payload(row["payload"])},
              {"parent_event_id", row["parent_event_id"]},
              {"correlation_id", row["correlation_id"]},
              {"target", row["target"]},
              {"from_stage", row["from_stage"]},
              {"to_stage", row["to_stage"]},
              {"success", row["success"].is_number() ? Json(row["success"].get<int64_t>() != 0)
                                                     : row["success"]},
              {"error", row["error"]},
              {"duration_ms", row["duration_ms"]},
              {"created_at", iso_or_null(row["created_at"])}};
}

Json message_record(const Json& row) {
  return Json{{"id", row["id"]},
              {"role", row["role"]},
              {"text", row["text"]},
              {"msg_hash", row["msg_hash"]},
              {"triggered_by_event_id", row["triggered_by_event_id"]},
              {"boss_ts", iso_or_null(row["boss_ts"])},
              {"created_at", iso_or_null(row["created_at"])}};
}

// Absent and "" mean the same: no look-up, and NULL in the column. SQLite treats NULLs as distinct
// in a unique index, so many messages without a fingerprint can stand side by side.
bool has_fingerprint(const NewMessage& m) { return m.msg_hash && !m.msg_hash->empty(); }

// Runs inside a transaction the caller holds. The event_type check sits behind write_event's
// dry-run test, so a dry run returns nothing before it can throw.
std::optional<int64_t> insert_event(Connection& c, const NewEvent& e, std::string_view tenant_id) {
  if (e.event_type.empty()) throw std::invalid_argument("write_event: event_type is required");
  Json payload = e.payload;
  // Only an empty object is turned into null; an empty array is stored as given.
  if (payload.is_object() && payload.empty()) payload = nullptr;
  return storage::insert(c, events_table(),
                         {{"tenant_id", tid(tenant_id)},
                          {"data_id", json_or_null(e.data_id)},
                          {"event_type", e.event_type},
                          {"payload", payload},
                          {"parent_event_id", json_or_null(e.parent_event_id)},
                          {"correlation_id", json_or_null(e.correlation_id)},
                          {"target", json_or_null(e.target)},
                          {"from_stage", json_or_null(e.from_stage)},
                          {"to_stage", json_or_null(e.to_stage)},
                          {"success", e.success},
                          {"error", json_or_null(e.error)},
                          {"duration_ms", json_or_null(e.duration_ms)}});
}

// Checks the role, looks for the fingerprint, then inserts. An empty result means the message is
// already there, not that the write failed.
std::optional<int64_t> insert_message(Connection& c, const NewMessage& m,
                                      std::string_view tenant_id) {
  if (m.role != kRoleCandidate && m.role != kRoleBot && m.role != kRoleSystem)
    throw std::invalid_argument("invalid role: " + m.role);
  const std::string tenant = tid(tenant_id);
  // Ends the ordinary repeat without a failed insert, and works even before the unique index
  // exists. The match is per tenant and candidate: the same hash under another data_id is a new
  // message.
  if (has_fingerprint(m) &&
      c.query_value(
           "SELECT 1 FROM candidate_messages WHERE tenant_id = ? AND data_id = ? AND msg_hash = ?",
           {tenant, m.data_id, *m.msg_hash})
          .has_value()) {
    return std::nullopt;
  }
  try {
    return storage::insert(c, candidate_messages_table(),
                           {{"tenant_id", tenant},
                            {"data_id", m.data_id},
                            {"role", m.role},
                            {"text", m.text},
                            {"msg_hash", has_fingerprint(m) ? Json(*m.msg_hash) : Json(nullptr)},
                            {"triggered_by_event_id", json_or_null(m.triggered_by_event_id)},
                            {"boss_ts", json_or_null(m.boss_ts)}});
  } catch (const storage::DbError& e) {
    // Another writer stored the same fingerprint in between.
    if (e.extended_code() == kSqliteConstraintUnique) return std::nullopt;
    // Other database errors must reach the caller, since an empty result would pass for a repeat.
    throw;
  }
}

}  // namespace

// For an event that must stand or fall with the caller's other writes: the returned id is lasting
// only once that transaction commits.
std::optional<int64_t> write_event(Connection& c, const NewEvent& e, std::string_view tenant_id) {
  if (dry_run()) return std::nullopt;
  return insert_event(c, e, tenant_id);
}

std::optional<int64_t> write_event(const NewEvent& e, std::string_view tenant_id) {
  if (dry_run()) return std::nullopt;
  return storage::db().transaction([&](Connection& c) { return insert_event(c, e, tenant_id); });
}

std::optional<int64_t> append_candidate_message(Connection& c, const NewMessage& m,
                                                std::string_view tenant_id) {
  if (dry_run()) return std::nullopt;
  return insert_message(c, m, tenant_id);
}

// The fingerprint look-up and the insert share this one transaction.
std::optional<int64_t> append_candidate_message(const NewMessage& m, std::string_view tenant_id) {
  if (dry_run()) return std::nullopt;
  return storage::db().transaction([&](Connection& c) { return insert_message(c, m, tenant_id); });
}

// LIMIT keeps the start of the sorted rows, so the last messages are fetched in descending order
// and turned round afterwards. With ids 1 to 5 and limit 2, newest_first reads 5, 4 and returns 4,
// 5; otherwise the result is 1, 2. SQLite takes a negative limit as no limit.
std::vector<Json> list_candidate_messages(std::string_view data_id, int limit, bool newest_first,
                                          std::string_view tenant_id) {
  const std::string sql =
      "SELECT id, role, text, msg_hash, triggered_by_event_id, boss_ts, created_at "
      "FROM candidate_messages WHERE tenant_id = ? AND data_id = ? ORDER BY id " +
      std::string(newest_first ? "DESC" : "ASC") + " LIMIT ?";
  auto rows = storage::db().read([&](Connection& c) {
    return c.query(sql, {tid(tenant_id), std::string(data_id), limit});
  });
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(message_record(row));
  if (newest_first) std::reverse(out.begin(), out.end());
  return out;
}

// The inner join drops events without a data_id or without a candidate row in the same tenant.
// Rows are returned as queried, so payload is not decoded here as it is in list_events.
std::vector<Json> list_invite_email_events(const auth::SqlCondition& visible, int64_t limit,
                                           std::string_view tenant_id) {
  // Parameters bind by position: tenant first, then those of `visible`, then the limit, as their
  // marks appear in the SQL. The parentheses around visible.sql keep an OR inside it from widening
  // the tenant and type tests, and they need a non-empty condition.
  std::vector<Json> params = {tid(tenant_id)};
  for (const auto& p : visible.params) params.push_back(p);
  params.push_back(limit);
  return storage::db().read([&](storage::Connection& c) {
    return c.query(
        "SELECT events.data_id AS data_id, events.payload AS payload, events.created_at AS "
        "created_at, "
        "events.success AS success, candidates.real_name AS real_name, candidates.name AS "
        "cand_name "
        "FROM events JOIN candidates ON candidates.data_id = events.data_id AND "
        "candidates.tenant_id = events.tenant_id "
        "WHERE events.tenant_id = ? AND events.event_type = 'interview_invite_email' AND (" +
            visible.sql + ") ORDER BY events.id DESC LIMIT ?",
        params);
  });
}

// The upper bound is left out so that adjoining windows never count an event twice: one created at
// exactly 11:00 belongs to 11:00-12:00, not to 10:00-11:00.
int64_t count_events_between(std::string_view event_type, core::Timestamp from,
                             core::Timestamp to) {
  return storage::count(events_table(), storage::Where()
                                            .eq("event_type", std::string(event_type))
                                            .ge("created_at", stored(from))
                                            .lt("created_at", stored(to)));
}

std::vector<Json> list_events(const EventFilter& f, std::string_view tenant_id) {
  std::string sql = events_table().select_all_sql() + " WHERE tenant_id = ?";
  storage::Params params{tid(tenant_id)};
  // Adds a clause and its parameter together, so marks and values stay in step. With only data_id
  // "c1" set, the SQL has three marks, bound to the tenant, "c1" and the limit.
  auto add = [&](const char* column, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    sql += std::string(" AND ") + column + " = ?";
    params.push_back(*value);
  };
  add("data_id", f.data_id);
  add("event_type", f.event_type);
  add("correlation_id", f.correlation_id);
  sql += " ORDER BY id DESC LIMIT ?";
  params.push_back(f.limit);
  auto rows = storage::db().read([&](Connection& c) { return c.query(sql, params); });
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(event_record(row));
  return out;
}

// Spends 64 random bits as 16 digits of 4 bits, lowest first: bits ending in 0x2f start the text
// with "f2". Fixing one digit leaves 60 random bits.
std::string new_correlation_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  uint64_t bits = core::random_bits();
  for (char& ch : out) {
    ch = kHex[bits & 0xf];
    bits >>= 4;
  }
  out[12] = '4';  // the version digit of a version-4 UUID
  return out;
}

// Works over the rows of every tenant. Removal and index creation share one transaction, so no
// other writer can add a repeat in between and make the index creation fail.
int dedupe_candidate_messages() {
  const auto& table = candidate_messages_table();
  // Copied from the table's own declaration, so the index built here has the columns declared
  // there.
  storage::IndexSpec spec;
  for (const auto& ix : table.indexes())
    if (ix.name == kMessageHashIndex) spec = ix;
  // Once the unique index stands no repeat can exist: a start then neither
  // scans the table nor opens a write.
  const bool indexed = storage::db().read([&](Connection& c) {
    auto n = c.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?",
                           {std::string(kMessageHashIndex)});
    return n && n->get<int64_t>() > 0;
  });
  if (indexed) return 0;
  return storage::db().transaction([&](Connection& c) {
    // Without the table there is nothing to remove and nothing to index.
    if (!storage::table_exists(c, table.name())) return 0;
    // Keeps the lowest id of each group: if rows 3, 7 and 9 share tenant, candidate and
    // fingerprint, 7 and 9 go. Rows with a NULL or empty fingerprint are excluded from the delete
    // itself, otherwise NOT IN would remove them all.
    int removed = c.exec(
        "DELETE FROM candidate_messages WHERE msg_hash IS NOT NULL AND msg_hash != '' "
        "AND id NOT IN (SELECT MIN(id) FROM candidate_messages WHERE msg_hash IS NOT NULL "
        "AND msg_hash != '' GROUP BY tenant_id, data_id, msg_hash)");
    // Must follow the delete, because SQLite refuses a unique index over rows that still repeat.
    storage::create_index(c, spec);
    if (removed > 0) {
      core::logger("src.domains.hr.repo")
          ->info("[migrate] candidate_messages 去重: 删除 {} 条重复消息", removed);
    }
    return removed;
  });
}

}  // namespace korvana::domains::hr::repo
