/*
 * Reads and writes interview records for one tenant, looks up the exam sessions and attempts
 * linked to them, and makes short match codes. Most record readers run a WHERE clause through one
 * query helper and then reshape the raw row into a fixed set of keys with ISO times; the functions
 * with "row" or "fields" in their name hand back stored values instead. Overloads that take a
 * connection work inside the caller's transaction, and those without one open their own read or
 * transaction and delegate. Creating, updating and deleting do nothing in dry-run mode, so callers
 * must cope with the empty answer.
 */
#include "src/domains/hr/repository/interviews.hpp"

#include <array>
#include <stdexcept>

#include "src/auth/security.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;
using storage::Params;

namespace {

auto interviews_log() { return core::logger("src.domains.hr.repo"); }

// The keys of an outgoing record, in the order they are filled. tenant_id is not among them, so it
// does not appear in a converted record. The array size must match the list: a size that is too
// large leaves empty names at the end, and each would become a "" key in the record.
constexpr std::array<std::string_view, 45> kInterviewRecordKeys = {"id",
                                                                   "data_id",
                                                                   "round",
                                                                   "round_label",
                                                                   "scheduled_at",
                                                                   "location",
                                                                   "interviewer",
                                                                   "interviewer_user_id",
                                                                   "started_at",
                                                                   "ended_at",
                                                                   "duration_min",
                                                                   "feedback_text",
                                                                   "feedback_score",
                                                                   "pass_decision",
                                                                   "feishu_minute_token",
                                                                   "feishu_minute_url",
                                                                   "feishu_bitable_record_id",
                                                                   "transcript_text",
                                                                   "transcript_summary",
                                                                   "transcript_pulled_at",
                                                                   "transcript_segments",
                                                                   "transcript_source",
                                                                   "recording_uri",
                                                                   "asr_status",
                                                                   "recording_consent_at",
                                                                   "status",
                                                                   "match_code",
                                                                   "exam_session_id",
                                                                   "exam_attempt_id",
                                                                   "auto_invite_session_id",
                                                                   "invitation_status",
                                                                   "invitation_channel",
                                                                   "invitation_sent_at",
                                                                   "invitation_error",
                                                                   "feishu_minute_table_id",
                                                                   "reschedule_count",
                                                                   "notes",
                                                                   "created_by",
                                                                   "created_at",
                                                                   "updated_at",
                                                                   "interview_dimensions_json",
                                                                   "assist_cards_json",
                                                                   "assist_trace_json",
                                                                   "sentinel_trace_json",
                                                                   "scoring_trace_json"};

// The subset of the record keys whose values are turned into ISO text. A new time column has to be
// added here as well as to the record keys, or it goes out in its stored form.
constexpr std::array<std::string_view, 8> kInterviewTimeKeys = {
    "scheduled_at",         "started_at",         "ended_at",   "transcript_pulled_at",
    "recording_consent_at", "invitation_sent_at", "created_at", "updated_at"};

bool interview_time_key(std::string_view key) {
  for (auto k : kInterviewTimeKeys)
    if (k == key) return true;
  return false;
}

// A value as a log line shows it ("None" for null).
std::string interview_log_text(const Json& v) { return v.is_null() ? "None" : as_text(v); }

// The raw rows of a query over interview_record ("... WHERE <clause>").
std::vector<Json> interview_rows(Connection& c, const std::string& clause, const Params& params) {
  // The clause is joined to the SQL as text and may also carry ORDER BY and LIMIT, so values must
  // be passed as `?` parameters. No tenant test is added here; the clause has to contain it.
  return c.query(interview_record_table().select_all_sql() + " WHERE " + clause, params);
}

std::optional<Json> interview_first_record(const std::vector<Json>& rows) {
  if (rows.empty()) return std::nullopt;
  return interview_to_record(rows.front());
}

// Gives "" for a record that is not an object, so the comparisons built on it simply fail to
// match.
std::string interview_trimmed_field(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  return std::string(core::trim(json_str(record, key)));
}

// True when either field alone says so: status "scheduled" with invitation "rpa_failed" counts,
// and so does status "needs_review" with any invitation. The values are trimmed first, so "
// needs_review " matches too, but case must be exact.
bool interview_under_review(const Json& record) {
  const std::string status = interview_trimmed_field(record, "status");
  const std::string invitation = interview_trimmed_field(record, "invitation_status");
  return status == "needs_review" || invitation == "rpa_failed" || invitation == "needs_review";
}

// The values of `fields` that are interview_record columns, without the
// key and tenant columns.
Json interview_column_values(const Json& fields) {
  // Unknown names are dropped silently, so a caller may pass a wider object. Leaving out id and
  // tenant_id keeps an update from renumbering a row or moving it to another tenant. Null values
  // are kept and so reach the update.
  Json values = Json::object();
  if (!fields.is_object()) return values;
  const auto& table = interview_record_table();
  for (const auto& [key, value] : fields.items()) {
    if (key == "id" || key == "tenant_id" || !table.has(key)) continue;
    values[key] = value;
  }
  return values;
}

}  // namespace

