// Pages, frames, element handles and locators of an attached Chrome page.
//
// All classes are cheap handles onto shared state; copies see the same
// page. Every call that can wait takes a Deadline and a CancelToken; the
// page's default time limit (30 s unless changed; 0 means none) caps every
// deadline. Errors: TimeoutError (text contains "Timeout"), TargetClosedError
// ("Target closed"), std::runtime_error with "Element is not attached to the
// DOM" for an element that left the document, ProtocolError for other
// refusals of the browser, core::Cancelled on the token.
//
// Scripts: `fn` is the source of a JavaScript function (or, without
// arguments, an expression); arguments travel as JSON values, never inside
// the script text. Results come back as JSON (undefined as null).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/browser/cdp/page/network.hpp"
#include "src/browser/cdp/page/types.hpp"
#include "src/browser/cdp/session/connection.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::cdp {

class Frame;
class Locator;

namespace detail {
struct PageImpl;
}

class ElementHandle {
 public:
  ElementHandle() = default;
  bool valid() const { return !object_id_.empty(); }
  const std::string& object_id() const { return object_id_; }
  Frame frame() const;

  // Calls fn(element, ...args) in the element's world.
  Json evaluate(const std::string& fn, const Json& args = Json::array(),
                Deadline deadline = Deadline::never(),
                const CancelToken& cancel = CancelToken::none()) const;
  // Absent when the element has no box (not rendered).
  std::optional<Box> bounding_box(Deadline deadline = Deadline::never(),
                                  const CancelToken& cancel = CancelToken::none()) const;
  void scroll_into_view(Deadline deadline = Deadline::never(),
                        const CancelToken& cancel = CancelToken::none()) const;
  // Waits until the element is visible, enabled, still (the same box in two
  // animation frames) and receives the pointer at the click point, then
  // moves there and clicks.
  void click(const ClickOptions& options = {}, Deadline deadline = Deadline::never(),
             const CancelToken& cancel = CancelToken::none()) const;
  void focus(Deadline deadline = Deadline::never(),
             const CancelToken& cancel = CancelToken::none()) const;
  // Focuses, then types each character as its own key press, waiting
  // `delay` (through the page's sleep) between key down and key up.
  void type(const std::string& text, std::chrono::milliseconds delay = {},
            Deadline deadline = Deadline::never(),
            const CancelToken& cancel = CancelToken::none()) const;
  // Replaces the value of an input, textarea or editable element.
  void fill(const std::string& value, Deadline deadline = Deadline::never(),
            const CancelToken& cancel = CancelToken::none()) const;
  std::string text_content(Deadline deadline = Deadline::never(),
                           const CancelToken& cancel = CancelToken::none()) const;
  std::string inner_text(Deadline deadline = Deadline::never(),
                         const CancelToken& cancel = CancelToken::none()) const;
  std::optional<std::string> attribute(const std::string& name,
                                       Deadline deadline = Deadline::never(),
                                       const CancelToken& cancel = CancelToken::none()) const;
  bool is_visible(Deadline deadline = Deadline::never(),
                  const CancelToken& cancel = CancelToken::none()) const;
  bool is_enabled(Deadline deadline = Deadline::never(),
                  const CancelToken& cancel = CancelToken::none()) const;
  std::optional<ElementHandle> query_selector(const std::string& selector,
                                              Deadline deadline = Deadline::never(),
                                              const CancelToken& cancel = CancelToken::none()) const;
  std::vector<ElementHandle> query_selector_all(
      const std::string& selector, Deadline deadline = Deadline::never(),
      const CancelToken& cancel = CancelToken::none()) const;
  // The frame an <iframe> element shows.
  std::optional<Frame> content_frame(Deadline deadline = Deadline::never(),
                                     const CancelToken& cancel = CancelToken::none()) const;

  ElementHandle(std::shared_ptr<detail::PageImpl> page, std::shared_ptr<Session> session,
                std::string frame_id, std::string object_id)
      : page_(std::move(page)),
        session_(std::move(session)),
        frame_id_(std::move(frame_id)),
        object_id_(std::move(object_id)) {}

 private:
  std::shared_ptr<detail::PageImpl> page_;
  std::shared_ptr<Session> session_;
  std::string frame_id_;
  std::string object_id_;
};

class Frame {
 public:
  const std::string& id() const { return id_; }
  std::string url() const;
  std::string name() const;
  std::optional<Frame> parent() const;
  std::vector<Frame> child_frames() const;
  bool is_detached() const;

