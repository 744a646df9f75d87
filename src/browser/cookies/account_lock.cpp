/*
 * Holds accounts under a server-side lock: a claim takes the lock and brings cookies, heartbeats
 * renew it, and a release gives it back. Renewals run on detached threads, each driving a
 * HeartbeatLoop shared with its starter. HttpAccountLockClient keeps such loops per account in a
 * mutex-guarded State and records a loss as a flag to poll. ClaimSession instead ties claim,
 * renewal and release to one scope and reports a loss through a callback. Requests go out only
 * when lock_server yields an address and credentials, and a process-wide slot hands out the client
 * in use.
 */
#include "src/browser/cookies/account_lock.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::browser {
namespace {

auto lock_client_log() { return core::logger("src.browser.cookies.account_lock"); }

constexpr std::chrono::milliseconds kLockCallLimit{15000};
// Transient failures in a row before the lock counts as lost. At a 15 s interval that is at least
// 45 s after the last good renewal.
constexpr int kMaxTransientStreak = 3;

// The server address and credential when cookies may travel there.
std::optional<link::ServerAuth> lock_server() {
  link::ServerAuth auth = link::server_auth();
  // Having no usable server is not an error here: claim then yields no cookies, a heartbeat is
  // transient, and release and push_cookies return false.
  if (auth.base_url.empty() || auth.headers.empty()) return std::nullopt;
  if (!cookie_safe_server_address(auth.base_url)) {
    lock_client_log()->warn(
        "[boss-lock] server address is neither https nor loopback; lock calls skipped");
    return std::nullopt;
  }
  return auth;
}

// Returns the response whatever its status, so each caller judges the codes itself. The query is
// appended as given and must already be encoded; a forced claim of account 7 ends in
// "/7/claim?force=true".
core::HttpResponse post_lock_route(const link::ServerAuth& auth, int64_t sid,
                                   const std::string& action, const Json& body,
                                   const std::string& query = "") {
  core::HttpRequest req;
  req.method = "POST";
  req.url = auth.base_url + "/api/sync/boss-accounts/" + std::to_string(sid) + "/" + action +
            (query.empty() ? "" : "?" + query);
  req.headers = auth.headers;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump_http(body);
  req.timeout = kLockCallLimit;
  req.connect_timeout = kLockCallLimit;
  return core::http_request(req);
}

// A name for the kind of transport failure, as log and error texts show it.
std::string lock_error_type(const core::HttpError& e) {
  switch (e.kind()) {
    case core::HttpError::kTimeout:
      return "TimeoutError";
    case core::HttpError::kCancelled:
      return "CancelledError";
    default:
      return "ConnectError";
  }
}

// Cancellation is left out, so a cancelled call ends at once instead of being sent again.
bool lock_error_retryable(const core::HttpError& e) {
  return e.kind() == core::HttpError::kNetwork || e.kind() == core::HttpError::kTimeout;
}

// A pause function in the options takes the place of the real sleep.
void lock_pause(const HttpAccountLockClient::Options& o, std::chrono::milliseconds d) {
  if (o.pause) {
    o.pause(d);
  } else {
    core::sleep_for(d);
  }
}

std::mutex lock_client_mu;
// Returns a reference so that set_account_lock can replace the client in place; call it only with
// lock_client_mu held.
std::shared_ptr<AccountLockClient>& lock_client_slot() {
  static std::shared_ptr<AccountLockClient> client = std::make_shared<HttpAccountLockClient>();
  return client;
}

}  // namespace

// ---- Renewal threads ----

// One renewal loop: waits an interval on its stop event, renews, and ends
// on a stop or a loss. Shared between its thread and its starter.
struct HeartbeatLoop {
  int64_t sid = 0;
  int64_t device = 0;
  std::chrono::milliseconds interval{15000};
  // Runs on the loop's thread without mu held, so a slow request does not block stop().
  std::function<HeartbeatResult()> renew;
  // May be empty; a loss then shows only in lock_lost and the log.
  std::function<void()> on_lost;
  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
  bool in_on_lost = false;      // (mu)
  std::thread::id thread;       // the loop's thread, once started (mu)
  // Atomic so that ClaimSession::lock_lost can read it without taking mu.
  std::atomic<bool> lock_lost{false};

  // Only asks the loop to end and returns at once. HttpAccountLockClient calls this while holding
  // its State mutex, which the loss callback also takes, so waiting here for that callback could
  // deadlock.
  void stop() {
    std::lock_guard g(mu);
    stop_requested = true;
    cv.notify_all();
  }

