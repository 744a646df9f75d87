/*
 * Drives one browser page: navigation, scripts, input, screenshots, listeners and request
 * interception. Page is a thin handle; the state lives in a shared PageImpl, where mu guards
 * frames, mouse and closing, and lmu guards the listener lists. Script and selector calls go to
 * the main frame, while input becomes DevTools events on the page's session. Larger input calls
 * are built from smaller ones, mouse_click() from move, down and up, and keyboard_type() from
 * press() and insert_text(), and they pass one capped deadline down so that the steps share it.
 */
#include "src/browser/cdp/page/page.hpp"

#include <fstream>

#include "src/browser/cdp/page/page_impl.hpp"
#include "src/browser/cdp/page/script_util.hpp"
#include "src/core/base64.hpp"

namespace korvana::browser::cdp {

using detail::PageImpl;

namespace {

// What a key event reports about one key. An empty text marks a key that types nothing, which
// dispatch in press() relies on.
struct KeyDef {
  std::string key;
  std::string code;
  int vk = 0;
  std::string text;
};

// Looks the name up in the table first, then accepts a single byte as a character key. A
// multi-byte character such as "é" throws here, which is why keyboard_type() inserts those as
// text.
KeyDef key_def(const std::string& name) {
  static const std::map<std::string, KeyDef> named = {
      {"Enter", {"Enter", "Enter", 13, "\r"}},
      {"Tab", {"Tab", "Tab", 9, ""}},
      {"Backspace", {"Backspace", "Backspace", 8, ""}},
      {"Escape", {"Escape", "Escape", 27, ""}},
      {"Delete", {"Delete", "Delete", 46, ""}},
      {"ArrowLeft", {"ArrowLeft", "ArrowLeft", 37, ""}},
      {"ArrowUp", {"ArrowUp", "ArrowUp", 38, ""}},
      {"ArrowRight", {"ArrowRight", "ArrowRight", 39, ""}},
      {"ArrowDown", {"ArrowDown", "ArrowDown", 40, ""}},
      {"Home", {"Home", "Home", 36, ""}},
      {"End", {"End", "End", 35, ""}},
      {"PageUp", {"PageUp", "PageUp", 33, ""}},
      {"PageDown", {"PageDown", "PageDown", 34, ""}},
      {"Shift", {"Shift", "ShiftLeft", 16, ""}},
      {"Control", {"Control", "ControlLeft", 17, ""}},
      {"Alt", {"Alt", "AltLeft", 18, ""}},
      {"Meta", {"Meta", "MetaLeft", 91, ""}},
      {"Space", {" ", "Space", 32, " "}},
  };
  if (auto it = named.find(name); it != named.end()) return it->second;
  if (name.size() == 1) {
    char c = name[0];
    // Punctuation keeps this default: an empty code and key number 0, but still its own text.
    KeyDef k{name, "", 0, name};
    if (c >= 'a' && c <= 'z') {
      // Lower and upper case letters lie 32 apart in ASCII, so 'a' (97) gives "KeyA" and key
      // number 65, the same as 'A'.
      k.code = std::string("Key") + static_cast<char>(c - 32);
      k.vk = c - 32;
    } else if (c >= 'A' && c <= 'Z') {
      k.code = std::string("Key") + c;
      k.vk = c;
    } else if (c >= '0' && c <= '9') {
      k.code = std::string("Digit") + c;
      k.vk = c;
    } else if (c == ' ') {
      k.code = "Space";
      k.vk = 32;
    }
    return k;
  }
  throw std::invalid_argument("Unknown key: \"" + name + "\"");
}

// Bits of the DevTools modifiers mask. Other names give 0, so in "a+b" the "a" is held down
// without changing the mask.
int modifier_bit(const std::string& name) {
  if (name == "Alt") return 1;
  if (name == "Control") return 2;
  if (name == "Meta") return 4;
  if (name == "Shift") return 8;
  return 0;
}

// Bits of the DevTools buttons mask; an unknown name gives 0 and leaves the mask as it was.
int button_bit(const std::string& b) {
  if (b == "left") return 1;
  if (b == "right") return 2;
  if (b == "middle") return 4;
  return 0;
}

// Next UTF-8 code point of `s` at `i` (advances `i`).
std::string next_char(const std::string& s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so "é" takes two bytes. A
  // stray byte counts as one, so the index moves forward on every call and the loop in
  // keyboard_type() ends. A sequence cut off at the end of the text yields just the bytes that are
  // left.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  std::string out = s.substr(i, len);
  i += len;
  return out;
}

}  // namespace

namespace {
// Takes the lock just for the read, so callers are free to wait on the browser afterwards.
int held_buttons(const std::shared_ptr<PageImpl>& p) {
  std::lock_guard g(p->mu);
  return p->buttons;
}
void set_buttons(const std::shared_ptr<PageImpl>& p, int b) {
  std::lock_guard g(p->mu);
  p->buttons = b;
}
}  // namespace

const std::string& Page::target_id() const { return impl_->target_id; }

Frame Page::main_frame() const {
  std::lock_guard g(impl_->mu);
  return Frame(impl_, impl_->main_frame_id);
}

std::vector<Frame> Page::frames() const {
  std::vector<Frame> out;
  std::lock_guard g(impl_->mu);
  out.emplace_back(impl_, impl_->main_frame_id);
  for (auto& [id, f] : impl_->frames) {
    // The main frame is already in front, so it is skipped here to avoid listing it twice.
    if (id != impl_->main_frame_id && !f.detached) out.emplace_back(impl_, id);
  }
  return out;
}

std::optional<Frame> Page::frame_by_url(const std::function<bool(const std::string&)>& match) const {
  // Works on a snapshot, so `match` runs without the page's lock and may itself call the page.
  for (auto& f : frames()) {
    if (match(f.url())) return f;
  }
  return std::nullopt;
}

std::optional<Frame> Page::frame_by_name(const std::string& name) const {
  for (auto& f : frames()) {
    if (f.name() == name) return f;
  }
  return std::nullopt;
}

std::string Page::url() const { return main_frame().url(); }

bool Page::is_closed() const {
  std::lock_guard g(impl_->mu);
  return impl_->closed;
}

void Page::set_default_timeout(std::chrono::milliseconds limit) {
  impl_->default_timeout_ms = limit.count();
}

std::chrono::milliseconds Page::default_timeout() const {
  return std::chrono::milliseconds(impl_->default_timeout_ms.load());
}

void Page::set_sleep(core::SleepFn sleep) {
  std::lock_guard g(impl_->sleep_mu);
  // An empty function restores the real sleep, so there is something to call for the press delays.
  impl_->sleep = sleep ? std::move(sleep) : core::real_sleep();
}

Json Page::send(const std::string& method, const Json& params, Deadline deadline,
                const CancelToken& cancel) const {
  return impl_->session->call(method, params, impl_->limit(deadline), cancel);
}

void Page::go_to(const std::string& url, Deadline deadline, const CancelToken& cancel,
                 LoadState until) const {
  main_frame().go_to(url, deadline, cancel, until);
}

// Reloading is complete when the main frame has a new loader and that loader has reached "load".
// Waiting for "load" alone would be satisfied at once by the document already shown.
void Page::reload(Deadline deadline, const CancelToken& cancel) const {
  Deadline d = impl_->limit(deadline);
  std::string before;
  {
    // Read before the command is sent; afterwards the new loader might already be in place, and
    // the wait would never see a change.
    std::lock_guard g(impl_->mu);
    before = impl_->frame(impl_->main_frame_id).loader_id;
  }
  impl_->session->call("Page.reload", Json::object(), d, cancel);
  std::unique_lock lk(impl_->mu);
  try {
    core::wait_for_condition(
        impl_->cv, lk,
        [&] {
          // Ends the wait on a closed page; check_open() below deals with that case once the wait
          // is over.
          if (impl_->closed) return true;
          auto& f = impl_->frames[impl_->main_frame_id];
          auto l = f.lifecycle.find(f.loader_id);
          // If the loader was "A", this holds once it is, say, "B" and the events recorded under
          // "B" include "load".
          return f.loader_id != before && l != f.lifecycle.end() && l->second.count("load");
        },
        cancel, d);
  } catch (const core::DeadlineExceeded&) {
    throw TimeoutError("Timeout exceeded reloading the page");
  }
  impl_->check_open();
}

void Page::add_isolated_script(const std::string& source, Deadline deadline,
                               const CancelToken& cancel) const {
  send("Page.addScriptToEvaluateOnNewDocument",
       {{"source", source}, {"worldName", detail::utility_world_name()}}, deadline, cancel);
}

Json Page::evaluate(const std::string& fn, const Json& args, Deadline deadline,
                    const CancelToken& cancel) const {
  return main_frame().evaluate(fn, args, deadline, cancel);
}

std::optional<ElementHandle> Page::query_selector(const std::string& selector, Deadline deadline,
                                                  const CancelToken& cancel) const {
  return main_frame().query_selector(selector, deadline, cancel);
}

std::optional<ElementHandle> Page::wait_for_selector(const std::string& selector, WaitState state,
                                                     Deadline deadline,
                                                     const CancelToken& cancel) const {
  return main_frame().wait_for_selector(selector, state, deadline, cancel);
}

void Page::click(const std::string& selector, const ClickOptions& options, Deadline deadline,
                 const CancelToken& cancel) const {
  main_frame().click(selector, options, deadline, cancel);
}

void Page::type(const std::string& selector, const std::string& text,
                std::chrono::milliseconds delay, Deadline deadline,
                const CancelToken& cancel) const {
  main_frame().type(selector, text, delay, deadline, cancel);
}

Locator Page::locator(const std::string& selector) const { return main_frame().locator(selector); }

// ---- input ----

void Page::mouse_move(double x, double y, int steps, Deadline deadline,
                      const CancelToken& cancel) const {
  Deadline d = impl_->limit(deadline);
  Point from = mouse_position();
  // At least one step, which keeps the division below valid and makes sure the target is reached.
  steps = std::max(1, steps);
  int buttons = held_buttons(impl_);
  for (int i = 1; i <= steps; ++i) {
    // Points are evenly spaced and the last one is the target: from 100 to 200 in 4 steps gives
    // 125, 150, 175, 200.
    double px = from.x + (x - from.x) * i / steps;
    double py = from.y + (y - from.y) * i / steps;
    impl_->session->call("Input.dispatchMouseEvent",
                         {{"type", "mouseMoved"}, {"x", px}, {"y", py}, {"buttons", buttons},
                          {"button", buttons ? "left" : "none"}},
                         d, cancel);
    // Recorded after each event, so if a later step throws, mouse_position() gives the last point
    // that was sent successfully.
    std::lock_guard g(impl_->mu);
    impl_->mouse = {px, py};
  }
}

void Page::mouse_down(const std::string& button, int click_count, Deadline deadline,
                      const CancelToken& cancel) const {
  Point p = mouse_position();
  // The mask includes the button being pressed: with left (1) held, pressing right (2) sends 3.
  int buttons = held_buttons(impl_) | button_bit(button);
  set_buttons(impl_, buttons);
  impl_->session->call("Input.dispatchMouseEvent",
                       {{"type", "mousePressed"}, {"x", p.x}, {"y", p.y}, {"button", button},
                        {"buttons", buttons}, {"clickCount", click_count}},
                       impl_->limit(deadline), cancel);
}

void Page::mouse_up(const std::string& button, int click_count, Deadline deadline,
                    const CancelToken& cancel) const {
  Point p = mouse_position();
  // The mask leaves out the button being released: with left and right held (3), releasing right
  // sends 1.
  int buttons = held_buttons(impl_) & ~button_bit(button);
  set_buttons(impl_, buttons);
  impl_->session->call("Input.dispatchMouseEvent",
                       {{"type", "mouseReleased"}, {"x", p.x}, {"y", p.y}, {"button", button},
                        {"buttons", buttons}, {"clickCount", click_count}},
                       impl_->limit(deadline), cancel);
}

void Page::mouse_click(double x, double y, const ClickOptions& options, Deadline deadline,
                       const CancelToken& cancel) const {
  Deadline d = impl_->limit(deadline);
  mouse_move(x, y, options.steps, d, cancel);
  // Runs with the pointer in place but nothing pressed yet, so an exception here leaves no button
  // down.
  if (options.before_press) options.before_press();
  mouse_down(options.button, options.click_count, d, cancel);
  // The hold gets the cancel token but not the deadline.
  impl_->pause(options.press, cancel);
  mouse_up(options.button, options.click_count, d, cancel);
}

Point Page::mouse_position() const {
  std::lock_guard g(impl_->mu);
  return impl_->mouse;
}

void Page::press(const std::string& key, std::chrono::milliseconds delay, Deadline deadline,
                 const CancelToken& cancel) const {
  Deadline d = impl_->limit(deadline);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    // A "+" at the start of a part is the key itself, not a separator, so "Control++" splits into
    // "Control" and "+".
    if (key[i] == '+' && i > start) {
      parts.push_back(key.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(key.substr(start));
  int modifiers = 0;
  // Captures `modifiers` by reference, so each event carries the mask as it stands when it is
  // sent.
  auto dispatch = [&](const char* type, const KeyDef& k, bool with_text) {
    Json p = {{"type", type}, {"key", k.key}, {"code", k.code}, {"modifiers", modifiers},
              {"windowsVirtualKeyCode", k.vk}, {"nativeVirtualKeyCode", k.vk}};
    if (with_text && !k.text.empty()) {
      p["text"] = k.text;
      p["unmodifiedText"] = k.text;
    }
    impl_->session->call("Input.dispatchKeyEvent", p, d, cancel);
  };
  std::vector<KeyDef> held;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    KeyDef m = key_def(parts[i]);
    // Added before the event goes out, so a modifier's own key-down already carries its bit.
    modifiers |= modifier_bit(parts[i]);
    dispatch("rawKeyDown", m, false);
    held.push_back(m);
  }
  KeyDef k = key_def(parts.back());
  // Only Shift (8) may be held while text is typed. For "Control+a" the mask is 2, so no text is
  // sent and no "a" is typed; for "Shift+A" it is 8 and the text goes along.
  bool text = !k.text.empty() && (modifiers & ~8) == 0;
  dispatch(text ? "keyDown" : "rawKeyDown", k, text);
  impl_->pause(delay, cancel);
  dispatch("keyUp", k, false);
  // Modifiers are released in reverse order, each losing its bit before its key-up. After
  // "Control+Shift+k", Shift goes up with mask 2, then Control with mask 0.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    modifiers &= ~modifier_bit(it->key);
    dispatch("keyUp", *it, false);
  }
}

void Page::keyboard_type(const std::string& text, std::chrono::milliseconds delay,
                         Deadline deadline, const CancelToken& cancel) const {
  Deadline d = impl_->limit(deadline);
  // No increment here, because next_char() advances the index by a whole character.
  for (size_t i = 0; i < text.size();) {
    std::string ch = next_char(text, i);
    if (ch == "\n") {
      press("Enter", delay, d, cancel);
    } else if (ch.size() == 1 && ch[0] >= 0x20 && ch[0] < 0x7f) {
      press(ch == " " ? "Space" : ch, delay, d, cancel);
    } else {
      // Characters outside printable ASCII have no key definition, so they arrive as inserted text
      // without key events. The pause keeps their pace equal to that of pressed keys. For "hé"
      // followed by a newline, "h" is pressed, "é" inserted and Enter pressed.
      insert_text(ch, d, cancel);
      impl_->pause(delay, cancel);
    }
  }
}

void Page::insert_text(const std::string& text, Deadline deadline, const CancelToken& cancel) const {
  impl_->session->call("Input.insertText", {{"text", text}}, impl_->limit(deadline), cancel);
}

Point Page::viewport_size(Deadline deadline, const CancelToken& cancel) const {
  Json v = evaluate("({w: window.innerWidth, h: window.innerHeight})", Json::array(), deadline, cancel);
  return {json_num(v, "w"), json_num(v, "h")};
}

// ---- screenshots ----

std::string Page::screenshot(const ScreenshotOptions& options, Deadline deadline,
                             const CancelToken& cancel) const {
  Deadline d = impl_->limit(deadline);
  Json params = {{"format", options.format}};
  if (options.full_page) {
    Json m = impl_->session->call("Page.getLayoutMetrics", Json::object(), d, cancel);
    // Falls back to contentSize when the browser reports no CSS size. Both branches yield a
    // temporary, which the reference keeps alive.
    const Json& size = m.contains("cssContentSize") ? m["cssContentSize"] : m.value("contentSize", Json::object());
    params["captureBeyondViewport"] = true;
    // Rounded up so that a fractional edge is not cut off: a height of 1200.4 becomes 1201.
    params["clip"] = {{"x", 0}, {"y", 0}, {"width", std::ceil(json_num(size, "width"))},
                      {"height", std::ceil(json_num(size, "height"))}, {"scale", 1}};
  }
  Json r = impl_->session->call("Page.captureScreenshot", params, d, cancel);
  return core::base64_decode_lenient(json_str(r, "data"));
}

void Page::screenshot_to(const std::string& path, const ScreenshotOptions& options,
                         Deadline deadline, const CancelToken& cancel) const {
  // Captured before the file is opened, because opening truncates it; a failed capture leaves an
  // existing file as it was.
  std::string bytes = screenshot(options, deadline, cancel);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write screenshot to " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write screenshot to " + path);
}

