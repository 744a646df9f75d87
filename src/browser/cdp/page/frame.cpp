/*
 * Navigates, runs scripts, finds elements and waits inside one frame of a page, and offers the
 * same actions by selector through Locator. A Frame holds just the page and a frame id; address,
 * parent, session and load events are read from the page's shared frame table under page_->mu, so
 * a Frame can name a frame that is already gone. Selector queries run in the utility world and
 * their results are adopted before they become handles, while evaluate() runs in the main world.
 * Address and load waits sleep on the page's condition variable, whereas selector waits run as a
 * promise in the document and start over when a navigation destroys their script context.
 */
#include "src/browser/cdp/page/page_impl.hpp"
#include "src/browser/cdp/page/script_util.hpp"

namespace korvana::browser::cdp {

using detail::PageImpl;
using detail::World;

namespace {

// kWaitSelector compares these exact words, and they also appear in the timeout message, so both
// sides must change together. The return after the switch serves values outside the enum.
const char* state_name(WaitState s) {
  switch (s) {
    case WaitState::kAttached: return "attached";
    case WaitState::kVisible: return "visible";
    case WaitState::kHidden: return "hidden";
    case WaitState::kDetached: return "detached";
  }
  return "visible";
}

// The names are looked up in the frame's recorded lifecycle events, so they have to keep Chrome's
// spelling, capitals included.
const char* load_name(LoadState s) {
  switch (s) {
    case LoadState::kCommit: return "commit";
    case LoadState::kDomContentLoaded: return "DOMContentLoaded";
    case LoadState::kLoad: return "load";
    case LoadState::kNetworkIdle: return "networkIdle";
  }
  return "load";
}

// Resolves to the element for 'attached' and 'visible', to true for 'hidden' and 'detached', and
// to a marked string on timeout or a selector error. The observer reacts to DOM changes at once;
// the check every 100 ms catches what it does not see, such as a stylesheet that starts to show
// the element. finish() acts only once and stops timers and observer, so a late check cannot
// change the answer. A timeout of 0 means no limit.
constexpr const char* kWaitSelector = R"JS(function(sel, state, timeout) {
  return new Promise((resolve) => {
    const E = globalThis.__korvanaSel;
    let done = false, timer = null, obs = null, poll = null;
    const finish = (v) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      clearInterval(poll);
      if (obs) obs.disconnect();
      resolve(v);
    };
    const check = () => {
      let el;
      try { el = E.query(sel, document); } catch (e) { finish('__error__:' + (e && e.message || e)); return; }
      const vis = !!el && E.isVisible(el);
      if (state === 'attached' && el) finish(el);
      else if (state === 'visible' && vis) finish(el);
      else if (state === 'hidden' && !vis) finish(true);
      else if (state === 'detached' && !el) finish(true);
    };
    check();
    if (done) return;
    obs = new MutationObserver(check);
    obs.observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
    poll = setInterval(check, 100);
    if (timeout > 0) timer = setTimeout(() => finish('__timeout__'), timeout);
  });
})JS";

constexpr const char* kQuery = "function(sel) { return globalThis.__korvanaSel.query(sel, document); }";
constexpr const char* kQueryAll =
    "function(sel) { return globalThis.__korvanaSel.queryAll(sel, document); }";

// Waits under the page lock until the frame meets `ready`, or is gone (page
// closed, frame detached), then throws when it is gone. On expiry throws
// TimeoutError "Timeout <ms>ms exceeded <what>".
void wait_on_frame(PageImpl& page, const std::string& id,
                   const std::function<bool(const detail::FrameState&)>& ready, Deadline d,
                   const CancelToken& cancel, long long ms, const std::string& what) {
  {
    std::unique_lock lk(page.mu);
    try {
      // `ready` runs with the page lock held, so it should only look at the state it is given. A
      // closed page or lost frame also ends the wait, as no later event could meet the condition.
      core::wait_for_condition(
          page.cv, lk,
          [&] {
            auto it = page.frames.find(id);
            if (page.closed || it == page.frames.end() || it->second.detached) return true;
            return ready(it->second);
          },
          cancel, d);
    } catch (const core::DeadlineExceeded&) {
      throw TimeoutError("Timeout " + std::to_string(ms) + "ms exceeded " + what);
    }
  }
  page.frame(id);  // throws when the page closed or the frame went away
}

