/*
 * Keeps one interaction row per candidate and an action log that feeds the daily quotas.
 * update_interaction writes fields as given, while move_interaction_status first applies the hold
 * and rank rules; both end in write_interaction, which fills in times and hold marks and cancels
 * open interviews. merge_interaction and mark_reply_read write to the table directly and skip
 * those side effects. For quotas, log_action stores rows, today_count counts the successful ones
 * since midnight in China, and quota_ok compares the count with daily_limit. Overloads taking a
 * Connection join the caller's transaction, the others open their own.
 */
#include "src/domains/hr/repository/interactions.hpp"

#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;

namespace {

auto interactions_log() { return core::logger("src.domains.hr.repo"); }

// A null or non-string value matches no word, so callers can pass the null that stands for "no
// status given".
bool status_is(const Json& v, std::string_view word) {
  return v.is_string() && v.get_ref<const std::string&>() == word;
}

// Null, or text of only blanks.
bool text_blank(const Json& v) {
  // Values of other types, such as a number, count as filled.
  return v.is_null() || (v.is_string() && core::trim(v.get_ref<const std::string&>()).empty());
}

// Looser than text_blank: a string of blanks counts as set here, and so do 0 and false.
bool interaction_value_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

// Statuses a merge never overwrites in the destination.
bool is_final_status(const Json& status) {
  // A missing or non-string status is not final, so a merge may fill it in.
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  if (s == status::kRejected || s == status::kScreeningFail || s == status::kDropped) return true;
  for (auto blocked : kBlockedStatuses)
    if (s == blocked) return true;
  return false;
}

// Cancels the candidate's open interviews after a final status.
void cancel_open_interviews(Connection& c, const std::string& tenant, const std::string& data_id,
                            const std::string& status) {
  const std::string note = "[自动取消] 候选人已" + status;
  // Only open interviews are picked, and they leave that state below. A second call for the same
  // candidate therefore finds nothing and adds no second note.
  auto rows = c.query(
      "SELECT id, notes FROM interview_record WHERE tenant_id = ? AND data_id = ? "
      "AND status IN ('scheduled', 'interview_active')",
      {tenant, data_id});
  for (const auto& row : rows) {
    std::string notes = json_str(row, "notes");
    // The note goes on a line of its own after existing notes, which are kept.
    std::string merged = notes.empty() ? note : notes + "\n" + note;
    // The id alone is enough here, as the row was already chosen under the tenant.
    storage::update(c, interview_record_table(),
                    {{"status", "cancelled"}, {"notes", std::string(core::trim(merged))}},
                    storage::Where().eq("id", row["id"]));
  }
}

// Inserts or updates the candidate's row and derives the values that go with a status. It applies
// neither the hold nor the rank rule and does not test dry_run(), so its callers must. The
// caller's transaction must cover the whole call, because the row read here decides what is
// written.
void write_interaction(Connection& c, std::string_view data_id, const Json& fields,
                       std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  const std::string id(data_id);
  const auto& table = interactions_table();
  Json values = Json::object();
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      // Keys that are not columns are dropped without an error. data_id and tenant_id are dropped
      // too, so the fields cannot move a row to another candidate or tenant.
      if (key != "data_id" && key != "tenant_id" && table.has(key)) values[key] = value;
    }
  }
  // Null means that the caller gave no status, and the status steps below then do nothing.
  const Json status = values.contains("status") ? values["status"] : Json(nullptr);
  const std::string now = now_stored();
  // A time given by the caller wins; a null or empty one counts as not given and is replaced by
  // now.
  if ((status_is(status, status::kRejected) || status_is(status, status::kScreeningFail)) &&
      !(values.contains("rejected_at") && interaction_value_set(values["rejected_at"]))) {
    values["rejected_at"] = now;
  }
  // Read before the write, since the old status, the old marks and the earlier receipt time are
  // needed and the update would replace them.
  auto row = c.query_one(
      "SELECT resume_received_at, status, hold_mark FROM interactions WHERE tenant_id = ? AND data_id = ?",
      {tenant, id});
  // Each hold gets a mark of its own. A held record leaves the hold only by
  // a person's decision (automatic moves keep it): the release records the
  // marks it ended and when, which lets another computer keeping the same
  // hold lift it too (lift_released_hold).
  if (status.is_string()) {
    // A missing row counts as not held. Entering a hold creates a mark unless the caller brought
    // one, and leaving it records the marks. Going from one hold to another changes nothing here;
    // move_interaction_status adds the extra mark for that case.
    const bool was_held = row && is_held_status(as_text((*row)["status"]));
    const bool to_held = is_held_status(status.get<std::string>());
    if (to_held && !was_held && !values.contains("hold_mark")) values["hold_mark"] = new_hold_mark();
    if (!to_held && was_held) {
      // Taken from the row as it was before this write, and it replaces whatever the caller passed
      // under these two keys.
      values["released_hold_marks"] = (*row)["hold_mark"];
      values["hold_released_at"] = now;
    }
  }
  // Only the first PDF sets the receipt time: a later file finds resume_received_at filled and
  // leaves it. If the caller passes that key at all, even as null, its value is used.
  if (values.contains("resume_pdf_path") && interaction_value_set(values["resume_pdf_path"]) &&
      !values.contains("resume_received_at") &&
      !(row && interaction_value_set((*row)["resume_received_at"]))) {
    values["resume_received_at"] = now;
  }
  // With a row and no values there is nothing to write. Without a row, one is inserted even if it
  // carries only the two keys and the values derived above.
  if (row) {
    if (!values.empty())
      storage::update(c, table, values, storage::Where().eq("tenant_id", tenant).eq("data_id", id));
  } else {
    values["data_id"] = id;
    values["tenant_id"] = tenant;
    storage::insert(c, table, values);
  }
  // kDropped also ends the interviews, though unlike the two rejections it sets no rejected_at.
  // The cancellation shares the transaction with the status, so one is not stored without the
  // other.
  if (status_is(status, status::kRejected) || status_is(status, status::kScreeningFail) ||
      status_is(status, status::kDropped)) {
    cancel_open_interviews(c, tenant, id, status.get<std::string>());
  }
}

