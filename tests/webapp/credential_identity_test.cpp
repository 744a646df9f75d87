// Every credential acts as its user's row says now: an access token and a
// client (agent) token of one leader, against a change of that user's row
// made outside the program, on each family of routes that takes them (the
// HR web routes, the client routes, the action queue, the account's own
// routes, an open stream's keep-alive check). The whole remote application
// answers in process; the clock is the test's, so "within the product
// role's cache lifetime" is a clock step.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "src/auth/accounts.hpp"
#include "src/auth/authz.hpp"
#include "src/auth/bearer_identity.hpp"
#include "src/auth/security.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/webapp/test_identity.hpp"
#include "webapp/app.hpp"
#include "webapp/pages.hpp"
#include "webapp/routers/events_api.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMovedLeader = 3;  // L1: "hr_leader" of team 11 in company A

class CredentialIdentityTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    env().set("DEPLOY_MODE", "remote");
    env().set("JWT_SECRET", "credential-identity-secret");
    env().set("SYNC_TOKEN", "legacy-sync-token");
    auth::reset_credentials_for_tests();
    storage::init_db();
    domains::hr::product::install_hr_product();
    auth::set_authz_clock_for_tests([this] {
      return std::chrono::duration<double>(now().time_since_epoch()).count();
    });
    for (const char* co : {"coA", "coB"}) {
      storage::insert(storage::companies_table(), {{"id", co}, {"name", co}});
      storage::insert(storage::company_products_table(), {{"company_id", co}, {"product", "hr"}});
    }
    test_identity::insert_product_user(kMovedLeader, "coA", "hr_leader", 11,
                                       {{"phone", "13900000003"}});
    storage::insert(storage::teams_table(),
                    {{"id", 11}, {"tenant_id", "coA"}, {"name", "t11"}, {"leader_user_id", 3}});
    storage::insert(domains::hr::jobs_table(), {{"id", 1},
                                                {"tenant_id", "coA"},
                                                {"title", "A 的岗位"},
                                                {"owner_user_id", kMovedLeader},
                                                {"team_id", 11},
                                                {"is_active", true}});
    const auth::AgentToken token = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", kMovedLeader},
                                                    {"token_hash", token.token_hash},
                                                    {"token_prefix", token.display_prefix}});
    client_token_ = token.plain;
    access_token_ = auth::issue_access_token(kMovedLeader, "coA", "hr_leader");
    AppOptions options;
    options.remote = true;
    options.static_folder = static_dir();
    options.identity = default_identity_source();
    ::testing::internal::CaptureStdout();
    app_ = build_app(options);
    ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    app_.reset();
    auth::set_authz_clock_for_tests(nullptr);
    auth::reset_credentials_for_tests();
    RepoTest::TearDown();
  }

  int status(const std::string& method, const std::string& path, const std::string& bearer,
             const Json& body = nullptr, const std::string& sync_token = "") {
    http::Headers h;
    if (!bearer.empty()) h.emplace_back("Authorization", "Bearer " + bearer);
    if (!sync_token.empty()) h.emplace_back("X-Sync-Token", sync_token);
    std::string text;
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      text = body.dump();
    }
    http::Request req(method, path, h, text);
    req.set_remote_address("203.0.113.9");
    return app_->handle(req).status;
  }

  // A change of the user's row as an operator makes it in the database:
  // no write of this program, so no cache learns of it.
  static void sql(const std::string& statement, const storage::Params& params = {}) {
    storage::db().transaction([&](storage::Connection& c) { c.exec(statement, params); });
  }

  std::unique_ptr<http::App> app_;
  std::string client_token_, access_token_;
};

// What a change of the user's row does to a credential that stood before it.
enum class After {
  kAsBefore,     // nothing that matters to the credential changed
  kRefused,      // 401 on every route, from the very next request
  kRoleRemoved,  // the family's own answers without a product role
};

