/*
 * Asks the server about a candidate's invitation dialogue and reports what happened in it, with
 * one shared helper doing the sending. The public functions supply the method, path and JSON body;
 * invite_link_call adds the server address, credential headers and time limits. It reduces the
 * outcome to a JSON object or nothing, so callers cannot tell a refused request from a failed
 * connection; the log does.
 */
#include "src/sync/invite_link.hpp"

#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/sync/server_auth.hpp"

namespace korvana::sync {
namespace {

auto& invite_link_log() {
  static auto l = core::logger("src.sync.invite_link");
  return l;
}

std::optional<Json> invite_link_call(core::HttpRequest req, const std::string& what,
                                     std::chrono::seconds limit = SHORT_TIMEOUT) {
  ServerAuth auth = server_auth();
  if (auth.base_url.empty() || auth.headers.empty()) return std::nullopt;
  req.url = auth.base_url + req.url;
  req.headers = auth.headers;
  // Must follow the assignment above, which replaces the whole header list and would drop the
  // content type.
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = limit;
  req.connect_timeout = limit;
  try {
    core::HttpResponse resp = core::http_request(req);
    if (resp.status != 200) {
      invite_link_log()->warn("[invite_link] {} HTTP {}", what, resp.status);
      return std::nullopt;
    }
    // Malformed JSON throws and ends in the handler below with a warning; valid JSON that is not
    // an object, such as [], gives nothing without one.
    Json reply = Json::parse(resp.body);
    if (!reply.is_object()) return std::nullopt;
    return reply;
  } catch (const std::exception& e) {
    invite_link_log()->warn("[invite_link] {} 失败: {}", what, e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> get_active_invite_session(const std::string& data_id) {
  core::HttpRequest req;
  req.method = "GET";
  req.url = "/api/sync/auto-invite/active-session?data_id=" + core::url_encode(data_id);
  auto reply = invite_link_call(std::move(req), "active-session");
  // A 200 reply with a missing or null session_id means no active dialogue, so a returned record
  // has a non-null session_id.
  if (!reply || !reply->contains("session_id") || (*reply)["session_id"].is_null())
    return std::nullopt;
  return reply;
}

std::optional<Json> push_interview_response(const std::string& data_id,
                                            const std::string& response,
                                            const std::string& text) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = "/api/sync/auto-invite/interview-response";
  req.body = dump_http(Json{{"data_id", data_id}, {"response", response}, {"text", text}});
  return invite_link_call(std::move(req), "interview-response");
}

std::optional<Json> push_invite_inbound(const std::string& data_id, const std::string& text,
                                        const std::string& msg_hash, const Json& session_id) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = "/api/sync/auto-invite/inbound-message";
  req.body = dump_http(Json{{"data_id", data_id},
                            {"text", text},
                            {"msg_hash", msg_hash},
                            {"session_id", session_id}});
  // session_id goes out as the JSON value it came in as, null included.
  return invite_link_call(std::move(req), "inbound-message", std::chrono::seconds(8));
}

}  // namespace korvana::sync