// Whether the frame's document `loader` has reached lifecycle event `want`.
bool reached(const detail::FrameState& f, const std::string& loader, const std::string& want) {
  // A document with no recorded events counts as not there yet, so a wait may begin before its
  // first event arrives.
  auto l = f.lifecycle.find(loader);
  return l != f.lifecycle.end() && l->second.count(want) > 0;
}

}  // namespace

// Copies the address under the lock and answers an empty string for a frame no longer in the
// table, where frame() would throw.
std::string Frame::url() const {
  std::lock_guard g(page_->mu);
  auto it = page_->frames.find(id_);
  return it == page_->frames.end() ? std::string() : it->second.url;
}

std::string Frame::name() const {
  std::lock_guard g(page_->mu);
  auto it = page_->frames.find(id_);
  return it == page_->frames.end() ? std::string() : it->second.name;
}

std::optional<Frame> Frame::parent() const {
  std::lock_guard g(page_->mu);
  auto it = page_->frames.find(id_);
  // An empty parent id marks a top frame, which has no parent to answer.
  if (it == page_->frames.end() || it->second.parent_id.empty()) return std::nullopt;
  return Frame(page_, it->second.parent_id);
}

std::vector<Frame> Frame::child_frames() const {
  std::vector<Frame> out;
  std::lock_guard g(page_->mu);
  // Looks through the whole table and takes direct children only; grandchildren need another call
  // on the child.
  for (auto& [id, f] : page_->frames) {
    if (f.parent_id == id_ && !f.detached) out.emplace_back(page_, id);
  }
  return out;
}

bool Frame::is_detached() const {
  std::lock_guard g(page_->mu);
  auto it = page_->frames.find(id_);
  // A closed page or a missing entry counts as detached too, so false means the frame was usable
  // at the time of the call.
  return page_->closed || it == page_->frames.end() || it->second.detached;
}

void Frame::go_to(const std::string& url, Deadline deadline, const CancelToken& cancel,
                  LoadState until) {
  Deadline d = page_->limit(deadline);
  long long ms = PageImpl::ms_left(d);
  std::shared_ptr<Session> s;
  {
    // Only the session is copied under the lock; the navigation itself waits on Chrome and must
    // not block updates of the frame table. frame() throws here if the frame is gone.
    std::lock_guard g(page_->mu);
    s = page_->frame(id_).session;
  }
  Json r = s->call("Page.navigate", {{"url", url}, {"frameId", id_}}, d, cancel);
  // A navigation that fails, for example on an unknown host, still gets a normal reply with the
  // reason in errorText, so it has to be turned into an exception here.
  std::string err = json_str(r, "errorText");
  if (!err.empty()) throw std::runtime_error(err + " at " + url);
  std::string loader = json_str(r, "loaderId");
  // Going from /a to /a#b loads no new document and gives no loader id. No load events would
  // follow, and a wait for them would run to the deadline.
  if (loader.empty() || until == LoadState::kCommit) return;  // same-document navigation
  std::string want = load_name(until);
  // The wait is tied to the loader id from the reply, so late events of the old document cannot
  // end it. Events that arrived before the wait began are in the table already and still count.
  wait_on_frame(
      *page_, id_, [&](const detail::FrameState& f) { return reached(f, loader, want); }, d,
      cancel, ms, "navigating to \"" + url + "\", waiting until \"" + want + "\"");
}

Json Frame::evaluate(const std::string& fn, const Json& args, Deadline deadline,
                     const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // An expression goes to Runtime.evaluate, which has no way to pass arguments, so giving some is
  // an error rather than a silent loss. Function source takes the other path, where args are
  // passed on.
  if (!detail::is_function_source(fn)) {
    if (!args.empty()) throw std::invalid_argument("arguments need a function, not an expression");
    auto ctx = page_->context(id_, World::kMain, d, cancel);
    // awaitPromise makes the reply hold the settled value of a promise, and userGesture lets the
    // script call what Chrome allows only after a user action.
    Json r = ctx.session->call("Runtime.evaluate",
                               {{"expression", fn},
                                {"contextId", ctx.id},
                                {"returnByValue", true},
                                {"awaitPromise", true},
                                {"userGesture", true}},
                               d, cancel);
    // An exception in the script comes back inside a successful reply, so it has to be looked for
    // before the result is read.
    detail::throw_if_exception(r);
    return detail::remote_value(r.value("result", Json::object()));
  }
  return detail::remote_value(page_->call_in_frame(id_, World::kMain, fn, args, true, d, cancel));
}

