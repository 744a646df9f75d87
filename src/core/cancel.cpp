/*
 * Implements cancellation through a shared, locked state, along with the waits and per-thread
 * marks used around it. Callbacks sit in a map under the state's mutex; cancel() takes them out
 * one by one and runs them unlocked, and a subscription ending at that moment meets it through the
 * running id and the condition variable. The thread-local marks need no lock, as each thread sees
 * its own. The serving stop is one process-wide token, replaced when the last overlapping stop
 * ends.
 */
#include "src/core/cancel.hpp"

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "src/core/turn_yield.hpp"

namespace korvana::core {

std::chrono::milliseconds Deadline::remaining() const {
  if (is_never()) return std::chrono::hours(24 * 365);
  auto left = at_ - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounds up, so 0.3 ms left reads as 1 ms and zero means expired.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

struct CancelToken::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // Ids start at 1 and are not reused, so 0 can mean both "no subscription" and "nothing running".
  size_t next_id = 1;
  std::map<size_t, std::function<void()>> callbacks;
  // The callback cancel() is running now, outside the mutex, and its thread.
  size_t running = 0;
  std::thread::id running_on;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

// Callbacks run one at a time outside the mutex. Each leaves the map just
// before it runs, so a subscription ended meanwhile either removes a callback
// that never runs or waits for the running one to return: what it refers to
// (a waiter's mutex and condition) is never touched after the waiter left.
void CancelToken::cancel() {
  std::unique_lock lock(state_->mu);
  // A second cancel() returns at once, even while the first is still running callbacks.
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->cv.notify_all();
  while (!state_->callbacks.empty()) {
    auto first = state_->callbacks.begin();
    std::function<void()> fn = std::move(first->second);
    state_->running = first->first;
    state_->running_on = std::this_thread::get_id();
    state_->callbacks.erase(first);
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // The mark is cleared before the exception leaves, or a reset() waiting for this id would
      // never wake. Callbacks still in the map are not run.
      lock.lock();
      state_->running = 0;
      state_->cv.notify_all();
      throw;
    }
    lock.lock();
    state_->running = 0;
    state_->cv.notify_all();
  }
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

void CancelToken::check() const {
  if (cancelled()) throw Cancelled();
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      sub.id_ = state_->next_id++;
      state_->callbacks.emplace(sub.id_, std::move(fn));
      sub.state_ = state_;
      return sub;
    }
  }
  // Already cancelled: `fn` runs on the caller's thread before this returns, so the caller must
  // not hold a lock that `fn` takes. The returned handle is empty.
  fn();
  return sub;
}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Ends the old subscription first; overwriting it would leave its callback registered with no
    // handle to remove it.
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool CancelToken::Subscription::try_reset() noexcept {
  // A moved-from handle can keep its id but has no state, so either one missing means there is
  // nothing to end.
  if (!state_ || id_ == 0) {
    state_.reset();
    id_ = 0;
    return true;
  }
  auto st = std::static_pointer_cast<CancelToken::State>(state_);
  {
    std::lock_guard lock(st->mu);
    // Removed before it ran (it never will), already run, or ended from
    // inside its own callback: nothing to wait for.
    if (st->callbacks.erase(id_) == 0 && st->running == id_ &&
        st->running_on != std::this_thread::get_id())
      return false;
  }
  state_.reset();
  id_ = 0;
  return true;
}

void CancelToken::Subscription::reset() noexcept {
  if (try_reset()) return;
  // The local pointer keeps the mutex and condition alive during the wait, even if the last token
  // goes away.
  auto st = std::static_pointer_cast<CancelToken::State>(std::exchange(state_, nullptr));
  const size_t id = std::exchange(id_, 0);
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->running != id; });
}

void check(const CancelToken& token, Deadline deadline, const char* what) {
  token.check();
  if (deadline.expired()) throw DeadlineExceeded(what);
}

void sleep_for(std::chrono::milliseconds d, const CancelToken& token, Deadline deadline) {
  auto end = SteadyClock::now() + d;
  bool deadline_first = !deadline.is_never() && deadline.at() < end;
  // With d = 500 ms and 200 ms to the deadline, the wait ends after 200 ms and throws.
  if (deadline_first) end = deadline.at();
  token.check();
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto sub = token.on_cancel([&] {
    std::lock_guard g(mu);
    woken = true;
    cv.notify_all();
  });
  // Locked only after subscribing, because an already cancelled token runs the callback inside
  // on_cancel, and the callback takes `mu`. Being declared after `sub`, the lock is also released
  // first on unwinding, before `sub` may wait for a running callback.
  std::unique_lock lock(mu);
  cv.wait_until(lock, end, [&] { return woken; });
  lock.unlock();
  // Cancellation is looked at first, so it wins when the deadline passes at the same time.
  if (token.cancelled()) throw Cancelled();
  if (deadline_first) throw DeadlineExceeded();
}

namespace {
thread_local bool t_serving_request = false;
}  // namespace

// The earlier value is kept so that the end of a nested scope leaves the outer one active.
ServingRequest::ServingRequest() : was_active_(t_serving_request) { t_serving_request = true; }
ServingRequest::~ServingRequest() { t_serving_request = was_active_; }
bool ServingRequest::active() { return t_serving_request; }

namespace {
thread_local uint64_t t_waits_on_others = 0;
}  // namespace

void note_wait_on_others() noexcept { ++t_waits_on_others; }
uint64_t waits_on_others() noexcept { return t_waits_on_others; }

namespace {
thread_local bool t_yields_turns = false;
thread_local std::chrono::nanoseconds t_waited_on_others{0};
}  // namespace

YieldTurnsScope::YieldTurnsScope() : previous_(t_yields_turns) { t_yields_turns = true; }
YieldTurnsScope::~YieldTurnsScope() { t_yields_turns = previous_; }
bool yields_turns() noexcept { return t_yields_turns; }
void add_waited_on_others(std::chrono::nanoseconds waited) noexcept {
  t_waited_on_others += waited;
}
std::chrono::nanoseconds waited_on_others() noexcept { return t_waited_on_others; }

SleepFn real_sleep() {
  return [](std::chrono::milliseconds d, const CancelToken& token) { sleep_for(d, token); };
}

namespace {
struct ServingStop {
  std::mutex mu;
  CancelToken token;
  int stops = 0;
};
ServingStop& serving_stop_state() {
  static ServingStop* s = new ServingStop();  // used until the process ends
  return *s;
}
}  // namespace

CancelToken serving_stop() {
  ServingStop& s = serving_stop_state();
  std::lock_guard lock(s.mu);
  // The copy shares its state with later stops until the token is replaced; after that, a caller
  // has to ask again for the fresh one.
  return s.token;
}

void begin_serving_stop() {
  ServingStop& s = serving_stop_state();
  CancelToken token;
  {
    std::lock_guard lock(s.mu);
    ++s.stops;
    token = s.token;
  }
  // Cancelled outside the lock, since a callback may call serving_stop(), which takes the same
  // mutex.
  token.cancel();
}

void end_serving_stop() {
  ServingStop& s = serving_stop_state();
  std::lock_guard lock(s.mu);
  // With two overlapping stops the count goes 2, 1, 0, and only the last end puts in a new token.
  // Copies handed out before stay cancelled.
  if (s.stops > 0 && --s.stops == 0 && s.token.cancelled()) s.token = CancelToken();
}

}  // namespace korvana::core
