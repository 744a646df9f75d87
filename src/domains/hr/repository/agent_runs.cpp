/*
 * Keeps the agent runs' rows through their life: queued under a cap, taken by a worker, ended or
 * cancelled, and listed for viewers. Status changes are conditional updates whose changed-row
 * count tells the caller whether it won, so a worker, a cancel and a restart sweep can compete for
 * one row. Lists read two derived columns, the answer's preview and the candidates named, which a
 * background thread fills for rows that lack them before it builds the list indexes. Pages are
 * picked from narrow indexes first and their rows read by key afterwards.
 */
#include "src/domains/hr/repository/agent_runs.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "src/auth/rbac.hpp"
#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "src/storage/write_turns.hpp"

namespace korvana::domains::hr::repo {

void insert_agent_run(const Json& values) { storage::insert(agent_runs_table(), values); }

// Inserts the run, or moves an existing row on to the given values if it is still queued or
// running. False means the row has already ended, for instance cancelled while it waited, and was
// left as it is.
bool start_agent_run(const Json& values) {
  const std::string id = json_str(values, "id");
  return storage::db().transaction([&](storage::Connection& c) {
    if (!storage::select_one(c, agent_runs_table(), storage::Where().eq("id", id))) {
      storage::insert(c, agent_runs_table(), values);
      return true;
    }
    // The id is the key the row was found by, so it is kept out of the written columns.
    Json written = values;
    written.erase("id");
    return storage::update(c, agent_runs_table(), written,
                           storage::Where().eq("id", id).in("status", {"queued", "running"})) > 0;
  });
}

int64_t queued_agent_run_count(std::string_view tenant_id) {
  return storage::count(agent_runs_table(),
                        storage::Where().eq("tenant_id", tid(tenant_id)).eq("status", "queued"));
}

// Queues the whole batch or none of it. The count and the inserts share one transaction, so two
// callers cannot both fill the same free places. With a cap of 20 and 18 queued, two rows fit (20
// is not above the cap) while three are refused.
bool queue_agent_runs(std::string_view tenant_id, const std::vector<Json>& rows, int64_t cap) {
  const std::string tenant = tid(tenant_id);
  return storage::db().transaction([&](storage::Connection& c) {
    const int64_t queued = storage::count(
        c, agent_runs_table(), storage::Where().eq("tenant_id", tenant).eq("status", "queued"));
    if (queued + static_cast<int64_t>(rows.size()) > cap) return false;
    for (Json row : rows) {
      row["tenant_id"] = tenant;
      row["status"] = "queued";
      // An empty list, not null: the backfill picks rows where this column is null, so it passes
      // queued runs by.
      row["named_data_ids"] = Json::array();
      storage::insert(c, agent_runs_table(), row);
    }
    return true;
  });
}

// Finds the owner's oldest queued run and then tries to switch it to "running". The read and the
// update are separate, so the update repeats the "queued" condition; when it changes nothing, the
// loop looks for the next candidate row. Null comes back once the owner has nothing queued.
std::optional<Json> take_queued_agent_run(std::string_view tenant_id, int64_t owner_user_id) {
  const std::string tenant = tid(tenant_id);
  for (;;) {
    // Oldest first; rows of one batch in the order they were queued.
    const std::optional<Json> id = storage::db().read([&](storage::Connection& c) {
      return c.query_value(
          "SELECT id FROM agent_runs WHERE tenant_id = ? AND status = 'queued' AND "
          "owner_user_id = ? ORDER BY started_at, rowid LIMIT 1",
          {tenant, owner_user_id});
    });
    if (!id || !id->is_string()) return std::nullopt;
    // Another worker, or a cancel, may have taken it first.
    if (storage::update(agent_runs_table(), {{"status", "running"}},
                        storage::Where().eq("id", *id).eq("status", "queued")) > 0)
      return storage::select_one(agent_runs_table(), storage::Where().eq("id", *id));
  }
}

// Gives the distinct tenant and owner pairs that have queued work, in the form
// take_queued_agent_run expects. Rows without an owner are left out, since its equality test on
// the owner could not match them either.
std::vector<std::pair<std::string, int64_t>> queued_agent_run_owners() {
  std::vector<std::pair<std::string, int64_t>> out;
  const std::vector<Json> rows = storage::db().read([](storage::Connection& c) {
    return c.query(
        "SELECT DISTINCT tenant_id, owner_user_id FROM agent_runs WHERE status = 'queued' AND "
        "owner_user_id IS NOT NULL");
  });
  for (const Json& r : rows) out.emplace_back(json_str(r, "tenant_id"), json_int(r, "owner_user_id"));
  return out;
}

// Writes the values whatever state the run is in. Code that ends a run should use end_agent_run,
// which checks that the row is still open.
void update_agent_run(std::string_view run_id, const Json& values) {
  storage::update(agent_runs_table(), values, storage::Where().eq("id", std::string(run_id)));
}

namespace {

// The rows a run's end may still write: not ended, or only marked by a
// cancel that never reached the run.
constexpr const char* kAgentRunOpen =
    "(status IN ('running', 'queued') OR (status = 'cancelled' AND cancel_unreached = 1))";

// The run's actions still "pending" (no client claimed them) end "failed"
// with kRunCancelledActionError.
void agent_runs_fail_pending_actions(storage::Connection& c, std::string_view run_id) {
  // The tenant is read from the run itself, so callers need only the id. A run without a row has
  // no tenant to search under, and nothing is changed.
  const std::optional<Json> tenant =
      c.query_value("SELECT tenant_id FROM agent_runs WHERE id = ?", {std::string(run_id)});
  if (!tenant || !tenant->is_string()) return;
  storage::update(c, pending_action_table(),
                  {{"status", "failed"},
                   {"completed_at", now_stored()},
                   {"result_json", Json{{"success", false}, {"error", kRunCancelledActionError}}}},
                  storage::Where()
                      .eq("tenant_id", tenant->get<std::string>())
                      .eq("requested_by", agent_run_requester(run_id))
                      .eq("status", "pending"));
}

}  // namespace

// Ends an open run with the values in `end` and returns true. A run that has already ended keeps
// its status; then only the columns in `trace` are added, if there are any, and the result is
// false. So a run that a cancel reached keeps "cancelled" while its trace can still be stored.
bool end_agent_run(std::string_view run_id, const Json& end, const Json& trace) {
  const std::string id(run_id);
  return storage::db().transaction([&](storage::Connection& c) {
    Json written = end;
    // Closes the exception in kAgentRunOpen. Were the flag left set on a row that ends as
    // "cancelled", a second end would still find it open and overwrite it.
    written["cancel_unreached"] = false;
    if (storage::update(c, agent_runs_table(), written,
                        storage::Where().eq("id", id).raw(kAgentRunOpen)) > 0) {
      if (json_str(end, "status") == "cancelled") {
        // A note already there (the cancel route's) stays.
        c.exec(
            "UPDATE agent_runs SET error_message = ? WHERE id = ? AND "
            "(error_message IS NULL OR error_message = '')",
            {std::string(kRunCancelledNote), id});
        // Runs in the same transaction as the status change, so the run cannot be seen cancelled
        // with its unclaimed actions still pending.
        agent_runs_fail_pending_actions(c, run_id);
      }
      return true;
    }
    if (trace.is_object() && !trace.empty())
      storage::update(c, agent_runs_table(), trace, storage::Where().eq("id", id));
    return false;
  });
}

// Call this after mark_agent_run_cancelled, because the update matches a row already "cancelled".
// From then on the row counts as open again for end_agent_run, and a run that went on regardless
// can store its real outcome.
void note_agent_run_cancel_unreached(std::string_view run_id) {
  storage::update(agent_runs_table(), {{"cancel_unreached", true}},
                  storage::Where().eq("id", std::string(run_id)).eq("status", "cancelled"));
}

std::vector<std::string> running_agent_run_ids() {
  std::vector<std::string> out;
  storage::db().read([&](storage::Connection& c) {
    for (const Json& row : c.query("SELECT id FROM agent_runs WHERE status = 'running'"))
      out.push_back(json_str(row, "id"));
  });
  return out;
}

// Fails the given runs in one transaction and returns how many changed. The conditions are checked
// again for each id, so a run that ended since the ids were collected, or that started at or after
// `before`, is skipped and not counted.
int fail_agent_runs_started_before(const std::vector<std::string>& ids, std::string_view before,
                                   std::string_view error) {
  if (ids.empty()) return 0;
  const Json values = {{"status", "failed"},
                       {"error_message", std::string(error)},
                       {"ended_at", now_stored()},
                       {"cancel_unreached", false}};
  return storage::db().transaction([&](storage::Connection& c) {
    int changed = 0;
    for (const std::string& id : ids)
      changed += storage::update(c, agent_runs_table(), values,
                                 storage::Where()
                                     .eq("id", id)
                                     .eq("status", "running")
                                     .lt("started_at", std::string(before))
                                     .raw(kAgentRunOpen));
    return changed;
  });
}

// Cancels a queued or running run, keeping an error message it already has, and fails its
// unclaimed actions. With `tenant_id` set, a run of another tenant is not matched. False means no
// row changed: unknown id, other tenant or already ended.
bool mark_agent_run_cancelled(std::string_view run_id, std::string_view note,
                              const std::optional<std::string>& tenant_id) {
  std::string sql =
      "UPDATE agent_runs SET status = 'cancelled', ended_at = ?, error_message = CASE WHEN "
      "error_message IS NULL OR error_message = '' THEN ? ELSE error_message END "
      "WHERE id = ?";
  // The values follow the order of the question marks: end time, note, id, then the tenant if
  // given. A condition added to the SQL needs its value at the same place here.
  storage::Params params{now_stored(), std::string(note), std::string(run_id)};
  if (tenant_id) {
    sql += " AND tenant_id = ?";
    params.emplace_back(*tenant_id);
  }
  sql += " AND status IN ('running', 'queued')";
  return storage::db().transaction([&](storage::Connection& c) {
    if (c.exec(sql, params) == 0) return false;
    // Queue inserts check the run's state inside their own transaction, so
    // nothing of this run is queued after this one commits.
    agent_runs_fail_pending_actions(c, run_id);
    return true;
  });
}

// This text links an action to its run: pending actions are failed and listed by it. Changing the
// prefix would cut stored actions off from their runs.
std::string agent_run_requester(std::string_view run_id) {
  return "agent_run:" + std::string(run_id);
}

// Lists the run's actions in id order. The stored result is replaced by its "error" entry alone,
// which is null when the result is not an object or carries no error.
std::vector<Json> agent_run_actions(std::string_view run_id, std::string_view tenant_id) {
  storage::SelectOptions o;
  o.columns = {"id", "data_id", "action_type", "status", "requested_at", "completed_at",
               "result_json"};
  o.order_by = "id";
  std::vector<Json> out;
  for (Json& row : storage::select(pending_action_table(),
                                   storage::Where()
                                       .eq("tenant_id", tid(tenant_id))
                                       .eq("requested_by", agent_run_requester(run_id)),
                                   o)) {
    const Json result = row.value("result_json", Json());
    row.erase("result_json");
    row["error"] = result.is_object() ? result.value("error", Json()) : Json();
    out.push_back(std::move(row));
  }
  return out;
}

// Null means no such run; a row whose status cannot be read as text gives "unknown".
std::optional<std::string> agent_run_status(std::string_view run_id) {
  auto row = storage::select_one(agent_runs_table(), storage::Where().eq("id", std::string(run_id)),
                                 storage::SelectOptions{{"status"}, "", -1, 0});
  if (!row) return std::nullopt;
  return json_str(*row, "status", "unknown");
}

namespace {

// The left join keeps runs whose candidate row does not exist, so a visibility condition can still
// admit them by the run's own columns. Its one parameter, the tenant, must be bound first.
constexpr const char* kVisibleRunsFrom =
    " FROM agent_runs LEFT JOIN candidates ON candidates.data_id = agent_runs.data_id "
    "AND candidates.tenant_id = agent_runs.tenant_id WHERE agent_runs.tenant_id = ?";

Json agent_run_turns_decoded(Json row) {
  if (row.contains("turns_json")) row["turns_json"] = storage::parse_json_list(row["turns_json"]);
  // Null stays null: the list columns not yet filled.
  if (row.contains("named_data_ids") && !row["named_data_ids"].is_null())
    row["named_data_ids"] = storage::parse_json_list(row["named_data_ids"]);
  return row;
}

}  // namespace

// The length is counted in characters, not bytes, so a multi-byte character is not split. An
// answer of exactly kResponsePreviewChars is kept whole; a longer one is cut there and gains the
// ellipsis, ending one character longer than the limit. No answer or an empty one gives null.
Json response_preview_of(const std::optional<std::string>& answer) {
  if (!answer || answer->empty()) return Json();
  if (core::utf8_length(*answer) <= kResponsePreviewChars) return *answer;
  return core::utf8_prefix(*answer, kResponsePreviewChars) + "…";
}

// Collects the distinct "data_id" arguments of the run's tool calls in order of first use. A null
// at the end marks that something could not be read or did not fit. Calls naming c1, c1, c2 and
// then one with cut arguments give ["c1", "c2", null].
Json named_data_ids_of(const Json& turns) {
  Json out = Json::array();
  std::set<std::string> seen;
  bool unreadable = false;
  if (!turns.is_array()) return out;
  for (const Json& turn : turns) {
    if (!turn.is_object()) continue;
    const Json calls = turn.value("assistant_tool_calls", Json::array());
    if (!calls.is_array()) continue;
    for (const Json& call : calls) {
      if (!call.is_object()) continue;
      Json args = call.value("arguments", Json::object());
      // Arguments may be stored as JSON text. Text that does not parse becomes null, fails the
      // object test below and counts as unreadable.
      if (args.is_string()) args = parse_json_or(args.get<std::string>(), Json());
      // A stored cut ({"_truncated": true, ...}) hides what the call named.
      if (!args.is_object() || args.contains("_truncated")) {
        unreadable = true;
        continue;
      }
      auto it = args.find("data_id");
      // A call without a data_id names nobody, which is different from a call that cannot be read,
      // so no mark is set.
      if (it == args.end() || it->is_null()) continue;
      if (!it->is_string()) {
        unreadable = true;
        continue;
      }
      // Tested before the bound, so repeating a name already listed does not mark a full list as
      // unreadable.
      if (seen.count(it->get<std::string>())) continue;
      // Past the bound the run reads as naming someone nobody may see.
      if (out.size() >= kNamedDataIdsMax) {
        unreadable = true;
        continue;
      }
      seen.insert(it->get<std::string>());
      out.push_back(*it);
    }
  }
  // One null stands for however many calls were unreadable, and it comes on top of the bound: a
  // full list can hold kNamedDataIdsMax + 1 entries.
  if (unreadable) out.push_back(nullptr);
  return out;
}

namespace {

struct AgentRunBackfill {
  // Guards `thread`, `stop` and `hook`. `running` is atomic because the pass clears it at its end
  // without taking the lock.
  std::mutex mu;
  std::thread thread;
  // The pass works on a copy of this token, and a stop cancels it through this member.
  core::CancelToken stop;
  std::atomic<bool> running{false};
  std::function<void(int64_t, const core::CancelToken&)> hook;
};

AgentRunBackfill& agent_run_backfill() {
  // Never destroyed: a pass may still be running while statics go away.
  static auto* b = new AgentRunBackfill();
  return *b;
}

std::function<void(int64_t, const core::CancelToken&)> agent_run_backfill_hook() {
  AgentRunBackfill& b = agent_run_backfill();
  // The hook is copied out under the lock, so the caller can run it without holding the mutex and
  // a hook replaced meanwhile does not disturb it.
  std::lock_guard lock(b.mu);
  return b.hook;
}

}  // namespace

namespace {

// A row to fill, worked out: its list columns and its stored size.
struct BackfillRow {
  std::string id;
  Json values;
  // Size in bytes of the id, answer, trace, system prompt and user query; it paces both the
  // reading and the writing.
  int64_t bytes = 0;
};

// Up to `batch` unfilled rows after the id `after` (stopping once about
// kBackfillReadBytes are read), keyed on the primary key, each trace
// decoded here, outside any write transaction.
std::vector<BackfillRow> backfill_read(const std::string& after, int64_t batch) {
  return storage::db().read([&](storage::Connection& c) {
    std::vector<BackfillRow> out;
    int64_t read = 0;
    // The prompt and the query are only measured, not fetched. The cast to BLOB makes SQLite count
    // bytes, where length() of text would count characters.
    storage::Statement st = c.prepare(
        "SELECT id, final_response, turns_json, "
        "COALESCE(length(CAST(system_prompt AS BLOB)), 0) + "
        "COALESCE(length(CAST(user_query AS BLOB)), 0) FROM agent_runs "
        "WHERE id > ? AND named_data_ids IS NULL ORDER BY id LIMIT ?");
    // Text is bound without a copy: the values live as long as the steps.
    const storage::Params params{after, batch};
    st.bind_all(params);
    // The size is tested before the next step, so a single row above the limit is still returned.
    // An empty result therefore means that no unfilled row is left after `after`, which the caller
    // uses as its end.
    while (read < kBackfillReadBytes && st.step()) {
      BackfillRow row;
      row.id = st.get_text(0);
      std::optional<std::string> answer;
      if (!st.is_null(1)) answer = st.get_text(1);
      const Json turns = st.is_null(2) ? Json() : Json(st.get_text(2));
      row.bytes = static_cast<int64_t>(row.id.size() + (answer ? answer->size() : 0) +
                                       (turns.is_string() ? turns.get_ref<const std::string&>().size()
                                                          : 0)) +
                  st.get_int(3);
      row.values = {{"response_preview", response_preview_of(answer)},
                    {"named_data_ids", named_data_ids_of(storage::parse_json_list(turns))}};
      read += row.bytes;
      out.push_back(std::move(row));
    }
    return out;
  });
}

// Lets the writers of this process that wait for the write lock go first,
// waiting at most `wait` for them.
void backfill_yield(std::chrono::milliseconds wait, const core::CancelToken& cancel) {
  const std::string file = storage::db().file().native();
  const auto until = std::chrono::steady_clock::now() + wait;
  // The wait is bounded, so a steady stream of writers slows the backfill but cannot hold it up
  // for good.
  while (storage::queued_write_transactions(file) > 0 && std::chrono::steady_clock::now() < until)
    core::sleep_for(std::chrono::milliseconds(1), cancel);
}

}  // namespace

bool database_busy(const std::exception& e) {
  const auto* db_error = dynamic_cast<const storage::DbError*>(&e);
  return db_error && db_error->is_busy();
}

// Walks the unfilled rows in id order: reads and decodes a batch outside any write transaction,
// then writes it in short transactions with a pause after each. Returns the number of rows
// handled. A stop or a busy database leaves by exception, and what has been committed stays.
int64_t backfill_agent_run_list_columns(int64_t batch, const core::CancelToken& cancel,
                                        const BackfillPacing& pacing) {
  const auto clock = pacing.clock ? pacing.clock
                                  : std::function<std::chrono::steady_clock::time_point()>(
                                        [] { return std::chrono::steady_clock::now(); });
  int64_t filled = 0;
  std::string after;
  const auto hook = agent_run_backfill_hook();
  for (;;) {
    if (hook) hook(filled, cancel);
    cancel.check();
    const std::vector<BackfillRow> rows = backfill_read(after, batch);
    if (rows.empty()) break;
    // Moves past the whole batch, so the walk goes forward even when another writer filled some of
    // these rows first.
    after = rows.back().id;
    size_t next = 0;
    while (next < rows.size()) {
      cancel.check();
      backfill_yield(pacing.yield_wait, cancel);
      BackfillWrite write;
      const size_t end = storage::db().transaction([&](storage::Connection& c) {
        const auto start = clock();
        // The counters start afresh with each execution of the transaction body, so they describe
        // this write alone.
        write = {};
        size_t i = next;
        while (i < rows.size()) {
          const BackfillRow& row = rows[i++];
          // A run that ended meanwhile wrote its own columns.
          storage::update(c, agent_runs_table(), row.values,
                          storage::Where().eq("id", row.id).is_null("named_data_ids"));
          ++write.rows;
          write.bytes += row.bytes;
          write.held = clock() - start;
          // The limits are tested after a row is written, so each write makes progress even if its
          // first row exceeds them. With 25 rows and a limit of 10 rows, and neither bytes nor
          // time reached, the writes take 10, 10 and 5.
          if (write.rows >= pacing.rows_per_write || write.bytes >= pacing.bytes_per_write ||
              write.held >= pacing.write_time)
            break;
        }
        return i;
      });
      // Counts the rows gone through, including one whose update matched nothing because the run
      // had filled its own columns.
      filled += static_cast<int64_t>(end - next);
      next = end;
      if (pacing.on_write) pacing.on_write(write);
      if (pacing.pause) {
        pacing.pause(write.held);
      } else {
        // Pauses for as long as the write was held, so 40 ms of writing is followed by 40 ms left
        // to others. A write under one millisecond rounds down to no pause.
        core::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(write.held), cancel);
      }
    }
  }
  return filled;
}

