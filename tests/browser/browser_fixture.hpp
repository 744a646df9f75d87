// One headless chromium per test program, one fresh page per test, a
// loopback site serving the fixture pages, and a fresh HR database per test
// in an isolated data root (every writing click reads the candidate's
// record before it is armed).
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include "src/browser/cdp/page/browser.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/support/env_guard.hpp"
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
    storage::reset_connections_for_tests();
    data_.emplace();
    domains::hr::register_hr_tables();
    storage::init_db();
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
    storage::reset_connections_for_tests();
    data_.reset();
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

 private:
  std::optional<IsolatedConfig> data_;
};

}  // namespace korvana::testing
