// The in-memory task queue: slow follow-up work handed off by web
// requests and start-up hooks, split into named channels each served by up
// to a fixed number of worker threads, started as tasks arrive. Tasks live
// in memory only; a task whose type has no handler, or whose handler
// throws, is counted as failed and dropped (no retry).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::taskqueue {

// Runs one task; blocking is fine. Throwing counts the task as failed.
using TaskHandler = std::function<void(const Json& payload)>;

struct Task {
  std::string task_id;     // 12 lowercase hexadecimal characters
  std::string task_type;   // names the handler
  Json payload;            // the producer's object, unchanged
  double enqueued_at = 0;  // epoch seconds
};

class TaskQueue {
 public:
  TaskQueue();
  ~TaskQueue();  // stop()
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Registers or replaces the handler of `task_type`.
  void register_handler(std::string task_type, TaskHandler handler);

  // Appends a task to `channel` (created when new; a channel without
  // workers keeps its tasks waiting) and returns its id. Never blocks. The
  // task runs under the tenant current at this call.
  std::string enqueue(std::string_view channel, std::string task_type, Json payload);

  // Starts the workers of "browser", "ai" and "io" (Q_BROWSER_WORKERS "1",
  // Q_AI_WORKERS "5", Q_IO_WORKERS "3"), numbered from 1 per channel, and
  // logs "[queue] workers started: {...}". Returns the workers' names
  // ("ai/w2"). A worker's thread begins with the first task it is needed
  // for (at once for tasks already waiting) and then stays until stop().
  // Throws std::invalid_argument when a count is not an integer (nothing is
  // started then). Calling it again starts another set.
  std::vector<std::string> start_workers();

  // {"queues": {channel: waiting tasks}, "handlers": [task types],
  //  "stats": {"enqueued", "completed", "failed"}}.
  Json stats() const;

  // Test seam: waits until no task is waiting on a served channel and none
  // is running; false when `timeout_ms` passes first.
  bool wait_idle(long long timeout_ms) const;

  // Workers finish their current task and end; waiting tasks are lost.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide queue the web shell starts.
TaskQueue& task_queue();

}  // namespace korvana::taskqueue
