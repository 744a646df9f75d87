/*
 * Sends one-off requests to the server and turns each failure into an empty result, so a caller on
 * the site's path needs no exception handling. Every call has its request built by the shared
 * helpers, which read the address and credential afresh, then hands it to link_json inside a try
 * block. The look-up, answer and inbound calls make one attempt; the conversation and resume
 * uploads loop, and stop early when the server refuses the row for this user. Those two also
 * report to the link state under a label such as "resume 42", and the same label must be used for
 * refusal and success.
 */
#include "src/client_sync/push_calls.hpp"

#include "src/client_sync/link_call.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/link/link_state.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::client_sync {
namespace {

namespace fs = std::filesystem;

auto push_calls_log() { return core::logger("src.sync.push_client"); }

// The request for `path`, or nothing when the link is not configured.
std::optional<core::HttpRequest> push_calls_request(const std::string& method,
                                                    const std::string& path,
                                                    std::chrono::seconds timeout) {
  link::ServerAuth auth = link::server_auth();
  // Both parts are required. Callers test the empty result before their try block, so an
  // unconfigured link costs no network wait and no warning.
  if (auth.base_url.empty() || auth.headers.empty()) return std::nullopt;
  core::HttpRequest req;
  req.method = method;
  // The path is appended as it stands, so it must begin with a slash and carry any query already
  // built.
  req.url = auth.base_url + path;
  req.headers = std::move(auth.headers);
  req.timeout = timeout;
  return req;
}

// The body is serialised once, here, so repeated attempts send identical text.
std::optional<core::HttpRequest> push_calls_json_post(const std::string& path, const Json& body,
                                                      std::chrono::seconds timeout) {
  auto req = push_calls_request("POST", path, timeout);
  if (!req) return std::nullopt;
  req->headers.emplace_back("Content-Type", "application/json");
  req->body = dump_http(body);
  return req;
}

// A refusal for the credential's user (another HR's candidate, a
// read-only user): counted for the console (its first one logged), never
// tried again in this call.
bool push_calls_refused_for_user(const std::exception& e, const std::string& what) {
  // The pointer cast gives null for any other exception type, such as a transport failure, and the
  // answer is then false: the caller treats it as an ordinary failure and may try again.
  auto* refused = dynamic_cast<const detail::LinkStatusError*>(&e);
  if (!refused || !refused->from_server()) return false;
  // Status and message together decide. An empty result means the server's error is not about this
  // user's rights, so the retry loop goes on.
  auto why = link::row_refusal_of(refused->status(), e.what());
  if (!why) return false;
  link::note_call_refused(what, *why);
  return true;
}

// The call was taken: it no longer counts as refused.
Json push_calls_taken(Json reply, const std::string& what) {
  // Must run only after link_json has returned. The argument is evaluated before this function is
  // entered, so a throwing request never clears an earlier refusal.
  link::note_call_taken(what);
  return reply;
}

// The wait after failed attempt `attempt` (0-based): 1 s, then 2 s.
void push_calls_backoff(int attempt) {
  detail::link_sleep(std::chrono::milliseconds(1000 * (attempt + 1)));
}

}  // namespace

std::optional<Json> get_active_invite_session(const std::string& data_id,
                                              std::chrono::seconds timeout) {
  auto req = push_calls_request(
      "GET", "/api/sync/auto-invite/active-session?" + core::url_query({{"data_id", data_id}}),
      timeout);
  if (!req) return std::nullopt;
  try {
    Json reply = detail::link_json(std::move(*req));
    // A null or absent session_id counts as no session. The caller gets the same empty result as
    // after a failure and can't tell the two apart.
    if (reply.is_object() && reply.contains("session_id") && !reply["session_id"].is_null())
      return reply;
  } catch (const std::exception& e) {
    push_calls_log()->warn("[push_client] get_active_invite_session({}) 失败: {}", data_id,
                           e.what());
  }
  return std::nullopt;
}

