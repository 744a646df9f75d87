#include "src/core/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/log.hpp"
#include "src/core/startup_pages.hpp"

namespace korvana::core {
namespace {

// A task queued longer than this gets a worker woken (or started) for it.
constexpr auto kStallAfter = std::chrono::milliseconds(1);
// With nothing left queued for this long the watcher parks too.
constexpr auto kWatchIdle = std::chrono::milliseconds(50);

// Names the calling thread (a thread naming itself needs no file of /proc).
void name_this_thread(const std::string& label) {
  pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}

std::mutex g_start_hook_mu;
std::shared_ptr<const std::function<void(WorkerPool&)>> g_start_hook;
std::atomic<bool> g_start_hooked{false};

std::shared_ptr<const std::function<void(WorkerPool&)>> thread_start_hook() {
  if (!g_start_hooked.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(g_start_hook_mu);
  return g_start_hook;
}

}  // namespace

void WorkerPool::on_thread_start_for_tests(std::function<void(WorkerPool&)> hook) {
  std::lock_guard lock(g_start_hook_mu);
  g_start_hook = hook ? std::make_shared<const std::function<void(WorkerPool&)>>(std::move(hook))
                      : nullptr;
  g_start_hooked = g_start_hook != nullptr;
}

WorkerPool::WorkerPool(size_t threads, std::string name, Shrink shrink)
    : name_(std::move(name)), limit_(threads == 0 ? 1 : threads), shrink_(shrink) {}

WorkerPool::~WorkerPool() { stop(true); }

bool WorkerPool::add_worker_locked(std::optional<Reserved>* start) {
  if (!parked_.empty()) {
    // The worker that parked last: its stack and its heap are the ones
    // still warm, and those parked longest are left to time out and leave.
    Parked* last = parked_.back();
    parked_.pop_back();
    last->woken = true;
    ++wakes_;
    last->cv.notify_one();
    return true;
  }
  if (stopping_ || alive_ >= limit_ || start->has_value()) return false;
  // The worker takes mu_ before it looks at its handle, and never leaves
  // before the handle is in place.
  start->emplace(Reserved{threads_.emplace(threads_.end()), alive_});
  ++alive_;
  ++starting_;
  ++spawning_;
  return true;
}

void WorkerPool::start_reserved(const Reserved& r) {
  if (auto hook = thread_start_hook()) (*hook)(*this);
  std::thread thread;
  std::string refused;
  try {
    thread = std::thread([this, index = r.index, self = r.slot] {
      name_this_thread(name_.substr(0, 12) + "-" + std::to_string(index));
      run(self);
    });
  } catch (const std::system_error& e) {
    refused = e.what();
  }
  std::lock_guard lock(mu_);
  if (thread.joinable()) {
    *r.slot = std::move(thread);
  } else {
    threads_.erase(r.slot);
    --alive_;
    --starting_;
    // The queued task waits for a worker there is or for a later start.
    if (!spawn_failure_logged_) {
      spawn_failure_logged_ = true;
      logger("src.core.pool")->error("[pool] {} cannot start a worker: {}", name_, refused);
    }
  }
  if (--spawning_ == 0 && stopping_) spawned_cv_.notify_all();
}

std::vector<std::thread> WorkerPool::leave_locked(std::thread self) {
  std::vector<std::thread> earlier = std::move(left_);
  left_.clear();
  left_.push_back(std::move(self));
  return earlier;
}

bool WorkerPool::reserve_watcher_locked() {
  if (watcher_alive_ || stopping_) return false;
  watcher_alive_ = true;
  ++spawning_;
  return true;
}

void WorkerPool::start_watcher() {
  if (auto hook = thread_start_hook()) (*hook)(*this);
  std::thread thread;
  std::string refused;
  try {
    thread = std::thread([this] {
      name_this_thread(name_.substr(0, 12) + "-w");
      watch();
    });
  } catch (const std::system_error& e) {
    refused = e.what();
  }
  std::lock_guard lock(mu_);
  if (thread.joinable()) {
    watcher_ = std::move(thread);
  } else {
    watcher_alive_ = false;
    // Without a watcher a task behind a blocking one waits for the next
    // post or the next free worker.
    logger("src.core.pool")->error("[pool] {} cannot start its watcher: {}", name_, refused);
  }
  if (--spawning_ == 0 && stopping_) spawned_cv_.notify_all();
}

bool WorkerPool::post(std::function<void()> task) {
  bool arm_watcher = false, watcher_to_start = false;
  std::optional<Reserved> start;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(Task{context::carry(std::move(task)), std::chrono::steady_clock::now()});
    const bool spare = !parked_.empty() || alive_ < limit_;
    if (needs_worker() && add_worker_locked(&start)) {
      // A parked worker was woken or a new one reserved for it.
    } else if ((running_ > 0 || needs_worker()) && (!watching_ || (dozing_ && spare))) {
      // Left to a running worker: make sure it is not stuck in a long task.
      watching_ = true;
      dozing_ = false;
      arm_watcher = true;
      watcher_to_start = reserve_watcher_locked();
    }
  }
  // Threads start with the lock let go: the other posts never wait for it.
  if (start) start_reserved(*start);
  if (watcher_to_start) start_watcher();
  if (arm_watcher) watch_cv_.notify_one();
  return true;
}

bool WorkerPool::lock_free_for_tests() const {
  if (!mu_.try_lock()) return false;
  mu_.unlock();
  return true;
}

size_t WorkerPool::workers() const {
  std::lock_guard lock(mu_);
  return alive_;
}

size_t WorkerPool::parked() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void WorkerPool::stop(bool drain) {
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      drain_ = drain;
    }
    // A start reserved before the stop is let finish: its handle goes in
    // place before the joins below.
    spawned_cv_.wait(lock, [&] { return spawning_ == 0; });
    wake_parked_locked();
  }
  watch_cv_.notify_all();
  // No thread starts or leaves once stopping_ is set and the starts in
  // progress are done, so the lists stay as they are.
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  // A thread that left joins those that left before it.
  for (auto& t : left_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

bool WorkerPool::stop_until(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      drain_ = true;
    }
    wake_parked_locked();
    watch_cv_.notify_all();
    // A worker leaving its task under stopping_ wakes this wait.
    if (!watch_cv_.wait_until(lock, deadline, [&] { return running_ == 0 && tasks_.empty(); }))
      return false;
  }
  stop(true);
  return true;
}

