// The live event feed of each tenant: in-process publish and subscribe.
//
// An event record is a JSON object {"type", "ts", "data"}; "ts" is UTC ISO
// text plus "Z" and is added at publication when the publisher gave none.
// Every subscriber has its own queue of at most kQueueMax events; when it is
// full the oldest event is dropped, so a slow reader never holds up a
// publisher. Nothing is persisted: a restart empties every subscriber.
//
//   auto sub = bus().subscribe("c1");          // registered now
//   bus().publish("c1", {{"type", "progress"}, {"data", {{"n", 1}}}});
//   auto event = sub.next(std::chrono::seconds(1));   // the record
//   // sub's destructor removes the queue.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::events {

// Events one subscriber queue holds before the oldest is dropped.
inline constexpr size_t kQueueMax = 64;

// One published event, shared by every queue it was handed to.
struct Published {
  Json record;       // {"type", "ts", "data", ...} as published
  std::string text;  // dump_http(record): compact, non-ASCII as is
  // Who of the tenant may receive it, as the bus's audience resolver said:
  // null for everyone; otherwise a record the reader of a stream decides
  // on (never part of `text`).
  Json audience;
};
using PublishedPtr = std::shared_ptr<const Published>;

// Decides, once per event, the event's audience (Published::audience);
// called on the publisher's thread, only when the tenant has subscribers.
// A resolver that throws leaves the audience {"unresolved": true}.
using AudienceResolver = std::function<Json(const std::string& tenant, const Json& record)>;

// The candidate key an event carries: its data's "data_id", else its
// "candidate_data_id" (non-empty text); empty when it names none.
std::string event_candidate_key(const Json& record);

class EventBus;

// A subscriber's handle (RAII): the queue exists from `subscribe` until the
// handle is closed or destroyed. Movable, not copyable. Methods may be
// called from any thread; one consumer at a time is assumed.
class Subscription {
 public:
  struct State;

  Subscription() = default;  // closed, empty
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // The next event, waiting up to `timeout`; nothing when the wait ends
  // without one or the subscription is closed and drained.
  std::optional<Json> next(std::chrono::milliseconds timeout);
  // The next queued event without waiting (shared, not copied).
  PublishedPtr try_next();
  // Events waiting in the queue.
  size_t pending() const;
  // Events dropped from this queue because it was full.
  size_t dropped() const;
  // Called (outside any bus lock, on the publisher's thread) after each
  // event is queued; it must not block. Replaces an earlier waker. Pass
  // {} to remove it.
  void set_waker(std::function<void()> waker);
  // Removes the queue from the bus; later events are not received. Idempotent.
  void close();
  bool is_open() const;
  const std::string& tenant() const;

 private:
  friend class EventBus;
  explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class EventBus {
 public:
  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Hands `event` to every subscriber of `tenant_id` and returns how many
  // received it. 0 when the tenant id is empty or has no subscriber (the
  // event is then lost). A copy with "ts" = now (UTC, "Z") is published
  // when `event` has no "ts". Never waits on a subscriber; a failure on one
  // queue is logged and the others still receive the event.
  size_t publish(const std::string& tenant_id, const Json& event);

  // Registers a queue for `tenant_id` and returns its handle. An empty
  // tenant id gives a closed subscription that never yields an event.
  Subscription subscribe(const std::string& tenant_id);

  // Tenant id → number of open subscriptions; tenants without any are
  // absent.
  std::map<std::string, size_t> stats() const;

  // Replaces the audience resolver ({} : every event is for everyone).
  void set_audience_resolver(AudienceResolver resolver);

 private:
  friend class Subscription;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide bus.
EventBus& bus();

// Shorthands on the process-wide bus.
size_t publish(const std::string& tenant_id, const Json& event);
Subscription subscribe(const std::string& tenant_id);
std::map<std::string, size_t> stats();

// {"type": type, "ts": now, "data": data}.
Json make_event(const std::string& type, Json data = Json::object());

}  // namespace korvana::events
