// The mount table: rows per mode, mount order, absent routers; and a
// streamed answer keeping the request's tenant on a real loopback server.
#include "webapp/mount.hpp"

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/http/http.hpp"
#include "webapp/middleware.hpp"

namespace korvana::webapp {
namespace {

// The strings are captured by value because mount_routers calls the returned function after these
// parameters are gone.
std::function<void(http::App&)> answering(std::string prefix, std::string who) {
  return [prefix, who](http::App& app) {
    http::Router r(prefix);
    r.get("/v", [who](http::Request&) { return http::Response::json({{"who", who}}); });
    app.mount(r);
  };
}

TEST(MountTableTest, RowsOfTheModeInTableOrder) {
  // Two rows claim the same path, so the answer tells which was mounted first.
  const std::vector<MountRow> rows = {
      {1, "first", "/api/x", false, answering("/api/x", "first")},
      {2, "second", "/api/x", false, answering("/api/x", "second")},
      {3, "absent", "/api/y", false, nullptr},
      {4, "server_only", "/api/r", true, answering("/api/r", "server_only")},
  };
  struct Case {
    bool remote;
    std::vector<std::string> mounted;
    int server_only_status;
    bool disabled_line;
  };
  // "absent" is in neither list, as a row without a mount function is skipped. A server-only row
  // is reachable in remote mode and gives 404 in local mode.
  for (const Case& c : {Case{false, {"first", "second"}, 404, true},
                        Case{true, {"first", "second", "server_only"}, 200, false}}) {
    http::App app;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(mount_routers(app, c.remote, rows), c.mounted);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        out.find("[server] DEPLOY_MODE=local — 业务 API router 已禁用（请去服务器 web 操作）") !=
            std::string::npos,
        c.disabled_line);
    http::Request first("GET", "/api/x/v");
    EXPECT_EQ(Json::parse(app.handle(first).body)["who"], "first");
    http::Request server_only("GET", "/api/r/v");
    EXPECT_EQ(app.handle(server_only).status, c.server_only_status);
  }
}

TEST(MountTableTest, ShapeOfTheTable) {
  const auto& rows = mount_table();
  ASSERT_EQ(rows.size(), 30u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].module);
    // Orders run from 1 to 30 without gaps, which is why the loop at the end may find a row at
    // index order - 1.
    EXPECT_EQ(rows[i].order, static_cast<int>(i) + 1);
    // The atomic action API also serves the client (its guard refuses remote use).
    EXPECT_EQ(rows[i].remote_only, rows[i].order >= 9 && rows[i].order != 14);
  }
  // The routers outside this program, the LLM proxy and the products' routers.
  for (int order : {16, 17, 18, 20, 30}) EXPECT_TRUE(rows[order - 1].mount) << order;
}

TEST(StreamTenantTest, StreamedAnswerKeepsTheRequestTenant) {
  http::App app;
  // The empty IdentitySource suffices because the request carries no Authorization header. Local
  // mode and a loopback connection let X-Tenant-Id decide.
  app.use(tenant_middleware(false, IdentitySource{}));
  http::Router r;
  r.get("/stream", [](http::Request&) {
    return http::Response::stream([](http::StreamChannel ch) {
      // The tenant is read inside the stream callback, not in the handler, so the test fails if it
      // is dropped once the handler has returned its Response.
      ch.send("tenant=" + context::current_tenant());
      ch.close();
    });
  });
  app.mount(r);
  http::Server server(app);
  server.start();
  core::HttpRequest req;
  req.url = server.base_url() + "/stream";
  req.headers = {{"X-Tenant-Id", "acme_1"}};
  core::HttpResponse res = core::http_request(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "tenant=acme_1");
  // The server was given app by reference and is stopped while app still exists.
  server.stop();
}

}  // namespace
}  // namespace korvana::webapp
