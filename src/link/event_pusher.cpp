/*
 * Moves events from the callers' threads to the server through a bounded in-memory queue, and
 * reads and acknowledges the server's stop flag with direct requests. push_alert builds a record
 * and hands it to push_event, which starts the sender thread on first use, queues an envelope and
 * wakes the sender; deliver_next takes envelopes off the front and posts them. mu_ guards the
 * queue and the started flag, dedup_mu_ the alert keys, and neither is held during a request.
 */
#include "src/link/event_pusher.hpp"

#include <pthread.h>

#include <thread>

#include "src/core/clock.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::link {
namespace {

auto pusher_log() { return core::logger("src.sync.event_pusher"); }

constexpr std::chrono::milliseconds kFlagTimeout{3000};

// A link needs both an address and credential headers; the requests in these functions are skipped
// when either is empty.
bool link_configured(const ServerAuth& auth) {
  return !auth.base_url.empty() && !auth.headers.empty();
}

}  // namespace

std::string normalize_alert_level(std::string_view level) {
  std::string l = core::lower(core::trim(level));
  if (l == "warn" || l == "warning") return "warning";
  if (l == "err" || l == "error") return "error";
  if (l == "info" || l == "debug") return "info";
  if (l == "critical") return "critical";
  return "warning";
}

EventPusher::EventPusher(Clock clock, bool autostart)
    : clock_(clock ? std::move(clock) : Clock([] { return core::epoch_seconds(); })),
      autostart_(autostart) {}

EventPusher::~EventPusher() = default;

// The started flag is tested and set under mu_, so two threads pushing their first events together
// still start one sender.
void EventPusher::ensure_sender() {
  if (!autostart_) return;
  std::lock_guard lock(mu_);
  if (sender_started_) return;
  sender_started_ = true;
  pusher_log()->info("[event_pusher] worker 启动");
  // The thread is detached and keeps using `this`, so a pusher with autostart on must live until
  // the process ends. The name has 12 characters; Linux allows 15 for a thread name.
  std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "event-pusher");
    sender_loop();
  }).detach();
}

void EventPusher::sender_loop() {
  for (;;) {
    try {
      // The one-second wait only bounds each pass; a push wakes the sender earlier through cv_.
      deliver_next(std::chrono::milliseconds(1000));
    } catch (...) {
      // deliver_next swallows its own failures; this keeps the thread alive
      // whatever happens.
    }
  }
}

void EventPusher::push_event(std::string_view type, Json data) {
  try {
    ensure_sender();
    // The timestamp is taken when the event is queued, so it stays right even if the post happens
    // much later.
    Json envelope{{"type", std::string(type)},
                  {"data", data.is_null() ? Json::object() : std::move(data)},
                  {"ts", core::to_event_ts(core::now_utc())}};
    {
      std::lock_guard lock(mu_);
      // Dropping the front before adding keeps the size at kEventQueueMax: with 256 waiting, event
      // 257 pushes out event 1.
      if (queue_.size() >= kEventQueueMax) queue_.pop_front();
      queue_.push_back(std::move(envelope));
    }
    cv_.notify_one();
  } catch (...) {
    // The channel is best effort; the caller never sees a failure.
  }
}