// Repeats the fill and the index step until both finish, waiting between attempts when the
// database is busy. A new attempt starts again from the lowest id, but filled rows no longer match
// the null test, so nothing is done twice. Errors other than busy propagate.
int64_t run_agent_run_list_backfill(int64_t batch, const core::CancelToken& cancel,
                                    const BackfillPacing& pacing) {
  // Counted as each write commits: a pass the lock interrupts still
  // counts what it wrote.
  int64_t filled = 0;
  BackfillPacing counted = pacing;
  // The caller's own callback is replaced by this one and so has to be called from here.
  counted.on_write = [&](const BackfillWrite& w) {
    filled += w.rows;
    if (pacing.on_write) pacing.on_write(w);
  };
  for (;;) {
    try {
      backfill_agent_run_list_columns(batch, cancel, counted);
      // Made after the fill, which would otherwise rewrite them row by row.
      ensure_agent_run_list_indexes(cancel);
      return filled;
    } catch (const storage::DbError& e) {
      if (!e.is_busy()) throw;
      // Another program holds the file past the wait (an operator's
      // sqlite3 session): the pass waits and carries on where it was.
      core::logger("src.domains.hr.repository.agent_runs")
          ->warn("[agent_runs] 运行列表列补齐遇到数据库忙，{} 秒后继续: {}",
                 pacing.busy_retry.count() / 1000, e.what());
    }
    if (pacing.busy_wait) {
      pacing.busy_wait(pacing.busy_retry, cancel);
    } else {
      core::sleep_for(pacing.busy_retry, cancel);
    }
    cancel.check();
  }
}

