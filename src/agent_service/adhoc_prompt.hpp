// The prompt of HR's ad-hoc questions to the agent: a Markdown header with
// the current China time and the recommended interview slot, followed by the
// fixed instructions of the HR co-pilot.
//
//   std::string sys = build_runtime_system_prompt();
#pragma once
#include <string>

namespace korvana::agent_service {

// The co-pilot's fixed instructions.
extern const char* const kSystemPromptHrAdhoc;

// "## 当前真实时间（中国时区 +08:00）" ... the suggested slot as fields to use.
std::string now_prompt_header();

// now_prompt_header() followed by kSystemPromptHrAdhoc.
std::string build_runtime_system_prompt();

}  // namespace korvana::agent_service