  // Stops the loop and returns once no `on_lost` runs or will run: what
  // the callback captured may go once this returns. Called from the
  // callback itself, it does not wait for itself.
  void stop_and_wait() {
    std::unique_lock lk(mu);
    stop_requested = true;
    cv.notify_all();
    // Inside the callback in_on_lost is still true and only this thread can clear it, so waiting
    // would never end.
    if (thread == std::this_thread::get_id()) return;
    // A renewal in flight is not waited for. When it returns, run() sees stop_requested and skips
    // the callback.
    cv.wait(lk, [this] { return !in_on_lost; });
  }

  // Daemon-style: the thread holds the loop and ends with it.
  static void start(const std::shared_ptr<HeartbeatLoop>& loop) {
    std::thread t = context::spawn([loop] {
      // Linux allows 15 characters in a thread name. The prefix takes 8, so the first 7 digits of
      // the account id survive.
      std::string name = "boss-hb-" + std::to_string(loop->sid);
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      {
        // Recorded before run(), so that stop_and_wait can recognise a call made from the
        // callback.
        std::lock_guard g(loop->mu);
        loop->thread = std::this_thread::get_id();
      }
      loop->run();
    });
    // The lambda's shared_ptr keeps the loop alive until run() returns, even if its starter has
    // dropped it.
    t.detach();
  }

  void run() {
    int streak = 0;
    for (;;) {
      {
        std::unique_lock lk(mu);
        // True means a stop was requested, and the loop ends without another renewal. False means
        // the interval passed, so the first renewal comes one interval after the start.
        if (cv.wait_for(lk, interval, [this] { return stop_requested; })) return;
      }
      HeartbeatResult r = renew();
      if (r == HeartbeatResult::kOk) {
        streak = 0;
        continue;
      }
      if (r == HeartbeatResult::kTransient) {
        // Failures one and two go back to waiting, and the third falls through to the loss path. A
        // good renewal in between starts the count again at zero, while kLost skips the count
        // altogether.
        if (++streak < kMaxTransientStreak) continue;
        lock_client_log()->warn(
            "[boss-lock] heartbeat transient streak={} escalated to LOST sid={} device={}", streak,
            sid, device);
      }
      // The callback is counted in before the loss shows, so whoever sees
      // the loss and then stops the loop waits for the callback; a loop
      // stopped meanwhile calls nobody (its owner may be gone).
      bool call = false;
      {
        std::lock_guard g(mu);
        call = on_lost && !stop_requested;
        in_on_lost = call;
      }
      lock_lost = true;
      lock_client_log()->warn("[boss-lock] LOCK LOST sid={} device={}; heartbeat stopped", sid,
                              device);
      if (call) {
        // An exception leaving the thread function would terminate the process. Swallowing it also
        // makes sure in_on_lost is cleared below, without which stop_and_wait would hang.
        try {
          on_lost();
        } catch (const std::exception& e) {
          lock_client_log()->warn("[boss-lock] on_lost callback failed sid={}: {}", sid, e.what());
        } catch (...) {
          lock_client_log()->warn("[boss-lock] on_lost callback failed sid={}", sid);
        }
        std::lock_guard g(mu);
        in_on_lost = false;
        cv.notify_all();
      }
      return;
    }
  }
};

// Held through a shared_ptr apart from the client, so that a loop outliving the client can notice
// through a weak_ptr that it is gone.
struct HttpAccountLockClient::State {
  Options options;
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<HeartbeatLoop>> loops;  // per account
  // A flag stays until start_heartbeat or clear_lock_lost removes it; stop_heartbeat leaves it
  // set.
  std::set<int64_t> lost;                                   // accounts whose lock was lost
};

struct ClaimSession::Renewal {
  std::shared_ptr<HeartbeatLoop> loop;
};

const char* heartbeat_result_text(HeartbeatResult r) {
  switch (r) {
    case HeartbeatResult::kOk:
      return "ok";
    case HeartbeatResult::kLost:
      return "lost";
    default:
      return "transient";
  }
}

// Https passes for any host. Plain http passes only when the parsed host is exactly one of the
// loopback names below, so a longer name that merely begins with localhost is refused.
bool cookie_safe_server_address(const std::string& base_url) {
  std::string url = core::lower(core::trim(base_url));
  if (url.rfind("https://", 0) == 0) return true;
  if (url.rfind("http://", 0) != 0) return false;
  auto u = core::parse_url(url);
  // A user part rules out a plain http address even when its host is loopback.
  if (!u || u->has_userinfo) return false;
  if (u->ipv6) return u->host == "::1";
  return u->host == "127.0.0.1" || u->host == "localhost";
}