  // Navigates this frame and waits for `until`. Throws std::runtime_error
  // with the browser's error ("net::ERR_...") when the navigation fails.
  void go_to(const std::string& url, Deadline deadline = Deadline::never(),
             const CancelToken& cancel = CancelToken::none(), LoadState until = LoadState::kLoad);

  Json evaluate(const std::string& fn, const Json& args = Json::array(),
                Deadline deadline = Deadline::never(),
                const CancelToken& cancel = CancelToken::none()) const;
  // Calls fn(...args) in the program's own script world of this frame (the
  // page's scripts neither see nor change what it holds), the world
  // Page::add_isolated_script runs in.
  Json evaluate_isolated(const std::string& fn, const Json& args = Json::array(),
                         Deadline deadline = Deadline::never(),
                         const CancelToken& cancel = CancelToken::none()) const;
  // Calls fn(...args) in the program's own script world and answers the
  // element it returns as a handle usable by the page's world (absent for
  // null or undefined).
  std::optional<ElementHandle> evaluate_isolated_handle(const std::string& fn,
                                                        const Json& args = Json::array(),
                                                        Deadline deadline = Deadline::never(),
                                                        const CancelToken& cancel = CancelToken::none()) const;
  // The result stays in the page; answers absent for null or undefined.
  std::optional<ElementHandle> evaluate_handle(const std::string& fn,
                                               const Json& args = Json::array(),
                                               Deadline deadline = Deadline::never(),
                                               const CancelToken& cancel = CancelToken::none()) const;

  // One look-up, no waiting.
  std::optional<ElementHandle> query_selector(const std::string& selector,
                                              Deadline deadline = Deadline::never(),
                                              const CancelToken& cancel = CancelToken::none()) const;
  std::vector<ElementHandle> query_selector_all(
      const std::string& selector, Deadline deadline = Deadline::never(),
      const CancelToken& cancel = CancelToken::none()) const;
  // Waits for the selector to reach `state`; answers the element for
  // kAttached/kVisible, absent for kHidden/kDetached. Survives navigations.
  std::optional<ElementHandle> wait_for_selector(const std::string& selector,
                                                 WaitState state = WaitState::kVisible,
                                                 Deadline deadline = Deadline::never(),
                                                 const CancelToken& cancel = CancelToken::none()) const;
  // Waits for an element whose text contains `text` (case-insensitive).
  ElementHandle wait_for_text(const std::string& text, Deadline deadline = Deadline::never(),
                              const CancelToken& cancel = CancelToken::none()) const;
  // Waits until fn(...args) answers a truthy value and answers it.
  Json wait_for_function(const std::string& fn, const Json& args = Json::array(),
                         Deadline deadline = Deadline::never(),
                         const CancelToken& cancel = CancelToken::none(),
                         std::chrono::milliseconds polling = std::chrono::milliseconds(100)) const;
  // Waits until the frame's address satisfies `match`.
  void wait_for_url(const std::function<bool(const std::string&)>& match,
                    Deadline deadline = Deadline::never(),
                    const CancelToken& cancel = CancelToken::none()) const;
  void wait_for_load_state(LoadState state = LoadState::kLoad, Deadline deadline = Deadline::never(),
                           const CancelToken& cancel = CancelToken::none()) const;

  // Selector actions: wait for a visible element, then act on it; an element
  // re-rendered in between is looked up again.
  void click(const std::string& selector, const ClickOptions& options = {},
             Deadline deadline = Deadline::never(),
             const CancelToken& cancel = CancelToken::none()) const;
  void type(const std::string& selector, const std::string& text,
            std::chrono::milliseconds delay = {}, Deadline deadline = Deadline::never(),
            const CancelToken& cancel = CancelToken::none()) const;
  void fill(const std::string& selector, const std::string& value,
            Deadline deadline = Deadline::never(),
            const CancelToken& cancel = CancelToken::none()) const;
  std::string content(Deadline deadline = Deadline::never(),
                      const CancelToken& cancel = CancelToken::none()) const;
  std::string title(Deadline deadline = Deadline::never(),
                    const CancelToken& cancel = CancelToken::none()) const;

  Locator locator(const std::string& selector) const;
  // The frame shown by the first <iframe> matching `selector`, waiting for it.
  Frame child_frame(const std::string& iframe_selector, Deadline deadline = Deadline::never(),
                    const CancelToken& cancel = CancelToken::none()) const;

