// The tenant middleware, the exception logger and their order, through
// App::handle with a scripted identity source.
#include "webapp/middleware.hpp"
#include "webapp/request_guards.hpp"

#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/http/http.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::webapp {
namespace {

using http::Headers;
using http::Request;
using http::Response;

// Tokens: "kva_live" (row of company c1, user 7), "kva_revoked", "kva_broken"
// (lookup fails), "kva_disabled" (user 5), "kva_gone" (no such user); access tokens "jwt_c2" (user
// 9, company c2), "jwt_nocid", "jwt_expired" (nothing), "jwt_bad" (decoder fails), "jwt_disabled"
// (user 5).
struct FakeIdentities {
  // Each row holds status, role and company, in that order. Tests edit this map while an app is
  // running, and because read_user looks here on each call, the edit shows at the next request.
  std::map<int64_t, UserState> users = {
      {7, {"active", "hr", "c1"}}, {9, {"active", "hr_leader", "c2"}}, {5, {"disabled", "hr", "c2"}}};
  // Counts calls of read_user, whether or not the id is found, so a test can prove that a request
  // read the row again.
  int user_reads = 0;

  // read_user keeps a pointer to this object, so the object must outlive each app built from the
  // returned source and must stay where it is. Apps made from one object share its rows and its
  // counter.
  IdentitySource source() {
    IdentitySource s;
    // substr(0, 4) also works on a token shorter than four characters: it gives a shorter view
    // that does not equal the prefix.
    s.is_agent_token = [](std::string_view t) { return t.substr(0, 4) == "kva_"; };
    s.find_agent_token = [](std::string_view t) -> std::optional<Json> {
      if (t == "kva_live") {
        // The token row and the row of user 7 both say c1. A later test changes only the user's
        // company and expects this token to stop resolving to a user.
        return Json{{"id", 3}, {"company_id", "c1"}, {"user_id", 7}, {"revoked_at", nullptr}};
      }
      // The exception must not reach the caller: the "failing lookup" case expects a normal answer
      // with the default tenant and no user.
      if (t == "kva_broken") throw std::runtime_error("database is locked");
      if (t == "kva_disabled" || t == "kva_gone") {
        // Both tokens are known and unrevoked, so only the check of the user can turn them down.
        // User 5 exists but is disabled; 404 has no entry in users, so read_user finds nothing.
        return Json{{"id", 4},
                    {"company_id", "c1"},
                    {"user_id", t == "kva_disabled" ? 5 : 404},
                    {"revoked_at", nullptr}};
      }
      // "kva_revoked" has no branch of its own and ends here, so to the middleware it looks the
      // same as a token that was never issued.
      return std::nullopt;
    };
    s.decode_access_token = [](std::string_view t) -> std::optional<Json> {
      if (t == "jwt_c2") {
        // The role claim says hr while user 9's row says hr_leader. The table expects hr_leader,
        // which proves that the role comes from the row and not from the token.
        return Json{{"sub", "9"}, {"cid", "c2"}, {"role", "hr"}, {"email", "a@b.c"}};
      }
      if (t == "jwt_nocid") return Json{{"sub", "9"}, {"cid", ""}};
      // User 9 belongs to c2, so the cid here contradicts the row while the rest of the token is
      // in order.
      if (t == "jwt_foreign") return Json{{"sub", "9"}, {"cid", "c1"}, {"role", "hr_leader"}};
      // The cid agrees with user 5's company, which leaves the disabled status as the one reason
      // to turn this token down.
      if (t == "jwt_disabled") return Json{{"sub", "5"}, {"cid", "c2"}, {"role", "hr"}};
      if (t == "jwt_bad") throw std::runtime_error("no signing key");
      return std::nullopt;
    };
    s.read_user = [this](int64_t id) -> std::optional<UserState> {
      ++user_reads;
      auto it = users.find(id);
      if (it == users.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
};

// An app whose one route reports what the middleware left on the request.
std::unique_ptr<http::App> echo_app(bool remote, IdentitySource source) {
  auto app = std::make_unique<http::App>();
  app->use(tenant_middleware(remote, std::move(source)));
  http::Router r;
  // The company is reported from two places, the request's context and the ambient tenant.
  // Middleware that set just one of them would fail one of the two checks in ResolutionTable.
  r.get("/who", [](Request& req) {
    return Response::json({{"user", req.context().current_user},
                           {"company", req.context().current_company_id},
                           {"tenant", context::current_tenant()}});
  });
  app->mount(r);
  return app;
}

// handle is called without a socket, so the peer address has to be set by hand. The status is not
// looked at here; tests that expect a 401 call handle themselves.
Json who(const http::App& app, Headers headers, std::string peer = "127.0.0.1") {
  Request req("GET", "/who", std::move(headers));
  req.set_remote_address(std::move(peer));
  return Json::parse(app.handle(req).body);
}

// A credential that cannot be used does not stop the request: the route still runs, with the
// default tenant and a null user. This differs from a token naming the wrong company, which the
// next test expects to be refused.
TEST(TenantMiddlewareTest, ResolutionTable) {
  FakeIdentities ids;
  auto local = echo_app(false, ids.source());
  auto remote = echo_app(true, ids.source());
  // Sixteen hex digits written twice give 32 characters. One case expects this value to be
  // accepted and another expects hex32 + "0", 33 characters, to be turned down, so together they
  // pin the limit at exactly 32.
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool remote;
    Headers headers;
    std::string peer;
    std::string tenant;
    Json user;
  };
  const Json agent_user = {{"agent_token_id", 3}, {"company_id", "c1"}, {"user_id", 7}};
  // The token carries its subject as the text "9", while user_id here is the number 9, so the
  // comparison also checks the conversion.
  const Json access_user = {
      {"user_id", 9}, {"role", "hr_leader"}, {"email", "a@b.c"}, {"company_id", "c2"}};
  // A tenant taken from X-Tenant-Id comes with a null user: the header picks a tenant but signs
  // nobody in. The refused header cases near the end each change one thing from an accepted
  // loopback request: the value's length or characters, a forwarding header, the peer, or the
  // mode.
  const std::vector<Case> cases = {
      {"agent token", false, {{"Authorization", "Bearer kva_live"}}, "127.0.0.1", "c1", agent_user},
      {"agent token, header trimmed",
       true,
       {{"authorization", "Bearer  kva_live "}},
       "10.0.0.8",
       "c1",
       agent_user},
      {"revoked agent token ignores X-Tenant-Id",
       false,
       {{"Authorization", "Bearer kva_revoked"}, {"X-Tenant-Id", "t1"}},
       "127.0.0.1",
       "default",
       nullptr},
      {"agent token of a disabled user",
       true,
       {{"Authorization", "Bearer kva_disabled"}},
       "10.0.0.8",
       "default",
       nullptr},
      {"agent token of a deleted user",
       true,
       {{"Authorization", "Bearer kva_gone"}},
       "10.0.0.8",
       "default",
       nullptr},
      {"failing lookup",
       false,
       {{"Authorization", "Bearer kva_broken"}},
       "127.0.0.1",
       "default",
       nullptr},
      {"access token with current role",
       true,
       {{"Authorization", "Bearer jwt_c2"}},
       "10.0.0.8",
       "c2",
       access_user},
      {"access token without cid",
       false,
       {{"Authorization", "Bearer jwt_nocid"}},
       "127.0.0.1",
       "default",
       nullptr},
      {"expired access token",
       false,
       {{"Authorization", "Bearer jwt_expired"}, {"X-Tenant-Id", "t1"}},
       "127.0.0.1",
       "default",
       nullptr},
      {"decoder failure",
       false,
       {{"Authorization", "Bearer jwt_bad"}},
       "127.0.0.1",
       "default",
       nullptr},
      {"disabled user",
       true,
       {{"Authorization", "Bearer jwt_disabled"}},
       "10.0.0.8",
       "default",
       nullptr},
      {"lower-case bearer counts as none",
       false,
       {{"Authorization", "bearer jwt_c2"}, {"X-Tenant-Id", "t1"}},
       "127.0.0.1",
       "t1",
       nullptr},
      {"X-Tenant-Id from loopback", false, {{"X-Tenant-Id", hex32}}, "127.0.0.1", hex32, nullptr},
      {"X-Tenant-Id from IPv6 loopback", false, {{"X-Tenant-Id", "t1"}}, "::1", "t1", nullptr},
      {"X-Tenant-Id too long",
       false,
       {{"X-Tenant-Id", hex32 + "0"}},
       "127.0.0.1",
       "default",
       nullptr},
      {"X-Tenant-Id with dots", false, {{"X-Tenant-Id", "../x"}}, "127.0.0.1", "default", nullptr},
      {"X-Tenant-Id forwarded",
       false,
       {{"X-Tenant-Id", "t1"}, {"X-Forwarded-For", "1.2.3.4"}},
       "127.0.0.1",
       "default",
       nullptr},
      {"X-Tenant-Id through tunnel",
       false,
       {{"X-Tenant-Id", "t1"}, {"Cf-Connecting-Ip", "1.2.3.4"}},
       "127.0.0.1",
       "default",
       nullptr},
      {"X-Tenant-Id with Forwarded",
       false,
       {{"X-Tenant-Id", "t1"}, {"Forwarded", "for=1.2.3.4"}},
       "127.0.0.1",
       "default",
       nullptr},
      {"X-Tenant-Id from the network",
       false,
       {{"X-Tenant-Id", "t1"}},
       "192.168.1.5",
       "default",
       nullptr},
      {"X-Tenant-Id in remote mode",
       true,
       {{"X-Tenant-Id", "t1"}},
       "127.0.0.1",
       "default",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = who(c.remote ? *remote : *local, c.headers, c.peer);
    EXPECT_EQ(got["tenant"], c.tenant);
    // Context and ambient tenant must agree in each case, also when both fall back to "default".
    EXPECT_EQ(got["company"], c.tenant);
    EXPECT_EQ(got["user"], c.user);
  }
  // handle ran in this very test body, so a tenant that was not put back after a request would
  // still be visible here.
  EXPECT_EQ(context::current_tenant(), "default");
}

// A correctly signed token whose company is not the user's is refused
// outright, before any route runs; the same user's own token still passes.
TEST(TenantMiddlewareTest, TokenOfAnotherCompanyIsRefused) {
  FakeIdentities ids;
  auto app = echo_app(true, ids.source());
  Request foreign("GET", "/who", {{"Authorization", "Bearer jwt_foreign"}});
  foreign.set_remote_address("10.0.0.8");
  Response r = app->handle(foreign);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Json::parse(r.body)["detail"], "未登录或 token 无效");
  EXPECT_EQ(who(*app, {{"Authorization", "Bearer jwt_c2"}})["company"], "c2");

  // A user moved to another company: the old token stops working.
  ids.users[9].company_id = "c3";
  // A new app is built after the edit, so this half does not depend on what the first app may have
  // kept. The next test covers edits under one running app.
  auto fresh = echo_app(true, ids.source());
  Request moved("GET", "/who", {{"Authorization", "Bearer jwt_c2"}});
  EXPECT_EQ(fresh->handle(moved).status, 401);
}

// The user's row is read at every request, whatever the credential: a
// change made outside the program (no cache learns of it) reaches the very
// next request, with the clock standing still.
TEST(TenantMiddlewareTest, TheUsersRowIsReadAtEveryRequest) {
  FakeIdentities ids;
  // The clock starts 24 * 365 * 50 = 438000 hours after the epoch and is not advanced. An entry
  // cached with a lifetime on this clock would therefore still be fresh later, and could not pass
  // the test by expiring. The clock is declared before the override that refers to it, so it is
  // destroyed after it.
  core::ManualClock clock(core::Timestamp{} + std::chrono::hours(24 * 365 * 50));
  core::ClockOverride over([&] { return clock.now(); });
  auto app = echo_app(true, ids.source());
  const Headers jwt = {{"Authorization", "Bearer jwt_c2"}};
  const Headers agent = {{"Authorization", "Bearer kva_live"}};
  auto status_of = [&](const Headers& h) {
    Request req("GET", "/who", h);
    req.set_remote_address("10.0.0.8");
    return app->handle(req).status;
  };

  EXPECT_EQ(who(*app, jwt)["user"]["role"], "hr_leader");
  EXPECT_EQ(who(*app, agent)["company"], "c1");
  // The baseline is taken after both credentials have been used once, so anything that could be
  // cached has been cached by now.
  const int reads = ids.user_reads;
  EXPECT_EQ(who(*app, jwt)["user"]["role"], "hr_leader");
  // Exactly one more read: zero would mean a kept row, two a needless second lookup.
  EXPECT_EQ(ids.user_reads, reads + 1);

  ids.users[9].role = "viewer";
  EXPECT_EQ(who(*app, jwt)["user"]["role"], "viewer");
  ids.users[7].company_id = "c3";  // the agent token's user moved
  // A moved user leaves an agent token without a user but with an ordinary answer. An access token
  // in the same state gets 401, as checked a few lines below.
  EXPECT_TRUE(who(*app, agent)["user"].is_null());
  ids.users[7].company_id = "c1";  // and back
  EXPECT_EQ(who(*app, agent)["company"], "c1");
  ids.users[9].company_id = "c3";  // the access token's user moved
  EXPECT_EQ(status_of(jwt), 401);
  ids.users[9].company_id = "c2";
  // The company is put back first, so the disabled status alone explains the null user that
  // follows.
  ids.users[9].status = "disabled";
  EXPECT_TRUE(who(*app, jwt)["user"].is_null());
}

TEST(ShellMiddlewareTest, OrderTenantThenExceptionLoggerThenCors) {
  FakeIdentities ids;
  auto chain = shell_middleware(false, ids.source());
  std::vector<std::string> names;
  for (auto& [name, mw] : chain) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"tenant", "exception_logger", "cors"}));

