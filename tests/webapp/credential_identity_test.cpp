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
    issued_ = now();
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
    return answer(method, path, bearer, body, sync_token).status;
  }

  Json json_of(const std::string& method, const std::string& path, const std::string& bearer,
               const Json& body = nullptr) {
    const http::Response r = answer(method, path, bearer, body, "");
    Json parsed = Json::parse(r.body, nullptr, false);
    return parsed.is_discarded() ? Json::object() : parsed;
  }

  http::Response answer(const std::string& method, const std::string& path,
                        const std::string& bearer, const Json& body,
                        const std::string& sync_token) {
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
    return app_->handle(req);
  }

  // A change of the user's row as an operator makes it in the database:
  // no write of this program, so no cache learns of it.
  static void sql(const std::string& statement, const storage::Params& params = {}) {
    storage::db().transaction([&](storage::Connection& c) { c.exec(statement, params); });
  }

  // Deletes the user's row and gives its id to a new user of `company`
  // whose row says it was made at `created_at` (null: nothing said), as an
  // operator does it in the database.
  // `replace`: in one step, INSERT OR REPLACE over the earlier row.
  static void reuse_id_in(const std::string& company, const Json& created_at,
                          bool replace = false) {
    if (!replace) sql("DELETE FROM users WHERE id = ?", {kMovedLeader});
    sql(std::string(replace ? "INSERT OR REPLACE" : "INSERT") +
        " INTO users (id, company_id, password_hash, name, role, status, phone, created_at) "
        "VALUES (?, ?, 'x', '新同事', 'hr_leader', 'active', '13900000099', ?)",
        {kMovedLeader, company, created_at});
  }

  std::unique_ptr<http::App> app_;
  std::string client_token_, access_token_;
  core::Timestamp issued_;  // when both credentials were made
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
      // The operator writes the new row's creation time, or none.
      {"deleted, its id given to a row made without a creation time",
       [] { reuse_id_in("coA", nullptr); }, After::kRefused},
      {"deleted, its id given to a row dated back to a hire date",
       [] { reuse_id_in("coA", "2020-03-01 00:00:00"); }, After::kRefused},
      {"deleted, its id given to a row dated to the credentials' own second",
       [&] { reuse_id_in("coA", core::to_stored_text(issued_)); }, After::kRefused},
      {"its row replaced by a new user's in one statement",
       [] { reuse_id_in("coA", nullptr, true); }, After::kRefused},
      // A row removed by another statement's conflict fires no delete
      // trigger: over its phone, or another row moved onto its id.
      {"its row removed by an insert over its phone, its id then given to a new user",
       [] {
         const Json phone = (*storage::select_one(storage::users_table(),
                                                  storage::Where().eq("id", kMovedLeader)))["phone"];
         sql("INSERT OR REPLACE INTO users (id, company_id, password_hash, name, role, status, phone) "
             "VALUES (?, 'coA', 'x', '别人', 'hr', 'active', ?)",
             {kMovedLeader + 2000, phone});
         reuse_id_in("coA", nullptr, true);
         sql("DELETE FROM users WHERE id = ?", {kMovedLeader + 2000});
       },
       After::kRefused},
      {"another row moved onto its id by UPDATE OR REPLACE",
       [] {
         sql("INSERT INTO users (id, company_id, password_hash, name, role, status, phone) "
             "VALUES (?, 'coA', 'x', '新同事', 'hr_leader', 'active', '13900000098')",
             {kMovedLeader + 3000});
         sql("UPDATE OR REPLACE users SET id = ? WHERE id = ?", {kMovedLeader, kMovedLeader + 3000});
       },
       After::kRefused},
      {"its row given another id, and its id to a new user",
       [] {
         sql("UPDATE users SET id = ? WHERE id = ?", {kMovedLeader + 1000, kMovedLeader});
         sql("DELETE FROM users WHERE id = ?", {kMovedLeader + 1000});
         reuse_id_in("coA", nullptr, true);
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
      // Start from the user's own row, every cache empty, its id never
      // retired and its client token standing.
      sql("DELETE FROM users WHERE id = ?", {kMovedLeader});
      storage::insert(storage::users_table(), original);
      sql("DELETE FROM user_id_retirements");
      sql("UPDATE agent_tokens SET revoked_at = NULL");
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

// The user given a deleted user's id acts with credentials of its own
// only: whatever its row says of its creation, and in whichever company,
// the earlier user's access token, client token and unused install code
// name nobody, the earlier client token is listed as nobody's, and a
// credential of the new user made after the deletion works. The deletion
// retires that id only. So also for an id freed before the file retired
// ids (a file of an earlier release, or one whose triggers were dropped):
// the next start retires what its credentials name, and an access token
// from before that start counts only for an id that had a row then.
TEST_F(CredentialIdentityTest, ANewUserWithAReusedIdActsWithItsOwnCredentialsOnly) {
  enum class Freed {
    kWithRule,     // deleted while the triggers stand
    kBeforeRule,   // deleted in a file of the release before the triggers, then started
    kRuleDropped,  // the id held at an earlier start; the triggers and retirements dropped,
                   // the row deleted, then started
  };
  struct Case {
    const char* name;
    std::string company;
    std::function<Json()> created_at;  // the new row's, after the deletion
    Freed freed = Freed::kWithRule;
    bool access_only = false;  // no client token, code or right of the id left when freed
  };
  const std::vector<Case> cases = {
      {"a second later", "coA", [&] { return Json(core::to_stored_text(now() + 1s)); }},
      {"no creation time", "coA", [] { return Json(); }},
      {"dated back to a hire date", "coA", [] { return Json("2020-03-01 00:00:00"); }},
      {"dated to the earlier credentials' second", "coA",
       [&] { return Json(core::to_stored_text(issued_)); }},
      {"in the other company, no creation time", "coB", [] { return Json(); }},
      {"freed before the rule, no creation time", "coA", [] { return Json(); },
       Freed::kBeforeRule},
      {"freed before the rule, dated back", "coA",
       [] { return Json("2026-01-05 09:00:00"); }, Freed::kBeforeRule},
      {"freed before the rule, the credentials' second", "coA",
       [&] { return Json(core::to_stored_text(issued_)); }, Freed::kBeforeRule},
      {"freed with the rule dropped, no creation time", "coA", [] { return Json(); },
       Freed::kRuleDropped},
      {"freed with the rule dropped, dated back", "coA",
       [] { return Json("2026-01-05 09:00:00"); }, Freed::kRuleDropped},
      {"freed with the rule dropped, the credentials' second", "coA",
       [&] { return Json(core::to_stored_text(issued_)); }, Freed::kRuleDropped},
      {"freed before the rule, only an access token about, no creation time", "coA",
       [] { return Json(); }, Freed::kBeforeRule, true},
      {"freed before the rule, only an access token about, dated back", "coA",
       [] { return Json("2026-01-05 09:00:00"); }, Freed::kBeforeRule, true},
      {"freed with the rule dropped, only an access token about, the credentials' second",
       "coA", [&] { return Json(core::to_stored_text(issued_)); }, Freed::kRuleDropped, true},
  };
  // Deletes the earlier user's row outside the rule, then starts.
  const auto free_outside_rule = [](Freed freed, bool access_only) {
    if (access_only)
      for (const char* gone :
           {"DELETE FROM agent_tokens WHERE user_id = ?", "DELETE FROM install_codes WHERE user_id = ?",
            "DELETE FROM user_product_roles WHERE user_id = ?",
            "DELETE FROM team_memberships WHERE user_id = ?",
            "UPDATE teams SET leader_user_id = NULL WHERE leader_user_id = ?"})
        sql(gone, {kMovedLeader});
    for (const char* trigger : {"trg_users_retire_id", "trg_users_replace_retires_id",
                                "trg_users_update_replace_retires_id",
                                "trg_users_id_change_retires_id"})
      sql(std::string("DROP TRIGGER ") + trigger);
    sql("DROP TABLE user_id_retirements");
    if (freed == Freed::kBeforeRule) {
      sql("DROP TABLE user_id_retirement_start");
      sql("DROP TABLE user_ids_at_retirement_start");
    }
    sql("DELETE FROM users WHERE id = ?", {kMovedLeader});
    storage::init_db();
  };
  // A user of company B whose id was never retired, and A's administrator.
  test_identity::insert_product_user(4, "coB", "hr", 0, {{"phone", "13900000004"}});
  test_identity::insert_product_user(6, "coA", "company_admin", 0, {{"phone", "13900000006"}});
  const Json original = *storage::select_one(storage::users_table(),
                                             storage::Where().eq("id", kMovedLeader));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier user, as the clock stands now (the database's own clock
    // dates the deletion): an access token, a client token and an install
    // code not yet used.
    sql("DELETE FROM users WHERE id = ?", {kMovedLeader});
    storage::insert(storage::users_table(), original);
    sql("DELETE FROM user_id_retirements");
    // The file has retired ids since it was made; for the dropped rule,
    // since long before, with this id and user 4 held then.
    sql("DELETE FROM user_ids_at_retirement_start");
    if (c.freed == Freed::kRuleDropped) {
      sql("UPDATE user_id_retirement_start SET started_at = '2026-01-01 00:00:00.000'");
      sql("INSERT INTO user_ids_at_retirement_start (user_id) VALUES (?), (4)", {kMovedLeader});
    } else {
      sql("UPDATE user_id_retirement_start SET started_at = NULL");
    }
    storage::init_db();  // the start as a start reads it
    at_utc(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
    issued_ = now();
    const std::string old_access = auth::issue_access_token(kMovedLeader, "coA", "hr_leader");
    // A user whose row stands throughout, signed in before any start.
    const std::string other_old = auth::issue_access_token(4, "coB", "hr");
    const auth::AgentToken old_client = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", kMovedLeader},
                                                    {"name", "旧电脑"},
                                                    {"token_hash", old_client.token_hash},
                                                    {"token_prefix", old_client.display_prefix}});
    const std::string old_code = "old-code-" + std::string(c.name).substr(0, 4) +
                                 std::to_string(&c - cases.data());
    storage::insert(storage::install_codes_table(),
                    {{"code", old_code},
                     {"user_id", kMovedLeader},
                     {"company_id", "coA"},
                     {"created_at", storage::now_text()},
                     {"expires_at", core::to_stored_text(now() + 30min)}});
    ASSERT_EQ(status("GET", "/api/auth/me", old_access), 200);
    ASSERT_EQ(status("GET", "/api/sync/boss-accounts/users-for-picker", old_client.plain), 200);

    if (c.freed != Freed::kWithRule) free_outside_rule(c.freed, c.access_only);
    reuse_id_in(c.company, c.created_at());
    // The rights the id held went with the earlier user.
    EXPECT_EQ(storage::count(storage::user_product_roles_table(),
                             storage::Where().eq("user_id", kMovedLeader)),
              0);
    EXPECT_EQ(storage::count(storage::team_memberships_table(),
                             storage::Where().eq("user_id", kMovedLeader)),
              0);
    EXPECT_EQ(storage::count(storage::teams_table(),
                             storage::Where().eq("leader_user_id", kMovedLeader)),
              0);
    sql("INSERT OR REPLACE INTO user_product_roles (company_id, user_id, product, role) "
        "VALUES (?, ?, 'hr', 'hr_leader')",
        {c.company, kMovedLeader});
    auth::clear_authz_cache();
    EXPECT_EQ(status("GET", "/api/auth/me", old_access), 401);
    EXPECT_EQ(status("GET", "/api/jobs", old_access), 401);
    EXPECT_EQ(status("GET", "/api/jobs", old_client.plain), 401);
    EXPECT_EQ(status("GET", "/api/sync/boss-accounts/users-for-picker", old_client.plain), 401);
    EXPECT_EQ(status("GET", "/api/sync/boss-accounts/mine", old_client.plain), 401);
    EXPECT_EQ(status("GET", "/api/me/devices", old_access), 401);
    // The user held through it keeps what it had.
    EXPECT_EQ(status("GET", "/api/auth/me", other_old), 200);
    EXPECT_EQ(status("GET", "/api/jobs", other_old), 200);
    // Even an install code made back in its user's company after the fact
    // (a restored backup) gives nothing.
    sql("UPDATE install_codes SET expires_at = ? WHERE code = ?",
        {core::to_stored_text(now() + 30min), old_code});
    EXPECT_EQ(status("POST", "/api/install/" + old_code + "/consume", ""), 404);
    EXPECT_EQ(status("GET", "/api/install/" + old_code, ""), 404);

    // The new user's own credentials, made after the deletion (or after
    // the start that found the id freed).
    const auto retired = core::parse_timestamp(
        storage::db()
            .read([](storage::Connection& conn) {
              return conn.query_value(
                  "SELECT coalesce((SELECT retired_at FROM user_id_retirements WHERE user_id = ?), "
                  "(SELECT started_at FROM user_id_retirement_start WHERE id = 1))",
                  {kMovedLeader});
            })
            .value_or(Json(""))
            .get<std::string>());
    ASSERT_TRUE(retired);
    at_utc(*retired + 1s);
    const std::string admin_a = auth::issue_access_token(6, "coA", "company_admin");
    const std::string own = auth::issue_access_token(kMovedLeader, c.company, "hr_leader");
    EXPECT_EQ(status("GET", "/api/auth/me", own), 200);
    EXPECT_EQ(status("GET", "/api/jobs", own), 200);
    // The earlier client token is nobody's: not in the new user's own
    // devices, and no user's in the company's list.
    const Json devices = json_of("GET", "/api/me/devices", own);
    for (const Json& d : devices.value("items", Json::array()))
      EXPECT_NE(d.value("name", ""), "旧电脑");
    for (const Json& t : json_of("GET", "/api/auth/agent-tokens", admin_a)
                             .value("items", Json::array()))
      if (t.value("name", "") == "旧电脑") {
        EXPECT_TRUE(t["user_id"].is_null());
        EXPECT_EQ(t["revoked"], true);
      }
    // An install code the new user makes works.
    const Json link = json_of("POST", "/api/me/install-link", own, Json::object());
    ASSERT_TRUE(link.contains("code")) << link.dump();
    const Json consumed =
        json_of("POST", "/api/install/" + link["code"].get<std::string>() + "/consume", "");
    ASSERT_TRUE(consumed.contains("agent_token")) << consumed.dump();
    EXPECT_EQ(status("GET", "/api/sync/boss-accounts/users-for-picker",
                     consumed["agent_token"].get<std::string>()),
              200);
    // Another user's credentials stand.
    EXPECT_EQ(status("GET", "/api/auth/me", auth::issue_access_token(4, "coB", "hr")), 200);
  }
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
