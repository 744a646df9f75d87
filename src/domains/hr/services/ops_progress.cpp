/*
 * Keeps one progress record per task key in a process-wide map, with each public function taking
 * the same mutex for its whole body. Plain runs are driven by their owner through start or
 * try_start, step, and done or fail. Counted runs go through open_counted, expect, outcome and
 * close_counted, and finish themselves once no opener is left and the outcomes reach the total. A
 * run id ties each counted call to its run, so calls from a replaced or finished run fall away.
 */
#include "src/domains/hr/services/ops_progress.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "src/core/clock.hpp"

namespace korvana::domains::hr::ops_progress {

namespace {

struct OpsProgressRecord {
  std::string status;
  int64_t current = 0;
  int64_t total = 0;
  std::string current_item;
  std::string current_key;
  double started_at = 0;
  std::optional<double> finished_at;
  std::string note;
  Json result;
  std::optional<std::string> error;
  // Counted runs only.
  bool counted = false;
  // The id of the counted run; 0 marks a plain record.
  int64_t run = 0;
  // The time of the last accepted call of the run, which open_counted uses to tell a live run from
  // an abandoned one.
  double last_heard = 0;
  // The number of openers still handing out items. While it is above 0 the total may grow, so the
  // run must not end.
  int openers = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  Json failures = Json::array();
};

// A function-local static is created on first use, and C++ makes that creation thread-safe. The
// mutex is not recursive, so the helpers below expect it to be held and must not lock it again.
std::mutex& ops_progress_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, OpsProgressRecord>& ops_progress_records() {
  static std::map<std::string, OpsProgressRecord> records;
  return records;
}

OpsProgressRecord ops_progress_fresh(int64_t total, const std::string& note) {
  OpsProgressRecord r;
  r.status = "running";
  r.total = total;
  r.note = note;
  r.started_at = core::epoch_seconds();
  return r;
}

// A counted run whose openers all closed ends with its last outcome.
void ops_progress_settle(OpsProgressRecord& r) {
  // Without the opener check a fast worker could end the run early: after one expected item and
  // its outcome, 1 of 1 is reached although the opener may still have more to hand out.
  if (!r.counted || r.status != "running" || r.openers > 0) return;
  // An empty run passes as well: with a total of 0, the last close ends it as "已完成 0/0".
  if (r.succeeded + r.failed < r.total) return;
  r.status = "done";
  r.finished_at = core::epoch_seconds();
  // With a total of 3, two successes and one failure this reads "已完成 2/3，失败 1".
  std::string msg = "已完成 " + std::to_string(r.succeeded) + "/" + std::to_string(r.total);
  if (r.failed > 0) msg += "，失败 " + std::to_string(r.failed);
  r.result = {{"succeeded", r.succeeded}, {"failed", r.failed}, {"total", r.total}, {"msg", msg}};
}

// One counter serves all task keys and is raised under the lock, so an id is not reused within the
// process. It is incremented before use, which keeps 0 free to mean that no run was opened.
int64_t& ops_progress_last_run() {
  static int64_t last = 0;
  return last;
}

// The live counted run `run` of `task`, or nullptr (the caller holds the lock).
OpsProgressRecord* ops_progress_live(const std::string& task, int64_t run) {
  auto& records = ops_progress_records();
  auto it = records.find(task);
  if (it == records.end() || !it->second.counted || it->second.status != "running" ||
      it->second.run != run || run == 0)
    return nullptr;
  // Each accepted call of the run passes here, so a run that is still being fed or worked on does
  // not become idle.
  it->second.last_heard = core::epoch_seconds();
  return &it->second;
}

}  // namespace

// Replaces even a running record. If that was a counted run, its later calls find a plain record
// and change nothing.
void start(const std::string& task, int64_t total, const std::string& note) {
  std::lock_guard lock(ops_progress_mutex());
  ops_progress_records()[task] = ops_progress_fresh(total, note);
}

bool try_start(const std::string& task, int64_t total, const std::string& note) {
  std::lock_guard lock(ops_progress_mutex());
  auto& records = ops_progress_records();
  auto it = records.find(task);
  // The check and the replacement share one lock, so of two simultaneous callers only one gets
  // true.
  if (it != records.end() && it->second.status == "running") return false;
  records[task] = ops_progress_fresh(total, note);
  return true;
}

void step(const std::string& task, int64_t current, const std::string& current_item,
          const std::string& current_key) {
  std::lock_guard lock(ops_progress_mutex());
  auto& records = ops_progress_records();
  auto it = records.find(task);
  if (it == records.end()) return;
  it->second.current = current;
  // Item and key change together or not at all, so the key does not end up naming a different row
  // than the text shown.
  if (!current_item.empty()) {
    it->second.current_item = current_item;
    it->second.current_key = current_key;
  }
}

void done(const std::string& task, const Json& result) {
  std::lock_guard lock(ops_progress_mutex());
  auto& records = ops_progress_records();
  auto it = records.find(task);
  if (it == records.end()) return;
  OpsProgressRecord& r = it->second;
  r.status = "done";
  r.finished_at = core::epoch_seconds();
  r.result = result;
  // A total of 0 means the size was not known, so current is left as it stands.
  if (r.total != 0 && r.current < r.total) r.current = r.total;
}

void fail(const std::string& task, const std::string& error) {
  std::lock_guard lock(ops_progress_mutex());
  auto& records = ops_progress_records();
  auto it = records.find(task);
  if (it == records.end()) return;
  it->second.status = "failed";
  it->second.finished_at = core::epoch_seconds();
  it->second.error = error;
}

Json status(const std::string& task, const std::string& shown_as, std::string* current_key) {
  const std::string name = shown_as.empty() ? task : shown_as;
  std::lock_guard lock(ops_progress_mutex());
  auto& records = ops_progress_records();
  auto it = records.find(task);
  if (current_key) current_key->clear();
  if (it == records.end()) return {{"status", "unknown"}, {"task", name}};
  const OpsProgressRecord& r = it->second;
  // The key is handed out separately and kept out of the JSON, so the caller can decide whether
  // the reader may see the row.
  if (current_key) *current_key = r.current_key;
  // A finished record measures up to its end, so its elapsed time stops growing. The value is
  // rounded to one decimal: 12.34 seconds become 12.3.
  const double end = r.finished_at ? *r.finished_at : core::epoch_seconds();
  const double elapsed = std::round((end - r.started_at) * 10.0) / 10.0;
  Json out = {{"task", name},
              {"status", r.status},
              {"current", r.current},
              {"total", r.total},
              {"current_item", r.current_item},
              {"elapsed", elapsed},
              {"note", r.note},
              {"result", r.result},
              {"error", r.error ? Json(*r.error) : Json(nullptr)}};
  if (r.counted) {
    out["run"] = r.run;
    out["succeeded"] = r.succeeded;
    out["failed"] = r.failed;
    out["failures"] = r.failures;
  }
  return out;
}

int64_t open_counted(const std::string& task, const std::string& note, bool join) {
  std::lock_guard lock(ops_progress_mutex());
  auto& records = ops_progress_records();
  auto it = records.find(task);
  const double now = core::epoch_seconds();
  // Three cases hold the key: a running plain record, however old, and a counted run heard from
  // within the idle limit, which may be joined. A counted run silent for longer falls through and
  // is replaced under a new id, so late outcomes carrying the old id no longer match.
  if (it != records.end() && it->second.status == "running" &&
      (!it->second.counted || now - it->second.last_heard <= kCountedRunIdleSeconds)) {
    if (!join || !it->second.counted) return 0;
    ++it->second.openers;
    it->second.last_heard = now;
    return it->second.run;
  }
  OpsProgressRecord r = ops_progress_fresh(0, note);
  r.counted = true;
  r.run = ++ops_progress_last_run();
  r.last_heard = now;
  r.openers = 1;
  records[task] = std::move(r);
  return records[task].run;
}

void expect(const std::string& task, int64_t run, int64_t items) {
  std::lock_guard lock(ops_progress_mutex());
  // The total must grow before the item reaches a worker, or its outcome could be counted against
  // a total that does not include it.
  if (OpsProgressRecord* r = ops_progress_live(task, run)) r->total += items;
}

void outcome(const std::string& task, int64_t run, const std::string& data_id,
             const std::string& name, bool ok, const std::string& reason) {
  std::lock_guard lock(ops_progress_mutex());
  OpsProgressRecord* r = ops_progress_live(task, run);
  if (!r) return;
  if (ok) {
    ++r->succeeded;
  } else {
    ++r->failed;
    // Only the list is capped; the failed counter goes on, so it can exceed the number of entries.
    if (r->failures.size() < kMaxListedFailures)
      r->failures.push_back({{"data_id", data_id}, {"name", name}, {"reason", reason}});
  }
  r->current = r->succeeded + r->failed;
  if (!name.empty()) {
    r->current_item = name;
    r->current_key = data_id;
  }
  ops_progress_settle(*r);
}

void close_counted(const std::string& task, int64_t run) {
  std::lock_guard lock(ops_progress_mutex());
  OpsProgressRecord* r = ops_progress_live(task, run);
  if (!r) return;
  // The guard keeps a surplus close from pushing the count below zero, which would upset later
  // joins.
  if (r->openers > 0) --r->openers;
  // When the workers were faster than the opener, no outcome is left to end the run, so this close
  // has to.
  ops_progress_settle(*r);
}

bool is_running(const std::string& task) {
  std::lock_guard lock(ops_progress_mutex());
  auto& records = ops_progress_records();
  auto it = records.find(task);
  return it != records.end() && it->second.status == "running";
}

void clear(const std::string& task) {
  std::lock_guard lock(ops_progress_mutex());
  ops_progress_records().erase(task);
}

}  // namespace korvana::domains::hr::ops_progress