  Frame(std::shared_ptr<detail::PageImpl> page, std::string id)
      : page_(std::move(page)), id_(std::move(id)) {}

 private:
  friend class ElementHandle;
  std::shared_ptr<detail::PageImpl> page_;
  std::string id_;
};

// A selector bound to a frame, looked up afresh at every action.
class Locator {
 public:
  Locator(Frame frame, std::string selector) : frame_(std::move(frame)), selector_(std::move(selector)) {}
  const std::string& selector() const { return selector_; }
  Locator locator(const std::string& inner) const { return Locator(frame_, selector_ + " >> " + inner); }
  Locator nth(int index) const { return locator("nth=" + std::to_string(index)); }
  Locator first() const { return nth(0); }

  int count(Deadline deadline = Deadline::never(),
            const CancelToken& cancel = CancelToken::none()) const;
  bool is_visible(Deadline deadline = Deadline::never(),
                  const CancelToken& cancel = CancelToken::none()) const;
  ElementHandle wait_for(WaitState state = WaitState::kVisible, Deadline deadline = Deadline::never(),
                         const CancelToken& cancel = CancelToken::none()) const;
  void click(const ClickOptions& options = {}, Deadline deadline = Deadline::never(),
             const CancelToken& cancel = CancelToken::none()) const;
  void type(const std::string& text, std::chrono::milliseconds delay = {},
            Deadline deadline = Deadline::never(),
            const CancelToken& cancel = CancelToken::none()) const;
  void fill(const std::string& value, Deadline deadline = Deadline::never(),
            const CancelToken& cancel = CancelToken::none()) const;
  std::string inner_text(Deadline deadline = Deadline::never(),
                         const CancelToken& cancel = CancelToken::none()) const;
  std::vector<std::string> all_inner_texts(Deadline deadline = Deadline::never(),
                                           const CancelToken& cancel = CancelToken::none()) const;

 private:
  Frame frame_;
  std::string selector_;
};

struct ScreenshotOptions {
  bool full_page = false;
  std::string format = "png";  // "png" or "jpeg"
};

class Page {
 public:
  const std::string& target_id() const;
  Frame main_frame() const;
  std::vector<Frame> frames() const;  // main frame first, then document order of attachment
  // The first frame whose address satisfies `match`.
  std::optional<Frame> frame_by_url(const std::function<bool(const std::string&)>& match) const;
  std::optional<Frame> frame_by_name(const std::string& name) const;
  std::string url() const;
  bool is_closed() const;

  // Default time limit of every call on this page (0: none).
  void set_default_timeout(std::chrono::milliseconds limit);
  std::chrono::milliseconds default_timeout() const;
  // The sleep used for key and button press delays (tests inject one).
  void set_sleep(core::SleepFn sleep);

  // Runs `source` in the program's own script world of every document this
  // page loads from now on, before the document's own scripts
  // (Page.addScriptToEvaluateOnNewDocument with that world's name).
  void add_isolated_script(const std::string& source, Deadline deadline = Deadline::never(),
                           const CancelToken& cancel = CancelToken::none()) const;
  // A command on the page's own DevTools session.
  Json send(const std::string& method, const Json& params, Deadline deadline = Deadline::never(),
            const CancelToken& cancel = CancelToken::none()) const;

  void go_to(const std::string& url, Deadline deadline = Deadline::never(),
             const CancelToken& cancel = CancelToken::none(), LoadState until = LoadState::kLoad) const;
  void reload(Deadline deadline = Deadline::never(),
              const CancelToken& cancel = CancelToken::none()) const;
  Json evaluate(const std::string& fn, const Json& args = Json::array(),
                Deadline deadline = Deadline::never(),
                const CancelToken& cancel = CancelToken::none()) const;
  std::optional<ElementHandle> query_selector(const std::string& selector,
                                              Deadline deadline = Deadline::never(),
                                              const CancelToken& cancel = CancelToken::none()) const;
  std::optional<ElementHandle> wait_for_selector(const std::string& selector,
                                                 WaitState state = WaitState::kVisible,
                                                 Deadline deadline = Deadline::never(),
                                                 const CancelToken& cancel = CancelToken::none()) const;
  void click(const std::string& selector, const ClickOptions& options = {},
             Deadline deadline = Deadline::never(),
             const CancelToken& cancel = CancelToken::none()) const;
  void type(const std::string& selector, const std::string& text,
            std::chrono::milliseconds delay = {}, Deadline deadline = Deadline::never(),
            const CancelToken& cancel = CancelToken::none()) const;
  Locator locator(const std::string& selector) const;