Json Frame::evaluate_isolated(const std::string& fn, const Json& args, Deadline deadline,
                              const CancelToken& cancel) const {
  if (!detail::is_function_source(fn)) throw std::invalid_argument("an isolated call needs a function");
  Deadline d = page_->limit(deadline);
  // The utility world shares the DOM with the page but not its script globals, so fn cannot see
  // the page's own variables, nor the page those of fn.
  return detail::remote_value(page_->call_in_frame(id_, World::kUtility, fn, args, true, d, cancel));
}

std::optional<ElementHandle> Frame::evaluate_isolated_handle(const std::string& fn, const Json& args,
                                                             Deadline deadline, const CancelToken& cancel) const {
  if (!detail::is_function_source(fn)) throw std::invalid_argument("an isolated call needs a function");
  Deadline d = page_->limit(deadline);
  // `false` keeps the result in Chrome as an object; adopt_main() then carries it over from the
  // utility world, where its id would otherwise be tied.
  Json r = page_->call_in_frame(id_, World::kUtility, fn, args, false, d, cancel);
  return detail::adopt_main(page_, id_, r, d, cancel);
}

std::optional<ElementHandle> Frame::evaluate_handle(const std::string& fn, const Json& args,
                                                    Deadline deadline,
                                                    const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // The line break before the closing bracket matters: an expression that ends in a // comment
  // would otherwise swallow the rest of the wrapper.
  std::string src = detail::is_function_source(fn) ? fn : "function() { return (" + fn + "\n); }";
  Json r = page_->call_in_frame(id_, World::kMain, src, args, false, d, cancel);
  // null and plain values such as numbers carry no object id, so they give nullopt.
  std::string oid = json_str(r, "objectId");
  if (oid.empty()) return std::nullopt;
  // An object id is valid only in the session that issued it, so the handle is given the session
  // of the frame's main context.
  auto ctx = page_->context(id_, World::kMain, d, cancel);
  return ElementHandle(page_, ctx.session, id_, oid);
}

std::optional<ElementHandle> Frame::query_selector(const std::string& selector, Deadline deadline,
                                                   const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // A navigation during the call destroys the script context; the query then runs again in the new
  // document. Other protocol errors are passed on, and each round uses the same limit d.
  for (;;) {
    try {
      Json r = page_->call_in_frame(id_, World::kUtility, kQuery, Json::array({selector}), false, d,
                                    cancel);
      return detail::adopt_main(page_, id_, r, d, cancel);
    } catch (const ProtocolError& e) {
      if (!detail::is_context_lost(e.what())) throw;
    }
  }
}

std::vector<ElementHandle> Frame::query_selector_all(const std::string& selector, Deadline deadline,
                                                     const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  for (;;) {
    try {
      Json r = page_->call_in_frame(id_, World::kUtility, kQueryAll, Json::array({selector}), false,
                                    d, cancel);
      // Adoption is inside the try as well, since the document can also be replaced between the
      // query and this step.
      return detail::adopt_array(page_, id_, r, d, cancel);
    } catch (const ProtocolError& e) {
      if (!detail::is_context_lost(e.what())) throw;
    }
  }
}

