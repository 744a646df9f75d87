// Calls the recruiting site's own HTTP API from inside a logged-in page: the
// page makes a same-origin fetch, so the browser and the site's scripts add
// the login cookies and signing values; nothing here computes them. Every
// failure becomes one of five typed errors, which the agent uses to decide
// whether to fall back to page automation.
//
//   BossApiClient api(page);
//   Json r = api.get("/wapi/zpchat/some/list");   // {status, url, headers, body, duration_ms, json?}
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

#include "src/browser/cdp/page/page.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::site_agent {

class BossApiError : public std::runtime_error {
 public:
  BossApiError(const std::string& msg, std::optional<int> status_code, std::string url,
               std::optional<Json> raw)
      : std::runtime_error(msg), status_code_(status_code), url_(std::move(url)), raw_(std::move(raw)) {}
  // Readable class name for metrics and logs.
  virtual const char* class_name() const { return "BossApiError"; }
  const std::optional<int>& status_code() const { return status_code_; }
  const std::string& url() const { return url_; }
  const std::optional<Json>& raw() const { return raw_; }

 private:
  std::optional<int> status_code_;
  std::string url_;
  std::optional<Json> raw_;
};

#define KORVANA_BOSS_API_ERROR(Name)                                  \
  class Name : public BossApiError {                                  \
   public:                                                            \
    using BossApiError::BossApiError;                                 \
    const char* class_name() const override { return #Name; }         \
  };
// HTTP 401: the site login expired.
KORVANA_BOSS_API_ERROR(BossAuthError)
// HTTP 403: the request was blocked.
KORVANA_BOSS_API_ERROR(Boss403Error)
// HTTP 429 or business code 4106.
KORVANA_BOSS_API_ERROR(BossRateLimitError)
// The evaluation or the in-page fetch failed, or HTTP 500 and above.
KORVANA_BOSS_API_ERROR(BossNetworkError)
#undef KORVANA_BOSS_API_ERROR

// An API operation that is switched off.
class BossApiNotImplemented : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Turns the page script's answer into the response record, or throws the
// typed error it calls for (in-page failure, HTTP status, business code).
Json boss_api_response_from_reply(const Json& reply, const std::string& url, bool parse_json);

class BossApiClient {
 public:
  // Throws std::invalid_argument for a page without a connection.
  explicit BossApiClient(cdp::Page page);

  Json fetch(const std::string& url, const std::string& method = "GET",
             const std::optional<Json>& headers = std::nullopt,
             const std::optional<Json>& body = std::nullopt, int timeout_ms = 15000,
             bool parse_json = true) const;
  Json get(const std::string& url, const std::optional<Json>& headers = std::nullopt,
           int timeout_ms = 15000, bool parse_json = true) const {
    return fetch(url, "GET", headers, std::nullopt, timeout_ms, parse_json);
  }
  Json post(const std::string& url, const Json& body, const std::optional<Json>& headers = std::nullopt,
            int timeout_ms = 15000, bool parse_json = true) const {
    return fetch(url, "POST", headers, body, timeout_ms, parse_json);
  }

 private:
  cdp::Page page_;
};

// The chat-message endpoint is not switched on in this version.
inline constexpr bool kBossApiSendEnabled = false;
// {sent, message_id, duration_ms, raw}; throws BossApiNotImplemented while
// the endpoint is switched off, before anything leaves the page.
Json boss_api_send_message(const BossApiClient& client, const std::string& candidate_id,
                           const std::string& text,
                           const std::optional<std::string>& job_id = std::nullopt);

}  // namespace korvana::browser::site_agent
