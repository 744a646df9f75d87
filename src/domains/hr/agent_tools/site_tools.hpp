// The HR agent's site-action tools (the `boss.*` family): each queues work
// for the candidate's client and never drives a browser on the server.
#pragma once
#include <vector>

#include "src/auth/product_spec.hpp"

namespace korvana::domains::hr::agent_tools {

// One factory per site-action tool, in registration order.
std::vector<auth::ToolFactory> site_tool_factories();

}  // namespace korvana::domains::hr::agent_tools
