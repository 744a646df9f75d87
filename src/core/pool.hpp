// A pool of worker threads, up to a fixed number. Every task runs under the
// tenant that was current when it was posted.
//
// Threads start on demand: a pool that never gets work has none, and one
// grows, up to its limit, only when a task finds no worker to take it. A
// started worker stays parked while idle; with a shrink set, workers beyond
// the ones kept leave once parked that long, and so does the watcher, so a
// pool that grew under load gives its threads (stacks, per-thread state,
// the free end of each one's heap) back when the load is gone.
//
// Waking a parked thread costs far more than a short task, so a post wakes
// a parked worker (the one parked last, whose stack and heap are still in
// memory; those parked longest are the ones left to leave) or starts a new
// one only when the workers already awake cannot take the queued tasks
// themselves: each running worker takes the next task when it finishes. A
// watcher wakes (or starts) a worker for any task left queued longer than a
// millisecond, so a task never waits behind a blocking one.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvana::core {

// Workers beyond `keep` that stay parked for `after` leave; a later post
// starts them again. `after` zero: workers stay for the life of the pool.
struct PoolShrink {
  size_t keep = 0;
  std::chrono::milliseconds after{0};
};

class WorkerPool {
 public:
  using Shrink = PoolShrink;

  // A pool of at most `threads` workers (at least 1); none starts before
  // the first post. `name` labels the threads.
  WorkerPool(size_t threads, std::string name, Shrink shrink = {});
  ~WorkerPool();  // stop(true)
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false after stop. Exceptions escaping a task are logged
  // and swallowed so the worker goes on. When a worker cannot be started
  // (the system refuses a thread) the task stays queued for the workers
  // there are, or for the next one that starts; the refusal is logged.
  bool post(std::function<void()> task);

  // Stops accepting work; with `drain` the queued tasks still run. Joins.
  void stop(bool drain = true);
  // Stops accepting work; the queued tasks still run (a connection's close
  // callbacks are among them). Waits until `deadline` for the queued and
  // running ones. True: all ended and the workers are joined.
  // False: some task still runs; its worker is left to it, and the pool
  // must then outlive it (the caller leaks it rather than destroy it).
  bool stop_until(std::chrono::steady_clock::time_point deadline);

  // Test seam: `hook` runs on the thread about to start each worker or
  // watcher of any pool, just before the start; empty: none.
  static void on_thread_start_for_tests(std::function<void(WorkerPool&)> hook);
  // Test seam: whether the pool's lock is free now (tried, never waited
  // for).
  bool lock_free_for_tests() const;

  size_t limit() const { return limit_; }
  size_t workers() const;  // workers there are now (started, not left)
  size_t queued() const;
  size_t parked() const;  // workers parked now, not yet told to wake

 private:
  struct Task {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued_at;
  };

  void run(std::list<std::thread>::iterator self);
  // A parked worker's own wake-up: a post wakes the one that parked last.
  struct Parked {
    std::condition_variable cv;
    bool woken = false;  // (mu_)
  };
  // REQUIRES: `lock` holds mu_. Parks the calling worker until a post picks
  // it or the pool stops, for at most `limit` if given. False: the time ran
  // out.
  bool park_locked(std::unique_lock<std::mutex>& lock,
                   std::optional<std::chrono::milliseconds> limit);
  // REQUIRES: mu_ held. Wakes every parked worker (the pool stops).
  void wake_parked_locked();
  void watch();
  // REQUIRES: mu_ held, `self` this thread's handle. Hands the handle over
  // to be joined and takes those of the threads that left before, which
  // the caller joins once it has let go of mu_.
  std::vector<std::thread> leave_locked(std::thread self);
  // REQUIRES: mu_ held. More tasks are queued than the workers awake (inside
  // a task, woken or just started) will take.
  bool needs_worker() const { return tasks_.size() > running_ + wakes_ + starting_; }
  // A worker counted in (alive, starting) whose thread is yet to be
  // started, outside mu_, by `start_reserved`.
  struct Reserved {
    std::list<std::thread>::iterator slot;
    size_t index = 0;
  };
  // REQUIRES: mu_ held. Gets one more worker to the queue: wakes a parked
  // one, else reserves a new one below the limit in `*start`, which the
  // caller starts once it has let go of mu_ (a thread start takes long, and
  // every post would wait behind it). False when every worker is already
  // busy or on its way.
  bool add_worker_locked(std::optional<Reserved>* start);
  // REQUIRES: mu_ not held. Starts a reserved worker; when the system
  // refuses the thread, gives its place back (the task stays queued).
  void start_reserved(const Reserved& r);
  // REQUIRES: mu_ held. True when the watcher is to be started (outside
  // mu_, by `start_watcher`) on first need.
  bool reserve_watcher_locked();
  void start_watcher();

  const std::string name_;
  const size_t limit_;
  const Shrink shrink_;
  mutable std::mutex mu_;
  std::condition_variable watch_cv_;
  std::deque<Task> tasks_;
  size_t running_ = 0;     // workers inside a task (mu_)
  std::vector<Parked*> parked_;  // those not yet told to wake, the last parked last (mu_)
  size_t wakes_ = 0;       // parked workers told to wake, not yet up (mu_)
  size_t starting_ = 0;    // workers started, not yet at the queue (mu_)
  bool watching_ = false;  // the watcher is polling the queue (mu_)
  bool dozing_ = false;    // the watcher waits for a parked worker (mu_)
  bool stopping_ = false;
  bool drain_ = true;
  bool spawn_failure_logged_ = false;  // (mu_)
  bool watcher_alive_ = false;         // (mu_)
  size_t spawning_ = 0;                // threads reserved, their start not yet done (mu_)
  std::condition_variable spawned_cv_;  // spawning_ back to zero while stopping
  size_t alive_ = 0;                   // workers started and not left (mu_)
  std::list<std::thread> threads_;     // those workers (mu_)
  std::thread watcher_;                // (mu_)
  // Threads that left, not yet joined (mu_): each one leaving joins those
  // before it, and stop joins the last.
  std::vector<std::thread> left_;
};

}  // namespace korvana::core
