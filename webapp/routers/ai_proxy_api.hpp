// The server's LLM proxy: the routes that clients in proxy mode post their
// LLM calls to. Each route answers by calling this process's own chat
// client, which must run in direct mode (the server holds the provider
// keys).
//
//   POST /api/ai/llm/chat             {messages, model, temperature, max_tokens,
//                                      timeout, enable_thinking, json_mode} → {text}
//   POST /api/ai/llm/chat_with_tools  {messages, tools, tool_choice, model, temperature,
//                                      max_tokens, timeout, enable_thinking}
//                                      → {content, tool_calls, finish_reason, model, usage}
//   POST /api/ai/llm/chat_reasoner    {messages, max_tokens} → {text}
//
// Every route is guarded by the client credential check.
#pragma once
#include <functional>

#include "src/core/json.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {

inline constexpr const char* kAiProxyPrefix = "/api/ai/llm";

// Checks a client's credential; returns the identity ({"company_id",
// "user_id", "auth_type", ...}) or throws http::HttpException (401, 503).
using ProxyCredentialCheck = std::function<Json(const http::Request&)>;

// Replaces the credential check of the proxy routes (a test seam); nullptr
// restores the default, auth::check_token (agent token, then the legacy
// sync token). Call before serving.
void set_proxy_credential_check(ProxyCredentialCheck check);

// Adds the three routes to `router` (below its prefix; mount it under
// kAiProxyPrefix) with the credential guard.
void register_ai_proxy_routes(http::Router& router);

// A router at kAiProxyPrefix with the routes registered.
http::Router ai_proxy_router();

}  // namespace korvana::webapp
