// The server agent's run rows (`agent_runs`): one row per run, written when
// it starts, ends, is cancelled or fails. Rows keyed by the run id text.
//
//   repo::insert_agent_run({{"id", run_id}, {"status", "running"}, ...});
//   repo::update_agent_run(run_id, {{"status", "done"}});
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::auth {
struct SqlCondition;
}

namespace korvana::domains::hr::repo {

// Inserts a run row of the given columns.
void insert_agent_run(const Json& values);
// The row of a run that starts: inserted, or, for a row queued before,
// written over while it is still "queued" or "running" (a run cancelled
// while it waited stays cancelled). True when the row holds `values`.
bool start_agent_run(const Json& values);

// ---- Runs queued by a client's batch ----

// The company's runs in status "queued".
int64_t queued_agent_run_count(std::string_view tenant_id);
// Inserts `rows` (each with its id, owner_user_id and queued_request;
// status "queued") in one transaction, unless the company's queued runs
// and these would pass `cap`: then nothing is inserted and false returned.
bool queue_agent_runs(std::string_view tenant_id, const std::vector<Json>& rows, int64_t cap);
// Takes the company's oldest queued run of `owner_user_id`: its row is
// "running" from then on. Nothing when none is queued.
std::optional<Json> take_queued_agent_run(std::string_view tenant_id, int64_t owner_user_id);
// (tenant, owner) of every company and owner with queued runs.
std::vector<std::pair<std::string, int64_t>> queued_agent_run_owners();
// Writes the given columns on the run's row.
void update_agent_run(std::string_view run_id, const Json& values);

// The run's end, written once whatever way the run ends (done, max turns,
// model error, failed, cancelled, the restart's sweep). `end` (status,
// ended_at, error_message, with the trace columns) lands only while the
// row is "running" or "queued", or "cancelled" by a cancel that did not
// reach the run's task (then the run's real outcome replaces the mark).
// Otherwise another end came first (a cancel): only `trace` (the turns,
// answer and totals) is written under it. An end "cancelled" that lands
// keeps a note already there (else kRunCancelledNote) and ends the run's
// pending actions as mark_agent_run_cancelled does.
// One transaction; true when this write ended the run. A database error
// is thrown, the row untouched.
bool end_agent_run(std::string_view run_id, const Json& end, const Json& trace = Json::object());
// The error text of a run that ended "cancelled" without a note.
inline constexpr const char* kRunCancelledNote = "task cancelled";
// Notes on a run the cancel marked that no task of this process was
// reached (the run of another process, or one not registered yet): the
// run's own end may then replace the mark.
void note_agent_run_cancel_unreached(std::string_view run_id);
// The runs now "running", by id: read from the status index and each row's
// first page, never a trace, so its cost follows those runs alone.
std::vector<std::string> running_agent_run_ids();
// The restart's sweep over runs an earlier process left: each run of `ids`
// still "running" that started before `before` (stored text) ends
// "failed" with `error`, through the same condition as end_agent_run, in
// one transaction. Found by primary key: the rows changed are the only
// ones read. The rows changed.
int fail_agent_runs_started_before(const std::vector<std::string>& ids, std::string_view before,
                                   std::string_view error);
// The `requested_by` of the actions a run queues: "agent_run:<run id>".
std::string agent_run_requester(std::string_view run_id);
// The error of a queued action that the cancel of its run ended.
inline constexpr const char* kRunCancelledActionError = "运行已取消";
// A run still "running" or "queued" becomes "cancelled", ended now, with `note` as its
// error text unless it already has one; only a run of `tenant_id` when
// that is given. In the same transaction the run's actions still
// "pending" (no client claimed them) end "failed" with the error
// kRunCancelledActionError. True when this call changed the run.
bool mark_agent_run_cancelled(std::string_view run_id, std::string_view note,
                              const std::optional<std::string>& tenant_id = std::nullopt);
// The actions the run queued, oldest first: id, data_id, action_type,
// status, requested_at, completed_at and error (the reported error text).
std::vector<Json> agent_run_actions(std::string_view run_id, std::string_view tenant_id);
// The run's status; nothing without a row.
std::optional<std::string> agent_run_status(std::string_view run_id);

// ---- What the run list reads instead of the trace ----

// Whether `e` is the database being busy or locked: worth another try.
bool database_busy(const std::exception& e);

// Characters of the answer the list shows; a longer one is cut and ends
// with "…".
inline constexpr size_t kResponsePreviewChars = 120;
// The list's preview of an answer: null for none or an empty one.
Json response_preview_of(const std::optional<std::string>& answer);
// The candidates that the calls of `turns` (stored turns, or the turns'
// dicts) name by their `data_id` argument, each once, in order of first
// call; a null entry stands for a call whose arguments cannot be read (cut
// when stored, not an object, or a data_id that is not text), which the
// list reads as a candidate nobody may see. At most kNamedDataIdsMax
// candidates are listed; more also end in the null entry.
inline constexpr size_t kNamedDataIdsMax = 200;
Json named_data_ids_of(const Json& turns);
// One write transaction of the back-fill, as it committed: the rows it
// rewrote, their bytes (an update rewrites a whole row, trace included)
// and how long it held the write lock by the pacing's clock.
struct BackfillWrite {
  int64_t rows = 0;
  int64_t bytes = 0;
  std::chrono::steady_clock::duration held{};
};
// How the back-fill shares the database's write lock. A write transaction
// ends once it has rewritten `rows_per_write` rows, or `bytes_per_write`
// bytes of them, or held the lock for `write_time`, whichever comes first;
// a row is written whole, so a transaction passes a bound by one row at
// most. After each, the pass pauses as long as it held the lock, and
// before each it lets every writer of this process waiting for the lock
// go first (waiting up to `yield_wait` for them).
struct BackfillPacing {
  int64_t rows_per_write = 50;
  int64_t bytes_per_write = 2 * 1024 * 1024;
  std::chrono::milliseconds write_time{50};
  std::chrono::milliseconds yield_wait{2000};
  // Test seams. `clock`: the steady clock the time bound reads (empty: the
  // real one); it is read inside the write transaction. `pause`: the wait
  // after a write (empty: a steady sleep that the pass's stop ends).
  // `on_write`: called after each commit.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<void(std::chrono::steady_clock::duration)> pause;
  std::function<void(const BackfillWrite&)> on_write;
  // How long the pass waits when another program holds the database past
  // the busy timeout, before it goes on where it was; `busy_wait`, when
  // set, waits instead of a steady sleep (test seam).
  std::chrono::milliseconds busy_retry{30000};
  std::function<void(std::chrono::milliseconds, const core::CancelToken&)> busy_wait;
};
// Bytes of stored rows the back-fill reads and works out at a time.
inline constexpr int64_t kBackfillReadBytes = 16 * 1024 * 1024;
// Fills response_preview and named_data_ids of the runs that have none yet
// from their stored trace, writing only those columns; returns the rows
// filled. Up to `batch` rows (and about kBackfillReadBytes of them) are read
// and worked out outside any write transaction, then written in short
// transactions paced by `pacing`. Until a row is filled the list treats it
// as naming a candidate nobody may see. `cancel` is looked at before each
// batch and each write: a stop throws core::Cancelled, the writes committed
// stay and the next pass goes on from there.
int64_t backfill_agent_run_list_columns(int64_t batch = 300,
                                        const core::CancelToken& cancel = core::CancelToken::none(),
                                        const BackfillPacing& pacing = {});
// Makes the run list's indexes that the file lacks (a file made before
// them), one per transaction; `cancel` is looked at before each.
void ensure_agent_run_list_indexes(const core::CancelToken& cancel = core::CancelToken::none());
// The whole pass: backfill_agent_run_list_columns, then
// ensure_agent_run_list_indexes. When another program holds the database
// past the busy timeout, the pass waits `pacing.busy_retry` and goes on
// from the rows still unfilled, as often as it takes; rows already filled
// stay. Returns the rows filled; a stop throws core::Cancelled.
int64_t run_agent_run_list_backfill(int64_t batch, const core::CancelToken& cancel,
                                    const BackfillPacing& pacing = {});
// Runs run_agent_run_list_backfill on a thread of its own and returns at once; nothing when a pass runs
// already. The server starts it once it
// listens: its cost grows with the stored runs.
void start_agent_run_list_backfill(int64_t batch = 300);
// Stops the running pass before its next batch and joins its thread (the
// server's stop, and tests that ran the start-up hooks).
void stop_agent_run_list_backfill();
// Joins the pass started, letting it finish.
void wait_agent_run_list_backfill();
// Test seam: called on the pass's thread before each batch with the rows
// filled so far and the pass's stop token. Empty: nothing is called.
void set_agent_run_list_backfill_hook(
    std::function<void(int64_t filled, const core::CancelToken& stop)> hook);

// ---- Runs an HR user may see ----
//
// `visible` is a condition over the run's columns (`agent_runs.`) and its
// candidate's (`candidates.`, LEFT JOINed on data_id and tenant: null
// columns for a run without a candidate row).

struct AgentRunFilter {
  std::optional<std::string> data_id{};
  std::optional<std::string> trigger{};
};
struct AgentRunPage {
  std::vector<Json> rows;  // the list columns, newest start first
  int64_t total = 0;       // every matching run
};
// id, trigger, data_id, job_id, candidate_name, job_title, status,
// response_preview, named_data_ids (decoded; null when not yet filled),
// total_duration_ms, started_at, ended_at and owner_user_id of one page.
// Neither the trace nor the whole answer is read: the page and its total
// come from the list's indexes alone.
AgentRunPage list_visible_agent_runs(const AgentRunFilter& filter,
                                     const auth::SqlCondition& visible, int64_t limit,
                                     int64_t offset, std::string_view tenant_id = {});
// The page list_visible_agent_runs gives a viewer who is not company-wide,
// whose sight is given in its two parts: `seen` the candidates they see (a
// condition over `candidates.` alone), `owner_user_id` the user whose runs
// without a candidate row they see. Same rows, same order, same total; the
// cost follows the runs in that sight, not the company's: the runs of each
// candidate seen are read from the candidate's narrow index, the owner's
// from theirs, and only those are ordered.
AgentRunPage list_agent_runs_in_sight(const AgentRunFilter& filter,
                                      const auth::SqlCondition& seen, int64_t owner_user_id,
                                      int64_t limit, int64_t offset,
                                      std::string_view tenant_id = {});
// Every column of the run, turns_json and named_data_ids decoded.
std::optional<Json> get_visible_agent_run(std::string_view run_id,
                                          const auth::SqlCondition& visible,
                                          std::string_view tenant_id = {});
// The ids of the "running" or "queued" runs: the one run `run_id` when it
// is not empty, else every run of `data_id`.
std::vector<std::string> running_visible_agent_runs(std::string_view run_id,
                                                    std::string_view data_id,
                                                    const auth::SqlCondition& visible,
                                                    std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
