/*
 * Answers LLM calls posted by clients by running them through this process's own chat client and
 * turning the result or the failure into an HTTP response. A request first meets credential_guard,
 * which leaves the client's company in the request context. The handler then checks the body
 * against its schema and passes run_call a lambda that builds the options and makes the call.
 * run_call picks the tenant from what the guard stored, so a route registered without the guard
 * would fall back to the request's own tenant. The state shared between requests is the
 * replaceable credential check, guarded by a mutex, and the schemas, which are built once and then
 * only read.
 */
#include "webapp/routers/ai_proxy_api.hpp"

#include <mutex>

#include "src/ai/llm_client.hpp"
#include "src/ai/provider_attempts.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/auth/client_credentials.hpp"

namespace korvana::webapp {
namespace {

using http::Field;
using http::HttpException;
using http::Request;
using http::Response;

auto ai_proxy_api_log() { return core::logger("webapp.routers.ai_proxy_api"); }

// Guards g_check, where an empty function means that default_check applies.
std::mutex g_check_mu;
ProxyCredentialCheck g_check;

// The client credential check: agent token, then the legacy sync token.
Json default_check(const Request& req) {
  return auth::check_token(req.header("X-Sync-Token"), req.header("Authorization"));
}

// Returns a copy, so the lock is released before the check runs: a slow check doesn't hold up
// other requests, and a replacement made meanwhile can't destroy the function in use.
ProxyCredentialCheck current_check() {
  std::lock_guard lock(g_check_mu);
  return g_check ? g_check : ProxyCredentialCheck(default_check);
}

// Checks the credential and keeps the identity on the request.
void credential_guard(Request& req) {
  Json identity = current_check()(req);
  std::string company = json_str(identity, "company_id");
  req.context().extras["llm_proxy_identity"] = identity;
  // Without a company the key stays unset, and run_call then uses the tenant already on the
  // request. If the check throws, neither key is written.
  if (!company.empty()) req.context().extras["llm_proxy_company_id"] = company;
}

// A missing key and an explicit null both give nullopt, while an empty string is kept as a value.
// Anything that isn't a string is returned as its JSON text.
std::optional<std::string> opt_text(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : dump_http(*it);
}

// Null, missing and non-numeric values all give nullopt, but 0 is passed on as a real value.
std::optional<double> opt_number(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Runs one LLM call for a client: in the client's tenant, on the direct
// transport, with provider failures turned into statuses that the client's
// retry policy reads correctly (5xx and 429 retried, other statuses not).
// `chat` and `chat_with_tools` make one provider attempt, since the client
// retries them; `chat_reasoner`, which the client posts once, keeps the
// provider retries here.
Response run_call(Request& req, const std::function<Json()>& call) {
  const auto& cfg = config::config();
  // One key is enough, and a key of blanks counts as missing. The throw comes before the try
  // block, so the handlers below can't turn this 503 into another status.
  if (core::trim(cfg.deepseek_api_key).empty() && core::trim(cfg.openrouter_api_key).empty())
    throw HttpException(503, "LLM provider not configured on this server");
  std::string tenant = json_str(req.context().extras, "llm_proxy_company_id", "");
  // Must stay alive until call() has returned, since the tenant is meant to hold for the whole LLM
  // call.
  context::TenantScope scope(tenant.empty() ? req.context().tenant : tenant);
  try {
    return Response::json(call());
  } catch (const ai::HttpStatusError& e) {
    long s = e.status();
    ai_proxy_api_log()->warn("[llm_proxy] provider answered {}: {}", s, e.what());
    // For example, a provider's 503 becomes 502, 429 stays 429, and 401 becomes 400, so a rejected
    // provider key doesn't look to the client like a rejected credential of its own. The
    // provider's status survives in the detail text, its message only in the log.
    int status = s == 429 ? 429 : (s >= 500 ? 502 : 400);
    return Response::detail(status, "LLM provider status " + std::to_string(s));
  } catch (const ai::EmptyLLMResponseError& e) {
    // Handed on as it came, so the client's own check rejects it and its
    // callers see the same failure as in direct mode.
    return Response::json(e.response().to_dict());
  } catch (const core::HttpError& e) {
    ai_proxy_api_log()->warn("[llm_proxy] provider unreachable: {}", e.what());
    return Response::detail(e.kind() == core::HttpError::kTimeout ? 504 : 502,
                            "LLM provider unreachable");
  } catch (const core::DeadlineExceeded&) {
    return Response::detail(504, "LLM provider timed out");
  } catch (const core::Overloaded&) {
    throw;  // answered 503 with Retry-After by the server
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this general one has to stay last, or it would take the
    // failures that have their own status above.
    ai_proxy_api_log()->warn("[llm_proxy] call failed: {}", e.what());
    return Response::detail(502, "LLM call failed");
  }
}

const http::Schema& chat_schema() {
  // Built on the first call; C++ makes that initialisation safe between threads. chat_route reads
  // the optional fields without testing for them, so it relies on validation to fill in these
  // defaults: a body with only messages runs at temperature 0.7 with 800 tokens.
  static const http::Schema s = {
      Field::list("messages"),
      Field::text("model").optional().allow_null(),
      Field::number("temperature").optional(0.7),
      Field::int32("max_tokens").optional(800).min(1),
      Field::number("timeout").optional().allow_null(),
      Field::boolean("enable_thinking").optional(false),
      Field::boolean("json_mode").optional(false),
  };
  return s;
}

const http::Schema& tools_schema() {
  static const http::Schema s = {
      Field::list("messages"),
      Field::list("tools").optional(Json::array()),
      Field::any("tool_choice").optional("auto"),
      Field::text("model").optional().allow_null(),
      Field::number("temperature").optional(0.3),
      Field::int32("max_tokens").optional(1500).min(1),
      Field::number("timeout").optional().allow_null(),
      Field::boolean("enable_thinking").optional(false),
  };
  return s;
}

const http::Schema& reasoner_schema() {
  static const http::Schema s = {
      Field::list("messages"),
      Field::int32("max_tokens").optional(2000).min(1),
  };
  return s;
}

Response chat_route(Request& req) {
  Json body = http::validated_body(req, chat_schema());
  // Validation happens before run_call, so a bad body isn't reported as a failed LLM call.
  // Capturing by reference is sound because run_call invokes the lambda before it returns.
  return run_call(req, [&] {
    // Has to be a named local: the limit is tied to its lifetime, which must span the chat call
    // below.
    ai::ProviderAttemptsLimit one(1);
    ai::ChatOptions o;
    o.model = opt_text(body, "model");
    o.temperature = body["temperature"].get<double>();
    o.max_tokens = body["max_tokens"].get<int>();
    o.timeout = opt_number(body, "timeout");
    o.enable_thinking = body["enable_thinking"].get<bool>();
    o.json_mode = body["json_mode"].get<bool>();
    o.transport = ai::LlmTransport::kDirect;
    return Json{{"text", ai::chat(body["messages"], o)}};
  });
}

Response chat_with_tools_route(Request& req) {
  Json body = http::validated_body(req, tools_schema());
  return run_call(req, [&] {
    ai::ProviderAttemptsLimit one(1);
    ai::ToolChatOptions o;
    // A missing tool_choice arrives here as the schema's "auto", whereas a null leaves the default
    // of ToolChatOptions in place.
    if (!body["tool_choice"].is_null()) o.tool_choice = body["tool_choice"];
    o.model = opt_text(body, "model");
    o.temperature = body["temperature"].get<double>();
    o.max_tokens = body["max_tokens"].get<int>();
    o.timeout = opt_number(body, "timeout");
    o.enable_thinking = body["enable_thinking"].get<bool>();
    o.transport = ai::LlmTransport::kDirect;
    return ai::chat_with_tools(body["messages"], body["tools"], o).to_dict();
  });
}

Response chat_reasoner_route(Request& req) {
  Json body = http::validated_body(req, reasoner_schema());
  return run_call(req, [&] {
    return Json{{"text", ai::chat_reasoner(body["messages"], body["max_tokens"].get<int>(),
                                           core::CancelToken::none(), ai::LlmTransport::kDirect)}};
  });
}

}  // namespace

void set_proxy_credential_check(ProxyCredentialCheck check) {
  // Requests that have already copied the old check finish with it; later ones see the new one.
  std::lock_guard lock(g_check_mu);
  g_check = std::move(check);
}

void register_ai_proxy_routes(http::Router& router) {
  // method  path               handler                 guard
  router.post("/chat", chat_route).guard(credential_guard).slow();
  router.post("/chat_with_tools", chat_with_tools_route).guard(credential_guard).slow();
  router.post("/chat_reasoner", chat_reasoner_route).guard(credential_guard).slow();
}

http::Router ai_proxy_router() {
  http::Router router(kAiProxyPrefix);
  register_ai_proxy_routes(router);
  return router;
}

}  // namespace korvana::webapp