// The values of one action-log row, made before the write transaction
// opens so that the write lock is held only for the insert itself.
storage::Params action_row(std::string_view data_id, std::string_view action, bool success,
                           std::string_view detail, std::string_view tenant_id) {
  // The order must match the column list in insert_action. success is stored as 1 or 0 because
  // has_action and today_count test for success = 1.
  return {tid(tenant_id),  std::string(data_id), std::string(action),
          success ? 1 : 0, std::string(detail),  now_stored()};
}

void insert_action(Connection& c, const storage::Params& row) {
  c.exec(
      "INSERT INTO action_log (tenant_id, data_id, action, success, detail, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      row);
}

}  // namespace

// The quota day starts at midnight in China, which is UTC+8 without summer time. At 07:00 on the
// 5th there, the result is 16:00 UTC on the 4th. It is in stored form so that it can be compared
// with created_at.
std::string china_midnight_utc_text() {
  core::CivilTime cn = core::civil(core::now_cn());
  return stored(core::to_utc_from_cn(core::make_timestamp(cn.year, cn.month, cn.day)));
}

std::optional<Json> get_interaction(std::string_view data_id, std::string_view tenant_id) {
  return storage::select_one(
      interactions_table(),
      storage::Where().eq("tenant_id", tid(tenant_id)).eq("data_id", std::string(data_id)));
}

// No result means that the tenant has no rows. A JSON null inside the result means that no row has
// an updated_at, since SQLite sorts NULLs last in descending order.
std::optional<Json> latest_interaction_update(std::string_view tenant_id) {
  storage::SelectOptions o;
  o.columns = {"updated_at"};
  o.order_by = "updated_at DESC";
  auto row = storage::select_one(interactions_table(),
                                 storage::Where().eq("tenant_id", tid(tenant_id)), o);
  if (!row) return std::nullopt;
  return row->value("updated_at", Json());
}

// Only updates: a candidate without a row is left without one. It does not go through
// write_interaction, so status and hold stay untouched.
void mark_reply_read(std::string_view data_id, std::string_view tenant_id) {
  storage::update(
      interactions_table(), {{"reply_read_at", now_stored()}},
      storage::Where().eq("tenant_id", tid(tenant_id)).eq("data_id", std::string(data_id)));
}