std::optional<ElementHandle> Frame::wait_for_selector(const std::string& selector, WaitState state,
                                                      Deadline deadline,
                                                      const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // Fixed before the loop, so that the message names the full time allowed even after several
  // restarts.
  long long ms = PageImpl::ms_left(d);
  auto timeout = [&] {
    return TimeoutError("Timeout " + std::to_string(ms) + "ms exceeded waiting for selector \"" +
                        selector + "\" to be " + state_name(state));
  };
  for (;;) {
    try {
      // Worked out anew on each round, so a restart gets only the time still left. The script
      // takes 0 as no limit; the lower bound of 1 keeps a deadline with 0 ms left from turning
      // into an endless wait.
      long long left = d.is_never() ? 0 : std::max<long long>(1, d.remaining().count());
      Json r = page_->call_in_frame(id_, World::kUtility, kWaitSelector,
                                    Json::array({selector, state_name(state), left}), false, d,
                                    cancel);
      std::string type = json_str(r, "type");
      // Elements come back as objects, so a string can only be one of the script's own markers.
      if (type == "string") {
        std::string v = json_str(r, "value");
        if (v == "__timeout__") throw timeout();
        // The prefix "__error__:" is 10 characters long, so "__error__:bad selector" becomes "bad
        // selector". The min() keeps substr() from throwing on a shorter string.
        throw std::runtime_error(v.substr(std::min<size_t>(v.size(), 10)));
      }
      // 'hidden' and 'detached' resolve to true, so success has no element to return, even if a
      // hidden one exists.
      if (type == "boolean") return std::nullopt;
      return detail::adopt_main(page_, id_, r, d, cancel);
    } catch (const ProtocolError& e) {
      // The context went away with its document, so the loop puts the same wait into the new one.
      if (!detail::is_context_lost(e.what())) throw;
    } catch (const TimeoutError&) {
      throw timeout();
    } catch (const core::DeadlineExceeded&) {
      throw timeout();
    }
  }
}

ElementHandle Frame::wait_for_text(const std::string& text, Deadline deadline,
                                   const CancelToken& cancel) const {
  // For kVisible the script resolves to an element or to an error marker, never to true, hence the
  // dereference without a test.
  return *wait_for_selector("text=" + text, WaitState::kVisible, deadline, cancel);
}

Json Frame::wait_for_function(const std::string& fn, const Json& args, Deadline deadline,
                              const CancelToken& cancel, std::chrono::milliseconds polling) const {
  Deadline d = page_->limit(deadline);
  long long ms = PageImpl::ms_left(d);
  try {
    for (;;) {
      try {
        Json v = evaluate(fn, args, d, cancel);
        // Follows JavaScript's idea of truth for null, false, 0 and the empty string. Objects and
        // arrays count as true even when empty, so a function returning [] ends the wait at once.
        bool truthy = !(v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
                        (v.is_number() && v.get<double>() == 0) || (v.is_string() && v.get<std::string>().empty()));
        if (truthy) return v;
      } catch (const ProtocolError& e) {
        // A navigation between two polls is expected and only costs one round; other protocol
        // errors end the wait.
        if (!detail::is_context_lost(e.what())) throw;
      }
      core::sleep_for(polling, cancel, d);
    }
  } catch (const core::DeadlineExceeded&) {
    throw TimeoutError("Timeout " + std::to_string(ms) + "ms exceeded waiting for function");
  }
}

void Frame::wait_for_url(const std::function<bool(const std::string&)>& match, Deadline deadline,
                         const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  long long ms = PageImpl::ms_left(d);
  // `match` is called with the page lock held, so it should do no more than judge the address
  // passed to it.
  wait_on_frame(
      *page_, id_, [&](const detail::FrameState& f) { return match(f.url); }, d, cancel, ms,
      "waiting for the address");
}

void Frame::wait_for_load_state(LoadState state, Deadline deadline, const CancelToken& cancel) const {
  // A frame in the table already shows some document, so there is nothing to wait for.
  if (state == LoadState::kCommit) return;
  Deadline d = page_->limit(deadline);
  long long ms = PageImpl::ms_left(d);
  std::string want = load_name(state);
  // The loader id is read afresh at each wake-up, so if the frame navigates meanwhile, the wait
  // moves on to the new document. go_to() instead stays with the one it started.
  wait_on_frame(
      *page_, id_,
      [&](const detail::FrameState& f) { return reached(f, f.loader_id, want); }, d, cancel, ms,
      "waiting for \"" + want + "\"");
}

void Frame::click(const std::string& selector, const ClickOptions& options, Deadline deadline,
                  const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  for (;;) {
    // Looked up again on each round, because a page that redraws may replace the element between
    // finding and clicking it. Only the detached error leads to another round, and only while time
    // is left.
    auto h = wait_for_selector(selector, WaitState::kVisible, d, cancel);
    try {
      h->click(options, d, cancel);
      return;
    } catch (const std::runtime_error& e) {
      if (!detail::is_detached_error(e.what()) || d.expired()) throw;
    }
  }
}

