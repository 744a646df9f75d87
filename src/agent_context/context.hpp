// The agent context package in one include: the shared records, system-
// prompt assembly, the token budget and compaction decision, the
// incomplete-call filter, the five compaction layers and the LLM-call
// middleware. Cold memory has its own header (cold_memory.hpp).
#pragma once
#include "src/agent_context/budget.hpp"
#include "src/agent_context/compaction.hpp"
#include "src/agent_context/filter_incomplete.hpp"
#include "src/agent_context/llm_middleware.hpp"
#include "src/agent_context/messages.hpp"
#include "src/agent_context/prompt_assembly.hpp"
#include "src/agent_context/records.hpp"
