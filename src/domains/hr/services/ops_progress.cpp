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
};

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

}  // namespace

void start(const std::string& task, int64_t total, const std::string& note) {
  std::lock_guard lock(ops_progress_mutex());
  ops_progress_records()[task] = ops_progress_fresh(total, note);
}

bool try_start(const std::string& task, int64_t total, const std::string& note) {
  std::lock_guard lock(ops_progress_mutex());
  auto& records = ops_progress_records();
  auto it = records.find(task);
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
  if (current_key) *current_key = r.current_key;
  const double end = r.finished_at ? *r.finished_at : core::epoch_seconds();
  const double elapsed = std::round((end - r.started_at) * 10.0) / 10.0;
  return {{"task", name},
          {"status", r.status},
          {"current", r.current},
          {"total", r.total},
          {"current_item", r.current_item},
          {"elapsed", elapsed},
          {"note", r.note},
          {"result", r.result},
          {"error", r.error ? Json(*r.error) : Json(nullptr)}};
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