// Every listed key is present in the result: a column the row lacks becomes null instead of being
// left out, so readers can index the record without checking. Columns outside the list are
// dropped.
Json interview_to_record(const Json& raw_row) {
  Json out = Json::object();
  for (std::string_view key : kInterviewRecordKeys) {
    const std::string k(key);
    Json value = raw_row.contains(k) ? raw_row.at(k) : Json();
    out[k] = interview_time_key(key) ? iso_or_null(value) : value;
  }
  return out;
}

// The order is by round, then by id, so several records of one round come out in the order of
// their ids.
std::vector<Json> list_interviews(std::string_view data_id, std::string_view tenant_id) {
  auto rows = storage::db().read([&](Connection& c) {
    return interview_rows(c, "tenant_id = ? AND data_id = ? ORDER BY round ASC, id ASC",
                          {tid(tenant_id), std::string(data_id)});
  });
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(interview_to_record(row));
  return out;
}

// Filtering by tenant as well as id means another tenant's interview id gives nothing, just like
// an id that does not exist. Reading through the caller's connection lets a transaction see its
// own uncommitted changes, which the create and update functions depend on.
std::optional<Json> get_interview(Connection& c, int64_t interview_id, std::string_view tenant_id) {
  return interview_first_record(
      interview_rows(c, "tenant_id = ? AND id = ?", {tid(tenant_id), interview_id}));
}

std::optional<Json> get_interview(int64_t interview_id, std::string_view tenant_id) {
  return storage::db().read(
      [&](Connection& c) { return get_interview(c, interview_id, tenant_id); });
}

// The exact opposite of the reuse test below for any object: a record either blocks further
// actions or can be reused, never both. For a value that is not an object, such as null, both
// answer false. Only status and invitation_status are looked at.
bool interview_blocks_candidate_actions(const Json& record) {
  if (!record.is_object()) return false;
  return !interview_under_review(record);
}

bool interview_can_be_reused_for_new_schedule(const Json& record) {
  if (!record.is_object()) return false;
  return interview_under_review(record);
}

// When a round has several records, the one with the highest id wins. Excluded invitation statuses
// are removed before that choice: with ids 7 (null status) and 9 ("rpa_failed"), excluding
// "rpa_failed" gives 7, and excluding nothing gives 9.
std::optional<Json> get_interview_by_round(
    Connection& c, std::string_view data_id, int64_t round,
    const std::vector<std::string>& exclude_invitation_status, std::string_view tenant_id) {
  std::string clause = "tenant_id = ? AND data_id = ? AND round = ?";
  Params params{tid(tenant_id), std::string(data_id), round};
  if (!exclude_invitation_status.empty()) {
    // In SQL, NULL NOT IN (...) is not true, so without the IS NULL test a record with no
    // invitation status would be filtered out too. An empty list skips this part, since it would
    // otherwise build an empty "()".
    clause += " AND (invitation_status IS NULL OR invitation_status NOT IN (";
    for (size_t i = 0; i < exclude_invitation_status.size(); ++i) {
      // Placeholders and parameters grow in step, so their order matches: two statuses give "?, ?"
      // after the three parameters already set.
      clause += i ? ", ?" : "?";
      params.push_back(exclude_invitation_status[i]);
    }
    clause += "))";
  }
  clause += " ORDER BY id DESC LIMIT 1";
  return interview_first_record(interview_rows(c, clause, params));
}

