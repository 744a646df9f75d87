/*
 * Passes stream pieces from a producer to the connection that writes them, through one bounded
 * queue guarded by mu_. A push queues a piece and calls the wake function, and the connection
 * answers by draining the queue with take(). request_close() stops new pieces but leaves the
 * queued ones to be taken, while end() drops them and runs the close callbacks. Outside functions
 * are copied or moved out under the lock and called after it is released, so they may call back
 * into the channel.
 */
#include "src/http/stream_state.hpp"

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"

namespace korvana::http {

bool StreamChannel::Impl::push(std::string bytes) {
  StreamPiece piece;
  piece.prefix = std::move(bytes);
  return push(std::move(piece));
}

bool StreamChannel::Impl::push(StreamPiece piece) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return false;
    // Over the limit the oldest pieces go and the push still succeeds: with max_queued 2, pushing
    // a, b, c leaves b, c.
    queue_.push_back(std::move(piece));
    while (queue_.size() > max_queued) queue_.pop_front();
    // Empty until attach(); the piece then simply waits in the queue.
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

void StreamChannel::Impl::request_close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return;
    closing_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

void StreamChannel::Impl::add_close_callback(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock hold as the push_back, so end() cannot collect the list in
    // between and miss this callback. After end() the callback runs at once.
    if (!ended_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  run_callbacks({std::move(fn)});
}

void StreamChannel::Impl::attach(std::function<void()> wake_fn,
                                 std::function<void(std::function<void()>)> dispatch_fn) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake_fn);
  dispatch_ = std::move(dispatch_fn);
}

bool StreamChannel::Impl::take(std::deque<StreamPiece>& out) {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // push() refuses pieces once closing_ is set, so true here means that no later batch will
  // follow.
  return closing_;
}

void StreamChannel::Impl::end() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    callbacks.swap(callbacks_);
    // dispatch_ stays set, because callbacks added after the end still go through it.
    wake_ = nullptr;
  }
  run_callbacks(std::move(callbacks));
}

bool StreamChannel::Impl::is_ended() const {
  std::lock_guard lock(mu_);
  return ended_ || closing_;
}

void StreamChannel::Impl::run_callbacks(std::vector<std::function<void()>> callbacks) {
  if (callbacks.empty()) return;
  // The closure owns the callbacks and a copy of the tenant, so it does not need this object when
  // it runs later on another thread.
  auto run = [tenant = tenant, callbacks = std::move(callbacks)] {
    context::TenantScope scope(tenant);
    for (const auto& fn : callbacks) {
      try {
        // Caught one by one, so a callback that fails does not keep the rest from running.
        fn();
      } catch (const std::exception& e) {
        core::logger("src.http.server")->error("[http] stream close callback failed: {}", e.what());
      }
    }
  };
  std::function<void(std::function<void()>)> dispatch;
  {
    std::lock_guard lock(mu_);
    dispatch = dispatch_;
  }
  if (dispatch) {
    dispatch(std::move(run));
  } else {
    run();
  }
}

bool StreamChannel::send(std::string bytes) { return impl_->push(std::move(bytes)); }

// `owner` must keep the bytes at `data` alive until the piece is dropped; they are queued without
// a copy.
bool StreamChannel::send_shared(std::string prefix, std::shared_ptr<const void> owner,
                                const char* data, size_t size, std::string suffix) {
  return impl_->push(StreamPiece{std::move(prefix), std::move(owner),
                                 std::string_view(data, size), std::move(suffix)});
}

bool StreamChannel::send_event(const Json& data) {
  return impl_->push("data: " + dump_http(data) + "\n\n");
}

bool StreamChannel::send_comment(std::string_view text) {
  return impl_->push(": " + std::string(text) + "\n\n");
}

void StreamChannel::close() { impl_->request_close(); }
bool StreamChannel::is_open() const { return !impl_->is_ended(); }
void StreamChannel::on_close(std::function<void()> fn) { impl_->add_close_callback(std::move(fn)); }
const std::string& StreamChannel::tenant() const { return impl_->tenant; }

}  // namespace korvana::http