  http::App app;
  // Registration follows the order of the list, so the names checked above are also the order in
  // which the app receives the middleware.
  for (auto& [name, mw] : chain) app.use(mw);
  http::Router r;
  r.get("/boom", [](Request&) -> Response {
    // The tenant has to be checked inside the handler, because it is back to "default" once handle
    // has returned.
    EXPECT_EQ(context::current_tenant(), "t1");  // the tenant wraps the failing route
    throw std::runtime_error("kaputt");
  });
  r.get("/ok", [](Request&) { return Response::json({{"ok", true}}); });
  app.mount(r);

  ::testing::internal::CaptureStdout();
  Request boom("GET", "/boom", {{"X-Tenant-Id", "t1"}});
  boom.set_remote_address("127.0.0.1");
  EXPECT_EQ(app.handle(boom).status, 500);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The newlines in the searched text require the heading and the exception to stand at the start
  // of their own lines. The second search also requires the exception's type next to its message.
  EXPECT_NE(out.find("\n[ERROR] GET /boom\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nstd::runtime_error: kaputt"), std::string::npos) << out;
  EXPECT_EQ(context::current_tenant(), "default");

  // /ok is registered for GET only, so the OPTIONS request tests the middleware's own answer to a
  // preflight.
  Request preflight(
      "OPTIONS", "/ok",
      {{"Origin", "http://localhost:8766"}, {"Access-Control-Request-Method", "GET"}});
  Response p = app.handle(preflight);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("access-control-allow-origin"), "http://localhost:8766");

  // Only the header is checked. Without an allow-origin value a browser withholds the answer from
  // the page.
  Request foreign("GET", "/ok", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(app.handle(foreign).header("access-control-allow-origin"), "");
}

