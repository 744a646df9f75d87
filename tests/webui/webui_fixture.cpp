/*
 * Runs the whole web application in the test's own process on a fresh database and drives one
 * Chromium page against it. SetUp fixes the environment, seeds the rows, starts the server and
 * then opens the page with its error listeners attached; TearDown undoes this, and there each
 * recorded page error that no allowed text matches fails the test. Most helpers go through
 * wait_for or eval, which run a JavaScript function in the page under a deadline of their own.
 * Users sign in by a token written straight into the page's storage, so that storage must first
 * belong to the server's origin. Errors arrive through event callbacks and are kept under
 * errors_mu_.
 */
#include "tests/webui/webui_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "src/auth/security.hpp"
#include "tests/support/wait.hpp"
#include "src/core/http_client.hpp"
#include "src/core/clock.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "src/taskqueue/task_queue.hpp"
#include "webapp/app.hpp"
#include "webapp/middleware.hpp"
#include "webapp/pages.hpp"

namespace korvana::webui {
namespace {

using namespace std::chrono_literals;

// Indexed by the numeric value of Who, so the rows must stay in the order of that enum:
// Who::kAdmin is 3 and gives the fourth row, id 4. The ids 1 and 5 are also the owners of the jobs
// and candidates seeded below.
const SeededUser kUsers[] = {
    {1, World::kCompanyA, "hr", "韩梅", "13900000001"},
    {2, World::kCompanyA, "hr_leader", "李雷", "13900000002"},
    {3, World::kCompanyA, "viewer", "魏观", "13900000003"},
    {4, World::kCompanyA, "company_admin", "安管", "13900000004"},
    {5, World::kCompanyB, "company_admin", "白总", "13900000005"},
};

// Counts back from the current UTC time: stored_ago(7200s) is the stored text of the moment two
// hours ago.
std::string stored_ago(std::chrono::seconds ago) {
  return core::to_stored_text(core::now_utc() - ago);
}

// The China wall-clock text `days` from now at hh:00 (interview times).
std::string china_time_in(int days, int hour) {
  // Only the date of the shifted time is kept and the hour is then set by hand, so
  // china_time_in(1, 15) is tomorrow's date in China followed by " 15:00:00", whatever the time is
  // now.
  const core::Timestamp cn = core::now_cn() + std::chrono::hours(24 * days);
  std::string day = core::to_date_text(cn);
  char buf[16];
  std::snprintf(buf, sizeof buf, " %02d:00:00", hour);
  return day + buf;
}

}  // namespace

// The reference points into the constant table and stays valid for the whole process.
const SeededUser& seeded(Who who) { return kUsers[static_cast<int>(who)]; }

// The time starts to run when this is called, so each step that passes limit() gets a full
// allowance rather than a share of one for the whole test.
core::Deadline WebUiTest::limit(int seconds) {
  return core::Deadline::after(korvana::testing::scaled(std::chrono::seconds(seconds)));
}

core::Deadline WebUiTest::short_limit(int seconds) {
  return core::Deadline::after(std::chrono::seconds(seconds));
}

// The steps depend on one another: the environment before anything that reads it, the tables
// before the rows, the rows before the server answers, and the listeners before the first
// application page.
void WebUiTest::SetUp() {
  HrDbTest::SetUp();
  // FAIL returns from here with no server, browser or page made. GoogleTest then skips the test
  // body but still runs TearDown, which is why that checks each of them before use.
  if (!std::filesystem::is_regular_file(webapp::static_dir() / "_app" / "index.html"))
    FAIL() << "the web application bundle is not built: run `make web` (scripts/web_bundle.sh)";
  auto& env = iso_->env();
  // The same remote_mode() also sets options.remote below, so the environment and the
  // application's options agree on the mode.
  env.set("DEPLOY_MODE", remote_mode() ? "remote" : "local");
  env.set("JWT_SECRET", "webui-test-secret-webui-test-secret");
  env.set("SMS_MOCK", "true");
  env.set("SMS_MOCK_SHOW_CODE", "true");  // the pages sign in with the code they show
  env.set("AUTO_START_SCHEDULER", "false");
  // Unset so that values inherited from the shell that runs the tests do not reach the
  // application.
  for (const char* key : {"DEEPSEEK_API_KEY", "OPENROUTER_API_KEY", "SYNC_SERVER_URL"})
    env.unset(key);
  auth::reset_credentials_for_tests();
  storage::init_db();
  domains::hr::product::install_hr_product();
  // A virtual call: a test class may add rows by overriding it, calling this class's version first
  // so that the companies its rows refer to exist.
  seed_world();
  // Runs are kept per company for the process: each test starts without one.
  for (const char* company : {World::kCompanyA, World::kCompanyB})
    domains::hr::ops_progress::clear(domains::hr::evaluation::profile_run_key(company));

  webapp::AppOptions options;
  options.remote = remote_mode();
  options.static_folder = webapp::static_dir();
  options.identity = webapp::default_identity_source();
  ::testing::internal::CaptureStdout();
  // What build_app prints is captured and dropped, which keeps it out of the test's output.
  app_ = webapp::build_app(options);
  ::testing::internal::GetCapturedStdout();
  // The server is built on *app_, so TearDown stops and frees it before the application.
  server_ = std::make_unique<http::Server>(*app_);
  server_->start();

  browser_.emplace(
      browser::cdp::Browser::connect(korvana::testing::Chromium::shared().endpoint(), limit(60)));
  // The page starts blank so that the listeners below are in place before any application code
  // runs; errors during the first load would otherwise be missed.
  page_.emplace(browser_->new_page("about:blank", limit()));
  // The browser sends Log.entryAdded events only once the Log domain is enabled.
  page_->send("Log.enable", Json::object(), limit());
  // Shared by the three listeners. It holds `this` and may run while the test thread reads the
  // list, hence the lock, and hence the subscriptions being dropped first in TearDown.
  auto record = [this](std::string what) {
    std::lock_guard lock(errors_mu_);
    errors_.push_back(std::move(what));
  };
  subscriptions_.push_back(page_->on_event("Runtime.consoleAPICalled", [record](const Json& e) {
    // Warnings and plain logs pass; only console.error counts.
    if (json_str(e, "type") != "error") return;
    std::string text = "console.error:";
    // Primitive arguments carry a value and are written as JSON, objects only a description:
    // console.error("x", 5) is recorded as console.error: "x" 5.
    for (const Json& arg : e.value("args", Json::array()))
      text += " " + (arg.contains("value") ? arg["value"].dump() : json_str(arg, "description"));
    record(text);
  }));
  subscriptions_.push_back(page_->on_event("Runtime.exceptionThrown", [record](const Json& e) {
    const Json& d = e.value("exceptionDetails", Json::object());
    std::string text = "uncaught: " + json_str(d, "text");
    if (d.contains("exception")) text += " " + json_str(d["exception"], "description");
    record(text);
  }));
  // These are the browser's own entries, such as a request answered with an error status. The text
  // holds that status, so a test that forces a 422 allows it with "422".
  subscriptions_.push_back(page_->on_event("Log.entryAdded", [record](const Json& e) {
    const Json& entry = e.value("entry", Json::object());
    if (json_str(entry, "level") != "error") return;
    record("log: " + json_str(entry, "text") + " " + json_str(entry, "url"));
  }));
}

void WebUiTest::TearDown() {
  // Dropped before the page closes, so that nothing caused by closing it is recorded as an error
  // of the test.
  subscriptions_.clear();
  if (page_) {
    // A page that can't be closed must not keep the rest of the cleanup from running.
    try {
      page_->close(limit());
    } catch (const std::exception&) {
    }
  }
  page_.reset();
  if (browser_) browser_->disconnect();
  browser_.reset();
  // Errors are judged only here, at the end, so allow_console_error works whether it is called
  // before or after the error occurs.
  for (const std::string& e : console_errors()) {
    bool allowed = false;
    // A plain substring match; an empty part would allow every error.
    for (const std::string& part : allowed_) allowed = allowed || e.find(part) != std::string::npos;
    if (!allowed) ADD_FAILURE() << "the page logged an error: " << e;
  }
  if (serving_queue_) {
    // EXPECT rather than ASSERT: even if the queue stays busy, the workers, the server and the
    // database fixture still have to be taken down.
    EXPECT_TRUE(
        taskqueue::task_queue().wait_idle(korvana::testing::scaled(std::chrono::seconds(60)).count()))
        << "the task queue did not go idle";
    taskqueue::task_queue().stop();
    serving_queue_ = false;
  }
  // Stopped only after the queue, so tasks finish while the application still exists.
  if (server_) server_->stop(1s);
  server_.reset();
  app_.reset();
  auth::reset_credentials_for_tests();
  HrDbTest::TearDown();
}

void WebUiTest::serve_task_queue() {
  auto& queue = taskqueue::task_queue();
  // Set before the workers start, so TearDown stops them even when the wait below fails.
  serving_queue_ = true;
  queue.start_workers();
  // A failure here returns from this function only; the calling test goes on unless it checks for
  // it.
  ASSERT_TRUE(queue.wait_idle(korvana::testing::scaled(std::chrono::seconds(60)).count()))
      << "tasks left by earlier tests did not end";
  // SetUp cleared these as well, but the leftover tasks that have just run may have written them
  // again.
  for (const char* company : {World::kCompanyA, World::kCompanyB})
    domains::hr::ops_progress::clear(domains::hr::evaluation::profile_run_key(company));
}

void WebUiTest::seed_world() {
  namespace hr = domains::hr;
  for (auto [id, name] : {std::pair{World::kCompanyA, World::kCompanyAName},
                          std::pair{World::kCompanyB, World::kCompanyBName}}) {
    storage::insert(storage::companies_table(), {{"id", id}, {"name", name}, {"slug", id}});
    storage::insert(storage::company_products_table(),
                    {{"company_id", id}, {"product", "hr"}, {"status", "active"}});
  }
  // Password hashing is slow by design, so the one shared password is hashed once per process
  // instead of for each user and test.
  static const std::string password_hash = auth::hash_password(World::kPassword);
  for (const SeededUser& u : kUsers) {
    // token() builds the same address from the phone number, so the two must change together.
    storage::insert(storage::users_table(), {{"id", u.id},
                                             {"company_id", u.company},
                                             {"password_hash", password_hash},
                                             {"role", u.role},
                                             {"name", u.name},
                                             {"email", std::string(u.phone) + "@example.com"},
                                             {"status", "active"},
                                             {"phone", u.phone}});
    // The role is stored twice, on the user and for the product, and both copies come from the
    // same table row.
    storage::insert(storage::user_product_roles_table(), {{"company_id", u.company},
                                                          {"user_id", u.id},
                                                          {"product", "hr"},
                                                          {"role", u.role}});
  }
  hr::repo::upsert_job_sync({{"id", World::kJobBackend},
                             {"title", "Java 后端工程师"},
                             {"city", "杭州"},
                             {"salary_min", 20},
                             {"salary_max", 35},
                             {"is_active", true},
                             {"owner_user_id", 1}},
                            World::kCompanyA);
  hr::repo::upsert_job_sync({{"id", World::kJobProduct},
                             {"title", "产品经理"},
                             {"city", "上海"},
                             {"is_active", true},
                             {"owner_user_id", 1}},
                            World::kCompanyA);
  hr::repo::upsert_job_sync(
      {{"id", World::kJobOther}, {"title", "销售代表"}, {"is_active", true}, {"owner_user_id", 5}},
      World::kCompanyB);

  // `job` holds the plain numbers of the World job constants, and a null `score` marks a candidate
  // not evaluated yet.
  struct Candidate {
    const char* tenant;
    const char* data_id;
    const char* name;
    int64_t job;
    const char* status;
    Json score;
    int64_t owner;
  };
  for (const Candidate& c : {Candidate{World::kCompanyA, "c-zhang", "张三", 1, "evaluated", 86, 1},
                             Candidate{World::kCompanyA, "c-li", "李四", 1, "awaiting_hr", 72, 1},
                             Candidate{World::kCompanyA, "c-wang", "王五", 2, "greeted", nullptr, 1},
                             Candidate{World::kCompanyB, "c-zhao", "赵六", 3, "evaluated", 90, 5}}) {
    storage::insert(hr::candidates_table(), {{"tenant_id", c.tenant},
                                             {"data_id", c.data_id},
                                             {"name", c.name},
                                             {"job_id", c.job},
                                             {"owner_user_id", c.owner}});
    // The greeting lies two hours back and the last update one hour, so the update always follows
    // the greeting.
    storage::insert(hr::interactions_table(), {{"tenant_id", c.tenant},
                                               {"data_id", c.data_id},
                                               {"job_id", c.job},
                                               {"status", c.status},
                                               {"ai_score", c.score},
                                               {"greeted_at", stored_ago(7200s)},
                                               {"updated_at", stored_ago(3600s)}});
    // Only scored candidates get a profile: 张三, 李四 and 赵六 have one, while 王五, only greeted, has
    // none.
    if (!c.score.is_null()) {
      storage::insert(hr::candidate_profile_v2_table(),
                      {{"tenant_id", c.tenant},
                       {"data_id", c.data_id},
                       {"job_id", c.job},
                       {"signals_json", Json{{"skills", {"Java", "MySQL"}}}},
                       {"tags", Json::array({"稳定", "技术扎实"})},
                       {"summary", std::string(c.name) + "：五年后端经验"},
                       {"signal_version", "v2"},
                       {"avg_score", c.score}});
    }
  }
  // Relative to today, so the interview is still ahead whenever the tests run.
  storage::insert(hr::interview_record_table(), {{"tenant_id", World::kCompanyA},
                                                 {"data_id", "c-li"},
                                                 {"round", 1},
                                                 {"status", "scheduled"},
                                                 {"scheduled_at", china_time_in(1, 15)}});
}

std::string WebUiTest::base_url() const { return server_->base_url(); }

// Issued directly in this process from the seeded row, with no sign-in request to the server.
std::string WebUiTest::token(Who who) const {
  const SeededUser& u = seeded(who);
  return auth::issue_access_token(u.id, u.company, u.role, std::string(u.phone) + "@example.com");
}

void WebUiTest::sign_in(Who who) {
  // A same-origin page that runs no application code.
  page_->go_to(base_url() + "/static/favicon.svg", limit());
  // localStorage belongs to an origin, so this works only after the navigation above; on the blank
  // first page the token would not reach the application. An earlier user's token is overwritten.
  eval("(t) => { localStorage.setItem('korvana.access_token', t); return true }",
       Json::array({token(who)}));
}

// The application loads afresh after the token is stored, so it starts as this user even if
// another was signed in before.
void WebUiTest::open(Who who, const std::string& app_path) {
  sign_in(who);
  go(app_path);
  wait_for("() => !!document.querySelector('.frame .topbar [data-test=user]')");
}

// Does not wait for the application to render as open() does; follow it with a wait for the state
// needed.
void WebUiTest::go(const std::string& path) { page_->go_to(base_url() + path, limit()); }

void WebUiTest::wait_for(const std::string& fn, const Json& args) {
  try {
    // ADD_FAILURE with a throw is used below because a FAIL would return from this helper only and
    // let the test go on.
    page_->main_frame().wait_for_function(fn, args, limit());
  } catch (const std::exception& e) {
    std::string body;
    try {
      // Reading the page's text is only for the report and may fail too, for instance on a dead
      // page; the message then shows it empty.
      body = page_->evaluate("() => document.body ? document.body.innerText : ''", Json::array(),
                             limit(5))
                 .get<std::string>();
    } catch (const std::exception&) {
    }
    ADD_FAILURE() << e.what() << "\nwaiting for " << fn << " " << args.dump() << "\nurl: "
                  << page_->main_frame().url() << "\npage: " << body;
    // The test stops at its first missed state: each later step would wait
    // out its own limit and report a consequence instead of the cause.
    throw std::runtime_error("the page did not reach the state waited for");
  }
}

void WebUiTest::wait_text(const std::string& css, const std::string& text) {
  wait_for(
      "(css, text) => { const el = document.querySelector(css); "
      "return !!el && el.innerText.includes(text) }",
      Json::array({css, text}));
}

// Also true when nothing matches `css`, so on a page that has not rendered yet it passes at once.
// Wait for a known state first.
void WebUiTest::wait_no_text(const std::string& css, const std::string& text) {
  wait_for(
      "(css, text) => ![...document.querySelectorAll(css)].some(el => el.innerText.includes(text))",
      Json::array({css, text}));
}

// Reads the page as it is now, without waiting. A missing element and an empty one both give "",
// so use exists() to tell them apart.
std::string WebUiTest::text(const std::string& css) {
  Json r = eval("(css) => { const el = document.querySelector(css); return el ? el.innerText : '' }",
                Json::array({css}));
  return r.is_string() ? r.get<std::string>() : "";
}

bool WebUiTest::exists(const std::string& css) {
  return eval("(css) => !!document.querySelector(css)", Json::array({css})) == true;
}

// offsetParent is null for an element hidden by display: none, on itself or on an ancestor. The
// default empty `text` is contained in any text and so filters nothing.
int WebUiTest::count_visible(const std::string& css, const std::string& text) {
  Json r = eval(
      "(css, text) => [...document.querySelectorAll(css)].filter(el => "
      "el.offsetParent !== null && el.innerText.includes(text)).length",
      Json::array({css, text}));
  return r.is_number_integer() ? r.get<int>() : 0;
}

// Waits for the element to be visible first, so no separate wait is needed before a click.
void WebUiTest::click(const std::string& css) {
  auto el = page_->main_frame().wait_for_selector(css, browser::cdp::WaitState::kVisible, limit());
  if (!el) FAIL() << "no element " << css;
  el->click({}, limit());
}

void WebUiTest::click_text(const std::string& css, const std::string& text) {
  wait_for(
      "(css, text) => [...document.querySelectorAll(css)].some(el => "
      "el.offsetParent !== null && el.innerText.includes(text))",
      Json::array({css, text}));
  // Uses the same condition as the wait above; keep the two alike, or the element waited for and
  // the one clicked may differ.
  auto el = page_->main_frame().evaluate_handle(
      "(css, text) => [...document.querySelectorAll(css)].find(el => "
      "el.offsetParent !== null && el.innerText.includes(text))",
      Json::array({css, text}), limit());
  if (!el) FAIL() << "no element " << css << " with " << text;
  el->click({}, limit());
}

void WebUiTest::choose(const std::string& select_css, const std::string& item) {
  click(select_css);
  // Lists of other selects may be in the document but hidden, so only visible items count. While
  // the opening animation's class is present the items still move, and a click could miss.
  wait_for("(t) => [...document.querySelectorAll('.el-select-dropdown__item')].some(e =>"
           " e.offsetParent !== null && e.innerText.includes(t)) &&"
           " !document.querySelector('.el-zoom-in-top-enter-active')",
           Json::array({item}));
  click_text(".el-select-dropdown__item", item);
}

// This user is reached by an issued token, not the password form, so the hash is a mere filler.
// The id and phone lie outside those of kUsers.
void WebUiTest::seed_super_admin() {
  storage::insert(storage::users_table(), {{"id", kSuperAdminId},
                                           {"company_id", World::kCompanyA},
                                           {"password_hash", "x"},
                                           {"role", "super_admin"},
                                           {"name", "苏总"},
                                           {"email", "root@example.com"},
                                           {"status", "active"},
                                           {"phone", "13900000090"}});
}

// There is no Who value for this user, so the steps of open() are repeated with a token whose id,
// company, role and address match the row above.
void WebUiTest::open_as_super_admin(const std::string& app_path) {
  page().go_to(base_url() + "/static/favicon.svg", limit());
  eval("(t) => { localStorage.setItem('korvana.access_token', t); return true }",
       Json::array({auth::issue_access_token(kSuperAdminId, World::kCompanyA, "super_admin",
                                             "root@example.com")}));
  go(app_path);
  wait_for("() => !!document.querySelector('.frame .topbar [data-test=user]')");
}

void WebUiTest::fill(const std::string& css, const std::string& value) {
  auto el = page_->main_frame().wait_for_selector(css, browser::cdp::WaitState::kVisible, limit());
  if (!el) FAIL() << "no element " << css;
  // Component libraries often put the test attribute on a wrapper, in which case the first input
  // or textarea inside is filled. HTML tag names read in upper case.
  Json tag = el->evaluate("(el) => el.tagName", Json::array(), limit());
  if (tag != "INPUT" && tag != "TEXTAREA") {
    el = el->query_selector("input, textarea", limit());
    if (!el) FAIL() << "no input in " << css;
  }
  el->fill(value, limit());
}

// `args` is the list of the function's parameters, so a single one is wrapped too, as in
// Json::array({css}).
Json WebUiTest::eval(const std::string& fn, const Json& args) {
  return page_->evaluate(fn, args, limit());
}

// Sent from the test process, not the page: it uses neither the page's stored token nor its
// console, so an error status here needs no allow_console_error.
WebUiTest::Reply WebUiTest::call(std::optional<Who> who, const std::string& method,
                                 const std::string& path, const Json& body) {
  core::HttpRequest req;
  req.method = method;
  req.url = base_url() + path;
  if (who) req.headers.emplace_back("Authorization", "Bearer " + token(*who));
  // A null body sends no content at all, whereas an empty object is sent as {}.
  if (!body.is_null()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
  }
  core::HttpResponse r = core::http_request(req);
  // A reply that isn't JSON is kept as a JSON string of its raw text, so a test can still print or
  // search it.
  return {static_cast<int>(r.status), parse_json_or(r.body, Json(r.body))};
}

void WebUiTest::allow_console_error(const std::string& part) {
  std::lock_guard lock(errors_mu_);
  allowed_.push_back(part);
}

// Returns a copy made under the lock, so the caller can go through it while new errors arrive.
std::vector<std::string> WebUiTest::console_errors() const {
  std::lock_guard lock(errors_mu_);
  return errors_;
}

}  // namespace korvana::webui
