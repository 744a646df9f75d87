// The operator's configuration routes: the role guard and each answer.
#include "webapp/routers/config_api.hpp"

#include <gtest/gtest.h>

#include "src/ai/prompts.hpp"
#include "src/ai/task_router.hpp"
#include "src/browser/rpa/selectors.hpp"
#include "src/context/tenant.hpp"
#include "src/http/http.hpp"
#include "tests/support/env_guard.hpp"
#include "webapp/mount.hpp"

namespace korvana::webapp {
namespace {
namespace fs = std::filesystem;

// Sends requests to the configuration router in process, through App::handle and without a socket,
// and checks status and body. The fixture installs a middleware that turns a test header into the
// current user, and its call helper sets that header and parses the answer. The prompt library and
// the selectors outlive a single test, so both are reset before and after. The last test does
// without the fixture and goes through the mount table to see in which mode the routes exist.
struct Reply {
  int status = 0;
  Json body;
};

class ConfigApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ai::prompts::reset_library_for_tests();
    browser::selectors::reset_for_tests();
    // Stands in for the shell's identity middleware: "X-Test-Role" gives
    // the current user's platform role.
    app_.use([](http::Request& req, const http::Next& next) {
      // Without the header current_user is left unset, which is the not-logged-in case that must
      // get 401.
      std::string role = req.header("X-Test-Role");
      if (!role.empty())
        req.context().current_user = {
            {"user_id", 1}, {"role", role}, {"email", ""}, {"company_id", "c1"}};
      // The scope object lives until next(req) has returned, so the handler runs inside the tenant
      // scope.
      context::TenantScope scope(req.context().current_company_id);
      return next(req);
    });
    app_.mount(config_router());
  }
  void TearDown() override {
    ai::prompts::reset_library_for_tests();
    browser::selectors::reset_for_tests();
  }

  // An empty role sends no header at all instead of an empty one. A body that does not parse as
  // JSON comes back as null, so comparing it with an expected object fails without throwing.
  Reply call(const std::string& method, const std::string& path, const std::string& role) {
    http::Headers headers;
    if (!role.empty()) headers.emplace_back("X-Test-Role", role);
    http::Request req(method, std::string(kConfigPrefix) + path, headers, "");
    http::Response res = app_.handle(req);
    return {res.status, parse_json_or(res.body, nullptr)};
  }

  korvana::testing::IsolatedConfig iso_;
  http::App app_;
};

// Crosses four callers with six routes, 24 requests in all. The super_admin pass really runs both
// reloads.
TEST_F(ConfigApiTest, OnlyASuperAdminGetsIn) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/reload-selectors"}, {"POST", "/reload-prompts"}, {"GET", "/queue-stats"},
      {"GET", "/prompts"},           {"GET", "/llm-routes"},      {"GET", "/selectors"},
  };
  struct Case {
    std::string role;
    int status;
    std::string detail;
  };
  for (const Case& c :
       {Case{"", 401, "未登录"}, Case{"company_admin", 403, "权限不足，需要角色: ['super_admin']"},
        Case{"hr", 403, "权限不足，需要角色: ['super_admin']"}, Case{"super_admin", 200, ""}}) {
    for (const auto& [method, path] : routes) {
      SCOPED_TRACE(c.role + " " + method + " " + path);
      Reply r = call(method, path, c.role);
      EXPECT_EQ(r.status, c.status) << r.body;
      // An empty detail marks the allowed caller, whose body differs from route to route, so only
      // its status is compared here.
      if (!c.detail.empty()) {
        EXPECT_EQ(r.body, (Json{{"detail", c.detail}}));
      }
    }
  }
}

