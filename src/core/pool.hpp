// A fixed pool of worker threads. Every task runs under the tenant that was
// current when it was posted.
//
// Waking a parked thread costs far more than a short task, so a post wakes
// a parked worker only when the workers already awake cannot take the
// queued tasks themselves: each running worker takes the next task when it
// finishes. A watcher wakes a parked worker for any task left queued longer
// than a millisecond, so a task never waits behind a blocking one.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvana::core {

class WorkerPool {
 public:
  // Starts `threads` workers (at least 1). `name` labels the threads.
  WorkerPool(size_t threads, std::string name);
  ~WorkerPool();  // stop(true)
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false after stop. Exceptions escaping a task are logged
  // and swallowed so the worker goes on.
  bool post(std::function<void()> task);

  // Stops accepting work; with `drain` the queued tasks still run. Joins.
  void stop(bool drain = true);

  size_t size() const { return threads_.size(); }
  size_t queued() const;

 private:
  struct Task {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued_at;
  };

  void run();
  void watch();
  // REQUIRES: mu_ held. Wakes a parked worker when the awake ones cannot
  // take every queued task.
  bool needs_wake() const { return sleepers_ > 0 && tasks_.size() > running_; }

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::deque<Task> tasks_;
  size_t running_ = 0;   // workers inside a task (mu_)
  size_t sleepers_ = 0;  // workers parked on cv_ (mu_)
  bool watching_ = false;  // the watcher is polling the queue (mu_)
  bool dozing_ = false;    // the watcher waits for a parked worker (mu_)
  bool stopping_ = false;
  bool drain_ = true;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace korvana::core
