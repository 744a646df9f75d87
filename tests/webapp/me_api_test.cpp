/*
 * Tests the route by which a user sets up a client on another machine. A logged-in user asks for
 * an install link, whose code can be looked at and then consumed once without a login, yielding an
 * agent token for the user who made it. That token is listed and revoked under the user's devices.
 * The tests call a real server over loopback and check answers against the tables, moving a fixed
 * clock to reach expiry. Product permissions are covered at the end.
 */
#include "webapp/routers/me_api.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "src/auth/client_credentials.hpp"
#include "src/auth/permissions.hpp"
#include "src/auth/security.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/webapp/test_identity.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;

class MeApiTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    // The trailing slash is deliberate: the links checked below contain no double slash, so the
    // base must be trimmed before a path is added.
    env().set("EXAM_PUBLIC_BASE_URL", "https://hr.example.com/");
    storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "甲公司"}});
    storage::insert(storage::users_table(), {{"id", 1},
                                             {"company_id", "coA"},
                                             {"password_hash", "x"},
                                             {"name", "王五"},
                                             {"phone", "13800000000"}});
    storage::insert(storage::users_table(), {{"id", 2}, {"company_id", "coA"}, {"password_hash", "x"}});
    // User 1 recruits ("hr"); user 2 has no product role, user 3 reads only.
    storage::insert(storage::users_table(), {{"id", 3}, {"company_id", "coA"}, {"password_hash", "x"}});
    storage::insert(storage::user_product_roles_table(),
                    {{"company_id", "coA"}, {"user_id", 1}, {"product", "hr"}, {"role", "hr"}});
    storage::insert(storage::user_product_roles_table(),
                    {{"company_id", "coA"}, {"user_id", 3}, {"product", "hr"}, {"role", "viewer"}});
    // The identity middleware goes in before the router so that the handlers find a user. It takes
    // the whole identity from a header, which lets a test act as anyone.
    app_.use(test_identity::from_header());
    app_.mount(me_router());
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // The server is stopped before the base fixture is torn down, so no handler is still using the
  // database.
  void TearDown() override {
    server_->stop(1s);
    server_.reset();
    RepoTest::TearDown();
  }
  // A null user sends no identity header, which is an anonymous call. A null body sends neither
  // content nor a content type, unlike an empty object, which is sent as {}.
  core::HttpResponse call(const std::string& method, const std::string& path, const Json& user,
                          const Json& body = nullptr) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    if (!user.is_null()) req.headers.emplace_back("X-Test-User", dump_http(user));
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  // The role here is part of the login identity. It is the same "hr" for users 2 and 3, who are
  // still refused an install link, so the product roles stored in SetUp are what decides.
  static Json person(int64_t id) {
    return {{"user_id", id}, {"role", "hr"}, {"email", ""}, {"company_id", "coA"}};
  }
  static Json body(const core::HttpResponse& r) { return parse_json_or(r.body, nullptr); }
  static Json detail(const core::HttpResponse& r) { return body(r)["detail"]; }
  // Makes a code as user 1 with the clock as it stands, so its 30 minutes start at the call.
  std::string make_code(const Json& name = "办公室") {
    auto r = call("POST", "/api/me/install-link", person(1), {{"device_name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r)["code"];
  }

  http::App app_;
  std::unique_ptr<http::Server> server_;
};

// Without a configured base the link names the host HR's request reached,
// only when that is a valid host and port; anything else names this server
// on its own port.
TEST_F(MeApiTest, AnInstallLinkIsBuiltOnAValidHostOnly) {
  env().unset("EXAM_PUBLIC_BASE_URL");
  env().set("WEB_PORT", "8000");
  struct Case {
    const char* host;
    const char* base;
  };
  // The rejected values are a port above 65535, a space, a user name before the host, a path after
  // the port, a negative port and an unclosed IPv6 bracket. Accepting one would put a broken or
  // misleading address into the link.
  for (const Case& c : {Case{"hr.example.com:8443", "http://hr.example.com:8443"},
                        Case{"[::1]:8000", "http://[::1]:8000"},
                        Case{"127.0.0.1:99999", "http://127.0.0.1:8000"},
                        Case{"a b", "http://127.0.0.1:8000"},
                        Case{"user@127.0.0.1", "http://127.0.0.1:8000"},
                        Case{"127.0.0.1:8000/../x", "http://127.0.0.1:8000"},
                        Case{"127.0.0.1:-1", "http://127.0.0.1:8000"},
                        Case{"[::1", "http://127.0.0.1:8000"}}) {
    SCOPED_TRACE(c.host);
    core::HttpRequest req;
    req.method = "POST";
    // The request still goes to the test server. The Host header set below is all that changes
    // from case to case.
    req.url = server_->base_url() + "/api/me/install-link";
    req.headers = {{"X-Test-User", dump_http(person(1))},
                   {"Content-Type", "application/json"},
                   {"Host", c.host}};
    req.body = "{}";
    const auto r = core::http_request(req);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json link = body(r);
    EXPECT_EQ(link["install_url"], std::string(c.base) + "/install/" + json_str(link, "code"));
  }
}

TEST_F(MeApiTest, InstallLinkCarriesAUrlSafeCodeAndTheConfiguredBase) {
  auto r = call("POST", "/api/me/install-link", person(1), {{"device_name", "   "}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json link = body(r);
  std::string code = link["code"];
  // 32 characters from the URL-safe alphabet can stand in a path or a query string without
  // escaping.
  ASSERT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(link["device_name"], "我的本机");  // the name stored: blanks are no name
  // The fixture's clock stands at 04:00 UTC, and the 30 minutes of lifetime give 04:30.
  EXPECT_EQ(link["expires_at"], "2026-12-14T04:30:00Z");
  EXPECT_EQ(link["ttl_minutes"], 30);
  EXPECT_EQ(link["install_url"], "https://hr.example.com/install/" + code);
  // The second address leads to a page on the user's own machine and hands over both the code and
  // the server to contact.
  EXPECT_EQ(link["local_setup_hint"], "http://localhost:8765/setup?install_code=" + code +
                                          "&server=https://hr.example.com");
  auto stored = storage::select_one(storage::install_codes_table(),
                                    storage::Where().eq("code", code));
  EXPECT_EQ((*stored)["device_name"], "我的本机");

  // Looking at a code needs no login, because the new machine has none yet. The comparison covers
  // the whole object, so an added field would fail the test too.
  Json peek = body(call("GET", "/api/install/" + code, nullptr));
  EXPECT_EQ(peek, (Json{{"ok", true},
                        {"code", code},
                        {"company_name", "甲公司"},
                        {"company_id", "coA"},
                        {"bound_user_name", "王五"},
                        {"bound_user_phone", "13800000000"},
                        {"device_name", "我的本机"},
                        {"expires_at", "2026-12-14T04:30:00Z"},
                        {"server_url", "https://hr.example.com"}}));  // what a consume answers
}

// Follows a code through consumption, reuse and expiry, and pins which refusal wins when more than
// one applies.
TEST_F(MeApiTest, CodeLifeCycle) {
  std::string code = make_code();
  auto consumed = call("POST", "/api/install/" + code + "/consume", nullptr);
  ASSERT_EQ(consumed.status, 200) << consumed.body;
  Json issued = body(consumed);
  EXPECT_EQ(issued["server_url"], "https://hr.example.com");
  // The consume call carries no identity. The user comes from the code, so the token belongs to
  // whoever made the link.
  EXPECT_EQ(issued["user_id"], 1);  // the maker, not the caller
  EXPECT_EQ(issued["device_name"], "办公室");
  // The issued token passes the client credential check.
  Json identity = auth::check_token("", "Bearer " + issued["agent_token"].get<std::string>());
  EXPECT_EQ(identity["company_id"], "coA");

  auto again = call("POST", "/api/install/" + code + "/consume", nullptr);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "装机码已被使用");

  std::string expired = make_code();
  // One minute past the 30 minute lifetime. Both codes are now expired, the consumed one as well
  // as the unused one.
  at_utc(now() + 31min);
  struct Case {
    std::string method, path;
    int status;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/install/" + code + "/consume", 410, "装机码已过期"},
      {"GET", "/api/install/" + code, 410, "装机码已过期，请重新生成"},  // expiry checked first
      {"POST", "/api/install/" + expired + "/consume", 410, "装机码已过期"},
      {"GET", "/api/install/" + expired, 410, "装机码已过期，请重新生成"},
      {"GET", "/api/install/nope", 404, "装机码无效或已被回收"},
      {"POST", "/api/install/nope/consume", 404, "装机码无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call(c.method, c.path, nullptr);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(detail(r), c.detail);
  }
  // Back at the starting time the consumed code is within its lifetime again, so the answer
  // changes from expired (410) to used (409).
  at_utc(now() - 31min);
  auto peek = call("GET", "/api/install/" + code, nullptr);
  EXPECT_EQ(peek.status, 409);
  EXPECT_EQ(detail(peek), "装机码已被使用（一次性），请重新生成");
}

// Eight requests race for one code. Exactly one may win: checking the code and marking it as used
// must act as one step, or two callers could both receive a token.
TEST_F(MeApiTest, ConcurrentConsumesIssueExactlyOneToken) {
  std::string code = make_code();
  std::vector<long> statuses(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread writes its own element of a vector that is already full size, so no lock is
      // needed. The results are read after all threads have joined.
      statuses[i] = call("POST", "/api/install/" + code + "/consume", nullptr).status;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
  // Counts the stored tokens as well, since a losing request could otherwise leave one behind
  // while answering 409.
  EXPECT_EQ(storage::count(storage::agent_tokens_table()), 1);
}

TEST_F(MeApiTest, DevicesAreListedAndRevokedByTheirOwnerOnly) {
  std::string code = make_code();
  Json issued = body(call("POST", "/api/install/" + code + "/consume", nullptr));
  Json list = body(call("GET", "/api/me/devices", person(1)));
  ASSERT_EQ(list["count"], 1);
  Json item = list["items"][0];
  // The list shows the first 12 characters of the token, enough for the owner to recognise a
  // device.
  EXPECT_EQ(item["token_prefix"], issued["agent_token"].get<std::string>().substr(0, 12));
  // The exact field count makes the test fail if a further field, such as the full token, is added
  // to the list.
  EXPECT_EQ(item.size(), 7u);  // never the token itself
  int64_t id = item["id"];
  EXPECT_EQ(body(call("GET", "/api/me/devices", person(2)))["count"], 0);

  // Another user's device gets 404 with a text that covers both missing and foreign ids, so the
  // answer does not confirm that the id exists.
  auto foreign = call("POST", "/api/me/devices/" + std::to_string(id) + "/revoke", person(2));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(detail(foreign), "设备不存在或不属于你");
  // An agent token may not manage devices, even its own user's.
  Json device_identity = {{"agent_token_id", id}, {"company_id", "coA"}, {"user_id", 1}};
  EXPECT_EQ(call("POST", "/api/me/install-link", device_identity, Json::object()).status, 401);
  EXPECT_EQ(call("GET", "/api/me/devices", device_identity).status, 401);
  EXPECT_EQ(call("GET", "/api/me/devices", nullptr).status, 401);

  EXPECT_EQ(body(call("POST", "/api/me/devices/" + std::to_string(id) + "/revoke", person(1))),
            (Json{{"ok", true}, {"id", id}}));
  at_utc(now() + 5min);
  Json second = body(call("POST", "/api/me/devices/" + std::to_string(id) + "/revoke", person(1)));
  // Revoking twice is harmless. The second call comes five minutes later but reports 04:00:00, so
  // the time of the first revocation is kept.
  EXPECT_EQ(second, (Json{{"ok", true}, {"msg", "已撤销"}, {"revoked_at", "2026-12-14T04:00:00"}}));
  // Revocation takes effect on the credential itself and not just in the list: the token check now
  // throws.
  EXPECT_THROW(auth::check_token("", "Bearer " + issued["agent_token"].get<std::string>()),
               http::HttpException);
}

// An install link yields a client credential: a user who may not hold one
// (read only, or no product role) gets no link, and no code is stored.
TEST_F(MeApiTest, InstallLinkOnlyForUsersWhoMayHoldAClientCredential) {
  // User 2 has no product role and user 3 is a viewer. Both get the same refusal.
  for (int64_t who : {2, 3}) {
    SCOPED_TRACE(who);
    auto r = call("POST", "/api/me/install-link", person(who), Json::object());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(detail(r), "只读角色无权管理客户端凭证");
  }
  EXPECT_EQ(storage::count(storage::install_codes_table()), 0);
  Json admin = person(2);
  // The role in the identity is enough here: user 2 still has no row in the product roles table,
  // yet the link is granted.
  admin["role"] = "company_admin";  // an administrator without a product role
  EXPECT_EQ(call("POST", "/api/me/install-link", admin, Json::object()).status, 200);
}

// The credential is the user's as they stand when the code is consumed: a
// user who has since become read-only, or been disabled, gets none, and
// the code stays unused.
TEST_F(MeApiTest, ACodeYieldsNoCredentialOnceItsUserMayNoLongerHoldOne) {
  // `change` is applied between making the code and consuming it, and `detail` is the refusal
  // expected afterwards.
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"now read only",
       [] {
         storage::update(storage::user_product_roles_table(), {{"role", "viewer"}},
                         storage::Where().eq("user_id", 1));
       },
       "只读角色无权管理客户端凭证"},
      {"now disabled",
       [] {
         storage::update(storage::users_table(), {{"status", "disabled"}},
                         storage::Where().eq("id", 1));
       },
       "装机码的用户已停用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts role and status back before each case. Without this the viewer role from the first case
    // would carry over, and make_code would be refused before the second case began.
    storage::update(storage::user_product_roles_table(), {{"role", "hr"}},
                    storage::Where().eq("user_id", 1));
    storage::update(storage::users_table(), {{"status", "active"}}, storage::Where().eq("id", 1));
    const std::string code = make_code();
    c.change();
    auto r = call("POST", "/api/install/" + code + "/consume", nullptr);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(detail(r), c.detail);
    EXPECT_EQ(storage::count(storage::agent_tokens_table()), 0);
    // consumed_at must still be null. The refusal comes before the code is marked or its marking
    // is undone, so the code is not spent on a failed attempt.
    EXPECT_TRUE((*storage::select_one(storage::install_codes_table(),
                                      storage::Where().eq("code", code)))["consumed_at"]
                    .is_null());
  }
}

// Compares the two ends: a super admin sees every action of each listed product, while a user
// without a product role gets an empty list and not an error.
TEST_F(MeApiTest, ProductsListEveryPermissionForTheSuperAdminAndNoneWithoutARole) {
  storage::insert(storage::company_products_table(), {{"company_id", "coA"}, {"product", "hr"}});
  Json admin = person(1);
  admin["role"] = "super_admin";
  Json products = body(call("GET", "/api/me/products", admin))["products"];
  // Stops here if the list is empty, as the loop below would then check nothing and pass.
  ASSERT_FALSE(products.empty());
  for (const Json& p : products) {
    SCOPED_TRACE(p.dump());
    EXPECT_FALSE(p["display_name"].get<std::string>().empty());
    // The expected number comes from the permission table itself, so adding an action does not
    // break the test.
    EXPECT_EQ(p["permissions"].size(), auth::all_feature_actions(p["name"]).size());
    EXPECT_TRUE(std::is_sorted(p["permissions"].begin(), p["permissions"].end()));
  }
  // A plain user without a product role.
  EXPECT_EQ(body(call("GET", "/api/me/products", person(2)))["products"], Json::array());
  EXPECT_EQ(call("GET", "/api/me/products", nullptr).status, 401);
}

}  // namespace
}  // namespace korvana::webapp
