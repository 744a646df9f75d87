/*
 * Keeps a live model of one browser page from the events of its sessions, and runs script in that
 * page's frames. Handlers that run on the socket-reading thread update the frame and request maps
 * under mu and wake waiters through cv, while queued handlers pass copies of that state to user
 * listeners, dialogs and routes. A session is subscribed with watch() before init_session()
 * enables its domains, and an attached iframe goes through the same two steps on a session of its
 * own. Script calls ask context() for a usable execution context, which waits on the same frame
 * map and rebuilds what a navigation destroyed. Listener and route lists have their own lock, lmu,
 * which is not held together with mu here.
 */
#include "src/browser/cdp/page/page_impl.hpp"

#include <algorithm>

#include "src/browser/cdp/page/selector_engine.hpp"
#include "src/core/log.hpp"

namespace korvana::browser::cdp::detail {

namespace {

// Serves both to create the isolated world in context() and to recognise it when
// Runtime.executionContextCreated reports it, so the two uses must stay identical.
constexpr const char* kUtilityWorld = "__korvana_utility__";
// Upper bound on remembered requests. When request 2001 arrives the oldest is dropped, and later
// events that name it find nothing and are ignored.
constexpr size_t kMaxRequests = 2000;

auto page_impl_log() { return core::logger("src.browser.cdp.page"); }

// The tracked request an event names, or null.
std::shared_ptr<RequestState> tracked_request(PageImpl& pg, const Json& event) {
  // The shared pointer keeps the state alive for the caller even if the request is evicted from
  // the map once the lock is released.
  std::lock_guard g(pg.mu);
  auto it = pg.requests.find(json_str(event, "requestId"));
  return it == pg.requests.end() ? nullptr : it->second;
}

// A copy of a listener list, so that listeners run without the lock.
template <class L>
auto listeners_of(PageImpl& pg, const L& listeners) {
  std::lock_guard g(pg.lmu);
  return listeners.list;
}

// The listeners of `listeners` that were already subscribed when an event
// arrived (ids below `before`) and still are.
template <class L>
auto listeners_of(PageImpl& pg, const L& listeners, uint64_t before) {
  auto list = listeners_of(pg, listeners);
  // If the next id was 5 when the event arrived, ids 3 and 4 stay and 5 is dropped, since that
  // listener subscribed after the event but before its queued delivery.
  std::erase_if(list, [before](const auto& e) { return e.first >= before; });
  return list;
}

// The id the next listener of `listeners` will get.
template <class L>
uint64_t next_listener(PageImpl& pg, const L& listeners) {
  std::lock_guard g(pg.lmu);
  return listeners.next;
}

}  // namespace

const char* utility_world_name() { return kUtilityWorld; }

// The page's default timeout can only shorten a deadline: with a default of 30000 ms, a caller
// with 5 s left keeps 5 s, and one that never expires gets 30 s. A default of zero or less means
// no limit of its own.
Deadline PageImpl::limit(Deadline d) const {
  long long ms = default_timeout_ms.load();
  if (ms <= 0) return d;
  return d.min(Deadline::after(std::chrono::milliseconds(ms)));
}

// A deadline that never expires gives 0, matching limit(), where 0 also stands for no limit.
long long PageImpl::ms_left(Deadline d) {
  if (d.is_never()) return 0;
  return d.remaining().count();
}

void PageImpl::pause(std::chrono::milliseconds d, const CancelToken& cancel) {
  if (d.count() <= 0) return;
  core::SleepFn fn;
  {
    // The function is copied out so that sleep_mu is free during the sleep itself; a long pause
    // then doesn't block whoever replaces it.
    std::lock_guard g(sleep_mu);
    fn = sleep;
  }
  fn(d, cancel);
}

void PageImpl::check_open() const {
  if (closed) throw TargetClosedError("page " + target_id + " closed (" + close_reason + ")");
}

// The reference points into the shared map, so mu has to stay held for as long as it is used, as
// context() does. A closed page is reported before a missing frame, and a detached frame counts as
// missing although its entry still exists.
FrameState& PageImpl::frame(const std::string& id) {
  check_open();
  auto it = frames.find(id);
  if (it == frames.end() || it->second.detached) {
    throw std::runtime_error("Frame was detached: " + id);
  }
  return it->second;
}

// Walks the tree depth first and merges it into frames, passing each frame's id down as the parent
// of its children. The caller holds mu, as init_session() does; the function doesn't lock because
// it calls itself.
void PageImpl::set_frame_tree(const std::shared_ptr<Session>& s, const Json& tree,
                              const std::string& parent) {
  const Json& f = tree.value("frame", Json::object());
  std::string id = json_str(f, "id");
  if (id.empty()) return;
  auto& fs = frames[id];
  fs.id = id;
  // With neither source of a parent, the stored one stays, so a parent learnt from
  // Page.frameAttached isn't wiped by a tree that doesn't mention it.
  if (!parent.empty()) fs.parent_id = parent;
  else if (!json_str(f, "parentId").empty()) fs.parent_id = json_str(f, "parentId");
  // The tree is taken when the session starts; a navigation the session
  // reported since is newer than it.
  if (fs.url_session != s->id()) {
    fs.url = json_str(f, "url") + json_str(f, "urlFragment");
    fs.name = json_str(f, "name");
  }
  // Filled only when empty, because a loader id already stored came from a navigation event and is
  // at least as recent as the tree.
  if (fs.loader_id.empty()) fs.loader_id = json_str(f, "loaderId");
  fs.session = s;
  fs.detached = false;
  // Only the first frame without a parent becomes the main frame here; later changes come from
  // Page.frameNavigated.
  if (fs.parent_id.empty() && main_frame_id.empty()) main_frame_id = id;
  if (auto c = tree.find("childFrames"); c != tree.end() && c->is_array()) {
    for (const auto& child : *c) set_frame_tree(s, child, id);
  }
}

void PageImpl::watch(const std::shared_ptr<Session>& s) {
  // Handlers hold weak pointers because the page owns the session and the session keeps the
  // handlers; strong ones would form a cycle and neither would be freed. Both are locked for the
  // length of one call, so they can't vanish while fn runs.
  std::weak_ptr<PageImpl> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  // Subscribes `fn` for as long as both the page and the session live.
  using EventFn = std::function<void(PageImpl&, const std::shared_ptr<Session>&, const Json&)>;
  auto subscribe = [&](const char* method, Delivery delivery, EventFn fn) {
    auto sub = s->on(method, [weak, ws, fn](const Json& p) {
      auto self = weak.lock();
      auto sess = ws.lock();
      if (!self || !sess) return;
      fn(*self, sess, p);
    }, delivery);
    std::lock_guard g(subs_mu);
    subs.push_back(std::move(sub));
  };
  // Inline handlers keep bookkeeping on the thread that reads the socket;
  // queued ones may make calls.
  auto inl = [&](const char* method, EventFn fn) { subscribe(method, Delivery::kInline, std::move(fn)); };
  auto queued = [&](const char* method, EventFn fn) {
    subscribe(method, Delivery::kQueued, std::move(fn));
  };

  inl("Page.frameAttached", [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json& p) {
    std::lock_guard g(pg.mu);
    auto& f = pg.frames[json_str(p, "frameId")];
    f.id = json_str(p, "frameId");
    // Recorded at attach time so that a frame whose later events come from another session still
    // has its parent.
    f.parent_id = json_str(p, "parentFrameId");
    f.session = sess;
    f.detached = false;
    pg.cv.notify_all();
  });
  inl("Page.frameNavigated", [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json& p) {
    const Json& fr = p.value("frame", Json::object());
    std::lock_guard g(pg.mu);
    std::string id = json_str(fr, "id");
    auto& f = pg.frames[id];
    f.id = id;
    // An event without a parent id leaves the known parent in place, which keeps an embedded frame
    // from looking like a main frame.
    if (!json_str(fr, "parentId").empty()) f.parent_id = json_str(fr, "parentId");
    f.url = json_str(fr, "url") + json_str(fr, "urlFragment");
    // Marks the URL as reported by this session, which stops set_frame_tree() from overwriting it
    // with the tree's older value.
    f.url_session = sess->id();
    f.name = json_str(fr, "name");
    f.loader_id = json_str(fr, "loaderId");
    f.session = sess;
    f.detached = false;
    // The session check matters because a frame at the root of an iframe's session may have no
    // parent on record either.
    if (f.parent_id.empty() && sess == pg.session) pg.main_frame_id = id;
    pg.cv.notify_all();
  });
  inl("Page.navigatedWithinDocument", [](PageImpl& pg, const std::shared_ptr<Session>& sess,
                                          const Json& p) {
    std::lock_guard g(pg.mu);
    auto it = pg.frames.find(json_str(p, "frameId"));
    // A move within the document keeps its loader and script contexts, so only the URL changes.
    // Unknown frames are skipped instead of created.
    if (it != pg.frames.end()) {
      it->second.url = json_str(p, "url");
      it->second.url_session = sess->id();
    }
    pg.cv.notify_all();
  });
  inl("Page.frameDetached", [](PageImpl& pg, const std::shared_ptr<Session>&, const Json& p) {
    // "swap": the frame moves to a process of its own and stays.
    if (json_str(p, "reason") == "swap") return;
    std::lock_guard g(pg.mu);
    std::string id = json_str(p, "frameId");
    for (auto& [fid, f] : pg.frames) {
      // Entries are marked rather than erased. A thread waiting in context() wakes, sees the mark
      // and gets the error from frame().
      if (fid == id || f.parent_id == id) f.detached = true;
    }
    pg.cv.notify_all();
  });
  inl("Page.lifecycleEvent", [](PageImpl& pg, const std::shared_ptr<Session>&, const Json& p) {
    std::lock_guard g(pg.mu);
    auto& f = pg.frames[json_str(p, "frameId")];
    const std::string loader = json_str(p, "loaderId");
    // Events are grouped by loader, so those of a previous document can't be mistaken for the
    // current one's. try_emplace tells whether the loader is new, which keeps each id in
    // lifecycle_order once.
    auto [l, added] = f.lifecycle.try_emplace(loader);
    l->second.insert(json_str(p, "name"));
    if (added) f.lifecycle_order.push_back(loader);
    // Only the oldest documents are forgotten: loader ids are random, so
    // the map's own order would drop the current one as often as not and
    // leave a navigation waiting for events it already had.
    while (f.lifecycle.size() > 8 && !f.lifecycle_order.empty()) {
      std::string oldest = std::move(f.lifecycle_order.front());
      f.lifecycle_order.pop_front();
      if (oldest == f.loader_id || oldest == loader) {
        f.lifecycle_order.push_back(std::move(oldest));
        if (f.lifecycle_order.size() <= 2) break;
        continue;
      }
      f.lifecycle.erase(oldest);
    }
    pg.cv.notify_all();
  });
  inl("Runtime.executionContextCreated",
      [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json& p) {
        const Json& c = p.value("context", Json::object());
        const Json& aux = c.value("auxData", Json::object());
        std::string fid = json_str(aux, "frameId");
        if (fid.empty()) return;
        std::lock_guard g(pg.mu);
        auto& f = pg.frames[fid];
        f.id = fid;
        if (!f.session) f.session = sess;
        // Context ids mean something only within their session. Once a frame has moved to another
        // session, a late event from the old one must not overwrite its ids.
        if (f.session != sess) return;
        int64_t id = json_int(c, "id");
        if (json_bool(aux, "isDefault")) {
          // The default context is the page's own script world, and setting it is what releases
          // callers waiting in context().
          f.main_ctx = id;
        } else if (json_str(c, "name") == kUtilityWorld) {
          f.util_ctx = id;
        }
        pg.cv.notify_all();
      });
  inl("Runtime.executionContextDestroyed",
      [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json& p) {
        int64_t id = json_int(p, "executionContextId");
        std::lock_guard g(pg.mu);
        for (auto& [fid, f] : pg.frames) {
          // Another session may use the same number for a different context, so frames of other
          // sessions are left alone.
          if (f.session != sess) continue;
          if (f.main_ctx == id) f.main_ctx = 0;
          if (f.util_ctx == id) f.util_ctx = 0;
          // engine_ctx equals util_ctx once the selector engine is installed there, so both
          // usually go to 0 together and the next utility call builds both again.
          if (f.engine_ctx == id) f.engine_ctx = 0;
        }
        pg.cv.notify_all();
      });
  inl("Runtime.executionContextsCleared",
      [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json&) {
        std::lock_guard g(pg.mu);
        for (auto& [fid, f] : pg.frames) {
          if (f.session != sess) continue;
          f.main_ctx = f.util_ctx = f.engine_ctx = 0;
        }
        pg.cv.notify_all();
      });
  inl("Target.attachedToTarget", [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json& p) {
    pg.on_attached(sess, p);
  });
  inl("Session.detached", [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json& p) {
    std::lock_guard g(pg.mu);
    // Losing the page's own session closes the page. Losing an iframe's session only detaches the
    // frames that still belong to it; a frame already moved elsewhere is untouched.
    if (sess == pg.session) {
      pg.closed = true;
      pg.close_reason = json_str(p, "reason");
    }
    for (auto& [fid, f] : pg.frames) {
      if (f.session == sess) f.detached = true;
    }
    pg.cv.notify_all();
  });
  inl("Inspector.targetCrashed", [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json&) {
    std::lock_guard g(pg.mu);
    if (sess == pg.session) {
      pg.closed = true;
      pg.close_reason = "crashed";
    }
    pg.cv.notify_all();
  });

  // Network bookkeeping runs inline so that a listener waiting for a body
  // sees loadingFinished even while it holds the event thread.
  inl("Network.requestWillBeSent", [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json& p) {
    auto r = std::make_shared<RequestState>();
    const Json& req = p.value("request", Json::object());
    r->id = json_str(p, "requestId");
    r->url = json_str(req, "url");
    r->method = json_str(req, "method");
    r->resource_type = json_str(p, "type");
    r->headers = req.value("headers", Json::object());
    r->post_data = json_str(req, "postData");
    r->session = sess;
    // Taken on arrival, before the event is queued, so that the queued handler can leave out
    // listeners added in between. The call releases lmu before mu is taken below.
    r->request_listeners_before = next_listener(pg, pg.on_request);
    {
      std::lock_guard g(pg.mu);
      // A redirect repeats the request id. The new state replaces the old one, but the id enters
      // the order list once, so each entry there matches one in the map.
      if (!pg.requests.count(r->id)) pg.request_order.push_back(r->id);
      pg.requests[r->id] = r;
      while (pg.request_order.size() > kMaxRequests) {
        pg.requests.erase(pg.request_order.front());
        pg.request_order.pop_front();
      }
    }
  });
  inl("Network.responseReceived", [](PageImpl& pg, const std::shared_ptr<Session>&, const Json& p) {
    // Read before mu is locked, which keeps the two locks from nesting.
    const uint64_t before = next_listener(pg, pg.on_response);
    std::lock_guard g(pg.mu);
    auto it = pg.requests.find(json_str(p, "requestId"));
    if (it != pg.requests.end()) {
      it->second->response = p.value("response", Json::object());
      it->second->response_listeners_before = before;
    }
  });
  inl("Network.loadingFinished", [](PageImpl& pg, const std::shared_ptr<Session>&, const Json& p) {
    std::lock_guard g(pg.mu);
    auto it = pg.requests.find(json_str(p, "requestId"));
    if (it != pg.requests.end()) it->second->finished = true;
    // Wakes threads waiting for this request to end; failure does the same below, so a waiter must
    // look at both flags.
    pg.cv.notify_all();
  });
  inl("Network.loadingFailed", [](PageImpl& pg, const std::shared_ptr<Session>&, const Json& p) {
    std::lock_guard g(pg.mu);
    auto it = pg.requests.find(json_str(p, "requestId"));
    if (it != pg.requests.end()) {
      it->second->failed = true;
      it->second->error = json_str(p, "errorText");
    }
    pg.cv.notify_all();
  });

  queued("Network.requestWillBeSent", [](PageImpl& pg, const std::shared_ptr<Session>&, const Json& p) {
    auto r = tracked_request(pg, p);
    if (!r) return;
    Request req(r);
    // Runs on a copy of the list, so a listener may subscribe or unsubscribe without deadlocking
    // on lmu.
    for (auto& [id, fn] : listeners_of(pg, pg.on_request, r->request_listeners_before)) fn(req);
  });
  queued("Network.responseReceived", [](PageImpl& pg, const std::shared_ptr<Session>&, const Json& p) {
    auto r = tracked_request(pg, p);
    if (!r) return;
    Response resp(pg.weak_from_this(), r);
    for (auto& [id, fn] : listeners_of(pg, pg.on_response, r->response_listeners_before)) fn(resp);
  });
  queued("Page.javascriptDialogOpening", [](PageImpl& pg, const std::shared_ptr<Session>& sess,
                                            const Json& p) {
    auto list = listeners_of(pg, pg.on_dialog);
    Dialog d(sess, json_str(p, "type"), json_str(p, "message"), json_str(p, "defaultPrompt"));
    for (auto& [id, fn] : list) {
      // The first listener that handles the dialog ends the round. One that throws is logged and
      // the next still gets its turn.
      if (d.handled()) break;
      try {
        fn(d);
      } catch (const std::exception& e) {
        page_impl_log()->warn("[cdp] dialog listener failed: {}", e.what());
      }
    }
    // An open dialog blocks the page's script, so one that nobody handled, or that has no
    // listeners at all, is dismissed here.
    if (!d.handled()) {
      try {
        d.dismiss();
      } catch (const std::exception& e) {
        page_impl_log()->debug("[cdp] dialog dismiss failed: {}", e.what());
      }
    }
  });
  // Interception: a paused request that no route matches continues at
  // once from the thread that reads the socket, so it never waits behind a
  // listener that is itself waiting for it; a matched one is handed to the
  // event thread.
  // The inline handler is subscribed first, so its decision is recorded
  // before the queued one runs.
  inl("Fetch.requestPaused", [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json& p) {
    std::string id = json_str(p, "requestId");
    std::string url = json_str(p.value("request", Json::object()), "url");
    bool taken = false;
    {
      std::lock_guard g(pg.lmu);
      for (const auto& [lid, r] : pg.routes.list) {
        if (!url_pattern_matches(r.first, url)) continue;
        // The first match in list order wins. The handler is copied into routed, so the request is
        // still served if the route is removed before the queued handler runs.
        pg.routed[id] = r.second;
        taken = true;
        break;
      }
    }
    if (!taken) sess->post("Fetch.continueRequest", {{"requestId", id}});
  });
  queued("Fetch.requestPaused",
         [](PageImpl& pg, const std::shared_ptr<Session>& sess, const Json& p) {
           std::function<void(Route&)> handler;
           {
             std::lock_guard g(pg.lmu);
             auto it = pg.routed.find(json_str(p, "requestId"));
             if (it == pg.routed.end()) return;  // continued already
             // Moved out and erased under the lock, then called without it: each pause is handled
             // once, and the handler may change routes itself.
             handler = std::move(it->second);
             pg.routed.erase(it);
           }
           const Json& req = p.value("request", Json::object());
           // Built from the paused event alone and not added to requests, so it stays out of the
           // tracking by Network events.
           auto state = std::make_shared<RequestState>();
           state->id = json_str(p, "requestId");
           state->url = json_str(req, "url");
           state->method = json_str(req, "method");
           state->resource_type = json_str(p, "resourceType");
           state->headers = req.value("headers", Json::object());
           state->post_data = json_str(req, "postData");
           Route route(sess, state->id, Request(state));
           try {
             handler(route);
           } catch (const std::exception& e) {
             page_impl_log()->warn("[cdp] route handler failed: {}", e.what());
           }
           // A handler that returned or threw without deciding would leave the request paused for
           // good, so it is let through unchanged.
           if (!route.handled()) route.continue_();
         });
}

void PageImpl::on_attached(const std::shared_ptr<Session>& parent, const Json& p) {
  (void)parent;
  auto conn = session->connection();
  if (!conn) return;
  std::string sid = json_str(p, "sessionId");
  const Json& info = p.value("targetInfo", Json::object());
  std::string type = json_str(info, "type");
  auto child = conn->session(sid);
  if (type == "iframe") {
    {
      std::lock_guard g(mu);
      // An iframe's target id is also its frame id, so this finds the entry its parent's session
      // created, or makes one if that event hasn't come.
      auto& f = frames[json_str(info, "targetId")];
      f.id = json_str(info, "targetId");
      f.session = child;
      // The old ids belonged to the previous session. Zeroing them makes context() wait for the
      // contexts the new session reports.
      f.main_ctx = f.util_ctx = f.engine_ctx = 0;
      f.detached = false;
    }
    // Must come before init_session(), or events sent right after the domains are enabled would
    // have no handler.
    watch(child);
    // Inline: only sends, never waits.
    init_session(child, false, Deadline::never(), CancelToken::none());
  } else {
    // Workers and others: let them run, nothing to track.
    child->post("Runtime.runIfWaitingForDebugger", Json::object());
  }
}

// Sends every command before waiting for any answer, which saves round trips and keeps their
// order. With wait false the answers, the frame tree included, aren't read, and the frame's state
// comes from events alone. This is how on_attached() must call it: it runs on the thread that
// reads the socket, so waiting there would block the very answer it waits for.
void PageImpl::init_session(const std::shared_ptr<Session>& s, bool wait, Deadline d,
                            const CancelToken& cancel) {
  std::vector<std::shared_ptr<CallState>> calls;
  // Page events first, then the tree: a navigation that commits in between
  // is in the tree or reported by an event, never lost between the two.
  calls.push_back(s->send("Page.enable", Json::object()));
  auto tree = s->send("Page.getFrameTree", Json::object());
  calls.push_back(s->send("Page.setLifecycleEventsEnabled", {{"enabled", true}}));
  calls.push_back(s->send("Runtime.enable", Json::object()));
  calls.push_back(s->send("Network.enable", Json::object()));
  // Child targets start paused, which leaves time to subscribe and enable everything before their
  // first script runs. Each of them then has to be resumed explicitly, here or in on_attached().
  calls.push_back(s->send("Target.setAutoAttach",
                          {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}));
  Json patterns = fetch_patterns();
  // Sent before the child is resumed, so routes already cover its first requests.
  if (!patterns.empty()) s->post("Fetch.enable", {{"patterns", patterns}});
  // Last on purpose: the child starts running only after the commands above are in place. The
  // page's own session is not resumed here.
  if (s != session) calls.push_back(s->send("Runtime.runIfWaitingForDebugger", Json::object()));
  if (!wait) return;
  Json t = s->wait(tree, d, cancel);
  {
    std::lock_guard g(mu);
    set_frame_tree(s, t.value("frameTree", Json::object()), "");
  }
  // Waited for after the tree is stored; a command that failed is reported from here.
  for (auto& c : calls) s->wait(c, d, cancel);
}

Json PageImpl::fetch_patterns() {
  std::lock_guard g(lmu);
  Json out = Json::array();
  std::set<std::string> seen;
  for (const auto& [id, r] : routes.list) {
    // Two routes on the same pattern give one entry, since the browser only needs to pause the
    // request; choosing the route happens when it is paused.
    if (seen.insert(r.first).second)
      out.push_back({{"urlPattern", r.first}, {"requestStage", "Request"}});
  }
  return out;
}

// Distinct sessions, the page's own first. Frames in the same process share a session, so ten of
// them may add just one entry.
std::vector<std::shared_ptr<Session>> PageImpl::sessions() {
  std::lock_guard g(mu);
  std::vector<std::shared_ptr<Session>> out = {session};
  for (auto& [id, f] : frames) {
    if (f.session && std::find(out.begin(), out.end(), f.session) == out.end())
      out.push_back(f.session);
  }
  return out;
}

// Sends the whole pattern list to every session after routes change. The lists are copied first,
// so no lock is held while posting, and a session that has gone away fails alone without stopping
// the others.
void PageImpl::refresh_fetch() {
  Json patterns = fetch_patterns();
  for (auto& s : sessions()) {
    try {
      if (patterns.empty()) {
        s->post("Fetch.disable", Json::object());
      } else {
        s->post("Fetch.enable", {{"patterns", patterns}});
      }
    } catch (const std::exception& e) {
      page_impl_log()->debug("[cdp] interception update failed: {}", e.what());
    }
  }
}

// Loops until it has a context that was still current when last checked under mu. The main world
// only needs waiting for; the utility world is created on demand and given the selector engine. If
// a navigation destroys the context midway, the next pass starts over with the same deadline, so
// retries don't extend the time allowed.
ExecContext PageImpl::context(const std::string& frame_id, World world, Deadline d,
                              const CancelToken& cancel) {
  for (;;) {
    std::shared_ptr<Session> s;
    int64_t util = 0;
    {
      std::unique_lock lk(mu);
      auto ready = [&] {
        // Closed and detached count as ready so that the wait ends at once; frame() below then
        // throws the fitting error instead of a timeout.
        if (closed) return true;
        auto it = frames.find(frame_id);
        if (it == frames.end() || it->second.detached) return true;
        return it->second.main_ctx != 0;
      };
      if (!ready()) {
        core::wait_for_condition(cv, lk, ready, cancel, d,
                                 "Timeout exceeded waiting for the frame's script context");
      }
      FrameState& f = frame(frame_id);
      if (world == World::kMain) return {f.session, f.main_ctx};
      // Both ids must agree: with util_ctx 7 and engine_ctx 0 the world exists but lacks the
      // engine, so the code below evaluates it in 7 and sets engine_ctx to 7. The next call
      // returns from here.
      if (f.util_ctx != 0 && f.engine_ctx == f.util_ctx) return {f.session, f.util_ctx};
      s = f.session;
      util = f.util_ctx;
    }
    try {
      // The calls below run without mu, because the inline handlers need it and the answers arrive
      // through the thread that runs them.
      if (util == 0) {
        Json r = s->call("Page.createIsolatedWorld",
                         {{"frameId", frame_id}, {"worldName", kUtilityWorld}, {"grantUniveralAccess", true}},
                         d, cancel);
        util = json_int(r, "executionContextId");
        std::lock_guard g(mu);
        auto it = frames.find(frame_id);
        // Stored only if the frame is still on the session that made the world, as the id means
        // nothing on another.
        if (it != frames.end() && it->second.session == s) it->second.util_ctx = util;
      }
      Json r = s->call("Runtime.evaluate",
                       {{"expression", std::string(selector_engine_source())}, {"contextId", util},
                        {"returnByValue", true}},
                       d, cancel);
      throw_if_exception(r);
      std::lock_guard g(mu);
      auto it = frames.find(frame_id);
      // If the world was replaced or cleared during the evaluation, nothing is returned and the
      // loop tries again with the current state.
      if (it != frames.end() && it->second.util_ctx == util) {
        it->second.engine_ctx = util;
        return {s, util};
      }
    } catch (const ProtocolError& e) {
      // Only a lost context is retried. Other protocol errors, and an exception thrown by the
      // engine's source, reach the caller.
      if (!is_context_lost(e.what())) throw;
      forget_context(frame_id, util);
    }
  }
}

void PageImpl::forget_context(const std::string& frame_id, int64_t ctx) {
  std::lock_guard g(mu);
  auto it = frames.find(frame_id);
  if (it == frames.end()) return;
  // Compares before clearing, so an id stored since by a newer document survives. A ctx of 0, from
  // a failed world creation, changes nothing.
  if (it->second.main_ctx == ctx) it->second.main_ctx = 0;
  if (it->second.util_ctx == ctx) it->second.util_ctx = 0;
  if (it->second.engine_ctx == ctx) it->second.engine_ctx = 0;
}

namespace {

// Runtime.callFunctionOn on `target` (an execution context or an object),
// JSON arguments after `first_args`; the result's remote object.
Json call_function_on(Session& s, Json target, Json first_args, const std::string& fn,
                      const Json& args, bool by_value, Deadline d, const CancelToken& cancel) {
  // Each argument is wrapped as a value: args [1, "a"] after an object handle become the handle,
  // then {"value": 1} and {"value": "a"}.
  for (const auto& a : args) {
    Json one = Json::object();
    one["value"] = a;
    first_args.push_back(std::move(one));
  }
  Json params = Json::object();
  params["functionDeclaration"] = fn;
  for (auto& [key, value] : target.items()) params[key] = std::move(value);
  params["arguments"] = std::move(first_args);
  params["returnByValue"] = by_value;
  // A function that returns a promise is waited for, and the result is what it resolves to; a
  // rejection comes back as an exception.
  params["awaitPromise"] = true;
  params["userGesture"] = true;
  Json r = s.call("Runtime.callFunctionOn", params, d, cancel);
  throw_if_exception(r);
  auto result = r.find("result");
  // Moved out of the answer because a result returned by value can be large.
  return result == r.end() ? Json::object() : std::move(*result);
}

}  // namespace

Json PageImpl::call_in_frame(const std::string& frame_id, World world, const std::string& fn,
                             const Json& args, bool by_value, Deadline d, const CancelToken& cancel) {
  // The context can still be lost between this line and the call. That error isn't retried here,
  // since the function may already have run and had effects.
  ExecContext ctx = context(frame_id, world, d, cancel);
  return call_function_on(*ctx.session, {{"executionContextId", ctx.id}}, Json::array(), fn, args,
                          by_value, d, cancel);
}

Json PageImpl::call_on_object(const std::shared_ptr<Session>& s, const std::string& object_id,
                              const std::string& fn, const Json& args, bool by_value, Deadline d,
                              const CancelToken& cancel) {
  // The object is both `this` and the first argument, so arrow functions, which ignore `this`, can
  // use it too.
  return call_function_on(*s, {{"objectId", object_id}},
                          Json::array({{{"objectId", object_id}}}), fn, args, by_value, d, cancel);
}

Json remote_value(const Json& remote) {
  if (auto v = remote.find("value"); v != remote.end()) return *v;
  // NaN, Infinity, -0 and big integers have no JSON form and come back as strings such as "NaN".
  // With neither field, as for undefined, the result is null.
  if (auto u = remote.find("unserializableValue"); u != remote.end()) return *u;
  return Json();
}

Json remote_value(Json&& remote) {
  // Same lookup for a remote object the caller gives up, moving the value out instead of copying
  // it.
  if (auto v = remote.find("value"); v != remote.end()) return std::move(*v);
  if (auto u = remote.find("unserializableValue"); u != remote.end()) return std::move(*u);
  return Json();
}

void throw_if_exception(const Json& answer) {
  auto e = answer.find("exceptionDetails");
  if (e == answer.end()) return;
  std::string text;
  if (auto ex = e->find("exception"); ex != e->end()) {
    // Error objects carry a description with the stack. A thrown primitive may not, so its value
    // is printed as JSON: throwing the string boom gives "Evaluation failed: "boom"", quotes
    // included.
    text = json_str(*ex, "description");
    if (text.empty()) text = remote_value(*ex).dump();
  }
  if (text.empty()) text = json_str(*e, "text", "script error");
  throw std::runtime_error("Evaluation failed: " + text);
}

// The protocol error is told apart by its message text, so the match depends on the browser's
// exact wording. A text not listed here makes context() rethrow instead of retrying.
bool is_context_lost(const std::string& what) {
  return what.find("Cannot find context with specified id") != std::string::npos ||
         what.find("Execution context was destroyed") != std::string::npos ||
         what.find("Cannot find default execution context") != std::string::npos ||
         what.find("Inspected target navigated or closed") != std::string::npos ||
         what.find("No frame with given id") != std::string::npos ||
         what.find("No frame for given id") != std::string::npos;
}

}  // namespace korvana::browser::cdp::detail