// Starts the pass on its own thread and returns; if one is still running, nothing happens. The
// check and the start are under one lock, so two callers cannot start two passes.
void start_agent_run_list_backfill(int64_t batch) {
  AgentRunBackfill& b = agent_run_backfill();
  std::thread ended;
  {
    std::lock_guard lock(b.mu);
    if (b.running.load()) return;
    // Assigning over a thread that is still joinable would terminate the program, so the old one
    // is moved out here and joined after the lock is released.
    ended = std::move(b.thread);  // a pass that has ended, not joined yet
    // A fresh token, since an earlier stop may have cancelled the old one and would end the new
    // pass at once.
    b.stop = core::CancelToken();
    b.running = true;
    b.thread = context::spawn([batch, stop = b.stop] {
      const auto log = core::logger("src.domains.hr.repository.agent_runs");
      try {
        const int64_t filled = run_agent_run_list_backfill(batch, stop);
        if (filled > 0) log->info("[agent_runs] 运行列表列已补齐 {} 行", filled);
      } catch (const core::Cancelled&) {
        // What is left is filled at the next start.
        log->info("[agent_runs] 运行列表列补齐已停，余下的下次启动再补");
      } catch (const std::exception& e) {
        log->warn("[agent_runs] 运行列表列补齐中断: {}", e.what());
      }
      storage::release_connection_caches();
      // Cleared last: from here on a new start is accepted and may join this thread.
      agent_run_backfill().running = false;
    });
  }
  if (ended.joinable()) ended.join();
}