bool EventPusher::push_alert(std::string_view level, std::string_view title,
                             std::string_view message, std::string_view scope,
                             std::optional<std::string> dedup_key, std::optional<double> dedup_ttl,
                             Json extra) {
  try {
    std::string lvl = normalize_alert_level(level);
    if (dedup_key) {
      double ttl = dedup_ttl.value_or(kAlertDedupTtlSeconds);
      double now = clock_();
      std::lock_guard lock(dedup_mu_);
      // Expired keys are swept on each keyed alert, which also keeps the map from growing. With a
      // ttl of 60, a key recorded at 100 still suppresses at 160 (60 > 60 is false) and is gone at
      // 161.
      for (auto it = dedup_.begin(); it != dedup_.end();) {
        it = now - it->second > ttl ? dedup_.erase(it) : std::next(it);
      }
      if (dedup_.count(*dedup_key)) return false;
      // Suppressed repeats return before this, so they don't extend the window, which runs from
      // the last alert let through. The lock ends with this block, before push_event takes mu_.
      dedup_[*dedup_key] = now;
    }
    Json record{{"level", lvl},
                {"title", std::string(title)},
                {"message", std::string(message)},
                {"scope", std::string(scope)}};
    if (extra.is_object()) {
      // Assignment by key lets `extra` replace even level or title.
      for (auto& [k, v] : extra.items()) record[k] = v;
    }
    push_event("alert", std::move(record));
    return true;
  } catch (...) {
    return false;
  }
}

bool EventPusher::deliver_next(std::chrono::milliseconds wait) {
  Json envelope;
  {
    std::unique_lock lock(mu_);
    // The predicate is rechecked under the lock, so a spurious wake-up doesn't lead to reading an
    // empty queue.
    if (!cv_.wait_for(lock, wait, [this] { return !queue_.empty(); })) return false;
    envelope = std::move(queue_.front());
    // The envelope leaves the queue before the post, and the lock is released here so that pushes
    // don't wait on the network. A failed post is therefore not retried.
    queue_.pop_front();
  }
  ServerAuth auth = server_auth();
  if (!link_configured(auth)) return true;  // discarded: nowhere to send it
  try {
    core::HttpRequest req;
    req.method = "POST";
    req.url = auth.base_url + "/api/sync/rpa-event";
    req.headers = auth.headers;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_http(envelope);
    req.timeout = SHORT_TIMEOUT;
    core::http_request(req);  // the answer is not examined
  } catch (const std::exception& e) {
    pusher_log()->debug("[event_pusher] push 失败（忽略）: {}", e.what());
  }
  return true;
}

size_t EventPusher::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::vector<Json> EventPusher::waiting() const {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

EventPusher& event_pusher() {
  // Never destroyed: the sender thread runs until the process ends.
  static EventPusher* pusher = new EventPusher();
  return *pusher;
}

void push_event(std::string_view type, Json data) {
  event_pusher().push_event(type, std::move(data));
}

bool push_alert(std::string_view level, std::string_view title, std::string_view message,
                std::string_view scope, std::optional<std::string> dedup_key,
                std::optional<double> dedup_ttl, Json extra) {
  return event_pusher().push_alert(level, title, message, scope, std::move(dedup_key), dedup_ttl,
                                   std::move(extra));
}

bool check_should_stop() {
  ServerAuth auth = server_auth();
  if (!link_configured(auth)) return false;
  try {
    core::HttpRequest req;
    req.url = auth.base_url + "/api/sync/should-stop";
    req.headers = auth.headers;
    req.timeout = kFlagTimeout;
    core::HttpResponse resp = core::http_request(req);
    if (resp.status != 200) return false;
    Json reply = parse_json_or(resp.body, Json::object());
    if (!reply.is_object() || !reply.contains("should_stop")) return false;
    // The flag is read by kind: a boolean as it is, a number when not 0, a string, array or object
    // when not empty; null is false.
    const Json& v = reply["should_stop"];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.is_null() && !v.empty();
  } catch (const std::exception& e) {
    pusher_log()->debug("[event_pusher] should-stop 查询失败: {}", e.what());
    return false;
  }
}

void ack_stop() {
  ServerAuth auth = server_auth();
  if (!link_configured(auth)) return;
  try {
    core::HttpRequest req;
    req.method = "POST";
    req.url = auth.base_url + "/api/sync/stop-ack";
    req.headers = auth.headers;
    req.timeout = kFlagTimeout;
    core::http_request(req);
  } catch (const std::exception& e) {
    pusher_log()->debug("[event_pusher] stop-ack 失败: {}", e.what());
  }
}

}  // namespace korvana::link
