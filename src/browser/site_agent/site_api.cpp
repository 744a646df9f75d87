/*
 * Sends HTTP calls to the site through a fetch run inside the page and sorts the outcome into a
 * response record or a typed exception. BossApiClient::fetch builds one request object, evaluates
 * the script with it and passes the script's reply to boss_api_response_from_reply, where HTTP
 * statuses and business codes turn into errors. The client keeps just the page handle, so one call
 * leaves nothing behind for the next. boss_api_send_message sits on top of post and reads the
 * message id out of the parsed answer.
 */
#include "src/browser/site_agent/site_api.hpp"

#include "src/browser/rpa/site_origin.hpp"

namespace korvana::browser::site_agent {

namespace {

// A failed or aborted fetch is caught and returned as ok:false, so the C++ side can tell it from a
// failed evaluation. ok:true means that an answer arrived, whatever its status: a 500 is ok:true
// too. The timer is cleared after the body is read, so the time limit covers the download as well
// as the headers. The mode same-origin makes the browser refuse addresses outside the page's
// origin.
const char* kSiteApiFetchJs = R"JS(async (req) => {
  const started = performance.now();
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), req.timeout_ms || 15000);
  const elapsed = () => Math.round(performance.now() - started);
  try {
    const init = {method: req.method || 'GET', headers: req.headers || {},
                  credentials: 'include', mode: 'same-origin', signal: ctrl.signal};
    if (req.body !== null && req.body !== undefined) {
      init.body = typeof req.body === 'string' ? req.body : JSON.stringify(req.body);
    }
    const r = await fetch(req.url, init);
    const body = await r.text();
    const headers = {};
    r.headers.forEach((v, k) => { headers[k] = v; });
    return {ok: true, status: r.status, url: r.url || req.url, headers, body, duration_ms: elapsed()};
  } catch (e) {
    return {ok: false, error: String((e && e.message) || e || ''), duration_ms: elapsed()};
  } finally {
    clearTimeout(timer);
  }
})JS";

// A missing key and a non-string value both read as empty, so callers need a single emptiness
// test.
std::string site_api_str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Checks run from the transport outwards: in-page failure, HTTP status, then business code. The
// record is built before the status checks so that those errors can carry it as their raw data.
Json boss_api_response_from_reply(const Json& reply, const std::string& url, bool parse_json) {
  // The type test must come first, because value() throws on a non-object. A reply without "ok"
  // counts as failed.
  if (!reply.is_object() || !reply.value("ok", false)) {
    std::string err = reply.is_object() ? site_api_str(reply, "error") : std::string();
    throw BossNetworkError(err.empty() ? "fetch failed" : err, std::nullopt, url, reply);
  }
  int status = reply.value("status", 0);
  Json resp = {{"status", status},
               {"url", site_api_str(reply, "url").empty() ? url : site_api_str(reply, "url")},
               {"headers", reply.contains("headers") && reply["headers"].is_object() ? reply["headers"]
                                                                                       : Json::object()},
               {"body", site_api_str(reply, "body")},
               {"duration_ms", reply.value("duration_ms", 0)}};
  const std::string body = resp["body"].get<std::string>();
  if (parse_json && !body.empty()) {
    // The false argument makes a bad parse return a discarded value instead of throwing. An HTML
    // page thus yields a record without "json", its text still in "body".
    Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) resp["json"] = std::move(parsed);
  }
  // The exact statuses must be tested before the ranges, or 429 would end as a plain BossApiError.
  // For example, 503 gives BossNetworkError and 404 gives BossApiError.
  if (status == 401) throw BossAuthError("BOSS 鉴权失效 (401)", status, url, resp);
  if (status == 403) throw Boss403Error("BOSS 阻断 (403)", status, url, resp);
  if (status == 429) throw BossRateLimitError("BOSS HTTP 429 频控", status, url, resp);
  if (status >= 500)
    throw BossNetworkError("BOSS " + std::to_string(status) + " 服务异常", status, url, resp);
  if (status >= 400) throw BossApiError("BOSS HTTP " + std::to_string(status), status, url, resp);
  // A 200 answer can still be a refusal. With parse_json off there is no "json", so business codes
  // go unchecked; a missing or non-integer code passes as success.
  if (resp.contains("json") && resp["json"].is_object()) {
    const Json& j = resp["json"];
    auto code = j.find("code");
    if (code != j.end() && code->is_number_integer()) {
      long long biz = code->get<long long>();
      std::string msg = site_api_str(j, "message");
      if (msg.empty()) msg = site_api_str(j, "msg");
      // Tested before the general non-zero case, which would otherwise hide the rate limit from
      // callers that catch it by type.
      if (biz == 4106)
        throw BossRateLimitError("BOSS 频控 (code=4106: " + msg + ")", status, url, resp);
      if (biz != 0)
        throw BossApiError("BOSS biz error code=" + std::to_string(biz) + ": " + msg, status, url,
                           resp);
    }
  }
  return resp;
}