namespace {

void join_agent_run_backfill(bool stop) {
  AgentRunBackfill& b = agent_run_backfill();
  std::thread t;
  {
    std::lock_guard lock(b.mu);
    if (stop) b.stop.cancel();
    // Moved out under the lock so that two callers cannot join the same thread. The join itself
    // waits until the lock is released, because the pass takes this mutex to read the hook and
    // would otherwise never end.
    t = std::move(b.thread);
  }
  if (t.joinable()) t.join();
}

}  // namespace

void stop_agent_run_list_backfill() { join_agent_run_backfill(true); }

void wait_agent_run_list_backfill() { join_agent_run_backfill(false); }

void set_agent_run_list_backfill_hook(
    std::function<void(int64_t filled, const core::CancelToken& stop)> hook) {
  AgentRunBackfill& b = agent_run_backfill();
  std::lock_guard lock(b.mu);
  b.hook = std::move(hook);
}

namespace {

// The narrow index that yields a page of `filter` in start order.
const char* agent_run_list_index(const AgentRunFilter& filter) {
  // With both filters set, the candidate decides the index; the trigger is still tested by the
  // query's WHERE clause.
  if (filter.data_id) return "ix_agent_runs_list_keys_data";
  if (filter.trigger) return "ix_agent_runs_list_keys_trigger";
  return "ix_agent_runs_list_keys";
}

// The wide list indexes per filter that earlier versions kept: every write
// of a run paid for them, and a page no longer reads them.
constexpr const char* kRetiredAgentRunIndexes[] = {"ix_agent_runs_list_data",
                                                   "ix_agent_runs_list_trigger"};

bool index_exists(storage::Connection& c, const std::string& name) {
  const std::optional<Json> n = c.query_value(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {name});
  return n && as_int(*n).value_or(0) > 0;
}

// Reads the list columns of a page's runs, by key, from the wide list index
// (`with_page` picks the page as `page(page_started, page_id)`; its last
// parameter is the tenant). CROSS JOIN keeps the page's order: its rows are
// the outer loop.
void agent_run_page_rows(storage::Connection& c, const std::string& with_page, const storage::Params& params,
                         AgentRunPage& out) {
  // SQLite refuses a statement whose INDEXED BY names an index that does not exist, so the hint is
  // added only once the index is there.
  const std::string rows_index =
      index_exists(c, "ix_agent_runs_list") ? " INDEXED BY ix_agent_runs_list" : "";
  for (Json& row : c.query(with_page +
                               "SELECT agent_runs.id, agent_runs.trigger, agent_runs.data_id, agent_runs.job_id, "
                               "agent_runs.candidate_name, agent_runs.job_title, agent_runs.status, "
                               "agent_runs.response_preview, agent_runs.named_data_ids, "
                               "agent_runs.total_duration_ms, agent_runs.started_at, agent_runs.ended_at, "
                               "agent_runs.owner_user_id FROM page CROSS JOIN agent_runs" +
                               rows_index +
                               " WHERE agent_runs.tenant_id = ? AND agent_runs.started_at = page.page_started "
                               "AND agent_runs.id = page.page_id",
                           params)) {
    // Null is passed on as null, so a reader can tell a run not yet worked out from one that names
    // nobody, which has an empty list.
    const Json named = row.value("named_data_ids", Json());
    row["named_data_ids"] = named.is_null() ? Json() : storage::parse_json_list(named);
    out.rows.push_back(std::move(row));
  }
}

}  // namespace

