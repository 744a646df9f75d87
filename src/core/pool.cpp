#include "src/core/pool.hpp"

#include <pthread.h>

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"

namespace korvana::core {
namespace {

// A task queued longer than this gets a parked worker woken for it.
constexpr auto kStallAfter = std::chrono::milliseconds(1);
// With nothing left queued for this long the watcher parks too.
constexpr auto kWatchIdle = std::chrono::milliseconds(50);

void name_thread(std::thread& t, const std::string& label) {
  pthread_setname_np(t.native_handle(), label.substr(0, 15).c_str());
}

}  // namespace

WorkerPool::WorkerPool(size_t threads, std::string name) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    name_thread(threads_.back(), name_.substr(0, 12) + "-" + std::to_string(i));
  }
  watcher_ = std::thread([this] { watch(); });
  name_thread(watcher_, name_.substr(0, 12) + "-w");
}

WorkerPool::~WorkerPool() { stop(true); }

bool WorkerPool::post(std::function<void()> task) {
  bool wake = false, arm_watcher = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(Task{context::carry(std::move(task)), std::chrono::steady_clock::now()});
    if (needs_wake()) {
      wake = true;
    } else if (running_ > 0 && (!watching_ || (dozing_ && sleepers_ > 0))) {
      // Left to a running worker: make sure it is not stuck in a long task.
      watching_ = true;
      dozing_ = false;
      arm_watcher = true;
    }
  }
  if (wake) cv_.notify_one();
  if (arm_watcher) watch_cv_.notify_one();
  return true;
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void WorkerPool::stop(bool drain) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      drain_ = drain;
    }
  }
  cv_.notify_all();
  watch_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void WorkerPool::watch() {
  std::unique_lock lock(mu_);
  auto last_busy = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (!watching_) {
      watch_cv_.wait(lock, [&] { return stopping_ || watching_; });
      last_busy = std::chrono::steady_clock::now();
      continue;
    }
    if (sleepers_ == 0) {
      // Every worker is inside a task, so there is nobody to wake. A worker
      // parks only when the queue is empty; the post that then holds a task
      // back ends the doze.
      dozing_ = true;
      watch_cv_.wait(lock, [&] { return stopping_ || !dozing_; });
      last_busy = std::chrono::steady_clock::now();
      continue;
    }
    watch_cv_.wait_for(lock, kStallAfter);
    auto now = std::chrono::steady_clock::now();
    if (tasks_.empty()) {
      if (now - last_busy >= kWatchIdle) watching_ = false;
      continue;
    }
    last_busy = now;
    // One parked worker for each task that has waited too long.
    size_t stale = 0;
    for (const Task& t : tasks_) {
      if (stale == sleepers_ || now - t.queued_at < kStallAfter) break;
      ++stale;
    }
    for (size_t i = 0; i < stale; ++i) cv_.notify_one();
  }
}

void WorkerPool::run() {
  bool was_running = false;
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      if (was_running) --running_;
      was_running = false;
      if (tasks_.empty() && !stopping_) {
        ++sleepers_;
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        --sleepers_;
      }
      if (tasks_.empty() || (stopping_ && !drain_)) return;
      task = std::move(tasks_.front().fn);
      tasks_.pop_front();
      ++running_;
      was_running = true;
      if (!tasks_.empty() && needs_wake()) cv_.notify_one();
    }
    try {
      task();
    } catch (const std::exception& e) {
      logger("src.core.pool")->error("[pool] {} task failed: {}", name_, e.what());
    } catch (...) {
      logger("src.core.pool")->error("[pool] {} task failed", name_);
    }
  }
}

}  // namespace korvana::core
