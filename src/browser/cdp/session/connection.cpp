#include "src/browser/cdp/session/connection.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/browser/cdp/transport/transport.hpp"
#include "src/core/log.hpp"

namespace korvana::browser::cdp {

struct CallState {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool closed = false;  // failed by the end of the socket or session
  Json result;
  std::string error;
  std::string method;
  std::string session_id;
  int64_t id = 0;
};

namespace {

struct HandlerEntry {
  uint64_t id;
  Session::Handler fn;
  Delivery delivery;
};

// Appends `text` as a JSON string: as it is when it holds only characters
// that need no escape (method names, session ids), else through the JSON
// writer.
void append_json_string(std::string& out, const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

void complete(const std::shared_ptr<CallState>& c, Json result, std::string error, bool closed) {
  {
    std::lock_guard g(c->m);
    if (c->done) return;
    c->done = true;
    c->closed = closed;
    c->result = std::move(result);
    c->error = std::move(error);
  }
  // Woken after the lock is let go, so the caller does not wake only to
  // wait for it. The caller holds its CallState, so it outlives this.
  c->cv.notify_all();
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    remove_ = std::move(o.remove_);
    o.remove_ = nullptr;
  }
  return *this;
}

void Subscription::reset() {
  if (remove_) {
    auto r = std::move(remove_);
    remove_ = nullptr;
    r();
  }
}

struct Connection::Impl {
  std::unique_ptr<Transport> transport;
  std::atomic<int64_t> next_id{1};

  mutable std::mutex mu;
  bool ending = false;  // the socket ended: new calls fail at once
  bool closed = false;  // ... and every session has been told
  std::string close_reason;
  std::unordered_map<int64_t, std::shared_ptr<CallState>> pending;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::map<std::string, bool> detached;
  // session id -> method -> handlers
  std::map<std::string, std::map<std::string, std::vector<HandlerEntry>>> handlers;
  // How many handlers of any session listen to each method ("*": to all).
  std::map<std::string, size_t, std::less<>> listening;
  uint64_t next_handler = 1;

  std::weak_ptr<Impl> self;
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::function<void()>> queue;
  bool stop_events = false;
  // Started with the first queued event: a connection whose handlers all
  // run inline never pays for it.
  std::thread event_thread;

  void enqueue(std::function<void()> fn) {
    std::lock_guard g(qmu);
    if (stop_events) return;
    if (!event_thread.joinable()) {
      auto keep = self.lock();
      if (!keep) return;
      try {
        event_thread = std::thread([keep] { keep->event_loop(); });
      } catch (const std::exception& e) {
        core::logger("src.browser.cdp")->error("[cdp] no event thread, event dropped: {}", e.what());
        return;
      }
    }
    queue.push_back(std::move(fn));
    qcv.notify_one();
  }

  void event_loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(qmu);
        qcv.wait(lk, [&] { return stop_events || !queue.empty(); });
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      try {
        fn();
      } catch (const std::exception& e) {
        core::logger("src.browser.cdp")->warn("[cdp] event handler failed: {}", e.what());
      }
    }
  }

  void dispatch(const std::string& sid, const std::string& method, const Json& params,
                const Json& whole) {
    std::vector<HandlerEntry> exact, any;
    {
      std::lock_guard g(mu);
      auto s = handlers.find(sid);
      if (s == handlers.end()) return;
      if (auto h = s->second.find(method); h != s->second.end()) exact = h->second;
      if (auto h = s->second.find("*"); h != s->second.end()) any = h->second;
    }
    if (exact.empty() && any.empty()) return;
    auto shared_params = std::make_shared<const Json>(params);
    auto run = [&](const std::vector<HandlerEntry>& list, std::shared_ptr<const Json> p) {
      for (const auto& h : list) {
        if (h.delivery == Delivery::kInline) {
          try {
            h.fn(*p);
          } catch (const std::exception& e) {
            core::logger("src.browser.cdp")->warn("[cdp] {} handler failed: {}", method, e.what());
          }
        } else {
          enqueue([fn = h.fn, p] { fn(*p); });
        }
      }
    };
    run(exact, shared_params);
    if (!any.empty()) run(any, std::make_shared<const Json>(whole));
  }

  void fail_session(const std::string& sid, const std::string& why) {
    std::vector<std::shared_ptr<CallState>> failed;
    {
      std::lock_guard g(mu);
      detached[sid] = true;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second->session_id == sid) {
          failed.push_back(it->second);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : failed) complete(c, Json(), why, true);
    dispatch(sid, "Session.detached", Json::object({{"reason", why}}),
             Json::object({{"method", "Session.detached"}}));
  }