std::optional<Json> get_interview_by_round(
    std::string_view data_id, int64_t round,
    const std::vector<std::string>& exclude_invitation_status, std::string_view tenant_id) {
  return storage::db().read([&](Connection& c) {
    return get_interview_by_round(c, data_id, round, exclude_invitation_status, tenant_id);
  });
}

// Returns the round's existing record if there is one, otherwise inserts a new one. On reuse the
// given fields are not written, so a caller that needs them stored has to update the returned
// record. The lookup and the insert belong in one transaction, which the overload without a
// connection provides. Dry-run mode returns an empty object, without an id.
Json create_interview(Connection& c, std::string_view data_id, const Json& fields,
                      std::string_view tenant_id) {
  if (dry_run()) return Json::object();
  const std::string tenant = tid(tenant_id);
  Json values = fields.is_object() ? fields : Json::object();
  // A given id is discarded, so the new row's id comes from the insert.
  values.erase("id");
  int64_t round = 1;
  // A missing or null round means round 1. A value that cannot be read as an integer throws before
  // anything is queried or written.
  if (auto it = values.find("round"); it != values.end() && !it->is_null()) {
    auto r = as_int(*it);
    if (!r) throw std::invalid_argument("create_interview: round is not a number");
    round = *r;
  }
  values["round"] = round;
  // A record whose invitation is "rpa_failed" does not hold its round, so a new row is inserted
  // beside it. The NULL test is needed because NULL != 'rpa_failed' is not true in SQL, and a
  // record without an invitation status must still count as existing.
  auto existing = interview_rows(
      c,
      "tenant_id = ? AND data_id = ? AND round = ? AND (invitation_status IS NULL OR "
      "invitation_status != 'rpa_failed') ORDER BY id DESC LIMIT 1",
      {tenant, std::string(data_id), round});
  if (!existing.empty()) {
    const Json& row = existing.front();
    interviews_log()->warn(
        "[create_interview] race detected: {} round={} 已有 IR#{} (status={}, invitation={}) — "
        "复用而非新建",
        data_id, round, json_int(row, "id"), interview_log_text(row["status"]),
        interview_log_text(row["invitation_status"]));
    return interview_to_record(row);
  }
  // Set after the caller's fields were copied, so the arguments win over any data_id or tenant_id
  // inside `fields`.
  values["data_id"] = std::string(data_id);
  values["tenant_id"] = tenant;
  int64_t id = storage::insert(c, interview_record_table(), values);
  // The row is read back so that the answer has the same shape as other records and includes
  // values filled in by the database. It is found because the same connection has just inserted it
  // under this tenant.
  return *get_interview(c, id, tenant);
}

Json create_interview(std::string_view data_id, const Json& fields, std::string_view tenant_id) {
  return storage::db().transaction(
      [&](Connection& c) { return create_interview(c, data_id, fields, tenant_id); });
}

// Nothing comes back both in dry-run mode and when no row matched the id and tenant, so an empty
// answer does not tell the two apart. Otherwise the record is read again on the same connection
// and shows the values just written.
std::optional<Json> update_interview(Connection& c, int64_t interview_id, const Json& fields,
                                     std::string_view tenant_id) {
  if (dry_run()) return std::nullopt;
  const std::string tenant = tid(tenant_id);
  auto where = storage::Where().eq("tenant_id", tenant).eq("id", interview_id);
  if (storage::update(c, interview_record_table(), interview_column_values(fields), where) == 0)
    return std::nullopt;
  return get_interview(c, interview_id, tenant);
}

std::optional<Json> update_interview(int64_t interview_id, const Json& fields,
                                     std::string_view tenant_id) {
  return storage::db().transaction(
      [&](Connection& c) { return update_interview(c, interview_id, fields, tenant_id); });
}

