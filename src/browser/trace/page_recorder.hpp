// Recording the site's traffic from inside the browser page into the trace
// store: every response of the site with its request and bodies, the site's
// Set-Cookie headers and its WebSocket traffic (`CdpRecorder`); which site
// action is in progress (the action tag file, read by both recorder
// backends); and the operator's own mouse and keyboard input on the page
// (the input recorder).
//
// Nothing here throws into the browser layer: failures are logged at debug
// level and the event is lost. Responses are recorded on a thread of their
// own, so reading bodies never holds up the page's events. Cookie and token
// values are redacted by the store before anything is written.
//
//   auto& rec = trace_recorder();
//   rec.attach(page, sid);
//   { ActionScope a("publish_job", {{"title", t}}); publish(page); }
//   rec.detach();
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/browser/cdp/page/page.hpp"
#include "src/core/json.hpp"

namespace korvana::trace {
class TraceStore;
}

namespace korvana::browser {

// Whether `url`'s host ends with the site's domain (plain suffix test, so
// the site's image domain counts too).
bool is_site_url(const std::string& url);

// ---- Action tag ------------------------------------------------------------

// Writes (or, with nothing, removes) `_current_action.json` in the traffic
// root; never throws.
void set_current_action(const std::optional<std::string>& tag, const Json& meta = Json::object());
// The current tag: a cached record is trusted for 1000 ms, an empty cache
// never.
std::optional<std::string> get_current_action();
std::optional<Json> get_current_action_full();
// Sets the tag for its lifetime, also when left by an exception.
class ActionScope {
 public:
  explicit ActionScope(const std::string& tag, const Json& meta = Json::object());
  ~ActionScope();
  ActionScope(const ActionScope&) = delete;
  ActionScope& operator=(const ActionScope&) = delete;
};

// ---- Page recorder ---------------------------------------------------------

class CdpRecorder {
 public:
  explicit CdpRecorder(trace::TraceStore* store = nullptr);  // null: the process-wide store
  ~CdpRecorder();

  // Binds the page and records into `session_id` (re-arms on the same page).
  // Records only the requests sent from then on (with their responses and
  // cookies) and WebSocket frames arriving from then on, never what the
  // page did before, however late its events are delivered. Throws
  // std::runtime_error for a page that is already closed.
  void attach(const cdp::Page& page, const std::string& session_id);
  // Stops recording and removes the listeners; once it returns nothing more
  // is written (a response still being read is dropped). Idempotent.
  void detach();
  // Recording, on a page that is still open.
  bool active() const;
  std::optional<std::string> session_id() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide recorder.
CdpRecorder& trace_recorder();

// ---- Input recorder --------------------------------------------------------

// Opens a recording in `session_id` and captures the operator's input on the
// page into it; the recording id. Throws only when the row can't be written.
int64_t start_input_recording(const cdp::Page& page, const std::string& session_id,
                              const std::string& name = "", trace::TraceStore* store = nullptr);
// Stops capturing on the page and ends the recording.
void stop_input_recording(const cdp::Page& page, int64_t recording_id, const std::string& notes = "",
                          trace::TraceStore* store = nullptr);

// The summary of one input event object.
std::string input_summary(const Json& event);

}  // namespace korvana::browser
