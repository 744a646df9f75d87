// The client's live event channel to the cloud server, and its side of the
// server's stop flag.
//
// Any thread hands an event to the pusher and goes on at once; one daemon
// thread ("event-pusher", started with the first event) posts the events in
// queue order to POST /api/sync/rpa-event with a 5 s limit. The channel is
// lossy: at most 256 events wait (a new one displaces the oldest), events
// without an address or credential are discarded, and a failed post drops
// its event. Alerts are "alert" events with a normalised level and optional
// de-duplication by key (60 s unless the caller says otherwise).
//
//   link::push_event("progress", record);
//   link::push_alert("warning", "RPA 已暂停 300s", text, "rpa_paused");
//   if (link::check_should_stop()) { stop(); link::ack_stop(); }
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::link {

inline constexpr size_t kEventQueueMax = 256;
inline constexpr double kAlertDedupTtlSeconds = 60.0;

// "warn"/"warning" -> "warning", "err"/"error" -> "error", "info"/"debug" ->
// "info", "critical"; anything else, or nothing, -> "warning". Trimmed and
// lower-cased first.
std::string normalize_alert_level(std::string_view level);

class EventPusher {
 public:
  // Seconds since the epoch, for de-duplication; the installed UTC clock
  // when empty. With `autostart` false no sender thread is ever started
  // (tests drain the queue with deliver_next).
  using Clock = std::function<double()>;
  explicit EventPusher(Clock clock = {}, bool autostart = true);
  ~EventPusher();
  EventPusher(const EventPusher&) = delete;
  EventPusher& operator=(const EventPusher&) = delete;

  // Queues {type, data ({} when null), ts (UTC ISO + "Z")}. Never throws or
  // blocks.
  void push_event(std::string_view type, Json data = Json::object());

  // True when queued; false when a recent alert with the same key
  // suppressed it (the key is recorded before sending) or queuing failed.
  // The record is {level, title, message, scope} with `extra`'s keys
  // merged on top.
  bool push_alert(std::string_view level, std::string_view title, std::string_view message,
                  std::string_view scope, std::optional<std::string> dedup_key = std::nullopt,
                  std::optional<double> dedup_ttl = std::nullopt, Json extra = Json::object());

  // Takes the next envelope (waiting up to `wait`) and posts it. False when
  // nothing was waiting.
  bool deliver_next(std::chrono::milliseconds wait);

  size_t queued() const;
  // Copies of the waiting envelopes, oldest first.
  std::vector<Json> waiting() const;

 private:
  void ensure_sender();
  void sender_loop();

  Clock clock_;
  bool autostart_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> queue_;
  bool sender_started_ = false;
  std::mutex dedup_mu_;
  std::map<std::string, double> dedup_;
};

// The process-wide pusher (lives for the whole process).
EventPusher& event_pusher();

void push_event(std::string_view type, Json data = Json::object());
bool push_alert(std::string_view level, std::string_view title, std::string_view message,
                std::string_view scope, std::optional<std::string> dedup_key = std::nullopt,
                std::optional<double> dedup_ttl = std::nullopt, Json extra = Json::object());

// GET /api/sync/should-stop (3 s): true only on a 200 whose `should_stop` is
// true. Without address or credential, on any other status and on any
// failure, false. Blocking.
bool check_should_stop();

// POST /api/sync/stop-ack (3 s, empty body); failures are ignored. Does
// nothing without address or credential. Blocking.
void ack_stop();

}  // namespace korvana::link
