/*
 * Passes JSON events between threads, grouped by tenant id. publish() copies the tenant's list of
 * subscription states under a shared lock, builds one Published record and, with the lock
 * released, pushes the same pointer into each queue. A reader takes events through its
 * Subscription, either blocking in next() or calling try_next(), for instance after its waker has
 * run. The bus and the handle share ownership of a State, which refers back to the bus only
 * weakly, so a handle may outlive the bus. The bus lock and a queue's lock are never held
 * together.
 */
#include "src/events/event_bus.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/log.hpp"

namespace korvana::events {

namespace {

std::shared_ptr<spdlog::logger> event_bus_log() {
  static auto l = core::logger("webapp.event_bus");
  return l;
}

}  // namespace

// mu guards the queue, the drop count, the closed mark and the waker. tenant and bus are set
// before the state is shared and do not change afterwards, so they are read without the lock.
struct Subscription::State {
  std::string tenant;
  std::weak_ptr<EventBus::Impl> bus;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<PublishedPtr> queue;
  size_t dropped = 0;
  bool closed = false;
  // Held by shared pointer so that push() can copy it under the lock and still call it after
  // set_waker() or close() has replaced it.
  std::shared_ptr<const std::function<void()>> waker;

  // Queues `event`, dropping the oldest when full; then runs the waker.
  void push(const PublishedPtr& event) {
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(mu);
      // A publisher may still have this state in its copied list after close() took it off the
      // bus.
      if (closed) return;
      // With 64 events waiting, the next one removes the oldest, raises dropped by one and leaves
      // the queue at 64.
      if (queue.size() >= kQueueMax) {
        queue.pop_front();
        ++dropped;
      }
      queue.push_back(event);
      wake = waker;
    }
    cv.notify_one();
    // The lock is released by now, so the waker may call try_next() or pending() without deadlock.
    // A waker copied just before close() can still run after close() has returned, so what it
    // captures must stay valid that long.
    if (wake && *wake) (*wake)();
  }
};

// Publishing and stats() share mu; subscribing and closing take it exclusively. The resolver has
// its own mutex, so replacing it does not wait for work on the subscriber lists.
struct EventBus::Impl {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscription::State>>> subs;
  std::mutex resolver_mu;
  std::shared_ptr<const AudienceResolver> resolver;
};

// ---- Subscription ----

Subscription::Subscription(Subscription&& other) noexcept : state_(std::move(other.state_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Closing first takes the old queue off the bus before this handle lets go of it.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Subscription::~Subscription() { close(); }

std::optional<Json> Subscription::next(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  // The condition covers spurious wake-ups and events queued before the wait began. Only emptiness
  // is tested afterwards, so a closed subscription still hands out what it had queued.
  state_->cv.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->closed; });
  if (state_->queue.empty()) return std::nullopt;
  PublishedPtr event = std::move(state_->queue.front());
  state_->queue.pop_front();
  // Copies the record, as other queues may share the event; try_next() avoids the copy.
  return event->record;
}

PublishedPtr Subscription::try_next() {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty()) return nullptr;
  PublishedPtr event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

size_t Subscription::pending() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

size_t Subscription::dropped() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

// Events already queued do not trigger a new waker, so a reader should drain the queue once after
// installing it.
void Subscription::set_waker(std::function<void()> waker) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->waker = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
}

void Subscription::close() {
  if (!state_) return;
  bool was_open;
  {
    std::lock_guard lock(state_->mu);
    // Only the call that changes closed from false to true goes on to the bus, which makes
    // repeated calls harmless.
    was_open = !state_->closed;
    state_->closed = true;
    state_->waker.reset();
  }
  state_->cv.notify_all();
  if (was_open) {
    // This fails once the bus is gone, and then there is no list to leave.
    if (auto impl = state_->bus.lock()) {
      size_t remain = 0;
      bool removed = false;
      {
        std::unique_lock lock(impl->mu);
        auto it = impl->subs.find(state_->tenant);
        if (it != impl->subs.end()) {
          auto& list = it->second;
          auto pos = std::find(list.begin(), list.end(), state_);
          if (pos != list.end()) {
            list.erase(pos);
            removed = true;
          }
          remain = list.size();
          // Dropping the empty list keeps the tenant out of stats() and lets publish() return
          // early.
          if (list.empty()) impl->subs.erase(it);
        }
      }
      if (removed)
        event_bus_log()->info("[event_bus] -sub tenant={} remain={}", state_->tenant, remain);
    }
  }
}

bool Subscription::is_open() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->closed;
}