std::optional<Json> push_interview_response(const std::string& data_id, const std::string& response,
                                            const std::string& text, std::chrono::seconds timeout) {
  auto req =
      push_calls_json_post("/api/sync/auto-invite/interview-response",
                           {{"data_id", data_id}, {"response", response}, {"text", text}}, timeout);
  if (!req) return std::nullopt;
  try {
    // The request is moved because it is used once; a failed answer is logged and dropped here, so
    // repeating it is up to the caller.
    return detail::link_json(std::move(*req));
  } catch (const std::exception& e) {
    push_calls_log()->warn("[push_client] push_interview_response({}) 失败: {}", data_id, e.what());
    return std::nullopt;
  }
}

std::optional<Json> push_invite_inbound(const std::string& data_id, const std::string& text,
                                        const std::string& msg_hash, int64_t session_id,
                                        std::chrono::seconds timeout) {
  auto req = push_calls_json_post(
      "/api/sync/auto-invite/inbound-message",
      {{"data_id", data_id}, {"text", text}, {"msg_hash", msg_hash}, {"session_id", session_id}},
      timeout);
  if (!req) return std::nullopt;
  try {
    return detail::link_json(std::move(*req));
  } catch (const std::exception& e) {
    push_calls_log()->warn("[push_client] push_invite_inbound({}) 失败: {}", data_id, e.what());
    return std::nullopt;
  }
}

std::optional<Json> push_conversation(const std::string& data_id, const Json& messages,
                                      const std::optional<std::string>& tenant_id,
                                      std::chrono::seconds timeout) {
  // Anything but a non-empty array ends here, before the credential is read.
  if (!messages.is_array() || messages.empty()) return std::nullopt;
  Json body = {{"data_id", data_id},
               {"tenant_id", tenant_id ? Json(*tenant_id) : Json(nullptr)},
               {"messages", messages}};
  auto req = push_calls_json_post("/api/sync/conversation", body, timeout);
  if (!req) return std::nullopt;
  // Holds only the latest failure. A push that fails twice and then succeeds logs nothing about
  // the first two.
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      // The request is passed without a move, since the next attempt needs it intact.
      return push_calls_taken(detail::link_json(*req), "conversation " + data_id);
    } catch (const std::exception& e) {
      if (push_calls_refused_for_user(e, "conversation " + data_id)) return std::nullopt;
      last_error = e.what();
    }
    // No wait follows the last attempt, so three failures add 1 s + 2 s = 3 s to the time of the
    // requests themselves.
    if (attempt < 2) push_calls_backoff(attempt);
  }
  push_calls_log()->warn("[push_client] push_conversation({}) 3 次均失败: {}", data_id, last_error);
  return std::nullopt;
}

std::optional<Json> push_resume_file(const std::string& data_id, const fs::path& local_path,
                                     std::chrono::seconds timeout) {
  // The error code overload keeps a failed file check from throwing; a directory or an unreachable
  // path is handled as a missing file.
  std::error_code ec;
  if (!fs::is_regular_file(local_path, ec)) {
    push_calls_log()->warn("[push_client] push_resume_file: 文件不存在 {}", local_path.string());
    return std::nullopt;
  }
  auto req = push_calls_request("POST", "/api/sync/resume", timeout);
  if (!req) return std::nullopt;
  // The first part carries its value inline, the second only a path. The file must therefore stay
  // in place until the last attempt is over. The content type is fixed, whatever the file's
  // extension.
  req->multipart = {
      {"data_id", data_id, "", "", ""},
      {"file", "", local_path.filename().string(), "application/pdf", local_path.string()},
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      // The file part is read from disk afresh by every attempt.
      return push_calls_taken(detail::link_json(*req), "resume " + data_id);
    } catch (const std::exception& e) {
      if (push_calls_refused_for_user(e, "resume " + data_id)) return std::nullopt;
      push_calls_log()->warn("[push_client] push_resume_file({}) try {} 失败: {}", data_id, attempt,
                             e.what());
    }
    if (attempt < 2) push_calls_backoff(attempt);
  }
  return std::nullopt;
}

}  // namespace korvana::client_sync
