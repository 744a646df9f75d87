#include "src/domains/hr/agent_tools/site_tools.hpp"

namespace korvana::domains::hr::agent_tools {

std::vector<auth::ToolFactory> site_tool_factories() { return {}; }

}  // namespace korvana::domains::hr::agent_tools