TEST_F(CredentialIdentityTest, EveryCredentialActsAsItsUsersCurrentRow) {
  // Every way a route takes an access token or a client token: the HR web
  // routes, the client routes (their own credential check), the action
  // queue's client and HR routes (the identity layer's user), the account's
  // own routes and an open stream's keep-alive check. `access` and `client`
  // are each kind's answer while its user's row is unchanged; ids of
  // actions that do not exist keep the queue's routes from changing state.
  int title = 0;
  // Each kind's answers: {row unchanged, product role just removed, product
  // role removed 10 s ago}.
  using Answers = std::array<int, 3>;
  struct Family {
    const char* name;
    std::function<int(const std::string& token)> ask;
    Answers access;
    Answers client;
  };
  const std::vector<Family> families = {
      {"web read", [&](const std::string& t) { return status("GET", "/api/jobs", t); },
       {200, 200, 403}, {200, 200, 403}},
      {"web write",
       [&](const std::string& t) {
         return status("POST", "/api/jobs", t, {{"title", "岗位 " + std::to_string(++title)}});
       },
       {200, 200, 403}, {200, 200, 403}},
      {"client route",
       [&](const std::string& t) {
         return status("GET", "/api/sync/boss-accounts/users-for-picker", t);
       },
       {401, 401, 401}, {200, 200, 200}},
      {"action queue: pending",
       [&](const std::string& t) { return status("GET", "/api/action-queue/pending", t); },
       {401, 401, 401}, {200, 200, 200}},
      {"action queue: claim",
       [&](const std::string& t) { return status("POST", "/api/action-queue/9001/claim", t); },
       {401, 401, 401}, {409, 409, 409}},
      {"action queue: result",
       [&](const std::string& t) {
         return status("POST", "/api/action-queue/9001/result", t, {{"success", true}});
       },
       {401, 401, 401}, {404, 403, 403}},
      {"action queue: HR status",
       [&](const std::string& t) { return status("GET", "/api/action-queue/status/nobody", t); },
       {200, 200, 403}, {403, 403, 403}},
      {"own devices", [&](const std::string& t) { return status("GET", "/api/me/devices", t); },
       {200, 200, 200}, {401, 401, 401}},
      {"signed-in user", [&](const std::string& t) { return status("GET", "/api/auth/me", t); },
       {200, 200, 200}, {401, 401, 401}},
      {"open stream",
       [&](const std::string& t) { return stream_credential_valid("Bearer " + t) ? 200 : 401; },
       {200, 200, 200}, {200, 200, 200}},
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
    After after;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, After::kAsBefore},
      {"moved to company B",
       [] { sql("UPDATE users SET company_id = 'coB' WHERE id = ?", {kMovedLeader}); },
       After::kRefused},
      {"moved with its product role",
       [] {
         sql("UPDATE users SET company_id = 'coB' WHERE id = ?", {kMovedLeader});
         sql("UPDATE user_product_roles SET company_id = 'coB' WHERE user_id = ?", {kMovedLeader});
       },
       After::kRefused},
      {"moved to B and back to A",
       [] {
         sql("UPDATE users SET company_id = 'coB' WHERE id = ?", {kMovedLeader});
         sql("UPDATE users SET company_id = 'coA' WHERE id = ?", {kMovedLeader});
       },
       After::kAsBefore},
      {"disabled",
       [] { sql("UPDATE users SET status = 'disabled' WHERE id = ?", {kMovedLeader}); },
       After::kRefused},
      {"deleted", [] { sql("DELETE FROM users WHERE id = ?", {kMovedLeader}); }, After::kRefused},
      {"demoted to hr",
       [] {
         sql("UPDATE users SET role = 'hr' WHERE id = ?", {kMovedLeader});
         sql("UPDATE user_product_roles SET role = 'hr' WHERE user_id = ?", {kMovedLeader});
       },
       After::kAsBefore},
      {"product role removed",
       [] { sql("DELETE FROM user_product_roles WHERE user_id = ?", {kMovedLeader}); },
       After::kRoleRemoved},
      {"deleted, its id given to a new user a second later",
       [&] {
         sql("DELETE FROM users WHERE id = ?", {kMovedLeader});
         at_utc(now() + 1s);
         storage::insert(storage::users_table(), {{"id", kMovedLeader},
                                                  {"company_id", "coA"},
                                                  {"password_hash", "x"},
                                                  {"name", "新同事"},
                                                  {"role", "hr_leader"},
                                                  {"phone", "13900000099"}});
       },
       After::kRefused},
      {"its row's creation time emptied",
       [] { sql("UPDATE users SET created_at = NULL WHERE id = ?", {kMovedLeader}); },
       After::kAsBefore},
  };
  struct Credential {
    const char* name;
    std::string token;
    bool client;
  };
  const std::vector<Credential> credentials = {
      {"access token", access_token_, false},
      {"client token", client_token_, true},
  };
  const Json original = *storage::select_one(storage::users_table(),
                                             storage::Where().eq("id", kMovedLeader));
  for (const Credential& cred : credentials) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(cred.name) + " / " + change.name);
      // Start from the user's own row, every cache empty.
      sql("DELETE FROM users WHERE id = ?", {kMovedLeader});
      storage::insert(storage::users_table(), original);
      sql("DELETE FROM user_product_roles WHERE user_id = ?", {kMovedLeader});
      storage::insert(storage::user_product_roles_table(), {{"company_id", "coA"},
                                                            {"user_id", kMovedLeader},
                                                            {"product", "hr"},
                                                            {"role", "hr_leader"}});
      auth::clear_authz_cache();
      for (const Family& f : families)
        EXPECT_EQ(f.ask(cred.token), (cred.client ? f.client : f.access)[0]) << f.name << " before";
      change.apply();
      // The user's row is read at every request: with the clock standing
      // still, every route answers as the row now says. Only a product role
      // is cached, for at most 10 s.
      for (int later : {0, 1}) {
        if (later) at_utc(now() + 10s);
        for (const Family& f : families) {
          const Answers& answers = cred.client ? f.client : f.access;
          int expected = answers[0];
          if (change.after == After::kRefused) expected = 401;
          if (change.after == After::kRoleRemoved) expected = answers[1 + later];
          EXPECT_EQ(f.ask(cred.token), expected) << f.name << (later ? " after 10 s" : " at once");
        }
      }
    }
  }
  // No job of company A was made by a credential that no longer stood.
  EXPECT_EQ(storage::count(domains::hr::jobs_table(), storage::Where().eq("tenant_id", "coB")), 0);
}

