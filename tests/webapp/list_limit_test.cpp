// The HR lists answer a page, never the table: every list route reads
// `limit` and `offset` the same way and holds at most 200 items, whatever
// the caller asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/webapp/test_identity.hpp"
#include "webapp/routers/dashboard_api.hpp"
#include "webapp/routers/hr_api.hpp"
#include "webapp/routers/resume_library_api.hpp"

namespace korvana::webapp {
namespace {

namespace hr = domains::hr;

// More candidates than the largest page, each on every list: profiled this
// China day, with a resume, in the work queue.
constexpr int kCandidates = 230;

// Fills every list with more rows than one page may hold, so a page of 200 can only come from the
// cap and not from running out of data.
class ListLimitTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "甲"}});
    storage::insert(storage::company_products_table(), {{"company_id", "coA"}, {"product", "hr"}});
    test_identity::insert_product_user(1, "coA", "hr");
    hr::repo::upsert_job_sync({{"id", 1}, {"title", "后端"}, {"is_active", true}}, "coA");
    // All rows go in under one transaction, which avoids a commit for each of the several hundred
    // inserts.
    storage::db().transaction([](storage::Connection& c) {
      for (int i = 0; i < kCandidates; ++i) {
        const std::string id = "boss:" + std::to_string(i);
        storage::insert(c, hr::candidates_table(), {{"tenant_id", "coA"},
                                                    {"data_id", id},
                                                    {"name", "人" + std::to_string(i)},
                                                    {"job_id", 1},
                                                    {"owner_user_id", 1}});
        storage::insert(c, hr::interactions_table(),
                        {{"tenant_id", "coA"},
                         {"data_id", id},
                         {"job_id", 1},
                         {"status", "evaluated"},
                         {"resume_pdf_path", "local://resumes/coA/" + std::to_string(i) + ".pdf"},
                         {"resume_received_at", "2026-12-01 10:00:00.000000"}});
        // Two in the morning UTC is ten o'clock in China on the same date, so every row falls on
        // the day the screened list is asked for. Minute and second repeat together only after 300
        // rows, so the 230 times are all different; row 130 gets 02:10:30.
        storage::insert(c, hr::candidate_profile_v2_table(),
                        {{"tenant_id", "coA"},
                         {"data_id", id},
                         {"job_id", 1},
                         {"summary", "s"},
                         {"extracted_at", core::to_stored_text(core::make_timestamp(
                                              2026, 12, 14, 2, i % 60, i % 50))}});
      }
    });
    app_.use(test_identity::from_header());
    app_.mount(hr_api_router());
    app_.mount(resume_library_router());
    http::Router dashboard(kDashboardPrefix);
    register_dashboard_work_queue_routes(dashboard);
    app_.mount(dashboard);
  }

  struct Answer {
    int status;
    Json body;
  };
  // Hands the request straight to the app as user 1 of coA, with no server or socket. The target
  // is passed as written, so the encoded characters in the cases reach the app's own query
  // parsing.
  Answer get(const std::string& target) {
    http::Request req("GET", target,
                      {{"X-Test-User", dump_http({{"user_id", 1},
                                                  {"role", "hr"},
                                                  {"email", ""},
                                                  {"company_id", "coA"}})}});
    const http::Response r = app_.handle(req);
    return {r.status, parse_json_or(r.body, nullptr)};
  }

  http::App app_;
};

// Runs every query against every route, so a route that reads its parameters in its own way fails
// under its own address.
TEST_F(ListLimitTest, EveryListRouteClampsItsPage) {
  struct Route {
    const char* base;  // ends with '?' or '&'
    // The page size the route uses when no limit is given; it differs from route to route.
    size_t without_limit;
  };
  const std::vector<Route> routes = {
      {"/api/profiles/list?", 100},
      {"/api/resumes/list?category=all&", 60},
      {"/api/dashboard/work-queue?", 50},
      {"/api/dashboard/screened-candidates?date=2026-12-14&", 20},
  };
  struct Limit {
    const char* query;  // "" none
    int status;
    // The largest size_t stands for an empty page, because 0 already has another meaning here.
    size_t items;  // 0 with a 200: the route's own page size
  };
  // Too large a number is capped, even past 64 bits, while anything but plain digits is refused:
  // signs, spaces, decimals and an empty value. A limit of 0 is raised to 1. Of repeated values
  // the first one counts, yet all are checked. With 230 rows, offset 200 leaves 30.
  const std::vector<Limit> limits = {
      {"", 200, 0},
      {"limit=0", 200, 1},
      {"limit=1", 200, 1},
      {"limit=200", 200, 200},
      {"limit=201", 200, 200},
      {"limit=1000", 200, 200},
      {"limit=100000", 200, 200},
      {"limit=9223372036854775807", 200, 200},
      {"limit=99999999999999999999999999", 200, 200},  // past 64 bits: still the cap
      {"limit=3&limit=7", 200, 3},
      {"limit=-1", 422, 0},
      {"limit=-0", 422, 0},
      {"limit=+1", 422, 0},
      {"limit=%2B1", 422, 0},
      {"limit=%201", 422, 0},
      {"limit=1%20", 422, 0},
      {"limit=", 422, 0},
      {"limit=1.0", 422, 0},
      {"limit=3&limit=abc", 422, 0},  // a repeated parameter is checked too
      {"limit=3&limit=-1", 422, 0},
      {"offset=-0", 422, 0},
      {"offset=0&offset=x", 422, 0},
      {"offset=99999999999999999999999999", 200, static_cast<size_t>(-1)},  // empty page
      {"limit=abc", 422, 0},
      {"offset=-1", 422, 0},
      {"offset=abc", 422, 0},
      {"offset=1000000000000", 200, static_cast<size_t>(-1)},  // empty page
      {"limit=200&offset=200", 200, kCandidates - 200},
      {"limit=100000&offset=10000000", 200, static_cast<size_t>(-1)},  // empty page
  };
  for (const Route& route : routes) {
    for (const Limit& limit : limits) {
      const std::string target = std::string(route.base) + limit.query;
      SCOPED_TRACE(target);
      const Answer a = get(target);
      // Ends the test on a wrong status, since the checks below read a body whose shape depends on
      // it.
      ASSERT_EQ(a.status, limit.status) << a.body;
      if (limit.status != 200) {
        // The text before the first "=" is the parameter to be blamed. This works because each
        // refused query starts with the parameter that is at fault.
        const std::string name = std::string(limit.query).substr(0, std::string(limit.query).find('='));
        EXPECT_EQ(a.body["detail"][0]["loc"], Json::array({"query", name}));
        continue;
      }
      // Turns the markers into a count: with no limit given, the resume list must hold its own 60,
      // and an offset past the end must hold 0.
      const size_t expected = limit.items == static_cast<size_t>(-1) ? 0
                              : limit.items == 0                    ? route.without_limit
                                                                    : limit.items;
      EXPECT_EQ(a.body["items"].size(), expected);
    }
  }
}

}  // namespace
}  // namespace korvana::webapp