  // Input, in CSS pixels of the viewport.
  void mouse_move(double x, double y, int steps = 1, Deadline deadline = Deadline::never(),
                  const CancelToken& cancel = CancelToken::none()) const;
  void mouse_down(const std::string& button = "left", int click_count = 1,
                  Deadline deadline = Deadline::never(),
                  const CancelToken& cancel = CancelToken::none()) const;
  void mouse_up(const std::string& button = "left", int click_count = 1,
                Deadline deadline = Deadline::never(),
                const CancelToken& cancel = CancelToken::none()) const;
  void mouse_click(double x, double y, const ClickOptions& options = {},
                   Deadline deadline = Deadline::never(),
                   const CancelToken& cancel = CancelToken::none()) const;
  Point mouse_position() const;
  // `key` is a key name ("Enter", "Escape", "a") with optional modifiers
  // ("Control+a"); `delay` between down and up.
  void press(const std::string& key, std::chrono::milliseconds delay = {},
             Deadline deadline = Deadline::never(),
             const CancelToken& cancel = CancelToken::none()) const;
  // Types into whatever holds the focus, one key press per character.
  void keyboard_type(const std::string& text, std::chrono::milliseconds delay = {},
                     Deadline deadline = Deadline::never(),
                     const CancelToken& cancel = CancelToken::none()) const;
  void insert_text(const std::string& text, Deadline deadline = Deadline::never(),
                   const CancelToken& cancel = CancelToken::none()) const;
  Point viewport_size(Deadline deadline = Deadline::never(),
                      const CancelToken& cancel = CancelToken::none()) const;

  // PNG (or JPEG) bytes of the viewport or the whole page.
  std::string screenshot(const ScreenshotOptions& options = {}, Deadline deadline = Deadline::never(),
                         const CancelToken& cancel = CancelToken::none()) const;
  void screenshot_to(const std::string& path, const ScreenshotOptions& options = {},
                     Deadline deadline = Deadline::never(),
                     const CancelToken& cancel = CancelToken::none()) const;

  // Listeners run on the connection's event thread, in event order, and may
  // call the page. They stay until the returned subscription is destroyed,
  // and hear only of requests and responses that arrived after they were
  // added (not of earlier ones still waiting for the event thread).
  Subscription on_request(std::function<void(const Request&)> fn) const;
  Subscription on_response(std::function<void(const Response&)> fn) const;
  // Without any dialog listener, dialogs are dismissed.
  Subscription on_dialog(std::function<void(Dialog&)> fn) const;
  // Raw DevTools events of the page's own session ("Network.webSocketCreated",
  // "Runtime.bindingCalled", ...), on the connection's event thread, in
  // event order, until the returned subscription is destroyed.
  Subscription on_event(const std::string& method, std::function<void(const Json&)> fn) const;
  // Intercepts requests whose address matches `url_pattern` ("*" any run
  // of characters, "?" one character, "\\" escapes the next), until the
  // subscription is destroyed. Only the patterns of live routes are
  // intercepted; with no route left interception is switched off. The
  // handler runs on the event thread (the first route added whose pattern
  // matches wins); requests no route matches are never held there, so
  // listeners may call the page while routes exist. Waits until the
  // browser intercepts the pattern.
  Subscription route(const std::string& url_pattern, std::function<void(Route&)> handler,
                     Deadline deadline = Deadline::never(),
                     const CancelToken& cancel = CancelToken::none()) const;

  // Cookies of the page's browser context (Network.Cookie records).
  Json cookies(Deadline deadline = Deadline::never(),
               const CancelToken& cancel = CancelToken::none()) const;

  void bring_to_front(Deadline deadline = Deadline::never(),
                      const CancelToken& cancel = CancelToken::none()) const;
  // Closes the page's target.
  void close(Deadline deadline = Deadline::never(),
             const CancelToken& cancel = CancelToken::none()) const;

  explicit Page(std::shared_ptr<detail::PageImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<detail::PageImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<detail::PageImpl> impl_;
};

}  // namespace korvana::browser::cdp