// Brings the file's indexes in line with the table's definition: drops the retired ones, then
// creates those missing. Each is looked up with a read first, so a file already up to date takes
// no write transaction. A stop between two indexes keeps what is done, and the next call goes on
// from there.
void ensure_agent_run_list_indexes(const core::CancelToken& cancel) {
  for (const char* name : kRetiredAgentRunIndexes) {
    cancel.check();
    if (!storage::db().read([&](storage::Connection& c) { return index_exists(c, name); }))
      continue;
    storage::db().transaction([&](storage::Connection& c) {
      c.exec(std::string("DROP INDEX IF EXISTS ") + name);
    });
  }
  for (const storage::IndexSpec& spec : agent_runs_table().indexes()) {
    cancel.check();
    if (storage::db().read([&](storage::Connection& c) { return index_exists(c, spec.name); }))
      continue;
    // One index per transaction: writers wait for one, not for all.
    storage::db().transaction([&](storage::Connection& c) {
      // Looked up again inside the write transaction, since another connection may have created it
      // after the read above.
      if (!index_exists(c, spec.name)) storage::create_index(c, spec);
    });
  }
}

// Returns one page of the tenant's runs that match the filter and the visibility condition, newest
// first, with the total of matching runs. The page and the count share one FROM and WHERE text, so
// they cannot disagree on which runs match.
AgentRunPage list_visible_agent_runs(const AgentRunFilter& filter,
                                     const auth::SqlCondition& visible, int64_t limit,
                                     int64_t offset, std::string_view tenant_id) {
  storage::Params params{tid(tenant_id)};
  std::string where;
  if (filter.data_id) {
    where += " AND agent_runs.data_id = ?";
    params.emplace_back(*filter.data_id);
  }
  if (filter.trigger) {
    where += " AND agent_runs.trigger = ?";
    params.emplace_back(*filter.trigger);
  }
  where += " AND " + visible.sql;
  // The condition's values go in last because its SQL is appended last; the order of `params` has
  // to follow the order of the text.
  params.insert(params.end(), visible.params.begin(), visible.params.end());
  return storage::db().read([&](storage::Connection& c) {
    // The page is picked and counted from the filter's narrow index (keys
    // only, so neither grows with what runs name nor reads a trace); only
    // the page's own rows are then read, by key, from the wide list index.
    // A file still waiting for the indexes after an upgrade reads the rows
    // until the background pass has made them.
    const std::string index = agent_run_list_index(filter);
    const std::string from =
        std::string(" FROM agent_runs") +
        (index_exists(c, index) ? " INDEXED BY " + index : std::string()) +
        " LEFT JOIN candidates ON candidates.data_id = agent_runs.data_id "
        "AND candidates.tenant_id = agent_runs.tenant_id WHERE agent_runs.tenant_id = ?";
    storage::Params page = params;
    page.emplace_back(limit);
    page.emplace_back(offset);
    // The tenant is bound a second time, for the outer query in agent_run_page_rows, which expects
    // it as the last parameter.
    page.emplace_back(tid(tenant_id));
    AgentRunPage out;
    agent_run_page_rows(c,
                        "WITH page AS (SELECT agent_runs.started_at AS page_started, agent_runs.id AS page_id" +
                            from + where + " ORDER BY agent_runs.started_at DESC LIMIT ? OFFSET ?) ",
                        page, out);
    // Takes `params` without the limit and offset, so the total covers all matching runs and not
    // just the page.
    auto count = c.query_value("SELECT COUNT(*)" + from + where, params);
    out.total = count ? as_int(*count).value_or(0) : 0;
    return out;
  });
}