// ---- listeners ----

namespace {

// Adds a listener to the list that `member` selects, so requests, responses, dialogs and routes
// share this code. The returned subscription removes the entry by its id, since stored functions
// cannot be compared.
template <class L, class Fn>
Subscription add_listener(const std::shared_ptr<PageImpl>& impl, L PageImpl::*member, Fn fn) {
  uint64_t id;
  {
    std::lock_guard g(impl->lmu);
    auto& l = (*impl).*member;
    id = l.next++;
    l.list.emplace_back(id, std::move(fn));
  }
  // A weak pointer, so a subscription does not keep the page alive and does nothing if it outlives
  // it.
  std::weak_ptr<PageImpl> weak = impl;
  return Subscription([weak, member, id] {
    auto p = weak.lock();
    if (!p) return;
    std::lock_guard g(p->lmu);
    auto& l = (*p).*member;
    std::erase_if(l.list, [&](const auto& e) { return e.first == id; });
  });
}

}  // namespace

Subscription Page::on_request(std::function<void(const Request&)> fn) const {
  return add_listener(impl_, &PageImpl::on_request, std::move(fn));
}

Subscription Page::on_response(std::function<void(const Response&)> fn) const {
  return add_listener(impl_, &PageImpl::on_response, std::move(fn));
}

