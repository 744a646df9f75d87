// A fixed pool of worker threads. Every task runs under the tenant that was
// current when it was posted.
#pragma once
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
  void run();

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool drain_ = true;
  std::vector<std::thread> threads_;
};

}  // namespace korvana::core
