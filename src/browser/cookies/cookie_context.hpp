// The browser context a site login lives in: its cookie store and its open
// pages. The login code works on this seam so that the same decisions run
// on an attached Chrome and, in tests, on a context whose cookie store
// misbehaves.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "src/browser/cdp/page/browser.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {

// Every page target of the browser, attached; a target that goes away
// between the listing and the attach (a tab the user just closed) is
// skipped.
std::vector<cdp::Page> attach_open_pages(const cdp::Browser& browser, core::Deadline deadline);

class CookieContext {
 public:
  virtual ~CookieContext() = default;
  // Every cookie of the context (DevTools Network.Cookie records). Throws
  // core::DeadlineExceeded on the limit, anything else on other failures.
  virtual Json cookies(core::Deadline deadline) = 0;
  // Adds browser cookie records (name, value, domain, path, ...).
  virtual void add_cookies(const Json& cookies, core::Deadline deadline) = 0;
  virtual void clear_cookies(core::Deadline deadline) = 0;
  // The open pages of the context.
  virtual std::vector<cdp::Page> pages(core::Deadline deadline) = 0;
  // The DevTools address the context's connection was opened with.
  virtual std::string endpoint() const = 0;
};

// The default context of an attached Chrome.
class BrowserCookieContext : public CookieContext {
 public:
  explicit BrowserCookieContext(cdp::Browser browser) : browser_(std::move(browser)) {}
  Json cookies(core::Deadline deadline) override { return browser_.cookies(deadline); }
  void add_cookies(const Json& cookies, core::Deadline deadline) override {
    browser_.add_cookies(cookies, deadline);
  }
  void clear_cookies(core::Deadline deadline) override { browser_.clear_cookies(deadline); }
  std::vector<cdp::Page> pages(core::Deadline deadline) override {
    return attach_open_pages(browser_, deadline);
  }
  std::string endpoint() const override { return browser_.endpoint(); }
  const cdp::Browser& browser() const { return browser_; }
  cdp::Browser& browser() { return browser_; }

 private:
  cdp::Browser browser_;
};

}  // namespace korvana::browser