Subscription Page::on_event(const std::string& method,
                            std::function<void(const Json&)> fn) const {
  // Subscribes on the session itself rather than in the PageImpl lists used by the other
  // listeners.
  return impl_->session->on(method, [fn = std::move(fn)](const Json& params) { fn(params); },
                            Delivery::kQueued);
}

Subscription Page::on_dialog(std::function<void(Dialog&)> fn) const {
  return add_listener(impl_, &PageImpl::on_dialog, std::move(fn));
}

Subscription Page::route(const std::string& url_pattern, std::function<void(Route&)> handler,
                         Deadline deadline, const CancelToken& cancel) const {
  // The route is listed before the patterns are collected below. It sits behind a shared pointer
  // so that the closure can own it.
  auto inner = std::make_shared<Subscription>(
      add_listener(impl_, &PageImpl::routes, std::make_pair(url_pattern, std::move(handler))));
  std::weak_ptr<PageImpl> weak = impl_;
  // Removing the route narrows (or switches off) interception again; on a
  // failure below the route is removed the same way.
  Subscription sub([weak, inner] {
    // Removed first, so that the refresh after it works from a list without this route.
    inner->reset();
    if (auto p = weak.lock()) p->refresh_fetch();
  });
  Json patterns = impl_->fetch_patterns();
  Deadline d = impl_->limit(deadline);
  // Each session gets the whole pattern set rather than just the new pattern, and all the calls
  // share one deadline.
  for (auto& s : impl_->sessions()) s->call("Fetch.enable", {{"patterns", patterns}}, d, cancel);
  return sub;
}