const std::string& Subscription::tenant() const {
  static const std::string kNone;
  return state_ ? state_->tenant : kNone;
}

// ---- EventBus ----

EventBus::EventBus() : impl_(std::make_shared<Impl>()) {}
EventBus::~EventBus() = default;

size_t EventBus::publish(const std::string& tenant_id, const Json& event) {
  if (tenant_id.empty()) return 0;
  std::vector<std::shared_ptr<Subscription::State>> targets;
  {
    std::shared_lock lock(impl_->mu);
    auto it = impl_->subs.find(tenant_id);
    if (it == impl_->subs.end()) return 0;
    // Pushing to a copy keeps wakers and queue locks outside the bus lock, so a waker may even
    // subscribe or close. A subscription added after this point misses the event.
    targets = it->second;
  }
  auto published = std::make_shared<Published>();
  published->record = event;
  if (!published->record.is_object() || !published->record.contains("ts"))
    published->record["ts"] = core::to_event_ts(core::now_utc());
  // Serialised once, after "ts" is in place, so the shared text matches the record.
  published->text = dump_http(published->record);
  std::shared_ptr<const AudienceResolver> resolver;
  {
    std::lock_guard lock(impl_->resolver_mu);
    // The copy lets the resolver run without the lock and keeps it alive if another thread
    // replaces it meanwhile.
    resolver = impl_->resolver;
  }
  if (resolver) {
    try {
      published->audience = (*resolver)(tenant_id, published->record);
    } catch (const std::exception& e) {
      event_bus_log()->warn("[event_bus] audience 解析失败 tenant={} err={}", tenant_id, e.what());
      // Null would mean everyone, so a failure must leave a value that is not null.
      published->audience = Json{{"unresolved", true}};
    }
  }
  PublishedPtr shared = std::move(published);
  size_t delivered = 0;
  for (const auto& target : targets) {
    // Caught for each queue, so one failure does not keep the event from the rest.
    try {
      target->push(shared);
      ++delivered;
    } catch (const std::exception& e) {
      event_bus_log()->warn("[event_bus] publish 异常 tenant={} err={}", tenant_id, e.what());
    }
  }
  return delivered;
}

Subscription EventBus::subscribe(const std::string& tenant_id) {
  auto state = std::make_shared<Subscription::State>();
  state->tenant = tenant_id;
  // This state is never registered and has no bus: next() returns at once and close() has nothing
  // to remove.
  if (tenant_id.empty()) {
    state->closed = true;
    return Subscription(std::move(state));
  }
  state->bus = impl_;
  size_t total;
  {
    std::unique_lock lock(impl_->mu);
    auto& list = impl_->subs[tenant_id];
    list.push_back(state);
    total = list.size();
  }
  event_bus_log()->info("[event_bus] +sub tenant={} total={}", tenant_id, total);
  return Subscription(std::move(state));
}

std::map<std::string, size_t> EventBus::stats() const {
  std::map<std::string, size_t> out;
  std::shared_lock lock(impl_->mu);
  for (const auto& [tenant, list] : impl_->subs) out[tenant] = list.size();
  return out;
}

void EventBus::set_audience_resolver(AudienceResolver resolver) {
  // An empty function is stored as a null pointer, which makes publish() leave the audience null.
  auto shared =
      resolver ? std::make_shared<const AudienceResolver>(std::move(resolver)) : nullptr;
  std::lock_guard lock(impl_->resolver_mu);
  impl_->resolver = std::move(shared);
}

// Tries the two keys in order and skips a value that is empty or not text: a "data_id" of "" with
// a "candidate_data_id" of "c7" gives "c7".
std::string event_candidate_key(const Json& record) {
  if (!record.is_object()) return "";
  auto data = record.find("data");
  if (data == record.end() || !data->is_object()) return "";
  for (const char* key : {"data_id", "candidate_data_id"}) {
    auto it = data->find(key);
    if (it != data->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "";
}

EventBus& bus() {
  static EventBus* instance = new EventBus();  // never destroyed: used until exit
  return *instance;
}

size_t publish(const std::string& tenant_id, const Json& event) {
  return bus().publish(tenant_id, event);
}

Subscription subscribe(const std::string& tenant_id) { return bus().subscribe(tenant_id); }

std::map<std::string, size_t> stats() { return bus().stats(); }

Json make_event(const std::string& type, Json data) {
  return Json{
      {"type", type}, {"ts", core::to_event_ts(core::now_utc())}, {"data", std::move(data)}};
}

}  // namespace korvana::events
