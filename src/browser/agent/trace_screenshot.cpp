/*
 * Asks the agent for a viewport picture at the path belonging to a trace id and hands back the
 * address it is served under, turning each std::exception into a logged null so that a failed
 * picture does not disturb the caller.
 */
#include "src/browser/agent/trace_screenshot.hpp"

#include "src/core/log.hpp"
#include "src/domains/hr/services/action_trace.hpp"

namespace korvana::browser {
namespace {

auto trace_shot_log() { return core::logger("src.browser.agent.trace_screenshot"); }

}  // namespace

Json take_trace_screenshot(BrowserAgent* agent, const std::string& trace_id) {
  if (!agent) return nullptr;
  try {
    auto path = domains::hr::trace::screenshot_path(trace_id);
    // Checked before the directory is created, so a rejected id leaves nothing on disk.
    if (!path) return nullptr;
    std::filesystem::create_directories(path->parent_path());
    AgentCall call;
    call.deadline = core::Deadline::after(std::chrono::milliseconds(5000));
    if (!agent->take_screenshot(path->string(), false, 5000, call)) return nullptr;
    return "/api/action/screenshot/" + trace_id;
  } catch (const std::exception& e) {
    trace_shot_log()->warn("[trace] 截图失败 trace={}: {}", trace_id, e.what());
    return nullptr;
  }
}

}  // namespace korvana::browser
