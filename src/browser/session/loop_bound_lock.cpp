/*
 * Builds the lock from an atomic flag that waiters poll, plus a note of who took it and when. The
 * flag alone decides ownership; the note feeds the logs and holder(), and can be missing for a
 * moment after the flag is set.
 */
#include "src/browser/session/loop_bound_lock.hpp"

#include <pthread.h>

#include "src/core/log.hpp"

namespace korvana::browser {
namespace {

auto lock_log() { return core::logger("src.browser.session.lock"); }

double lock_steady_seconds() {
  return std::chrono::duration<double>(core::SteadyClock::now().time_since_epoch()).count();
}

std::string lock_thread_label() {
  char name[64] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "?";
  return name;
}

}  // namespace

LoopBoundLock::LoopBoundLock(std::string scope, Clock clock, core::SleepFn sleep)
    : scope_(std::move(scope)),
      clock_(clock ? std::move(clock) : Clock(lock_steady_seconds)),
      sleep_(sleep ? std::move(sleep) : core::real_sleep()) {}

bool LoopBoundLock::try_acquire(const std::string& label) {
  // exchange() tests and sets in one step: an old value of true means someone else holds the
  // token, and writing true again changes nothing.
  if (token_.exchange(true)) return false;
  std::lock_guard g(holder_mu_);
  holder_ = std::make_pair(lock_thread_label() + ":" + label, clock_());
  return true;
}

void LoopBoundLock::acquire(const std::string& label_in, const core::CancelToken& cancel) {
  const std::string label = lock_thread_label() + ":" + label_in;
  const double start = clock_();
  double next_log = kWaitLogFirstSeconds;
  while (token_.exchange(true)) {
    sleep_(kPoll, cancel);  // throws core::Cancelled, holding nothing
    cancel.check();
    const double waited = clock_() - start;
    if (waited >= next_log) {
      // Counted from the last threshold, so a long wait is logged at about 5, 35 and 65 s.
      next_log += kWaitLogEverySeconds;
      std::optional<std::pair<std::string, double>> h;
      {
        std::lock_guard g(holder_mu_);
        h = holder_;
      }
      // The note is empty when the holder has just changed and has not yet written its name.
      if (h) {
        lock_log()->warn("[LoopBoundLock scope={}] {} 等锁 {:.1f}s, 持有者={} 已持锁 {:.1f}s",
                         scope_, label, waited, h->first, clock_() - h->second);
      } else {
        lock_log()->warn("[LoopBoundLock scope={}] {} 等锁 {:.1f}s, 持有者未知(换手瞬间)", scope_,
                         label, waited);
      }
    }
  }
  const double now = clock_();
  {
    std::lock_guard g(holder_mu_);
    holder_ = std::make_pair(label, now);
  }
  if (now - start >= kWaitLogFirstSeconds) {
    lock_log()->info("[LoopBoundLock scope={}] {} 等锁 {:.1f}s 后获得", scope_, label, now - start);
  }
}

void LoopBoundLock::release() {
  {
    std::lock_guard g(holder_mu_);
    // Cleared before the token is freed; in the other order a new holder could write its note and
    // have it wiped here.
    holder_.reset();
  }
  token_.store(false);
}

std::optional<std::string> LoopBoundLock::holder() const {
  std::lock_guard g(holder_mu_);
  if (!holder_) return std::nullopt;
  return holder_->first;
}

LoopBoundLock& global_browser_lock() {
  static LoopBoundLock lock("global");
  return lock;
}

}  // namespace korvana::browser