// True only when a row was removed; an unknown id, another tenant's id and dry-run mode all give
// false.
bool delete_interview(int64_t interview_id, std::string_view tenant_id) {
  if (dry_run()) return false;
  return storage::remove(interview_record_table(),
                         storage::Where().eq("tenant_id", tid(tenant_id)).eq("id", interview_id)) >
         0;
}

std::optional<Json> find_interview_by_minute_token(std::string_view minute_token,
                                                   std::string_view tenant_id) {
  // Rows can hold an empty token, so searching for "" could return an unrelated interview.
  if (minute_token.empty()) return std::nullopt;
  return storage::db().read([&](Connection& c) {
    return interview_first_record(
        interview_rows(c, "tenant_id = ? AND feishu_minute_token = ? ORDER BY id DESC LIMIT 1",
                       {tid(tenant_id), std::string(minute_token)}));
  });
}

// Pending means a non-empty minute token and a NULL transcript. A transcript stored as an empty
// string is not NULL, so that interview no longer counts as pending. The newest come first, so the
// limit cuts off the oldest.
std::vector<Json> list_interviews_pending_pull(int limit, std::string_view tenant_id) {
  if (limit <= 0) return {};
  auto rows = storage::db().read([&](Connection& c) {
    return interview_rows(c,
                          "tenant_id = ? AND feishu_minute_token IS NOT NULL AND "
                          "feishu_minute_token != '' AND transcript_text IS NULL "
                          "ORDER BY created_at DESC, id DESC LIMIT ?",
                          {tid(tenant_id), limit});
  });
  std::vector<Json> out;
  for (const auto& row : rows) out.push_back(interview_to_record(row));
  return out;
}

// Returns the row as stored: times are not turned into ISO text, and columns outside the record
// keys, such as tenant_id, are kept.
std::optional<Json> get_interview_row(int64_t interview_id, std::string_view tenant_id) {
  return storage::select_one(
      interview_record_table(),
      storage::Where().eq("id", interview_id).eq("tenant_id", tid(tenant_id)));
}

// Like the whole-row read above, but limited to the named columns, which spares loading large
// texts such as the transcript when they are not needed.
std::optional<Json> get_interview_fields(int64_t interview_id, std::string_view tenant_id,
                                         std::vector<std::string> columns) {
  return storage::select_one(
      interview_record_table(),
      storage::Where().eq("id", interview_id).eq("tenant_id", tid(tenant_id)),
      storage::SelectOptions{std::move(columns), "", -1, 0});
}

std::optional<Json> stored_transcript_segments(int64_t interview_id) {
  return storage::db().read([interview_id](Connection& c) {
    return c.query_value("SELECT transcript_segments FROM interview_record WHERE id = ?",
                         {interview_id});
  });
}

std::optional<Json> get_exam_session(int64_t session_id, std::string_view tenant_id) {
  return storage::select_one(exam_session_table(),
                             storage::Where().eq("id", session_id).eq("tenant_id", tid(tenant_id)));
}

std::optional<Json> get_exam_attempt(int64_t attempt_id, std::string_view tenant_id) {
  return storage::select_one(exam_attempt_table(),
                             storage::Where().eq("tenant_id", tid(tenant_id)).eq("id", attempt_id));
}

// Both ends are included: a session created exactly at `from` or at `to` counts. When created_at
// is equal, the higher id wins.
std::optional<Json> newest_active_exam_session_between(core::Timestamp from, core::Timestamp to,
                                                       std::string_view tenant_id) {
  storage::SelectOptions newest;
  newest.order_by = "created_at DESC, id DESC";
  newest.limit = 1;
  return storage::select_one(exam_session_table(),
                             storage::Where()
                                 .eq("tenant_id", tid(tenant_id))
                                 .eq("is_active", true)
                                 .ge("created_at", stored(from))
                                 .le("created_at", stored(to)),
                             newest);
}

std::vector<Json> list_interview_rows(std::string_view tenant_id) {
  storage::SelectOptions by_round;
  by_round.order_by = "round, id";
  return storage::select(interview_record_table(), storage::Where().eq("tenant_id", tid(tenant_id)),
                         by_round);
}