// The user given a deleted user's id signs in with credentials of its own.
TEST_F(CredentialIdentityTest, ANewUserWithAReusedIdActsWithItsOwnCredentialsOnly) {
  sql("DELETE FROM users WHERE id = ?", {kMovedLeader});
  at_utc(now() + 1s);
  storage::insert(storage::users_table(), {{"id", kMovedLeader},
                                           {"company_id", "coA"},
                                           {"password_hash", "x"},
                                           {"name", "新同事"},
                                           {"role", "hr_leader"},
                                           {"phone", "13900000099"}});
  EXPECT_EQ(status("GET", "/api/auth/me", access_token_), 401);
  EXPECT_EQ(status("GET", "/api/jobs", client_token_), 401);
  const std::string own = auth::issue_access_token(kMovedLeader, "coA", "hr_leader");
  EXPECT_EQ(status("GET", "/api/auth/me", own), 200);
  EXPECT_EQ(status("GET", "/api/jobs", own), 200);
}

TEST_F(CredentialIdentityTest, AProgramWriteToTheUserTakesEffectAtOnce) {
  ASSERT_EQ(status("GET", "/api/jobs", client_token_), 200);
  ASSERT_EQ(status("GET", "/api/jobs", access_token_), 200);
  auth::update_user(kMovedLeader, {{"company_id", "coB"}});
  EXPECT_EQ(status("GET", "/api/jobs", client_token_), 401);
  EXPECT_EQ(status("GET", "/api/jobs", access_token_), 401);
  EXPECT_EQ(status("GET", "/api/action-queue/pending", client_token_), 401);
  // The legacy shared token is no user's credential and stays as it was.
  EXPECT_EQ(status("GET", "/api/action-queue/pending", "", nullptr, "legacy-sync-token"), 200);
  EXPECT_EQ(status("GET", "/api/sync/boss-accounts/users-for-picker", "", nullptr,
                   "legacy-sync-token"),
            200);
}

TEST(AccessTokenSubject, IsDecimalTextOnly) {
  struct Case {
    Json sub;
    std::optional<int64_t> id;
  };
  for (const Case& c : std::vector<Case>{{"101", 101},
                                         {101, std::nullopt},
                                         {" 101", std::nullopt},
                                         {"101 ", std::nullopt},
                                         {"+101", std::nullopt},
                                         {"0101", std::nullopt},
                                         {"", std::nullopt},
                                         {"1e2", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {nullptr, std::nullopt}}) {
    SCOPED_TRACE(c.sub.dump());
    EXPECT_EQ(auth::access_token_subject(Json{{"sub", c.sub}}), c.id);
  }
}

}  // namespace
}  // namespace korvana::webapp