HttpAccountLockClient::HttpAccountLockClient() : HttpAccountLockClient(Options{}) {}

HttpAccountLockClient::HttpAccountLockClient(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

// Signals the loops without joining them. Their threads hold copies of the options rather than the
// client, so a renewal in flight can finish after it is gone.
HttpAccountLockClient::~HttpAccountLockClient() {
  std::lock_guard g(state_->mu);
  for (auto& [sid, loop] : state_->loops) loop->stop();
}

// Returns nullopt both when no server is usable and when the reply carries no cookies. Refusals
// and transport failures are thrown as BossAccountLockError, with the code telling them apart.
std::optional<Json> HttpAccountLockClient::claim(int64_t server_account_id, int64_t device_id,
                                                 bool force, std::optional<int64_t> user_id) {
  auto auth = lock_server();
  if (!auth) {
    lock_client_log()->warn("[boss-lock] SYNC_SERVER_URL/AGENT_TOKEN 未配置，cloud claim 跳过");
    return std::nullopt;
  }
  Json body{{"device_id", device_id}};
  if (user_id) body["user_id"] = *user_id;
  core::HttpResponse resp;
  // At most two requests go out: a network error or time-out on the first is retried after a
  // second, and any other failure throws at once.
  for (int attempt = 0;; ++attempt) {
    try {
      resp = post_lock_route(*auth, server_account_id, "claim", body, force ? "force=true" : "");
      break;
    } catch (const core::HttpError& e) {
      const std::string type = lock_error_type(e);
      Json detail{{"exception", type}, {"msg", core::utf8_prefix(e.what(), 200)}};
      if (!lock_error_retryable(e))
        throw BossAccountLockError("network_error", "claim 异常 " + type + ": " + e.what(), detail);
      if (attempt == 0) {
        lock_client_log()->info("[boss-lock] claim network error, retry in 1s: {}: {}", type,
                                e.what());
        lock_pause(state_->options, std::chrono::seconds(1));
        continue;
      }
      throw BossAccountLockError(
          "network_error", "claim 网络异常 (retry 后仍失败) " + type + ": " + e.what(), detail);
    } catch (const std::exception& e) {
      throw BossAccountLockError(
          "network_error", std::string("claim 异常 error: ") + e.what(),
          {{"exception", "error"}, {"msg", core::utf8_prefix(e.what(), 200)}});
    }
  }
  // Must come before the general check for 400 and above, which would report a held lock as a
  // plain http_error.
  if (resp.status == 409) {
    Json reply = parse_json_or(resp.body, Json());
    Json detail;
    // A body that is not JSON is kept as shortened raw text; an empty body leaves the detail null.
    if (reply.is_null() && !resp.body.empty()) {
      detail = {{"raw", core::utf8_prefix(resp.body, 200)}};
    } else if (reply.is_object() && reply.contains("detail")) {
      // Unwraps the envelope, so {"detail": {"device_id": 5}} reaches the caller as {"device_id":
      // 5}.
      detail = reply["detail"];
    } else {
      detail = reply;
    }
    throw BossAccountLockError("locked", "BossAccount 已被占用", detail, 409);
  }
  if (resp.status >= 400) {
    throw BossAccountLockError("http_error", "claim HTTP " + std::to_string(resp.status),
                               {{"body", core::utf8_prefix(resp.body, 200)}},
                               static_cast<int>(resp.status));
  }
  // A reply that is not JSON reaches the caller as the parse error itself.
  Json reply = Json::parse(resp.body);
  Json cookies = reply.is_object() ? reply.value("cookies", Json()) : Json();
  lock_client_log()->info(
      "[boss-lock] CLAIM ok sid={} cookies={} ttl={}", server_account_id,
      cookies.is_array() ? cookies.size() : 0,
      reply.is_object() ? dump_http(reply.value("lock_ttl_seconds", Json())) : "null");
  // Only a missing or null value becomes nullopt; an empty array is returned as it is.
  if (cookies.is_null()) return std::nullopt;
  return cookies;
}

namespace {

// One renewal with the client's options (the retry pause).
HeartbeatResult lock_heartbeat_once(const HttpAccountLockClient::Options& options,
                                    int64_t server_account_id, int64_t device_id) {
  auto auth = lock_server();
  // Counted as transient, so a server setting that stays missing for three renewals in a row ends
  // the loop as a loss.
  if (!auth) return HeartbeatResult::kTransient;
  for (int attempt = 0;; ++attempt) {
    try {
      auto resp =
          post_lock_route(*auth, server_account_id, "heartbeat", {{"device_id", device_id}});
      if (resp.status == 409) {
        lock_client_log()->warn("[boss-lock] heartbeat 409: lock taken over sid={} device={}",
                                server_account_id, device_id);
        return HeartbeatResult::kLost;
      }
      // Any client error ends the lock at once, while a 5xx below is transient and gets further
      // renewals.
      if (resp.status >= 400 && resp.status < 500) {
        lock_client_log()->warn("[boss-lock] heartbeat HTTP {} sid={}: {}", resp.status,
                                server_account_id, core::utf8_prefix(resp.body, 200));
        return HeartbeatResult::kLost;
      }
      if (resp.status >= 500) return HeartbeatResult::kTransient;
      return HeartbeatResult::kOk;
    } catch (const core::HttpError& e) {
      // The retry belongs to the same renewal: two failed requests here add one to the streak in
      // run(), not two.
      if (lock_error_retryable(e) && attempt == 0) {
        lock_pause(options, std::chrono::seconds(1));
        continue;
      }
      lock_client_log()->warn("[boss-lock] heartbeat failed sid={}: {}: {}", server_account_id,
                              lock_error_type(e), e.what());
      return HeartbeatResult::kTransient;
    } catch (const std::exception& e) {
      lock_client_log()->warn("[boss-lock] heartbeat failed sid={}: {}", server_account_id,
                              e.what());
      return HeartbeatResult::kTransient;
    }
  }
}

}  // namespace

HeartbeatResult HttpAccountLockClient::heartbeat(int64_t server_account_id, int64_t device_id) {
  return lock_heartbeat_once(state_->options, server_account_id, device_id);
}

// Sent once, without a retry. Failures come back as false rather than as an exception, which suits
// the call from the ClaimSession destructor.
bool HttpAccountLockClient::release(int64_t server_account_id, int64_t device_id) {
  try {
    auto auth = lock_server();
    if (!auth) return false;
    auto resp = post_lock_route(*auth, server_account_id, "release", {{"device_id", device_id}});
    if (resp.status < 400)
      lock_client_log()->info("[boss-lock] RELEASE sid={} device={}", server_account_id, device_id);
    return resp.status < 400;
  } catch (const std::exception& e) {
    lock_client_log()->warn("[boss-lock] release failed sid={}: {}", server_account_id, e.what());
    return false;
  }
}

bool HttpAccountLockClient::push_cookies(int64_t server_account_id, int64_t device_id,
                                         const Json& cookies) {
  // A value that is no array, or an empty one, is turned down before any request is made.
  if (!cookies.is_array() || cookies.empty()) return false;
  try {
    auto auth = lock_server();
    if (!auth) return false;
    auto resp = post_lock_route(*auth, server_account_id, "cookies",
                                {{"device_id", device_id}, {"cookies", cookies}});
    if (resp.status >= 400)
      lock_client_log()->warn("[boss-lock] push cookies HTTP {} sid={}", resp.status,
                              server_account_id);
    return resp.status < 400;
  } catch (const std::exception& e) {
    lock_client_log()->warn("[boss-lock] push cookies failed sid={}: {}", server_account_id,
                            e.what());
    return false;
  }
}

void HttpAccountLockClient::start_heartbeat(int64_t server_account_id, int64_t device_id) {
  auto loop = std::make_shared<HeartbeatLoop>();
  loop->sid = server_account_id;
  loop->device = device_id;
  loop->interval = state_->options.heartbeat_interval;
  // A strong pointer would form a cycle, since State owns the loop, the loop owns on_lost and
  // on_lost would own State.
  std::weak_ptr<State> weak = state_;
  // Copies the options instead of capturing the client, which may be destroyed while the thread
  // still renews.
  loop->renew = [options = state_->options, server_account_id, device_id] {
    return lock_heartbeat_once(options, server_account_id, device_id);
  };
  // A raw pointer, as a shared one stored in the loop's own callback would keep the loop alive for
  // good. It is only compared, never dereferenced.
  HeartbeatLoop* self = loop.get();
  loop->on_lost = [weak, server_account_id, self] {
    auto state = weak.lock();
    if (!state) return;
    // run() calls this without holding the loop's own mutex. Elsewhere State's mutex is taken
    // first and the loop's second, through stop(), and that order must stay.
    std::lock_guard g(state->mu);
    auto it = state->loops.find(server_account_id);
    // A replaced or stopped loop no longer speaks for the account.
    if (it == state->loops.end() || it->second.get() != self) return;
    state->lost.insert(server_account_id);
    state->loops.erase(it);
    lock_client_log()->warn("[boss-lock] LOCK_LOST flag SET sid={}", server_account_id);
  };
  {
    // Stopping the old loop, clearing the flag and storing the new loop happen under one lock. A
    // late loss from the old loop then fails the identity check above and cannot mark the fresh
    // claim.
    std::lock_guard g(state_->mu);
    auto it = state_->loops.find(server_account_id);
    if (it != state_->loops.end()) it->second->stop();
    state_->lost.erase(server_account_id);
    state_->loops[server_account_id] = loop;
  }
  // Started only after it is in the map, because on_lost ignores a loop it cannot find there.
  HeartbeatLoop::start(loop);
  lock_client_log()->info("[boss-lock] heartbeat started sid={} device={} interval={}ms",
                          server_account_id, device_id, loop->interval.count());
}

void HttpAccountLockClient::stop_heartbeat(int64_t server_account_id) {
  std::lock_guard g(state_->mu);
  auto it = state_->loops.find(server_account_id);
  if (it == state_->loops.end()) return;
  it->second->stop();
  // With the entry gone, a loss callback already under way finds nothing and sets no flag.
  state_->loops.erase(it);
}

// Covers only loops begun by start_heartbeat; a loss in a ClaimSession shows through its own
// lock_lost.
bool HttpAccountLockClient::is_lock_lost(int64_t server_account_id) {
  std::lock_guard g(state_->mu);
  return state_->lost.count(server_account_id) > 0;
}

void HttpAccountLockClient::clear_lock_lost(int64_t server_account_id) {
  std::lock_guard g(state_->mu);
  state_->lost.erase(server_account_id);
}

// Accounts come in ascending order. One whose lock was lost is no longer listed, as on_lost
// removes its loop.
std::vector<int64_t> HttpAccountLockClient::heartbeat_accounts() {
  std::lock_guard g(state_->mu);
  std::vector<int64_t> out;
  for (const auto& [sid, loop] : state_->loops) out.push_back(sid);
  return out;
}

// ---- Scoped claim ----

ClaimSession::ClaimSession(int64_t server_account_id, int64_t device_id, bool force,
                           std::optional<int64_t> user_id, std::function<void()> on_lost,
                           std::chrono::milliseconds interval,
                           std::shared_ptr<HttpAccountLockClient> client)
    : client_(client ? std::move(client) : std::make_shared<HttpAccountLockClient>()),
      server_account_id_(server_account_id),
      device_id_(device_id) {
  // Comes first, so that a claim that throws leaves no thread running. The destructor does not run
  // in that case, and nothing is released.
  cookies_ = client_->claim(server_account_id, device_id, force, user_id);
  auto loop = std::make_shared<HeartbeatLoop>();
  loop->sid = server_account_id;
  loop->device = device_id;
  loop->interval = interval;
  // Holds the client by shared_ptr, so a renewal still in flight when the session ends has a live
  // client to call.
  loop->renew = [c = client_, server_account_id, device_id] {
    return c->heartbeat(server_account_id, device_id);
  };
  loop->on_lost = std::move(on_lost);
  renewal_ = std::make_shared<Renewal>();
  renewal_->loop = loop;
  HeartbeatLoop::start(loop);
}

ClaimSession::~ClaimSession() {
  // Must precede the release and the end of the session: after it no on_lost runs, so what the
  // callback captured may go. The wait can last as long as a callback already running.
  renewal_->loop->stop_and_wait();
  try {
    // Tried even after a loss, in which case the server may refuse it; a refusal is only logged.
    if (!client_->release(server_account_id_, device_id_))
      lock_client_log()->warn("[boss-lock] claim session release refused sid={}",
                              server_account_id_);
  } catch (const std::exception& e) {
    lock_client_log()->warn("[boss-lock] claim session release failed sid={}: {}",
                            server_account_id_, e.what());
  }
}

bool ClaimSession::lock_lost() const { return renewal_->loop->lock_lost.load(); }

// The returned shared_ptr keeps its client alive even if set_account_lock replaces it meanwhile.
std::shared_ptr<AccountLockClient> account_lock() {
  std::lock_guard g(lock_client_mu);
  return lock_client_slot();
}

std::shared_ptr<AccountLockClient> set_account_lock(std::shared_ptr<AccountLockClient> client) {
  std::lock_guard g(lock_client_mu);
  auto previous = lock_client_slot();
  // Null installs a fresh default client instead of emptying the slot, so account_lock never
  // returns null. The previous client goes back to the caller, who can restore it later.
  lock_client_slot() = client ? std::move(client) : std::make_shared<HttpAccountLockClient>();
  return previous;
}

}  // namespace korvana::browser