TEST_F(ConfigApiTest, PromptFolderListingAndReload) {
  fs::path dir = ai::prompts::get_dir();
  // Clears what the folder already holds, so that the counts below depend only on the entries
  // written here.
  for (const auto& item : fs::directory_iterator(dir)) fs::remove_all(item.path());
  // b is written before a, so finding a.user.md first shows that the listing is sorted by name and
  // not by creation. The contents are 2 and 1 bytes long, which are the sizes expected below.
  korvana::testing::write_file(dir / "b.system.md", "bb");
  korvana::testing::write_file(dir / "a.user.md", "a");
  korvana::testing::write_file(dir / "notes.txt", "ignored");
  // A directory whose name ends like a prompt file. Together with notes.txt it must stay out of
  // the listing, so four entries give a count of 2.
  fs::create_directories(dir / "folder.md");
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  Reply listed = call("GET", "/prompts", "super_admin");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["dir"], dir.string());
  EXPECT_EQ(listed.body["count"], 2);
  ASSERT_EQ(listed.body["files"].size(), 2u);
  EXPECT_EQ(listed.body["files"][0]["name"], "a.user.md");
  EXPECT_EQ(listed.body["files"][0]["size"], 1);
  EXPECT_EQ(listed.body["files"][1]["name"], "b.system.md");
  EXPECT_EQ(listed.body["files"][1]["size"], 2);
  EXPECT_NEAR(listed.body["files"][0]["mtime"].get<double>(), now, 60);

  fs::remove(dir / "folder.md");
  Reply reloaded = call("POST", "/reload-prompts", "super_admin");
  ASSERT_EQ(reloaded.status, 200);
  EXPECT_EQ(reloaded.body["ok"], true);
  EXPECT_EQ(reloaded.body["count"], 2);
  double loaded_at = reloaded.body["loaded_at"].get<double>();
  EXPECT_NEAR(loaded_at, now, 60);
  // The listing must report the very moment the reload returned, so the two numbers are compared
  // exactly and not within a tolerance.
  EXPECT_EQ(call("GET", "/prompts", "super_admin").body["loaded_at"].get<double>(), loaded_at);
}

TEST_F(ConfigApiTest, SelectorsRoutesAndRoutingState) {
  Reply shown = call("GET", "/selectors", "super_admin");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body["path"], browser::selectors::get_path());
  EXPECT_EQ(shown.body["data"], *browser::selectors::current());
  EXPECT_TRUE(shown.body["data"].contains("_meta"));

  Reply reloaded = call("POST", "/reload-selectors", "super_admin");
  ASSERT_EQ(reloaded.status, 200);
  EXPECT_EQ(reloaded.body["ok"], true);
  // Nothing changes the selectors between the two calls, so the reload must report the version
  // already shown.
  EXPECT_EQ(reloaded.body["version"], shown.body["data"]["_meta"]["version"]);
  EXPECT_EQ(call("GET", "/selectors", "super_admin").body["loaded_at"], reloaded.body["loaded_at"]);

  EXPECT_EQ(call("GET", "/llm-routes", "super_admin").body, ai::list_routes());
  // Only the presence of the three keys is checked, not what they hold.
  Json stats = call("GET", "/queue-stats", "super_admin").body;
  for (const char* key : {"queues", "handlers", "stats"}) EXPECT_TRUE(stats.contains(key)) << key;
}

// Picks the router's row out of the mount table, which must hold exactly one, and mounts it alone
// in a fresh app for each mode.
TEST(ConfigApiMountTest, MountedOnTheServerOnly) {
  std::vector<MountRow> rows;
  for (const MountRow& row : mount_table())
    if (row.module == "config_api") rows.push_back(row);
  ASSERT_EQ(rows.size(), 1u);
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote);
    http::App app;
    ::testing::internal::CaptureStdout();
    mount_routers(app, remote, rows);
    ::testing::internal::GetCapturedStdout();
    http::Request req("GET", "/api/config/queue-stats");
    // No user is set in either app. In remote mode the route exists and its guard answers 401; in
    // local mode it is not mounted, so the answer is 404.
    EXPECT_EQ(app.handle(req).status, remote ? 401 : 404);
  }
}

}  // namespace
}  // namespace korvana::webapp