  // Whether an event may matter: some handler of some session listens to
  // its method, or to all. The method is read from the text without
  // parsing it when the text starts the way the browser writes events
  // ({"method":"<name>",...); any other shape is parsed in full.
  bool may_matter(std::string_view text) {
    constexpr std::string_view kStart = "{\"method\":\"";
    if (text.substr(0, kStart.size()) != kStart) return true;
    const size_t end = text.find_first_of("\"\\", kStart.size());
    if (end == std::string_view::npos || text[end] != '"') return true;
    const std::string_view method = text.substr(kStart.size(), end - kStart.size());
    // Handled here whoever listens.
    if (method == "Target.detachedFromTarget") return true;
    std::lock_guard g(mu);
    auto listened = [&](std::string_view m) {
      auto it = listening.find(m);
      return it != listening.end() && it->second > 0;
    };
    return listened(method) || listened("*");
  }

  void on_message(std::string&& text) {
    if (!may_matter(text)) return;
    Json msg = parse_json_or(text, Json());
    if (!msg.is_object()) return;
    if (auto idit = msg.find("id"); idit != msg.end() && idit->is_number_integer()) {
      std::shared_ptr<CallState> c;
      {
        std::lock_guard g(mu);
        auto it = pending.find(idit->get<int64_t>());
        if (it == pending.end()) return;  // its caller gave up
        c = std::move(it->second);
        pending.erase(it);
      }
      if (auto e = msg.find("error"); e != msg.end()) {
        complete(c, Json(), json_str(*e, "message", "unknown error"), false);
      } else {
        auto r = msg.find("result");
        complete(c, r == msg.end() ? Json::object() : std::move(*r), "", false);
      }
      return;
    }
    std::string method = json_str(msg, "method");
    if (method.empty()) return;
    std::string sid = json_str(msg, "sessionId");
    Json empty = Json::object();
    auto p = msg.find("params");
    const Json& params = p == msg.end() ? empty : *p;
    if (method == "Target.detachedFromTarget") {
      std::string child = json_str(params, "sessionId");
      if (!child.empty()) fail_session(child, "session " + child + " detached");
    }
    dispatch(sid, method, params, msg);
  }

  void on_close(const std::string& reason) {
    std::vector<std::shared_ptr<CallState>> failed;
    std::vector<std::string> sids;
    {
      std::lock_guard g(mu);
      ending = true;
      close_reason = reason;
      for (auto& [id, c] : pending) failed.push_back(c);
      pending.clear();
      for (auto& [sid, h] : handlers) sids.push_back(sid);
    }
    // Sessions learn of the end before anyone else does: a caller that
    // sees its call fail, or anyone who sees the connection closed, finds
    // its page already marked closed.
    for (auto& sid : sids) {
      dispatch(sid, "Session.detached", Json::object({{"reason", reason}}),
               Json::object({{"method", "Session.detached"}}));
    }
    {
      std::lock_guard g(mu);
      closed = true;
    }
    for (auto& c : failed) complete(c, Json(), "connection closed (" + reason + ")", true);
  }
};

Connection::Connection() : impl_(std::make_shared<Impl>()) {}

Connection::~Connection() {
  if (impl_->transport) impl_->transport->close();
  impl_->transport.reset();
  std::thread events;
  {
    std::lock_guard g(impl_->qmu);
    impl_->stop_events = true;
    impl_->queue.clear();
    impl_->qcv.notify_all();
    events = std::move(impl_->event_thread);
  }
  if (events.joinable()) {
    if (events.get_id() == std::this_thread::get_id()) {
      events.detach();
    } else {
      events.join();
    }
  }
}

std::shared_ptr<Connection> Connection::open(const std::string& ws_url, core::Deadline deadline,
                                             const core::CancelToken& cancel) {
  std::shared_ptr<Connection> conn(new Connection());
  std::shared_ptr<Impl> impl = conn->impl_;
  Transport::Handlers h;
  // The threads hold the state themselves: when the last handle of the
  // connection is dropped on the socket or event thread, that thread is
  // detached and still runs on it until it ends.
  h.on_message = [impl](std::string&& t) { impl->on_message(std::move(t)); };
  h.on_close = [impl](const std::string& r) { impl->on_close(r); };
  impl->self = impl;
  impl->transport = Transport::connect(ws_url, std::move(h), deadline, cancel);
  return conn;
}

std::shared_ptr<Session> Connection::browser_session() { return session(""); }

std::shared_ptr<Session> Connection::session(const std::string& id) {
  std::lock_guard g(impl_->mu);
  auto& s = impl_->sessions[id];
  if (!s) s = std::make_shared<Session>(weak_from_this(), id);
  return s;
}