// A client's setup page looks at and consumes an install code on the
// server from whatever port its web shell listens on: the install routes
// take every page of this computer, without credentials; every other route
// keeps the listed origins, and a refused preflight says it is CORS.
TEST(ShellMiddlewareTest, InstallRoutesTakeThisComputersPagesOnAnyPortAndNothingElse) {
  // The configuration has to be in place before shell_cors_options() is called below, since the
  // cases expect the configured origin to be listed with credentials.
  korvana::testing::IsolatedConfig iso(
      std::map<std::string, std::string>{{"CLOUD_WEB_ORIGIN", "https://hr.example.com"}});
  http::App app;
  app.use(http::cors(shell_cors_options()));
  http::Router r;
  r.get("/api/install/{code}", [](Request&) { return Response::json({{"ok", true}}); });
  r.post("/api/install/{code}/consume", [](Request&) { return Response::json({{"ok", true}}); });
  r.get("/api/me/devices", [](Request&) { return Response::json({{"ok", true}}); });
  // This path begins with the same letters as the install routes but does not lie below them. A
  // prefix test that forgot the slash would let it through.
  r.get("/api/installer", [](Request&) { return Response::json({{"ok", true}}); });
  app.mount(r);

  struct Case {
    const char* origin;
    const char* path;
    bool allowed;
    bool credentials;
  };
  // Ports 1 to 65535 are the valid range, so 65535 passes while 0 and 65536 do not. A missing port
  // is accepted, but a colon with nothing after it or a leading zero is not. In the "@" form the
  // real host is what follows the sign. "null" is what browsers send for an opaque origin.
  const std::vector<Case> cases = {
      {"http://localhost:9123", "/api/install/abc", true, false},
      {"http://127.0.0.1:18765", "/api/install/abc/consume", true, false},
      {"http://[::1]:8800", "/api/install/abc", true, false},
      {"http://localhost", "/api/install/abc", true, false},
      {"http://localhost:65535", "/api/install/abc", true, false},
      {"http://127.0.0.1:8765", "/api/install/abc", true, true},  // listed: as before
      {"https://hr.example.com", "/api/install/abc", true, true},
      {"http://localhost:9123", "/api/me/devices", false, false},
      {"http://localhost:9123", "/api/installer", false, false},
      {"http://localhost.evil.example:9123", "/api/install/abc", false, false},
      {"http://localhost:9123.evil.example", "/api/install/abc", false, false},
      {"http://localhost@evil.example", "/api/install/abc", false, false},
      {"https://localhost:9123", "/api/install/abc", false, false},
      {"http://localhost:65536", "/api/install/abc", false, false},
      {"http://localhost:0", "/api/install/abc", false, false},
      {"http://localhost:08765", "/api/install/abc", false, false},
      {"http://localhost:", "/api/install/abc", false, false},
      {"http://127.0.0.2:9123", "/api/install/abc", false, false},
      {"http://192.168.1.5:8765", "/api/install/abc", false, false},
      {"null", "/api/install/abc", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.path);
    // The preflight asks for POST even where the path has only a GET route, so the decision rests
    // on origin and path.
    Request pre("OPTIONS", c.path,
                {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"}});
    Response p = app.handle(pre);
    EXPECT_EQ(p.status, c.allowed ? 200 : 400);
    // The origin is echoed exactly as sent, never answered with a wildcard.
    EXPECT_EQ(p.header("access-control-allow-origin"), c.allowed ? c.origin : "");
    EXPECT_EQ(p.header("access-control-allow-credentials"), c.credentials ? "true" : "");
    if (!c.allowed) {
      EXPECT_EQ(p.body, std::string("CORS 拒绝：来源 ") + c.origin + " 不在允许列表");
    }
    Request get("GET", c.path, {{"Origin", c.origin}});
    Response g = app.handle(get);
    EXPECT_EQ(g.header("access-control-allow-origin"), c.allowed ? c.origin : "");
    EXPECT_EQ(g.header("access-control-allow-credentials"), c.credentials ? "true" : "");
  }
}

TEST(LoopbackTest, Addresses) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_address(a)) << a;
  }
  // The address starting with 1127 contains "127." without beginning with it, which catches a
  // plain substring search. The mapped private address shows that the IPv6 prefix is not enough by
  // itself, and an empty address does not count as loopback.
  for (const char* a : {"", "10.0.0.1", "::ffff:10.0.0.1", "1127.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(is_loopback_address(a)) << a;
  }
}