void Frame::type(const std::string& selector, const std::string& text,
                 std::chrono::milliseconds delay, Deadline deadline,
                 const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // The wait and the typing share the limit d. Unlike in click(), an element that is lost after
  // the lookup is not searched for again.
  auto h = wait_for_selector(selector, WaitState::kVisible, d, cancel);
  h->type(text, delay, d, cancel);
}

void Frame::fill(const std::string& selector, const std::string& value, Deadline deadline,
                 const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // One lookup, as in type(): an element replaced before the fill makes the call throw.
  auto h = wait_for_selector(selector, WaitState::kVisible, d, cancel);
  h->fill(value, d, cancel);
}

std::string Frame::content(Deadline deadline, const CancelToken& cancel) const {
  // A document can be without a root element for a moment, and then the answer is empty. outerHTML
  // of the root does not include the doctype.
  Json v = evaluate("document.documentElement ? document.documentElement.outerHTML : ''",
                    Json::array(), deadline, cancel);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string Frame::title(Deadline deadline, const CancelToken& cancel) const {
  Json v = evaluate("document.title", Json::array(), deadline, cancel);
  return v.is_string() ? v.get<std::string>() : std::string();
}

Locator Frame::locator(const std::string& selector) const { return Locator(*this, selector); }

Frame Frame::child_frame(const std::string& iframe_selector, Deadline deadline,
                         const CancelToken& cancel) const {
  Deadline d = page_->limit(deadline);
  // Attached is enough here, so the frame of a hidden iframe can be reached too.
  auto h = wait_for_selector(iframe_selector, WaitState::kAttached, d, cancel);
  auto f = h->content_frame(d, cancel);
  if (!f) throw std::runtime_error("Element is not an iframe: " + iframe_selector);
  return *f;
}

// ---- Locator ----

int Locator::count(Deadline deadline, const CancelToken& cancel) const {
  // Does not wait: no match at the time of the call gives 0. A handle is made for each match just
  // to be counted.
  return static_cast<int>(frame_.query_selector_all(selector_, deadline, cancel).size());
}

bool Locator::is_visible(Deadline deadline, const CancelToken& cancel) const {
  // A selector without a match answers false at once instead of waiting for one.
  auto h = frame_.query_selector(selector_, deadline, cancel);
  return h && h->is_visible(deadline, cancel);
}

ElementHandle Locator::wait_for(WaitState state, Deadline deadline, const CancelToken& cancel) const {
  auto h = frame_.wait_for_selector(selector_, state, deadline, cancel);
  // kHidden and kDetached end without an element, and the caller gets an empty handle, which it
  // must not act on.
  return h ? *h : ElementHandle();
}

void Locator::click(const ClickOptions& options, Deadline deadline, const CancelToken& cancel) const {
  frame_.click(selector_, options, deadline, cancel);
}

void Locator::type(const std::string& text, std::chrono::milliseconds delay, Deadline deadline,
                   const CancelToken& cancel) const {
  frame_.type(selector_, text, delay, deadline, cancel);
}

void Locator::fill(const std::string& value, Deadline deadline, const CancelToken& cancel) const {
  frame_.fill(selector_, value, deadline, cancel);
}

std::string Locator::inner_text(Deadline deadline, const CancelToken& cancel) const {
  // Waits for attached, not visible, so the text of a hidden element can be read as well.
  auto h = frame_.wait_for_selector(selector_, WaitState::kAttached, deadline, cancel);
  return h->inner_text(deadline, cancel);
}

std::vector<std::string> Locator::all_inner_texts(Deadline deadline, const CancelToken& cancel) const {
  std::vector<std::string> out;
  // Does not wait, and gives an empty list without a match. Each text is fetched by its own call
  // after the query, so the page may change between two entries.
  for (auto& h : frame_.query_selector_all(selector_, deadline, cancel)) {
    out.push_back(h.inner_text(deadline, cancel));
  }
  return out;
}

}  // namespace korvana::browser::cdp
