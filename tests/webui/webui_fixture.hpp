// The HR web application in headless chromium against the whole cloud
// application on loopback: a fresh database per test with two companies
// and their users, the real bundle from webapp/static/_app, and a page
// whose console errors and uncaught exceptions fail the test.
//
//   TEST_F(WebUiTest, TheListShowsTheJobs) {
//     open(Who::kHr, "/app/jobs");
//     wait_text("[data-test=job-list]", "Java 后端工程师");
//     click_text("button", "新建岗位");
//   }
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/browser/cdp/page/browser.hpp"
#include "src/core/json.hpp"
#include "src/http/http.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "tests/support/chromium_harness.hpp"

namespace korvana::webui {

// The seeded users: company A ("coA", 星河科技) has an "hr", an
// "hr_leader", a "viewer" and a company admin; company B ("coB", 远山集团)
// its own admin.
enum class Who { kHr, kLeader, kViewer, kAdmin, kOtherAdmin };

// What the world holds (ids and names the tests look for).
struct World {
  static constexpr const char* kCompanyA = "coA";
  static constexpr const char* kCompanyAName = "星河科技";
  static constexpr const char* kCompanyB = "coB";
  static constexpr const char* kCompanyBName = "远山集团";
  // Jobs of company A (1, 2) and B (3).
  static constexpr int64_t kJobBackend = 1;  // "Java 后端工程师"
  static constexpr int64_t kJobProduct = 2;  // "产品经理"
  static constexpr int64_t kJobOther = 3;    // company B's "销售代表"
  // Candidates of company A: c-zhang (张三, job 1, evaluated, score 86),
  // c-li (李四, job 1, awaiting HR, interview tomorrow), c-wang (王五, job 2,
  // greeted); company B: c-zhao (赵六).
  // The password of every seeded user.
  static constexpr const char* kPassword = "korvana-123";
};

struct SeededUser {
  int64_t id;
  const char* company;
  const char* role;
  const char* name;
  const char* phone;
};
const SeededUser& seeded(Who who);

class WebUiTest : public korvana::testing::HrDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The rows of the world above (called by SetUp).
  virtual void seed_world();
  // The cloud application (true) or a desktop client's (false).
  virtual bool remote_mode() const { return true; }

  std::string base_url() const;
  std::string token(Who who) const;
  // Puts the user's access token where the application keeps it (no UI).
  void sign_in(Who who);
  // Signs in and opens `app_path` ("/app/jobs"), waiting until the page has
  // rendered its frame.
  void open(Who who, const std::string& app_path);
  // Navigates without signing in.
  void go(const std::string& path);

  // Waits (15 s at most) until the page function returns a truthy value;
  // on timeout fails with the page's text and stops the test.
  void wait_for(const std::string& fn, const Json& args = Json::array());
  // Waits until the first element matching `css` contains `text`.
  void wait_text(const std::string& css, const std::string& text);
  // Waits until no element matching `css` contains `text`.
  void wait_no_text(const std::string& css, const std::string& text);
  // innerText of the first match ("" when none).
  std::string text(const std::string& css);
  bool exists(const std::string& css);
  // Number of visible elements matching `css` whose text contains `text`.
  int count_visible(const std::string& css, const std::string& text = "");
  void click(const std::string& css);
  // Clicks the first visible element matching `css` whose text contains `text`.
  void click_text(const std::string& css, const std::string& text);
  // Picks `item` in an Element Plus select once its list has finished opening.
  void choose(const std::string& select_css, const std::string& item);
  // The installation's super administrator (platform role "super_admin",
  // signed in to company A): seeded from a test's seed_world(), and a page
  // opened under that sign-in.
  static constexpr int64_t kSuperAdminId = 90;
  void seed_super_admin();
  void open_as_super_admin(const std::string& app_path);
  // Types `value` into the input matching `css` (or the input inside it).
  void fill(const std::string& css, const std::string& value);
  Json eval(const std::string& fn, const Json& args = Json::array());

  struct Reply {
    int status = 0;
    Json body;
  };
  // A direct call to the server as `who` (nullopt: no credential).
  Reply call(std::optional<Who> who, const std::string& method, const std::string& path,
             const Json& body = nullptr);

  // Runs the process's task queue for this test, as a server does (AI
  // profiles and other follow-up work): whatever earlier tests left queued
  // runs first, then the companies' run records start empty. TearDown waits
  // until the queue is idle and stops its workers.
  void serve_task_queue();

  // A console error containing `part` is expected (a forced 403, say).
  void allow_console_error(const std::string& part);
  std::vector<std::string> console_errors() const;

  browser::cdp::Page& page() { return *page_; }
  std::optional<browser::cdp::Browser>& browser() { return browser_; }
  // A guard for a page step: 30 s by default, stretched on a slow machine
  // (KORVANA_TEST_TIME_SCALE); a state reached sooner ends the wait sooner.
  static core::Deadline limit(int seconds = 30);
  // A limit set short on purpose, to see a time-out: never stretched.
  static core::Deadline short_limit(int seconds);

 private:
  std::unique_ptr<http::App> app_;
  std::unique_ptr<http::Server> server_;
  std::optional<browser::cdp::Browser> browser_;
  std::optional<browser::cdp::Page> page_;
  std::vector<browser::cdp::Subscription> subscriptions_;
  mutable std::mutex errors_mu_;
  std::vector<std::string> errors_;
  std::vector<std::string> allowed_;
  bool serving_queue_ = false;
};

}  // namespace korvana::webui