// The address kept with install codes and device registrations: a trusted
// proxy's forwarded list is read from the right, so what a client writes
// into the header itself is never taken.
TEST(TrustedClientAddressTest, ForwardedListReadFromTheRight) {
  testing::EnvGuard env;
  // The space after the comma matters: the third case passes only if the second proxy is
  // recognised despite it.
  env.set("TRUSTED_PROXIES", "10.0.0.2, 10.0.0.3");
  struct Case {
    const char* peer;
    const char* forwarded;
    const char* expected;
  };
  // Listed proxies are skipped from the right and the first other entry wins. In the third case
  // the last entry is a proxy, the middle one is the answer, and the left one is never reached. An
  // empty list gives the peer itself, and a peer that is not a listed proxy has its header
  // ignored.
  for (const Case& c : {Case{"10.0.0.2", "203.0.113.9", "203.0.113.9"},
                        Case{"10.0.0.2", "6.6.6.6, 203.0.113.9", "203.0.113.9"},
                        Case{"10.0.0.2", "6.6.6.6, 203.0.113.9, 10.0.0.3", "203.0.113.9"},
                        Case{"10.0.0.2", "", "10.0.0.2"},
                        Case{"198.51.100.7", "6.6.6.6", "198.51.100.7"}}) {
    Request req("GET", "/", {{"X-Forwarded-For", c.forwarded}});
    req.set_remote_address(c.peer);
    EXPECT_EQ(trusted_client_address(req), c.expected) << c.peer << " / " << c.forwarded;
  }
}

// A client's own X-Forwarded-For line above the proxy's line is the left
// part of one list, never the client's address.
TEST(TrustedClientAddressTest, SeveralHeaderLinesReadAsOneList) {
  testing::EnvGuard env;
  env.set("TRUSTED_PROXIES", "10.0.0.2, 10.0.0.3");
  // Joined in order, the three lines equal the third case of the test above. Reading just the
  // first line would return what the client wrote, and reading just the last would find a proxy.
  // The spelling of the header name differs on purpose, as names are matched without regard to
  // case.
  Request req("GET", "/",
              {{"X-Forwarded-For", "6.6.6.6"},
               {"x-forwarded-for", "203.0.113.9"},
               {"X-Forwarded-For", "10.0.0.3"}});
  req.set_remote_address("10.0.0.2");
  EXPECT_EQ(trusted_client_address(req), "203.0.113.9");
}

}  // namespace
}  // namespace korvana::webapp