// Rows without a job title form one group of their own, returned with a null title.
std::vector<Json> pooled_counts_by_job_title(std::string_view tenant_id) {
  return storage::db().read([&](Connection& c) {
    return c.query(
        "SELECT boss_job_title, COUNT(*) AS n FROM interactions WHERE tenant_id = ? AND status = "
        "'resume_pooled' GROUP BY boss_job_title",
        {tid(tenant_id)});
  });
}

// An empty job list gives IN (), which SQLite accepts and which matches nothing, so the result is
// empty.
std::vector<std::string> evaluated_data_ids_of_jobs(const std::vector<int64_t>& job_ids,
                                                    std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  auto rows = storage::db().read([&](Connection& c) {
    // One mark per job id: three ids give "?, ?, ?". The tenant is pushed first because its mark
    // comes before the list in the SQL.
    std::string marks;
    storage::Params params{tenant};
    for (int64_t id : job_ids) {
      marks += marks.empty() ? "?" : ", ?";
      params.emplace_back(id);
    }
    return c.query(
        "SELECT DISTINCT candidates.data_id FROM candidates JOIN interactions ON "
        "interactions.data_id = candidates.data_id AND interactions.tenant_id = "
        "candidates.tenant_id WHERE candidates.tenant_id = ? AND candidates.job_id IN (" +
            marks + ") AND interactions.status = 'evaluated'",
        params);
  });
  std::vector<std::string> out;
  for (const Json& row : rows) out.push_back(json_str(row, "data_id"));
  return out;
}

std::vector<Json> list_interaction_rows(std::string_view tenant_id) {
  return storage::select(interactions_table(), storage::Where().eq("tenant_id", tid(tenant_id)));
}

// An id without a row is simply absent from the map, so callers must look it up rather than expect
// an entry.
std::map<std::string, Json> interaction_rows_by_data_id(const std::vector<std::string>& data_ids,
                                                        std::string_view tenant_id) {
  std::map<std::string, Json> out;
  for (Json& row :
       rows_with_keys(interactions_table(), "data_id",
                      std::vector<Json>(data_ids.begin(), data_ids.end()), tid(tenant_id))) {
    // Copied out before the row is moved into the map.
    std::string key = json_str(row, "data_id");
    out.emplace(std::move(key), std::move(row));
  }
  return out;
}

// No row, a NULL column, empty text, text that is not JSON and a stored JSON null all give no
// verdict, so a returned value is never null.
std::optional<Json> get_sourcing_verdict(std::string_view data_id, std::string_view tenant_id) {
  auto raw = storage::db().read([&](Connection& c) {
    return c.query_value(
        "SELECT sourcing_verdict_json FROM interactions WHERE tenant_id = ? AND data_id = ?",
        {tid(tenant_id), std::string(data_id)});
  });
  if (!raw || !raw->is_string() || raw->get_ref<const std::string&>().empty()) return std::nullopt;
  Json parsed = parse_json_or(raw->get_ref<const std::string&>(), Json(Json::value_t::discarded));
  if (parsed.is_discarded() || parsed.is_null()) return std::nullopt;
  return parsed;
}

