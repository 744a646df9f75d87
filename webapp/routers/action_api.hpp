// The atomic action API under /api/action: each basic operation on the
// recruiting site's chat page as one route, worked on the client's default
// browser session. Every call gets a trace id; its outcome goes to the
// action trace store, and a failure also leaves a screenshot that the
// screenshot route serves. Browser failures answer 200 with success false.
//
// Guards, in order: local deployment (503 with the deployment guard's
// text in remote mode), then the local console's caller check (403 for a
// peer, Host or forwarding header that is not this computer's).
//
//   POST /session/connect  POST /session/close  GET /session/status
//   POST /list_candidates /open_candidate /scan_state /fetch_conversation
//   POST /send_message /request_resume /accept_encrypted_resume /dismiss_popup
//   GET  /trace/{trace_id}  GET /screenshot/{trace_id}  GET /traces  GET /list
#pragma once
#include <functional>
#include <string>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::browser {
class BrowserAgent;
}

namespace korvana::webapp {

inline constexpr const char* kActionApiPrefix = "/api/action";

// The default browser session as the routes use it; tests script it.
struct ActionApiDeps {
  // Holds the default session while `fn` runs on its page's agent.
  std::function<Json(const std::string& label, const std::function<Json(browser::BrowserAgent&)>& fn)>
      with_agent;
  // Holds the session, brings the page to the chat list, tests the login:
  // {logged_in, url}.
  std::function<Json()> connect;
  std::function<void()> close_session;
  std::function<bool()> session_active;
  // Saves a viewport PNG of the current page at `path` within 5 s; false
  // when there is no page or it failed.
  std::function<bool(const std::string& path)> screenshot;
};
ActionApiDeps default_action_api_deps();

http::Router action_api_router(ActionApiDeps deps = default_action_api_deps());

}  // namespace korvana::webapp
