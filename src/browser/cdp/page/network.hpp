// Requests, responses, intercepted requests and dialogs as page listeners
// see them.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::cdp {

namespace detail {
struct PageImpl;
struct RequestState;
}  // namespace detail

using core::CancelToken;
using core::Deadline;

class Request {
 public:
  // The browser's request id (Network.RequestId), shared by its response.
  const std::string& id() const;
  const std::string& url() const;
  const std::string& method() const;
  const std::string& resource_type() const;  // "Document", "XHR", "Fetch", ...
  const Json& headers() const;
  const std::string& post_data() const;
  explicit Request(std::shared_ptr<detail::RequestState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::RequestState> s_;
};

class Response {
 public:
  const std::string& url() const;
  int status() const;
  std::string status_text() const;
  std::string mime_type() const;
  const Json& headers() const;  // as the browser reports them
  Request request() const { return Request(s_); }
  // The body, once the response finished loading. Throws std::runtime_error
  // when it failed or the browser no longer holds it, TimeoutError on the
  // deadline.
  std::string body(Deadline deadline, const CancelToken& cancel = CancelToken::none()) const;
  Json json(Deadline deadline, const CancelToken& cancel = CancelToken::none()) const;

  Response(std::weak_ptr<detail::PageImpl> page, std::shared_ptr<detail::RequestState> s)
      : page_(std::move(page)), s_(std::move(s)) {}

 private:
  std::weak_ptr<detail::PageImpl> page_;
  std::shared_ptr<detail::RequestState> s_;
};

// Whether `url` matches an interception pattern: "*" matches any run of
// characters, "?" one character, "\\" makes the next character literal.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// A request held by an interception route. A handler calls one of
// fulfill(), continue_() or abort(); when it calls none, the request
// continues unchanged.
class Route {
 public:
  const Request& request() const { return request_; }
  void fulfill(int status, const std::string& body, const Json& headers = Json::object(),
               const std::string& content_type = "text/html; charset=utf-8");
  void continue_();
  // `reason` is a network error name ("Failed", "Aborted", "AccessDenied", ...).
  void abort(const std::string& reason = "Failed");
  bool handled() const { return handled_; }

  Route(std::shared_ptr<void> session, std::string id, Request request)
      : session_(std::move(session)), id_(std::move(id)), request_(std::move(request)) {}

 private:
  std::shared_ptr<void> session_;
  std::string id_;
  Request request_;
  bool handled_ = false;
};

// A JavaScript dialog (alert, confirm, prompt, beforeunload). A handler
// calls accept() or dismiss(); when it calls neither the dialog is
// dismissed.
class Dialog {
 public:
  const std::string& type() const { return type_; }
  const std::string& message() const { return message_; }
  const std::string& default_prompt() const { return default_prompt_; }
  void accept(const std::string& prompt_text = "");
  void dismiss();
  bool handled() const { return handled_; }

  Dialog(std::shared_ptr<void> session, std::string type, std::string message,
         std::string default_prompt)
      : session_(std::move(session)),
        type_(std::move(type)),
        message_(std::move(message)),
        default_prompt_(std::move(default_prompt)) {}

 private:
  std::shared_ptr<void> session_;
  std::string type_;
  std::string message_;
  std::string default_prompt_;
  bool handled_ = false;
};

}  // namespace korvana::browser::cdp