void WorkerPool::watch() {
  std::unique_lock lock(mu_);
  auto last_busy = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (!watching_) {
      const auto armed = [&] { return stopping_ || watching_; };
      if (shrink_.after.count() == 0) {
        watch_cv_.wait(lock, armed);
      } else if (!watch_cv_.wait_for(lock, shrink_.after, armed) && watcher_.joinable()) {
        // Nothing to watch for that long: the next post that needs a
        // watcher starts one. (A watcher whose start is still being
        // finished has no handle to give yet; it waits another spell.)
        watcher_alive_ = false;
        std::vector<std::thread> earlier = leave_locked(std::move(watcher_));
        lock.unlock();
        for (auto& t : earlier) t.join();
        release_thread_heap_end();
        return;
      }
      last_busy = std::chrono::steady_clock::now();
      continue;
    }
    if (parked_.empty() && alive_ >= limit_) {
      // Every worker is inside a task or on its way to one, so there is
      // nobody to wake or start. A worker parks only when the queue is
      // empty; the post that then holds a task back ends the doze.
      dozing_ = true;
      watch_cv_.wait(lock, [&] { return stopping_ || !dozing_; });
      last_busy = std::chrono::steady_clock::now();
      continue;
    }
    watch_cv_.wait_for(lock, kStallAfter);
    if (stopping_) break;
    auto now = std::chrono::steady_clock::now();
    if (tasks_.empty()) {
      if (now - last_busy >= kWatchIdle) watching_ = false;
      continue;
    }
    last_busy = now;
    // One worker for each task that has waited too long, beyond those the
    // workers already woken or starting will take.
    size_t stale = 0;
    for (const Task& t : tasks_) {
      if (now - t.queued_at < kStallAfter) break;
      ++stale;
    }
    std::vector<Reserved> starts;
    for (size_t on_way = wakes_ + starting_; on_way < stale; ++on_way) {
      std::optional<Reserved> start;
      if (!add_worker_locked(&start)) break;
      if (start) starts.push_back(*start);
    }
    if (!starts.empty()) {
      lock.unlock();
      for (const Reserved& r : starts) start_reserved(r);
      lock.lock();
    }
  }
}

void WorkerPool::wake_parked_locked() {
  for (Parked* p : parked_) p->cv.notify_one();
}

bool WorkerPool::park_locked(std::unique_lock<std::mutex>& lock,
                             std::optional<std::chrono::milliseconds> limit) {
  Parked me;
  parked_.push_back(&me);
  const auto woken = [&] { return stopping_ || me.woken; };
  bool up = true;
  if (limit) {
    up = me.cv.wait_for(lock, *limit, woken);
  } else {
    me.cv.wait(lock, woken);
  }
  if (me.woken) {
    --wakes_;
  } else {
    parked_.erase(std::find(parked_.begin(), parked_.end(), &me));
  }
  return up;
}

void WorkerPool::run(std::list<std::thread>::iterator self) {
  bool fresh = true;
  bool was_running = false;
  std::optional<Reserved> start;
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      if (fresh) --starting_;
      fresh = false;
      if (was_running && --running_ == 0 && stopping_) watch_cv_.notify_all();
      was_running = false;
      while (tasks_.empty() && !stopping_) {
        if (shrink_.after.count() > 0 && alive_ > shrink_.keep) {
          if (!park_locked(lock, shrink_.after)) {
            // Parked that long with nobody waking it: one worker too many,
            // unless some others left meanwhile or a task came that the
            // running workers were to take.
            if (alive_ > shrink_.keep && tasks_.empty() && self->joinable()) {
              --alive_;
              std::vector<std::thread> earlier = leave_locked(std::move(*self));
              threads_.erase(self);
              lock.unlock();
              for (auto& t : earlier) t.join();
              release_thread_heap_end();
              return;
            }
            continue;
          }
        } else {
          park_locked(lock, std::nullopt);
        }
      }
      if (tasks_.empty() || (stopping_ && !drain_)) return;
      task = std::move(tasks_.front().fn);
      tasks_.pop_front();
      ++running_;
      was_running = true;
      if (!tasks_.empty() && needs_worker()) add_worker_locked(&start);
    }
    if (start) {
      start_reserved(*start);
      start.reset();
    }
    try {
      task();
    } catch (const Cancelled& e) {
      logger("src.core.pool")->error("[pool] {} task failed: {}", name_, e.what());
    } catch (const std::exception& e) {
      logger("src.core.pool")->error("[pool] {} task failed: {}", name_, e.what());
    } catch (...) {
      logger("src.core.pool")->error("[pool] {} task failed", name_);
    }
  }
}

}  // namespace korvana::core
