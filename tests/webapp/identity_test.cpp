// The tenant middleware over the real credential store: agent-token rows,
// signed access tokens and user rows in a fresh database.
#include "src/auth/agent_tokens.hpp"
#include "src/auth/security.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/http/http.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "webapp/middleware.hpp"

namespace korvana::webapp {
namespace {

// Checks which user and tenant a request ends up with for each kind of credential. Setup fixes the
// signing secret, clears credential state and creates the tables, so users, agent tokens and
// access tokens are made against a fresh database. The test then sends each credential through a
// small app holding just the middleware and one route, which echoes the identity it was given.
// Teardown clears the credential state again before the base fixture goes.
class IdentityTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    env().set("JWT_SECRET", "identity-test-secret");
    auth::reset_credentials_for_tests();
    storage::init_db();
  }
  void TearDown() override {
    auth::reset_credentials_for_tests();
    StorageTest::TearDown();
  }
  static int64_t add_user(const std::string& company, const std::string& role,
                          const std::string& status) {
    return storage::insert(
        storage::users_table(),
        Json{{"company_id", company}, {"password_hash", "x"}, {"role", role}, {"status", status}});
  }
  // Stores only the token's hash and returns the plain text, which the row cannot give back. A
  // live token's row leaves out revoked_at; pass `id` to learn the row's key.
  static std::string add_agent_token(const std::string& company, int64_t user, bool revoked,
                                     int64_t* id = nullptr) {
    auth::AgentToken t = auth::generate_agent_token();
    Json row = {{"company_id", company}, {"user_id", user}, {"token_hash", t.token_hash}};
    if (revoked) row["revoked_at"] = storage::now_text();
    int64_t rid = storage::insert(storage::agent_tokens_table(), row);
    if (id) *id = rid;
    return t.plain;
  }
  // Builds a new app per call, so no middleware state carries over between cases. The tenant is
  // read inside the handler, while the request is still being served. An empty argument sends no
  // header at all.
  Json who(bool remote, const std::string& authorization, const std::string& tenant_header = "") {
    http::App app;
    app.use(tenant_middleware(remote, default_identity_source()));
    http::Router r;
    r.get("/who", [](http::Request& req) {
      return http::Response::json(
          {{"user", req.context().current_user}, {"tenant", context::current_tenant()}});
    });
    app.mount(r);
    http::Headers h;
    if (!authorization.empty()) h.emplace_back("Authorization", authorization);
    if (!tenant_header.empty()) h.emplace_back("X-Tenant-Id", tenant_header);
    http::Request req("GET", "/who", h);
    req.set_remote_address("127.0.0.1");
    return Json::parse(app.handle(req).body);
  }
};

TEST_F(IdentityTest, CredentialsResolveToUserAndTenant) {
  int64_t hr = add_user("c1", "hr_leader", "active");
  // Tokens for this user are otherwise valid, so the account's status alone must get them refused.
  int64_t gone = add_user("c1", "hr", "disabled");
  int64_t token_id = 0;
  std::string live = add_agent_token("c1", hr, false, &token_id);
  std::string revoked = add_agent_token("c1", hr, true);
  std::string of_disabled = add_agent_token("c1", gone, false);
  // The token says "hr"; the user's current platform role wins.
  std::string access = auth::issue_access_token(hr, "c1", "hr", "hr@c1.cn");
  std::string access_disabled = auth::issue_access_token(gone, "c1", "hr");
  std::string expired;
  {
    // Taken from the system clock before the override and captured by value, so the fake clock
    // stays fixed. The override ends with this block, and the token is later checked against real
    // time.
    const core::Timestamp month_ago =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) -
        std::chrono::hours(24 * 30);
    core::ClockOverride past([month_ago] { return month_ago; });
    expired = auth::issue_access_token(hr, "c1", "hr");
  }

  struct Case {
    std::string name, authorization, tenant;
    Json user;
  };
  // A refused credential gives a null user and the "default" tenant. In the accepted access token,
  // the email can come only from the token, as add_user stores none.
  const std::vector<Case> cases = {
      {"agent token",
       "Bearer " + live,
       "c1",
       {{"agent_token_id", token_id}, {"company_id", "c1"}, {"user_id", hr}}},
      {"revoked agent token", "Bearer " + revoked, "default", nullptr},
      {"agent token of a disabled user", "Bearer " + of_disabled, "default", nullptr},
      {"unknown agent token", "Bearer kva_" + std::string(43, 'a'), "default", nullptr},
      {"access token",
       "Bearer " + access,
       "c1",
       {{"user_id", hr}, {"role", "hr_leader"}, {"email", "hr@c1.cn"}, {"company_id", "c1"}}},
      {"access token of a disabled user", "Bearer " + access_disabled, "default", nullptr},
      {"expired access token", "Bearer " + expired, "default", nullptr},
      {"tampered access token", "Bearer " + access + "x", "default", nullptr},
  };
  testing::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row or token names "t9", so seeing it as the tenant would mean the header had been
    // believed in remote mode.
    Json got = who(true, c.authorization, "t9");
    EXPECT_EQ(got["tenant"], c.tenant);
    EXPECT_EQ(got["user"], c.user);
  }
  // Refused credentials are ordinary outcomes and must not log under the middleware's tag.
  EXPECT_EQ(logs.count("[tenant_mw]"), 0);
}

}  // namespace
}  // namespace korvana::webapp