BossApiClient::BossApiClient(cdp::Page page) : page_(std::move(page)) {
  // Checks the member, since the parameter has already been moved from.
  if (!page_.impl()) throw std::invalid_argument("BossApiClient 需要一个页面");
}

Json BossApiClient::fetch(const std::string& url, const std::string& method,
                          const std::optional<Json>& headers, const std::optional<Json>& body,
                          int timeout_ms, bool parse_json) const {
  // Defaults go in first so that the caller's headers can replace them. Json keys are
  // case-sensitive, so a replacement must use the same spelling.
  Json h = {{"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}};
  // The script sends a string body unchanged, so its content type is left to the caller.
  if (body && !body->is_string()) h["Content-Type"] = "application/json";
  if (headers && headers->is_object())
    for (auto& [k, v] : headers->items()) h[k] = v;
  std::string m = method.empty() ? "GET" : method;
  for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json req = {{"url", url},
              {"method", m},
              {"headers", h},
              {"body", body ? *body : Json(nullptr)},
              {"timeout_ms", timeout_ms > 0 ? timeout_ms : 15000}};
  Json reply;
  // The try covers the evaluation alone; the typed errors thrown while the reply is sorted must
  // not be wrapped a second time.
  try {
    reply = page_.evaluate(kSiteApiFetchJs, Json::array({req}));
  } catch (const std::exception& e) {
    throw BossNetworkError(std::string("page evaluate failed: ") + e.what(), std::nullopt, url,
                           std::nullopt);
  }
  return boss_api_response_from_reply(reply, url, parse_json);
}

Json boss_api_send_message(const BossApiClient& client, const std::string& candidate_id,
                           const std::string& text, const std::optional<std::string>& job_id) {
  (void)job_id;  // accepted, not sent
  // This is a logic_error, outside the BossApiError family, so a handler for API failures does not
  // catch it.
  if (!kBossApiSendEnabled)
    throw BossApiNotImplemented("BOSS API send_message endpoint is not yet switched on");
  Json r = client.post(site_url("/wapi/zpchat/sendMessage"),
                       Json{{"toUid", candidate_id}, {"msg", text}});
  // Stays null when the answer has no id. A non-empty zpData object wins over the top level:
  // {"zpData":{"messageId":7}} gives 7.
  Json message_id = nullptr;
  if (r.contains("json") && r["json"].is_object()) {
    const Json& j = r["json"];
    if (j.contains("zpData") && !j["zpData"].empty() && j["zpData"].is_object())
      message_id = j["zpData"].value("messageId", Json(nullptr));
    else
      message_id = j.value("messageId", Json(nullptr));
  }
  return {{"sent", true}, {"message_id", message_id}, {"duration_ms", r["duration_ms"]}, {"raw", r}};
}

}  // namespace korvana::browser::site_agent
