// One headless chromium per test program, one fresh page per test, and a
// loopback site serving the fixture pages.
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include "src/browser/cdp/page/browser.hpp"
#include "tests/support/chromium_harness.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {

namespace cdp = korvana::browser::cdp;

inline cdp::Browser& shared_browser() {
  // Chromium is started before the connection's deadline is taken: a
  // loaded machine can spend most of any deadline starting it.
  static cdp::Browser b = [] {
    const std::string endpoint = Chromium::shared().endpoint();
    return cdp::Browser::connect(endpoint, core::Deadline::after(std::chrono::minutes(1)));
  }();
  return b;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page.emplace(shared_browser().new_page("about:blank", limit()));
    page->set_default_timeout(kPageGuard);
  }
  void TearDown() override {
    if (page && !page->is_closed()) {
      try {
        page->close(limit());
      } catch (const std::exception&) {
        // Tests that close the socket leave nothing to close.
      }
    }
  }
  // A guard for a browser call, stretched on a slow machine (time_scale()).
  static core::Deadline limit(int seconds = kPageGuard.count()) {
    return core::Deadline::after(korvana::testing::scaled(std::chrono::seconds(seconds)));
  }
  // A limit set short on purpose, to see a time-out: never stretched.
  static core::Deadline short_limit(int seconds) {
    return core::Deadline::after(std::chrono::seconds(seconds));
  }
  // Serves `html` at `path` on the loopback site and opens it.
  void open(const std::string& path, const std::string& html) {
    site.on("GET", path, FakeAnswer::text(html, 200, "text/html; charset=utf-8"));
    page->go_to(site.base_url() + path, limit());
  }

  FakeHttpServer site;
  std::optional<cdp::Page> page;
};

}  // namespace korvana::testing
