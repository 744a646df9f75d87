// Deadlines, cancel tokens and interruptible waits.
//
// Every wait in the system (sleep, HTTP call, browser call, lock) takes a
// Deadline and a CancelToken. Expiry throws DeadlineExceeded, cancellation
// throws Cancelled; RAII releases whatever the unwinding scope held.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvana::core {

using SteadyClock = std::chrono::steady_clock;

// A stop is not a failure, so Cancelled stands outside std::exception: a
// handler of std::exception written for failures lets it pass on to the code
// that asked for the stop, with nothing to rethrow by hand. Catch it by name
// only where a stop must end quietly or be reported: a thread's entry, a
// worker's task, a job's or action's result.
class Cancelled {
 public:
  explicit Cancelled(std::string what = "Cancelled")
      : what_(std::make_shared<const std::string>(std::move(what))) {}
  const char* what() const noexcept { return what_->c_str(); }

 private:
  std::shared_ptr<const std::string> what_;  // shared: copies never throw
};

class DeadlineExceeded : public std::runtime_error {
 public:
  explicit DeadlineExceeded(const std::string& what = "Timeout exceeded")
      : std::runtime_error(what) {}
};

// A bounded wait for shared capacity (a pool of handlers, a cap on calls
// in flight) ran out while a request was being served: the caller should
// come back later. The HTTP layer answers it 503 with Retry-After.
class Overloaded : public std::runtime_error {
 public:
  explicit Overloaded(const std::string& what = "Service busy, retry later",
                      int retry_after_seconds = 5)
      : std::runtime_error(what), retry_after_(retry_after_seconds) {}
  int retry_after_seconds() const { return retry_after_; }

 private:
  int retry_after_;
};

// A point in steady time after which a wait gives up; `never()` waits on.
class Deadline {
 public:
  Deadline() : at_(SteadyClock::time_point::max()) {}
  explicit Deadline(SteadyClock::time_point at) : at_(at) {}
  static Deadline never() { return Deadline(); }
  static Deadline after(std::chrono::milliseconds d) {
    return Deadline(SteadyClock::now() + d);
  }
  static Deadline after_seconds(double s) {
    return after(std::chrono::milliseconds(static_cast<long long>(s * 1000)));
  }
  bool is_never() const { return at_ == SteadyClock::time_point::max(); }
  bool expired() const { return !is_never() && SteadyClock::now() >= at_; }
  SteadyClock::time_point at() const { return at_; }
  // Time left, zero when expired; a large value for never().
  std::chrono::milliseconds remaining() const;
  // The earlier of the two.
  Deadline min(Deadline other) const { return other.at_ < at_ ? other : *this; }

 private:
  SteadyClock::time_point at_;
};

// Shared cancellation state: copies of a token see the same cancel().
// A default-constructed token can be cancelled too; `none()` gives a token
// that is never cancelled by anyone else.
class CancelToken {
 public:
  CancelToken();
  static CancelToken none() { return CancelToken(); }

  void cancel();
  bool cancelled() const;
  // Throws Cancelled when cancelled.
  void check() const;

  // Calls `fn` once on cancel (at once when already cancelled). The callback
  // is removed when the returned handle is destroyed; when cancel() is
  // running it on another thread just then, the destruction waits for it to
  // return. `fn` must not block.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    // Ends the subscription now, as the destruction does.
    void reset() noexcept;
    // Ends it unless cancel() is running its callback on another thread just
    // then; false (and still subscribed) in that case.
    bool try_reset() noexcept;

   private:
    friend class CancelToken;
    std::shared_ptr<void> state_;
    size_t id_ = 0;
  };
  Subscription on_cancel(std::function<void()> fn) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Throws Cancelled or DeadlineExceeded when either applies.
void check(const CancelToken& token, Deadline deadline, const char* what = "Timeout exceeded");

// Sleeps `d`, waking at once on cancellation (throws Cancelled). When the
// deadline comes before the end of the sleep, throws DeadlineExceeded at the
// deadline.
void sleep_for(std::chrono::milliseconds d, const CancelToken& token = CancelToken::none(),
               Deadline deadline = Deadline::never());

// Waits on `cv` with `lock` until `pred` holds; throws on cancel or deadline.
// `cv` is notified on cancel through a subscription.
template <class Pred>
void wait_for_condition(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        Pred pred, const CancelToken& token, Deadline deadline,
                        const char* what = "Timeout exceeded") {
  for (;;) {
    if (token.cancelled()) throw Cancelled();
    // The subscription runs its callback at once when the token is already
    // cancelled; the callback takes the mutex, so it must not be held here.
    lock.unlock();
    auto sub = token.on_cancel([&cv, m = lock.mutex()] {
      std::lock_guard g(*m);
      cv.notify_all();
    });
    lock.lock();
    // Ending the subscription while cancel() runs its callback means waiting
    // for that callback, which takes the mutex: only then is it released.
    // Returns whether the mutex stayed held throughout.
    auto end = [&] {
      if (sub.try_reset()) return true;
      lock.unlock();
      sub.reset();
      lock.lock();
      return false;
    };
    try {
      while (!pred()) {
        if (token.cancelled()) throw Cancelled();
        if (deadline.is_never()) {
          cv.wait(lock);
        } else if (cv.wait_until(lock, deadline.at()) == std::cv_status::timeout && !pred()) {
          if (token.cancelled()) throw Cancelled();
          throw DeadlineExceeded(what);
        }
      }
    } catch (...) {
      end();
      throw;
    }
    // The condition holds under the mutex; if the mutex was let go meanwhile
    // it is looked at again.
    if (end() || pred()) return;
  }
}

// Marks the current thread as serving a request while alive (the HTTP
// server sets it around each handler). A wait for shared capacity made
// under it is bounded and ends in Overloaded; work outside requests
// (agent runs, scheduled jobs) waits under its own deadline instead.
class ServingRequest {
 public:
  ServingRequest();
  ~ServingRequest();
  ServingRequest(const ServingRequest&) = delete;
  ServingRequest& operator=(const ServingRequest&) = delete;
  // True on a thread inside a ServingRequest.
  static bool active();

 private:
  bool was_active_;
};

// Counts, per thread, the points where it has waited or may have waited
// for what another thread holds (the database's one writer). The HTTP
// server keeps a handler that reaches one off its I/O threads: a loop that
// waits holds every connection it serves.
void note_wait_on_others() noexcept;
uint64_t waits_on_others() noexcept;

// Cancelled while a server's orderly stop runs (from its first step to its
// last): work that has not begun yet, such as a request still waiting for
// a place, gives up rather than finish after its answer can no longer be
// sent. A fresh token stands once no stop runs.
CancelToken serving_stop();
// A stop's first and last steps; stops may overlap.
void begin_serving_stop();
void end_serving_stop();

// A sleep function that tests replace to run without real waiting.
using SleepFn = std::function<void(std::chrono::milliseconds, const CancelToken&)>;
SleepFn real_sleep();

}  // namespace korvana::core