// The window includes `from` but not `to`, so back-to-back windows never return an interview
// twice: one at 10:00 belongs to 10:00-11:00, not to 09:00-10:00. Interviews without a scheduled
// time do not match. The rows are returned as stored.
std::vector<Json> interview_rows_scheduled_between(core::Timestamp from, core::Timestamp to,
                                                   const std::vector<std::string>& statuses,
                                                   std::string_view tenant_id) {
  storage::SelectOptions by_time;
  by_time.order_by = "scheduled_at, id";  // ties in the order the records were made
  return storage::select(interview_record_table(),
                         storage::Where()
                             .eq("tenant_id", tid(tenant_id))
                             .ge("scheduled_at", stored(from))
                             .lt("scheduled_at", stored(to))
                             .in("status", std::vector<Json>(statuses.begin(), statuses.end())),
                         by_time);
}

namespace {

std::map<int64_t, Json> interview_side_rows_by_id(std::vector<Json> rows) {
  std::map<int64_t, Json> out;
  for (Json& row : rows) {
    // The id is read before the row is moved into the map, because the moved-from row can no
    // longer be relied on. If an id occurs twice, the first row is kept.
    const int64_t id = json_int(row, "id");
    out.emplace(id, std::move(row));
  }
  return out;
}

}  // namespace

// Ids without a matching row are simply absent from the map, so callers should look them up with
// find instead of at.
std::map<int64_t, Json> exam_session_rows_by_id(const std::vector<int64_t>& session_ids,
                                                std::string_view tenant_id) {
  return interview_side_rows_by_id(
      rows_with_keys(exam_session_table(), "id",
                     std::vector<Json>(session_ids.begin(), session_ids.end()), tid(tenant_id)));
}

std::map<int64_t, Json> exam_attempt_rows_by_id(const std::vector<int64_t>& attempt_ids) {
  return interview_side_rows_by_id(
      rows_with_keys(exam_attempt_table(), "id",
                     std::vector<Json>(attempt_ids.begin(), attempt_ids.end()), std::nullopt));
}

// Draws codes until one is unused within the tenant; two tenants may hold the same code. The code
// is only checked, not reserved, so the caller has to store it, best in the same transaction. It
// throws after max_attempts collisions, and at once when max_attempts is zero or less.
std::string generate_match_code(Connection& c, int max_attempts, std::string_view tenant_id,
                                const RandomBytes& random) {
  const std::string tenant = tid(tenant_id);
  // An empty `random` falls back to the system source. The conditional yields a temporary, which
  // the const reference keeps alive until the function returns.
  const RandomBytes& source = random ? random : RandomBytes(auth::random_bytes);
  // Bytes below 248 (8 x 31) map uniformly onto the alphabet; others are
  // drawn again.
  constexpr unsigned kUniformLimit = 248;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    std::string code;
    // Rejected bytes leave the code short, so whole batches are drawn until it is full. A custom
    // source must therefore keep yielding some bytes below 248, or this loop does not end.
    while (code.size() < kMatchCodeLength) {
      for (char byte : source(kMatchCodeLength)) {
        auto b = static_cast<unsigned char>(byte);
        // Byte 250 is skipped, because keeping it would make the first letters of the alphabet
        // more likely; byte 40 gives index 40 % 31 = 9. The length test discards what is left of a
        // later batch once the code is full.
        if (b >= kUniformLimit || code.size() == kMatchCodeLength) continue;
        code += kMatchCodeAlphabet[b % kMatchCodeAlphabet.size()];
      }
    }
    // No row means no value, so the code is free and is returned; a hit uses up one attempt.
    if (!c.query_value("SELECT 1 FROM interview_record WHERE tenant_id = ? AND match_code = ?",
                       {tenant, code}))
      return code;
  }
  throw std::runtime_error("生成短码失败：" + std::to_string(max_attempts) + " 次都撞了");
}

// Uses the default random source. Its read is over when it returns, so the code was free at the
// time of the check and is not held for the caller.
std::string generate_match_code(int max_attempts, std::string_view tenant_id) {
  return storage::db().read(
      [&](Connection& c) { return generate_match_code(c, max_attempts, tenant_id); });
}

}  // namespace korvana::domains::hr::repo
