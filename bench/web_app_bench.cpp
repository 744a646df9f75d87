// The HR web application in headless chromium against the cloud
// application on loopback, with 20,000 profiled candidates in one company
// (all in flight, profiles finished over the last 60 days) and 50 jobs:
// per page, the JavaScript and CSS it loads (bytes on the wire, gzipped as
// the server sends them, chunks loaded after the first paint included) and
// the time from navigation until its data shows; the time a page change of
// the candidate list takes; and, first, each route those pages call, alone.
// A plain timing program; the bundle must be built (make web).
// WEB_BENCH_VERBOSE=1 lists each page's API calls (start + duration, ms).
//
//   web_app_bench [candidates=20000] [runs=5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/profile_list_seed.hpp"
#include "src/auth/security.hpp"
#include "src/browser/cdp/page/browser.hpp"
#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/support/chromium_harness.hpp"
#include "webapp/app.hpp"
#include "webapp/middleware.hpp"
#include "webapp/pages.hpp"

namespace {

namespace fs = std::filesystem;
namespace cdp = korvana::browser::cdp;
using korvana::Json;
using Clock = std::chrono::steady_clock;
// Serves as company id, slug and tenant id alike, so the seeded rows, the token and the queries
// all meet on the same value.
constexpr const char* kTenant = "bench";

// The deadline counts from the moment of the call, so each step that passes limit() gets its own
// full allowance rather than a share of one budget.
korvana::core::Deadline limit(int seconds = 120) {
  return korvana::core::Deadline::after(std::chrono::seconds(seconds));
}

// Bytes of scripts and style sheets that one page load brought over the wire.
struct Transfer {
  // Held by both event handlers while they write and by load() while it reads the totals.
  std::mutex mu;
  // Filled when a response arrives and looked up when its loading finishes, since the two events
  // share nothing but the request id.
  std::map<std::string, std::string> type_of;  // request id -> "Script" | "Stylesheet"
  std::map<std::string, std::string> url_of;
  long long js = 0, css = 0;
  std::vector<std::string> files;
};

// Result of one page load: milliseconds from navigation until the data showed, and the script and
// style sheet bytes counted by then.
struct Measure {
  double ms = 0;
  long long js = 0, css = 0;
};

// Loads one page in a fresh tab and measures it. `ready` is the source text of a JavaScript
// function without arguments that returns true once the page's data shows. An empty token skips
// the sign-in step.
Measure load(cdp::Browser& browser, const std::string& base, const std::string& token,
             const std::string& path, const std::string& ready) {
  cdp::Page page = browser.new_page("about:blank", limit());
  page.set_default_timeout(std::chrono::minutes(2));
  // With the cache on, later runs would take the bundle from the browser and the byte counts would
  // shrink from run to run.
  page.send("Network.setCacheDisabled", {{"cacheDisabled", true}}, limit());
  if (!token.empty()) {
    // localStorage belongs to an origin, so the tab must first stand on the server's origin before
    // the token can be stored there. The icon does this without starting the application.
    page.go_to(base + "/static/favicon.svg", limit());
    page.evaluate("(t) => { localStorage.setItem('korvana.access_token', t); return true }",
                  Json::array({token}), limit());
  }
  // Shared with the handlers by value, so the counters stay alive for as long as a handler holds
  // them. The handlers are attached after the icon and before the real navigation, which keeps the
  // page's first script in the count.
  auto transfer = std::make_shared<Transfer>();
  auto on_response = page.on_event("Network.responseReceived", [transfer](const Json& e) {
    const std::string type = korvana::json_str(e, "type");
    // Images, fonts and API calls get no entry in type_of, and so the second handler drops them as
    // well.
    if (type != "Script" && type != "Stylesheet") return;
    std::lock_guard lock(transfer->mu);
    transfer->type_of[korvana::json_str(e, "requestId")] = type;
    transfer->url_of[korvana::json_str(e, "requestId")] = korvana::json_str(e["response"], "url");
  });
  // The size on the wire is known only when loading ends, and this event does not name the
  // resource type. It is looked up under the request id noted by the handler above.
  auto on_finished = page.on_event("Network.loadingFinished", [transfer](const Json& e) {
    std::lock_guard lock(transfer->mu);
    auto it = transfer->type_of.find(korvana::json_str(e, "requestId"));
    if (it == transfer->type_of.end()) return;
    const auto bytes = static_cast<long long>(e.value("encodedDataLength", 0.0));
    (it->second == "Script" ? transfer->js : transfer->css) += bytes;
  });
  page.go_to(base + path, limit());
  // From the navigation's start (the document's time origin) until the
  // page's data shows.
  try {
    // The indirect eval turns the `ready` text into a function in the page's global scope. The
    // first time it returns true, performance.now() is kept in window.__ready, and a later check
    // does not overwrite it.
    page.main_frame().wait_for_function(
        "(ready) => { if ((0, eval)(ready)()) { window.__ready = window.__ready || performance.now(); "
        "return true } return false }",
        Json::array({ready}), limit(), korvana::core::CancelToken::none(),
        std::chrono::milliseconds(10));
  } catch (const std::exception& e) {
    // When the page does not become ready, the first 600 characters of its text and the timing of
    // its requests go to stderr. The exception is then passed on, so a failed load never yields a
    // figure.
    Json state = page.evaluate(
        "() => [document.body.innerText.slice(0, 600), ...performance.getEntriesByType('resource')"
        ".map(r => `${Math.round(r.startTime)}+${Math.round(r.duration)} ${r.name}`)]",
        Json::array(), limit(10));
    std::fprintf(stderr, "%s: %s\n%s\n", path.c_str(), e.what(), state.dump(1).c_str());
    throw;
  }
  // The moment was recorded inside the page, so the time the wait and this call need to come back
  // is not part of the result.
  const double ms = page.evaluate("() => window.__ready", Json::array(), limit()).get<double>();
  // Chunks requested after the data showed (the charts) still belong to the page.
  page.main_frame().wait_for_function(
      "() => performance.getEntriesByType('resource').every(r => r.responseEnd > 0)", Json::array(),
      limit());
  // The check above covers just the requests already listed at that moment. The pause leaves room
  // for chunks that start a little later and for their finish events to reach the handlers before
  // the totals are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A line such as "120+35 /api/jobs" means that the request began 120 ms after the navigation
  // started and took 35 ms.
  if (std::getenv("WEB_BENCH_VERBOSE")) {
    Json entries = page.evaluate(
        "() => performance.getEntriesByType('resource').filter(r => r.name.includes('/api/'))"
        ".map(r => `${Math.round(r.startTime)}+${Math.round(r.duration)} ${r.name.replace(location.origin, '')}`)",
        Json::array(), limit());
    for (const Json& e : entries) std::printf("    %s\n", e.get<std::string>().c_str());
  }
  Measure m;
  {
    // Events may still be arriving, so the two totals are copied together under the lock.
    std::lock_guard lock(transfer->mu);
    m = {ms, transfer->js, transfer->css};
  }
  page.close(limit());
  return m;
}

// Signs in as load() does, opens the candidate list and times one click on "next page". The cache
// is left as it is, because no bytes are counted here.
double page_change(cdp::Browser& browser, const std::string& base, const std::string& token) {
  cdp::Page page = browser.new_page("about:blank", limit());
  page.go_to(base + "/static/favicon.svg", limit());
  page.evaluate("(t) => { localStorage.setItem('korvana.access_token', t); return true }",
                Json::array({token}), limit());
  page.go_to(base + "/app/eval", limit());
  // The next step reads the first row and clicks the pager, so at least one row has to be there
  // already.
  page.main_frame().wait_for_function(
      "() => document.querySelectorAll('[data-test=candidate-table] .el-table__row').length > 0",
      Json::array(), limit());
  // Click "next page" and time until the first row is another candidate.
  page.evaluate(
      "() => { window.__first = document.querySelector('[data-test=candidate-table] "
      ".el-table__row').innerText; window.__t0 = performance.now(); "
      "document.querySelector('[data-test=pager] .btn-next').click(); return true }",
      Json::array(), limit());
  // The row can be missing for a moment while the table redraws, hence the test of r before its
  // text is compared. The list needs a second page whose first row reads differently; otherwise
  // this waits until the deadline.
  page.main_frame().wait_for_function(
      "() => { const r = document.querySelector('[data-test=candidate-table] .el-table__row'); "
      "if (r && r.innerText !== window.__first) { window.__t1 = window.__t1 || performance.now(); "
      "return true } return false }",
      Json::array(), limit(), korvana::core::CancelToken::none(), std::chrono::milliseconds(5));
  // Both marks come from the page's own clock, which keeps the traffic between this program and
  // the browser out of the difference.
  const double ms = page.evaluate("() => window.__t1 - window.__t0", Json::array(), limit()).get<double>();
  page.close(limit());
  return ms;
}

// Sorts its own copy, so the caller's order of runs is kept. For an even count it takes the upper
// of the two middle values: 10, 20, 30, 40 gives index 2, which is 30. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Sets up a private home and database, seeds them, starts the server, then times the routes before
// the pages. Exits with 1 when the bundle is missing or a route was refused.
int main(int argc, char** argv) {
  // Line buffering lets each result appear as soon as it is printed, also when the output goes to
  // a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int candidates = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // Tested before anything is created, so a run without the bundle leaves no temporary directory
  // behind.
  const fs::path bundle = korvana::webapp::static_dir() / "_app" / "index.html";
  if (!fs::is_regular_file(bundle)) {
    std::fprintf(stderr, "the web bundle is not built (%s): run make web\n", bundle.c_str());
    return 1;
  }
  korvana::core::set_logger_level("webapp.event_bus", spdlog::level::warn);
  // The process id keeps runs at the same time apart. A directory left under the same id is
  // removed first, so the seed starts from an empty database.
  const fs::path dir = fs::temp_directory_path() / ("korvana_web_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  // The variables are set before the configuration is reloaded and the database opened, so that
  // the run works in the temporary directory and not on the user's own data.
  korvana::env::set("HOME", (dir / "home").string());
  korvana::env::set("USER_DATA_ROOT", dir.string());
  korvana::env::set("DB_PATH", (dir / "bench.db").string());
  korvana::env::set("DEPLOY_MODE", "remote");
  korvana::env::set("JWT_SECRET", "web-app-bench-secret-web-app-bench");
  korvana::env::set("AUTO_START_SCHEDULER", "false");
  korvana::config::reload_for_tests();
  // The HR tables have to be registered before the database is set up, and the seed below needs
  // both.
  korvana::domains::hr::register_hr_tables();
  korvana::storage::init_db();
  korvana::domains::hr::product::install_hr_product();

  namespace storage = korvana::storage;
  const auto seed_start = Clock::now();
  // One transaction for the whole seed: a commit per row would make tens of thousands of inserts
  // and updates much slower.
  storage::db().transaction([&](storage::Connection& c) {
    storage::insert(c, storage::companies_table(), {{"id", kTenant}, {"name", "基准公司"}, {"slug", kTenant}});
    storage::insert(c, storage::company_products_table(),
                    {{"company_id", kTenant}, {"product", "hr"}, {"status", "active"}});
    // User 1 is the account the token below is issued for, with the same company and role. The
    // password hash is a mere filler, because nobody signs in with a password here.
    storage::insert(c, storage::users_table(), {{"id", 1}, {"company_id", kTenant}, {"password_hash", "x"},
                                                {"role", "company_admin"}, {"name", "基准"},
                                                {"phone", "13900009999"}, {"status", "active"}});
    storage::insert(c, storage::user_product_roles_table(),
                    {{"company_id", kTenant}, {"user_id", 1}, {"product", "hr"}, {"role", "company_admin"}});
    korvana::bench::seed_profile_list(c, kTenant, candidates);
    // The jobs page holds 50 jobs (the seed gives 10).
    for (int j = 11; j <= 50; ++j)
      storage::insert(c, korvana::domains::hr::jobs_table(),
                      {{"tenant_id", kTenant}, {"title", "岗位" + std::to_string(j)}});
    // Profiles finished over the last 60 days, not all today: a day's
    // screened list holds about 1/60 of them.
    const auto now = korvana::core::now_utc();
    for (int i = 0; i < candidates; ++i) {
      // Candidate 125 gets 125 % 60 = 5 days and 125 % 600 = 125 minutes, so its profile was
      // finished 5 days, 2 hours and 5 minutes ago. With 20,000 candidates each of the 60 day
      // steps receives 333 or 334.
      const auto at = now - std::chrono::hours(24 * (i % 60)) - std::chrono::minutes(i % 600);
      // Matches the data ids c0, c1 and so on within the tenant, so this loop depends on the ids
      // that the seed gives its candidates.
      storage::update(c, korvana::domains::hr::candidate_profile_v2_table(),
                      {{"extracted_at", korvana::core::to_stored_text(at)}},
                      storage::Where().eq("tenant_id", kTenant).eq("data_id", "c" + std::to_string(i)));
    }
  });
  std::printf("seeded %d candidates in %.1f s\n", candidates,
              std::chrono::duration<double>(Clock::now() - seed_start).count());

  korvana::webapp::AppOptions options;
  options.remote = true;
  options.static_folder = korvana::webapp::static_dir();
  options.identity = korvana::webapp::default_identity_source();
  auto app = korvana::webapp::build_app(options);
  // The server works on the application by reference. Declared after it, the server is also
  // destroyed first.
  korvana::http::Server server(*app);
  server.start();
  // The same token serves the direct route calls as a bearer header and the pages through
  // localStorage.
  const std::string token = korvana::auth::issue_access_token(1, kTenant, "company_admin", "");

  // The routes the pages call, one at a time. A refused route is no
  // timing: it fails the run.
  int refused = 0;
  std::printf("%-70s %8s %10s\n", "route", "status", "ms");
  // The list routes come with several limits on purpose. A limit of 100000 asks for more than the
  // default 20,000 candidates, in effect the whole list, while 20 is one screen of it.
  for (const char* route :
       {"/api/auth/me", "/api/me/products", "/api/dashboard/work-queue?limit=200",
        "/api/dashboard/work-queue?limit=100000", "/api/dashboard/work-queue",
        "/api/dashboard/work-queue?limit=20",
        "/api/dashboard/work-queue?limit=20&offset=100&stage=awaiting_booking",
        "/api/dashboard/screened-candidates?limit=10&offset=0",
        "/api/dashboard/screened-candidates?limit=200", "/api/dashboard/screened-candidates?limit=100000",
        "/api/dashboard/screened-candidates", "/api/work-pool/dashboard", "/api/dashboard/active-rpa",
        "/api/dashboard/auto-mode", "/api/jobs", "/api/auth/agent-tokens", "/api/profiles/jobs",
        "/api/profiles/list?limit=20&offset=0", "/api/profiles/list?limit=20&offset=20"}) {
    korvana::core::HttpRequest req;
    req.url = server.base_url() + route;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    req.timeout = std::chrono::seconds(120);
    // The interval spans the complete call, from sending the request to having the response with
    // its body in hand.
    const auto t0 = Clock::now();
    const auto res = korvana::core::http_request(req);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The loop goes on after a refusal, so one run shows every refused route with its answer. The
    // count turns into the exit code at the very end.
    if (res.status != 200) {
      ++refused;
      std::printf("%-70s %8ld %10s  %s\n", route, res.status, "refused", res.body.c_str());
      continue;
    }
    std::printf("%-70s %8ld %10.0f\n", route, res.status, ms);
  }

  // Chromium starts only now, so the route times above were taken without a browser competing for
  // the processor.
  korvana::testing::Chromium chrome;
  cdp::Browser browser = cdp::Browser::connect(chrome.endpoint(), limit());
  // One row of the page table. `ready` is handed to load() as JavaScript source.
  struct PageCase {
    const char* name;
    const char* path;
    bool signed_in;
    const char* ready;
  };
  // The sign-in page stands first because load() stores a token and never removes one; after a
  // signed-in page it might find one in the browser. The resume library also counts as ready when
  // its table says it is empty.
  const PageCase cases[] = {
      {"sign-in", "/app/login", false, "() => !!document.querySelector('[data-test=phone]')"},
      {"workbench", "/app/workspace", true,
       "() => document.querySelectorAll('[data-test=queue-table] .el-table__row').length > 0 && "
       "!!document.querySelector('[data-test=funnel-chart] canvas')"},
      {"candidate list", "/app/eval", true,
       "() => document.querySelectorAll('[data-test=candidate-table] .el-table__row').length > 0"},
      {"jobs", "/app/jobs", true,
       "() => document.querySelectorAll('[data-test=job-table] .el-table__row').length > 0"},
      {"resume library", "/app/resume-library", true,
       "() => !!document.querySelector('[data-test=library-counts]') || "
       "!!document.querySelector('[data-test=library-table] .el-table__empty-text, "
       "[data-test=library-table] .el-table__row')"},
  };
  std::printf("%-16s %10s %10s %12s %12s\n", "page", "js KB", "css KB", "median ms", "max ms");
  for (const PageCase& c : cases) {
    std::vector<double> times;
    // The byte columns show the last run alone, the time columns all runs. With the cache off,
    // each run fetches the bundle again.
    Measure last;
    for (int i = 0; i < runs; ++i) {
      last = load(browser, server.base_url(), c.signed_in ? token : "", c.path, c.ready);
      times.push_back(last.ms);
    }
    // The maximum stands beside the median so that a single slow run is visible and not averaged
    // away.
    std::printf("%-16s %10.1f %10.1f %12.0f %12.0f\n", c.name, last.js / 1024.0, last.css / 1024.0,
                median(times), *std::max_element(times.begin(), times.end()));
  }
  std::vector<double> changes;
  for (int i = 0; i < runs; ++i) changes.push_back(page_change(browser, server.base_url(), token));
  // The byte columns stay blank, since a page change is measured in time only.
  std::printf("%-16s %10s %10s %12.0f %12.0f\n", "list next page", "", "", median(changes),
              *std::max_element(changes.begin(), changes.end()));
  // The browser lets go before the server stops, and the directory goes last because the server's
  // database lies in it.
  browser.disconnect();
  server.stop(std::chrono::seconds(1));
  fs::remove_all(dir);
  if (refused > 0) {
    std::printf("FAILED: %d route(s) refused\n", refused);
    return 1;
  }
  return 0;
}