void Connection::close() {
  if (impl_->transport) impl_->transport->close();
}

bool Connection::closed() const {
  std::lock_guard g(impl_->mu);
  return impl_->closed;
}

std::string Connection::close_reason() const {
  std::lock_guard g(impl_->mu);
  return impl_->close_reason;
}

// ---- Session ----

std::shared_ptr<CallState> Session::send(const std::string& method, const Json& params) {
  auto c = std::make_shared<CallState>();
  c->method = method;
  c->session_id = id_;
  auto conn = conn_.lock();
  if (!conn) {
    complete(c, Json(), "connection gone", true);
    return c;
  }
  auto* impl = conn->impl_.get();
  c->id = impl->next_id++;
  // The message is written straight from its parts: the parameters are
  // not copied into a message object first.
  std::string text = "{\"id\":" + std::to_string(c->id) + ",\"method\":";
  append_json_string(text, method);
  text += ",\"params\":";
  text += params.is_null() ? std::string("{}")
                           : params.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!id_.empty()) {
    text += ",\"sessionId\":";
    append_json_string(text, id_);
  }
  text += '}';
  {
    std::lock_guard g(impl->mu);
    if (impl->ending) {
      complete(c, Json(), "connection closed (" + impl->close_reason + ")", true);
      return c;
    }
    if (auto d = impl->detached.find(id_); d != impl->detached.end() && d->second) {
      complete(c, Json(), "session " + id_ + " detached", true);
      return c;
    }
    impl->pending[c->id] = c;
  }
  impl->transport->send(std::move(text));
  return c;
}

Json Session::wait(const std::shared_ptr<CallState>& c, core::Deadline deadline,
                   const core::CancelToken& cancel) {
  auto done = [&] {
    std::lock_guard g(c->m);
    return c->done;
  };
  std::unique_lock lk(c->m, std::defer_lock);
  try {
    // The caller reads its answer itself while no other thread reads the
    // socket; a connection already gone has failed every call.
    if (!done()) {
      if (auto conn = conn_.lock(); conn && conn->impl_->transport) {
        conn->impl_->transport->wait(done, deadline, cancel);
      }
    }
    lk.lock();
    if (!c->done) core::wait_for_condition(c->cv, lk, [&] { return c->done; }, cancel, deadline);
  } catch (...) {
    if (lk.owns_lock()) lk.unlock();
    if (auto conn = conn_.lock()) {
      std::lock_guard g(conn->impl_->mu);
      conn->impl_->pending.erase(c->id);
    }
    if (cancel.cancelled()) throw core::Cancelled();
    throw TimeoutError("Timeout exceeded waiting for " + c->method);
  }
  if (c->closed) throw TargetClosedError(c->error);
  if (!c->error.empty()) throw ProtocolError(c->method, c->error);
  return std::move(c->result);
}

Json Session::call(const std::string& method, const Json& params, core::Deadline deadline,
                   const core::CancelToken& cancel) {
  core::check(cancel, deadline, ("Timeout exceeded before " + method).c_str());
  return wait(send(method, params), deadline, cancel);
}

void Session::post(const std::string& method, const Json& params) {
  auto c = send(method, params);
  // Nobody waits for this one: forget it once answered.
  (void)c;
}

Subscription Session::on(const std::string& method, Handler handler, Delivery delivery) {
  auto conn = conn_.lock();
  if (!conn) return Subscription();
  uint64_t hid;
  {
    std::lock_guard g(conn->impl_->mu);
    hid = conn->impl_->next_handler++;
    conn->impl_->handlers[id_][method].push_back({hid, std::move(handler), delivery});
    ++conn->impl_->listening[method];
  }
  std::weak_ptr<Connection> weak = conn;
  std::string sid = id_;
  return Subscription([weak, sid, method, hid] {
    auto c = weak.lock();
    if (!c) return;
    std::lock_guard g(c->impl_->mu);
    auto& list = c->impl_->handlers[sid][method];
    if (std::erase_if(list, [&](const HandlerEntry& e) { return e.id == hid; }) > 0) {
      if (auto it = c->impl_->listening.find(method); it != c->impl_->listening.end() && --it->second == 0)
        c->impl_->listening.erase(it);
    }
  });
}

bool Session::detached() const {
  auto conn = conn_.lock();
  if (!conn) return true;
  std::lock_guard g(conn->impl_->mu);
  if (conn->impl_->closed) return true;
  auto d = conn->impl_->detached.find(id_);
  return d != conn->impl_->detached.end() && d->second;
}

}  // namespace korvana::browser::cdp