Json Page::cookies(Deadline deadline, const CancelToken& cancel) const {
  std::vector<std::string> urls;
  for (auto& f : frames()) {
    std::string u = f.url();
    // Keeps http and https addresses and drops others, such as about:blank.
    if (u.rfind("http", 0) == 0) urls.push_back(u);
  }
  Json r = impl_->session->call("Network.getCookies", {{"urls", urls}}, impl_->limit(deadline), cancel);
  return r.value("cookies", Json::array());
}

void Page::bring_to_front(Deadline deadline, const CancelToken& cancel) const {
  impl_->session->call("Page.bringToFront", Json::object(), impl_->limit(deadline), cancel);
}

void Page::close(Deadline deadline, const CancelToken& cancel) const {
  auto conn = impl_->session->connection();
  // Without a connection there is nothing to send the command on, and the page state is left
  // untouched.
  if (!conn) return;
  try {
    // Sent on the browser's session rather than the page's own, which belongs to the target being
    // closed.
    conn->browser_session()->call("Target.closeTarget", {{"targetId", impl_->target_id}},
                                  impl_->limit(deadline), cancel);
  } catch (const TargetClosedError&) {
    // Already gone.
  }
  std::lock_guard g(impl_->mu);
  // Marked here without waiting for an event, so that waits such as those in reload() and
  // Response::body() end at once.
  impl_->closed = true;
  // A reason recorded earlier is kept.
  if (impl_->close_reason.empty()) impl_->close_reason = "closed";
  impl_->cv.notify_all();
}

}  // namespace korvana::browser::cdp
