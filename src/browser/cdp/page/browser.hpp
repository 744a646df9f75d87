// A connection to a running Chrome over its DevTools endpoint, its page
// targets and its default browser context's cookies.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/cdp/transport/transport.hpp"

namespace korvana::browser::cdp {

class Browser {
 public:
  // `endpoint` is the DevTools address ("http://127.0.0.1:9222") or the
  // browser's socket ("ws://..."). Throws std::runtime_error when Chrome does
  // not answer, TimeoutError/core::Cancelled on the limit or token.
  static Browser connect(const std::string& endpoint, Deadline deadline,
                         const CancelToken& cancel = CancelToken::none());

  const std::string& endpoint() const;
  bool connected() const;
  // Closes the socket (Chrome keeps running); pending calls fail with
  // TargetClosedError.
  void disconnect();

  // Page targets the browser has (Target.getTargets).
  std::vector<TargetInfo> page_targets(Deadline deadline = Deadline::never(),
                                       const CancelToken& cancel = CancelToken::none()) const;
  // Attaches to a page target (a second attach answers the same Page).
  Page attach(const std::string& target_id, Deadline deadline = Deadline::never(),
              const CancelToken& cancel = CancelToken::none()) const;
  // Every page target, attached.
  std::vector<Page> pages(Deadline deadline = Deadline::never(),
                          const CancelToken& cancel = CancelToken::none()) const;
  Page new_page(const std::string& url = "about:blank", Deadline deadline = Deadline::never(),
                const CancelToken& cancel = CancelToken::none()) const;

  // Cookies of the default browser context, as Network.Cookie records.
  Json cookies(Deadline deadline, const CancelToken& cancel = CancelToken::none()) const;
  // Each record needs `name`, `value` and `url` or `domain`; other keys as
  // Network.CookieParam. Throws std::invalid_argument naming a bad record.
  void add_cookies(const Json& cookies, Deadline deadline,
                   const CancelToken& cancel = CancelToken::none()) const;
  void clear_cookies(Deadline deadline, const CancelToken& cancel = CancelToken::none()) const;

  // A command on the browser's own session.
  Json send(const std::string& method, const Json& params, Deadline deadline,
            const CancelToken& cancel = CancelToken::none()) const;

  struct Impl;

 private:
  explicit Browser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvana::browser::cdp