std::vector<AgentRunBrief> get_agent_runs_for_candidate(std::string_view data_id,
                                                        std::string_view tenant_id, int limit) {
  auto rows = storage::db().read([&](Connection& c) {
    // trigger is quoted because it is an SQL keyword.
    return c.query(
        "SELECT \"trigger\", status, final_response, started_at FROM agent_runs "
        "WHERE tenant_id = ? AND data_id = ? ORDER BY started_at DESC LIMIT ?",
        {tid(tenant_id), std::string(data_id), limit});
  });
  std::vector<AgentRunBrief> out;
  for (const auto& row : rows) {
    AgentRunBrief r;
    r.trigger = json_str(row, "trigger");
    r.status = json_str(row, "status");
    // The response is shortened to keep the brief small; the cut is left to utf8_prefix so that a
    // multi-byte character is not split.
    r.final_response = core::utf8_prefix(json_str(row, "final_response"), 400);
    Json started = iso_or_null(row["started_at"]);
    // A run without a start time leaves started_at at its default.
    if (started.is_string()) r.started_at = started.get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

// Returns one job or none: empty when the candidate has no job_id or the tenant has no job with
// that id.
std::vector<TargetJob> get_target_jobs_for_candidate(std::optional<int64_t> job_id,
                                                     std::string_view tenant_id) {
  if (!job_id) return {};
  auto row = storage::db().read([&](Connection& c) {
    return c.query_one(
        "SELECT id, title, dimension_weights FROM jobs WHERE tenant_id = ? AND id = ?",
        {tid(tenant_id), *job_id});
  });
  if (!row) return {};
  TargetJob job;
  job.id = json_int(*row, "id");
  job.title = json_str(*row, "title");
  std::string weights = json_str(*row, "dimension_weights");
  // Missing weights and weights that are not valid JSON both become null, so the job is still
  // returned.
  job.weights = weights.empty() ? Json(nullptr) : parse_json_or(weights, nullptr);
  return {job};
}

// Writes whatever status the fields carry. Unlike move_interaction_status it can therefore end a
// hold or go back to a lower rank, so an automatic step should use the move instead.
void update_interaction(Connection& c, std::string_view data_id, const Json& fields,
                        std::string_view tenant_id) {
  if (dry_run()) return;
  write_interaction(c, data_id, fields, tenant_id);
}

void update_interaction(std::string_view data_id, const Json& fields, std::string_view tenant_id) {
  if (dry_run()) return;
  storage::db().transaction(
      [&](Connection& c) { write_interaction(c, data_id, fields, tenant_id); });
}

// Tests the hold first, then the rank, and returns true only if the status was taken. False does
// not mean that nothing was written: when only the rank stands in the way, the other fields are
// still stored.
bool move_interaction_status(Connection& c, std::string_view data_id, std::string_view status,
                             const Json& fields, std::string_view tenant_id) {
  if (dry_run()) return false;
  auto row = c.query_one("SELECT status, hold_mark FROM interactions WHERE tenant_id = ? AND data_id = ?",
                         {tid(tenant_id), std::string(data_id)});
  // No row and a row without a text status look the same from here on: there is no current status
  // to protect.
  const std::optional<std::string> stored =
      row && (*row)["status"].is_string() ? std::optional(json_str(*row, "status")) : std::nullopt;
  // A held record waits for a person: no automatic move replaces the hold,
  // and nothing is written beside it (its reason stays as the hold wrote it).
  if (stored && is_held_status(*stored) && !is_held_status(status)) {
    interactions_log()->info("[interaction] {} is held for a person; '{}' not taken", data_id, status);
    return false;
  }
  Json values = fields.is_object() ? fields : Json::object();
  // A status inside the fields would slip past the rank test below, so only the `status` argument
  // counts.
  values.erase("status");
  // A new hold of a record held already takes a mark of its own beside the
  // ones it has: a release that named only the earlier ones leaves it held.
  if (is_held_status(status) && stored && is_held_status(*stored) && !values.contains("hold_mark"))
    values["hold_mark"] = merge_hold_marks(json_str(*row, "hold_mark"), new_hold_mark());
  // Every hold says why: the page shows this text wherever the hold shows.
  if (is_held_status(status) && !(stored && is_held_status(*stored)) &&
      core::trim(as_text(values.value("rejection_text", Json()))).empty())
    interactions_log()->error("[interaction] {} held without a reason", data_id);
  // When a lower rank is refused, the status is left out of the values, so the stored one stays.
  const bool moved = status_move_allowed(stored, status);
  if (moved) {
    values["status"] = std::string(status);
  } else {
    interactions_log()->info("[interaction] {} keeps status '{}' over '{}' (a lower rank)", data_id,
                             stored.value_or(""), status);
  }
  // Writes for a taken move, for other fields, or to create a missing row. A refused move without
  // fields on an existing row writes nothing. A merged hold_mark counts as a field, so it is
  // stored even when the status stays.
  if (moved || !values.empty() || !row) write_interaction(c, data_id, values, tenant_id);
  return moved;
}

bool move_interaction_status(std::string_view data_id, std::string_view status, const Json& fields,
                             std::string_view tenant_id) {
  if (dry_run()) return false;
  // Reading the current status and writing the new one share a transaction, so another writer
  // cannot change the status in between.
  return storage::db().transaction([&](Connection& c) {
    return move_interaction_status(c, data_id, status, fields, tenant_id);
  });
}

// Never creates a row. It returns false, and sets no time, when the candidate is unknown or the
// move is refused by a hold or a higher rank.
bool lift_to_resume_received(std::string_view data_id, std::string_view tenant_id) {
  if (dry_run()) return false;
  return storage::db().transaction([&](Connection& c) {
    auto row =
        c.query_one("SELECT resume_received_at FROM interactions WHERE tenant_id = ? AND data_id = ?",
                    {tid(tenant_id), std::string(data_id)});
    if (!row) return false;
    if (!move_interaction_status(c, data_id, status::kResumeReceived, Json::object(), tenant_id))
      return false;
    // The row was read before the move, but the move passes no fields and so leaves this column
    // alone. An earlier receipt time is kept.
    if ((*row)["resume_received_at"].is_null())
      write_interaction(c, data_id, {{"resume_received_at", now_stored()}}, tenant_id);
    return true;
  });
}

// Covers every tenant and moves candidates whose job has three blank screening questions, as there
// is nothing for them to answer. Returns the number of moves actually taken.
int pass_screening_of_jobs_without_questions() {
  if (dry_run()) return 0;
  return storage::db().transaction([](Connection& c) {
    // Read and moved in the one transaction: each row is still
    // "screening_sent" when its move is written.
    auto rows = c.query(
        "SELECT data_id, tenant_id, job_id FROM interactions WHERE status = ?",
        {std::string(status::kScreeningSent)});
    int moved = 0;
    for (const auto& row : rows) {
      // Without an integer job_id there is no job to judge by, so the candidate stays where it is.
      if (!row["job_id"].is_number_integer()) continue;
      // The job must belong to the row's own tenant. If it is not found, the candidate is skipped
      // rather than passed.
      auto job = c.query_one(
          "SELECT screening_q1, screening_q2, screening_q3 FROM jobs WHERE id = ? AND tenant_id = ?",
          {row["job_id"].get<int64_t>(), json_str(row, "tenant_id")});
      if (!job || !text_blank((*job)["screening_q1"]) || !text_blank((*job)["screening_q2"]) ||
          !text_blank((*job)["screening_q3"]))
        continue;
      if (move_interaction_status(c, json_str(row, "data_id"), status::kScreeningPass,
                                  {{"screening_passed", true}}, json_str(row, "tenant_id")))
        ++moved;
    }
    return moved;
  });
}

// Not limited to a tenant, hence the pairs: tenant_id first, data_id second.
std::vector<std::pair<std::string, std::string>> interaction_keys_of_every_tenant() {
  auto rows = storage::db().read(
      [](Connection& c) { return c.query("SELECT tenant_id, data_id FROM interactions"); });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    out.emplace_back(json_str(row, "tenant_id"), json_str(row, "data_id"));
  return out;
}

// Moves the source row's values onto the destination and removes the source. Source values win,
// except that nulls are skipped and a final destination status stays: "evaluated" merged into a
// rejected record leaves it rejected, while the other filled columns are still copied. It bypasses
// write_interaction, so no times, hold marks or interview cancellations follow.
void merge_interaction(std::string_view from_data_id, std::string_view to_data_id,
                       std::string_view tenant_id) {
  // Without this the row would be updated with its own values and then deleted by the last step.
  if (from_data_id == to_data_id) return;
  const std::string tenant = tid(tenant_id);
  const std::string from(from_data_id);
  const std::string to(to_data_id);
  const auto& table = interactions_table();
  storage::db().transaction([&](Connection& c) {
    auto source = c.query_one(table.select_all_sql() + " WHERE tenant_id = ? AND data_id = ?",
                              {tenant, from});
    if (!source) return;
    // A key exists once across tenants: another tenant's row is left alone.
    auto holder = c.query_one("SELECT tenant_id, status FROM interactions WHERE data_id = ?", {to});
    if (holder && json_str(*holder, "tenant_id") != tenant) {
      interactions_log()->warn("[merge_interaction] {} 属于其他租户，跳过合并 {}", to, from);
      return;
    }
    // False when the destination has no row, so the source's status is then carried over.
    const bool keep_status = holder && is_final_status((*holder)["status"]);
    Json values = Json::object();
    for (const auto& [key, value] : source->items()) {
      // The key columns must not be copied, or the update would give the destination the source's
      // data_id. Skipping nulls keeps what the destination already knows.
      if (key == "data_id" || key == "tenant_id" || value.is_null()) continue;
      if (key == "status" && keep_status) continue;
      values[key] = value;
    }
    if (holder) {
      if (!values.empty())
        storage::update(c, table, values,
                        storage::Where().eq("tenant_id", tenant).eq("data_id", to));
    } else {
      values["data_id"] = to;
      values["tenant_id"] = tenant;
      storage::insert(c, table, values);
    }
    // Comes last and in the same transaction, so the source disappears only together with a stored
    // copy. The early return for another tenant's row leaves the source in place.
    storage::remove(c, table, storage::Where().eq("tenant_id", tenant).eq("data_id", from));
  });
}

// Adds the entry to the caller's transaction, so it is kept only if that work commits. In dry-run
// mode nothing is logged, so has_action and today_count do not see such actions.
void log_action(Connection& c, std::string_view data_id, std::string_view action, bool success,
                std::string_view detail, std::string_view tenant_id) {
  if (dry_run()) return;
  insert_action(c, action_row(data_id, action, success, detail, tenant_id));
}

void log_action(std::string_view data_id, std::string_view action, bool success,
                std::string_view detail, std::string_view tenant_id) {
  if (dry_run()) return;
  const storage::Params row = action_row(data_id, action, success, detail, tenant_id);
  storage::db().transaction([&](Connection& c) { insert_action(c, row); });
}

// With only_success false, a failed attempt also counts as done.
bool has_action(std::string_view data_id, std::string_view action, bool only_success,
                std::string_view tenant_id) {
  std::string sql = "SELECT 1 FROM action_log WHERE tenant_id = ? AND data_id = ? AND action = ?";
  if (only_success) sql += " AND success = 1";
  sql += " LIMIT 1";
  return storage::db().read([&](Connection& c) {
    return c.query_value(sql, {tid(tenant_id), std::string(data_id), std::string(action)})
        .has_value();
  });
}

// "send_message" stands for all the sending actions listed below, while other names count only
// themselves. Two successful send_message rows, three send_greeting rows and one failed send count
// as 5. In the LIKE pattern "_" matches one character, so a bare "send_reply" is not included.
int64_t today_count(std::string_view action, std::string_view tenant_id) {
  // Worked out on each call, so the count starts again at midnight in China without a reset job.
  const std::string since = china_midnight_utc_text();
  const std::string tenant = tid(tenant_id);
  std::optional<Json> n = storage::db().read([&](Connection& c) {
    if (action == "send_message") {
      return c.query_value(
          "SELECT COUNT(*) FROM action_log WHERE tenant_id = ? AND success = 1 AND created_at >= ? "
          "AND (action IN ('send_message', 'send_greeting', 'send_screening', "
          "'send_invite_interview', 'send_rejection') OR action LIKE 'send_reply_%')",
          {tenant, since});
    }
    return c.query_value(
        "SELECT COUNT(*) FROM action_log WHERE tenant_id = ? AND success = 1 AND created_at >= ? "
        "AND action = ?",
        {tenant, since, std::string(action)});
  });
  return n && n->is_number_integer() ? n->get<int64_t>() : 0;
}

// Names not listed get 999, a high number rather than no limit. That includes send_greeting asked
// for by itself, although its rows also count towards send_message.
int64_t daily_limit(std::string_view action) {
  const auto& cfg = config::config();
  if (action == "send_message") return cfg.daily_send_message_limit();
  if (action == "request_resume") return cfg.daily_request_resume_limit();
  if (action == "active_greeting") return cfg.daily_active_greeting_limit;
  return 999;
}

// The limit is the number of actions allowed: with a limit of 50, 49 used passes and 50 does not.
// The check reserves nothing; the count rises only when a successful action is logged, so callers
// must log after acting. A dry run is always allowed and reads neither the log nor the
// configuration.
QuotaAnswer quota_ok(std::string_view action, std::string_view tenant_id) {
  if (dry_run()) return {true, 0, 999};
  const int64_t used = today_count(action, tenant_id);
  const int64_t limit = daily_limit(action);
  return {used < limit, used, limit};
}

}  // namespace korvana::domains::hr::repo
