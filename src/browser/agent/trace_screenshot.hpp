// The failure screenshot of an action trace: the visible viewport of the
// agent's page, saved as `screenshots/<trace id>.png` in the user data root
// and served by the action API under "/api/action/screenshot/<trace id>".
//
//   Json url = take_trace_screenshot(agent.get(), trace_id);  // text or null
#pragma once
#include <string>

#include "src/browser/agent/browser_agent.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {

// The screenshot's address, or null without an agent, for an id that is not
// a trace id, when the agent reports failure or on any error (logged as
// "[trace] 截图失败 trace=…: …"). Waits at most 5 s.
Json take_trace_screenshot(BrowserAgent* agent, const std::string& trace_id);

}  // namespace korvana::browser