// Gives the same kind of page for a viewer with a limited view, starting from the candidates they
// may see instead of testing the tenant's runs one by one. The two sources are joined as `sight`,
// which is then sorted, cut to the page and counted.
AgentRunPage list_agent_runs_in_sight(const AgentRunFilter& filter,
                                      const auth::SqlCondition& seen_candidates,
                                      int64_t owner_user_id, int64_t limit, int64_t offset,
                                      std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  // The runs the viewer sees, as (started_at, id): those of the candidates
  // they see, walked per candidate from the candidate's narrow index, and
  // their own runs without a candidate row. Neither arm reads a run of the
  // company outside the viewer's sight.
  storage::Params params{tenant};
  std::string seen = "SELECT data_id FROM candidates WHERE tenant_id = ? AND (" +
                     seen_candidates.sql + ")";
  params.insert(params.end(), seen_candidates.params.begin(), seen_candidates.params.end());
  if (filter.data_id) {
    seen += " AND data_id = ?";
    params.emplace_back(*filter.data_id);
  }
  // SQLite does not reorder a CROSS JOIN, so `seen` stays the outer loop and the runs are looked
  // up for each seen candidate.
  std::string runs_of_seen =
      "SELECT agent_runs.started_at AS page_started, agent_runs.id AS page_id FROM seen "
      "CROSS JOIN agent_runs";
  // The first arm needs a candidate row and this one needs there to be none, so no run can come
  // from both and UNION ALL adds no duplicates. A run whose data_id is null matches no candidate
  // and belongs here.
  std::string own =
      " WHERE agent_runs.owner_user_id = ? AND agent_runs.tenant_id = ? AND NOT EXISTS (SELECT 1 "
      "FROM candidates WHERE candidates.tenant_id = agent_runs.tenant_id AND "
      "candidates.data_id = agent_runs.data_id)";
  // Values for the two arms, kept apart because they come after those of `seen` in the final text.
  // With both filters set the order is tenant, trigger, then owner, tenant, data_id, trigger.
  storage::Params arms{tenant};
  std::string runs_where = " WHERE agent_runs.tenant_id = ? AND agent_runs.data_id = seen.data_id";
  if (filter.trigger) {
    runs_where += " AND agent_runs.trigger = ?";
    arms.emplace_back(*filter.trigger);
  }
  arms.emplace_back(owner_user_id);
  arms.emplace_back(tenant);
  if (filter.data_id) {
    own += " AND agent_runs.data_id = ?";
    arms.emplace_back(*filter.data_id);
  }
  if (filter.trigger) {
    own += " AND agent_runs.trigger = ?";
    arms.emplace_back(*filter.trigger);
  }
  params.insert(params.end(), arms.begin(), arms.end());
  return storage::db().read([&](storage::Connection& c) {
    // A file still waiting for the indexes after an upgrade reads the rows
    // until the background pass has made them.
    const auto by = [&](const char* index) {
      return index_exists(c, index) ? std::string(" INDEXED BY ") + index : std::string();
    };
    const std::string with =
        "WITH seen AS (" + seen + "), sight AS (" + runs_of_seen +
        by("ix_agent_runs_list_keys_data") + runs_where +
        " UNION ALL SELECT agent_runs.started_at, agent_runs.id FROM agent_runs" +
        by("ix_agent_runs_list_keys_owner") + own + ")";
    storage::Params page = params;
    page.emplace_back(limit);
    page.emplace_back(offset);
    page.emplace_back(tenant);
    AgentRunPage out;
    // The same order as the company's list: newest start first, then the
    // larger id.
    agent_run_page_rows(c,
                        with +
                            ", page AS (SELECT page_started, page_id FROM sight ORDER BY page_started DESC, "
                            "page_id DESC LIMIT ? OFFSET ?) ",
                        page, out);
    auto count = c.query_value(with + " SELECT COUNT(*) FROM sight", params);
    out.total = count ? as_int(*count).value_or(0) : 0;
    return out;
  });
}

