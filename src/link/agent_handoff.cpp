/*
 * Posts one batch of candidates as JSON and sorts the outcome into exception types a caller can
 * act on. Missing configuration, transport failures and 5xx answers count as an unreachable
 * server, 401 as a credential problem, and other 4xx answers or unusable replies as an invalid
 * argument. The status tests run from specific to general, and the body is parsed only after they
 * pass.
 */
#include "src/link/agent_handoff.hpp"

#include "src/core/http_client.hpp"
#include "src/core/text.hpp"

namespace korvana::link {
namespace {

// Goes by the error's wording, in any case. It only picks the message prefix: the caller throws
// the same type either way.
bool looks_like_connect_failure(const std::string& what) {
  std::string l = core::lower(what);
  return l.find("connect") != std::string::npos || l.find("resolve") != std::string::npos;
}

}  // namespace

Json batch_post_candidates(const Json& candidates, const Json& target_jobs, int64_t owner_user_id,
                           std::optional<int64_t> boss_account_id, const std::string& tenant_id,
                           double timeout_s) {
  ServerAuth auth = server_auth();
  if (auth.base_url.empty() || auth.headers.empty()) {
    throw ServerUnreachableError("SYNC_SERVER_URL or AGENT_TOKEN not configured");
  }
  // Without an account the key is still sent, with null as its value.
  Json body{{"candidates", candidates},
            {"target_jobs", target_jobs},
            {"owner_user_id", owner_user_id},
            {"boss_account_id", boss_account_id ? Json(*boss_account_id) : Json()},
            {"tenant_id", tenant_id}};
  core::HttpRequest req;
  req.method = "POST";
  req.url = auth.base_url + "/api/agent/process_candidates";
  req.headers = auth.headers;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump_http(body);
  // Cut to whole milliseconds: 2.5 gives 2500.
  auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  // The limit applies to connecting and to each stalled read or write, not
  // to the whole exchange.
  req.timeout = std::chrono::milliseconds(0);
  req.connect_timeout = limit;
  req.low_speed_time = limit;

  core::HttpResponse resp;
  try {
    resp = core::http_request(req);
  } catch (const core::HttpError& e) {
    // Tested before the wording, since the text of a timeout may mention connecting as well.
    if (e.kind() == core::HttpError::kTimeout) {
      throw ServerUnreachableError("timeout after " + core::format_float(timeout_s) +
                                   "s: " + e.what());
    }
    if (looks_like_connect_failure(e.what())) {
      throw ServerUnreachableError(std::string("connect error: ") + e.what());
    }
    throw ServerUnreachableError(std::string("transport error: ") + e.what());
  }
  // The shortened text is for error messages; the parse below reads the full body.
  std::string text = core::utf8_prefix(resp.body, 200);
  // Must precede the test for 400 and above, which would turn it into an invalid argument.
  if (resp.status == 401) throw ServerAuthError("server rejected with 401: " + text);
  if (resp.status >= 500) {
    throw ServerUnreachableError("server 5xx (" + std::to_string(resp.status) + "): " + text);
  }
  if (resp.status >= 400) {
    throw std::invalid_argument("server rejected with " + std::to_string(resp.status) + ": " +
                                text);
  }
  Json reply;
  try {
    reply = Json::parse(resp.body);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("server returned non-JSON body: ") + e.what());
  }
  // Only the presence of the field is checked, so an empty list of ids is accepted.
  if (!reply.is_object() || !reply.contains("agent_run_ids")) {
    throw std::invalid_argument("server response missing 'agent_run_ids' field: " +
                                dump_http(reply));
  }
  return reply;
}

}  // namespace korvana::link
