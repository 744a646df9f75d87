#include "src/core/cancel.hpp"

#include <map>

namespace korvana::core {

std::chrono::milliseconds Deadline::remaining() const {
  if (is_never()) return std::chrono::hours(24 * 365);
  auto left = at_ - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

struct CancelToken::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  size_t next_id = 1;
  std::map<size_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
  std::map<size_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
    state_->cv.notify_all();
  }
  for (auto& [_, fn] : callbacks) fn();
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
  fn();
  return sub;
}

CancelToken::Subscription::~Subscription() {
  if (!state_ || id_ == 0) return;
  auto st = std::static_pointer_cast<CancelToken::State>(state_);
  std::lock_guard lock(st->mu);
  st->callbacks.erase(id_);
}

void check(const CancelToken& token, Deadline deadline, const char* what) {
  token.check();
  if (deadline.expired()) throw DeadlineExceeded(what);
}

void sleep_for(std::chrono::milliseconds d, const CancelToken& token, Deadline deadline) {
  auto end = SteadyClock::now() + d;
  bool deadline_first = !deadline.is_never() && deadline.at() < end;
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
  std::unique_lock lock(mu);
  cv.wait_until(lock, end, [&] { return woken; });
  lock.unlock();
  if (token.cancelled()) throw Cancelled();
  if (deadline_first) throw DeadlineExceeded();
}

namespace {
thread_local bool t_serving_request = false;
}  // namespace

ServingRequest::ServingRequest() : was_active_(t_serving_request) { t_serving_request = true; }
ServingRequest::~ServingRequest() { t_serving_request = was_active_; }
bool ServingRequest::active() { return t_serving_request; }

SleepFn real_sleep() {
  return [](std::chrono::milliseconds d, const CancelToken& token) { sleep_for(d, token); };
}

}  // namespace korvana::core