// Reads the whole run, trace included, if the viewer may see it. A run that does not exist and one
// outside the viewer's sight both give null, so the caller cannot tell them apart.
std::optional<Json> get_visible_agent_run(std::string_view run_id,
                                          const auth::SqlCondition& visible,
                                          std::string_view tenant_id) {
  storage::Params params{tid(tenant_id), std::string(run_id)};
  params.insert(params.end(), visible.params.begin(), visible.params.end());
  auto rows = storage::db().read([&](storage::Connection& c) {
    return c.query(std::string("SELECT agent_runs.*") + kVisibleRunsFrom +
                       " AND agent_runs.id = ? AND " + visible.sql,
                   params);
  });
  if (rows.empty()) return std::nullopt;
  return agent_run_turns_decoded(std::move(rows.front()));
}

// Finds the visible runs still queued or running, either the one named by `run_id` or, when that
// is empty, those of the candidate `data_id`. If both are given, `data_id` is ignored.
std::vector<std::string> running_visible_agent_runs(std::string_view run_id,
                                                    std::string_view data_id,
                                                    const auth::SqlCondition& visible,
                                                    std::string_view tenant_id) {
  // One parameter serves both cases; its choice must use the same test as the choice of the
  // condition in the SQL below.
  storage::Params params{tid(tenant_id), std::string(run_id.empty() ? data_id : run_id)};
  params.insert(params.end(), visible.params.begin(), visible.params.end());
  auto rows = storage::db().read([&](storage::Connection& c) {
    return c.query(std::string("SELECT agent_runs.id") + kVisibleRunsFrom +
                       (run_id.empty() ? " AND agent_runs.data_id = ?" : " AND agent_runs.id = ?") +
                       " AND agent_runs.status IN ('running', 'queued') AND " + visible.sql,
                   params);
  });
  std::vector<std::string> out;
  for (const Json& row : rows) out.push_back(json_str(row, "id"));
  return out;
}

}  // namespace korvana::domains::hr::repo
