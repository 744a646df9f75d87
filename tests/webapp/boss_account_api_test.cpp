/*
 * Exercises the lending of an account and its sealed cookies to one device at a time, from the
 * server's routes and from the client code that calls them. SetUp seeds users, devices, tokens and
 * one account, then starts an HTTP server on loopback; a test sends requests and checks both the
 * answer and the row left behind. Server tests build raw requests with an agent token or a viewer
 * header, while client tests steer the client code through environment variables, some of them
 * towards a fake server. Tests and server share one process, and so one database, environment and
 * set of caches, which is why setup and teardown reset them in a fixed order.
 */
#include "webapp/routers/boss_account_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/security.hpp"
#include "src/browser/accounts/cloud_accounts.hpp"
#include "src/browser/cookies/account_lock.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/cookies/lost_lock_watcher.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/access/client_sight.hpp"
#include "src/domains/hr/repository/account_lock_rule.hpp"
#include "src/domains/hr/services/site_account_lock.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/events/event_bus.hpp"
#include "src/http/http.hpp"
#include "src/link/device.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/secrets.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/wait.hpp"
#include "tests/webapp/test_identity.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
namespace hr = domains::hr;
using korvana::testing::FakeAnswer;

// Every vault the fixture writes is sealed under this key. The test that swaps the key must put
// this one back and reset the cached key before the account's cookies can be read again.
constexpr const char* kBossTestKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The token is the only part that differs between calls, so comparing the vault with
// boss_test_cookies("tokB") tells exactly which write got there last.
Json boss_test_cookies(const std::string& token) {
  return Json::array({{{"name", "wt2"}, {"value", token}, {"domain", ".zhipin.com"}}});
}

// Seeds company coA with two plain HR users (1, 2), a leader (3) and an admin (4), and company coB
// with user 9. Devices 11, 12 and 13 belong to users 1, 2 and 3, and 21 to user 9. The admin
// deliberately has no device here, because one force-claim refusal depends on that; tests that
// need one for the admin add it themselves.
class BossAccountApiTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    // The key's environment must be settled before the reset below and before the first account is
    // inserted, since inserting an account seals its cookies.
    env().unset("APP_MASTER_KEY_FILE");
    env().set("APP_MASTER_KEY", kBossTestKey);
    // With no shared sync token set, requests get in by agent token alone; the tests about the
    // shared token set it themselves.
    env().unset("SYNC_TOKEN");
    storage::reset_master_key_for_tests();
    hr::services::reset_lost_locks_for_tests();
    user(1, "coA", "hr", "13800000001");
    user(2, "coA", "hr", "13800000002");
    user(3, "coA", "hr_leader", "13800000003");
    user(4, "coA", "admin", "13800000004");
    user(9, "coB", "hr", "13900000009");
    device(11, "coA", 1);
    device(12, "coA", 2);
    device(13, "coA", 3);
    device(21, "coB", 9);
    tok_owner_ = agent_token("coA", 1, 11);
    tok_other_ = agent_token("coA", 2, 12);
    tok_leader_ = agent_token("coA", 3, 13);
    // This token is user 1's, like tok_owner_, but names no device. Comparing the two separates
    // what the user may do from what the bound device adds.
    tok_unbound_ = agent_token("coA", 1, std::nullopt);
    tok_b_ = agent_token("coB", 9, 21);
    account_ = account(1, "13811110000", boss_test_cookies("tokA"));

    app_.use(test_identity::from_header());
    http::Router events("/api/sync");
    // Collects the alerts the client code posts. The handler runs on a server thread while the
    // test reads the list, so both sides go through events_mu_.
    events.post("/rpa-event", [this](http::Request& req) {
      std::lock_guard g(events_mu_);
      rpa_events_.push_back(req.json());
      return http::Response::json({{"ok", true}});
    });
    app_.mount(events);
    app_.mount(boss_account_sync_router());
    app_.mount(boss_account_admin_router());
    // The server starts last, after every route is mounted and every row is seeded, so no request
    // can meet a half-built fixture.
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  void TearDown() override {
    // The account lock is process-wide. Clearing it first drops a client that a test installed,
    // together with its renewals, before the server they talk to goes away.
    browser::set_account_lock(nullptr);
    // The server is stopped and destroyed here rather than by the fixture's destructor: events_mu_
    // and rpa_events_ are declared after server_, so they would be destroyed before it while a
    // handler could still be using them.
    server_->stop(1s);
    server_.reset();
    link::reset_device_caches_for_tests();
    storage::reset_master_key_for_tests();
    RepoTest::TearDown();
  }

  // Writes the role twice, to the user row and to the product role row, because the routes' rights
  // are tested against changes to either. The company's product row is added only for its first
  // user, so calling this again for the same company makes no duplicate.
  void user(int64_t id, const std::string& company, const std::string& role,
            const std::string& phone) {
    storage::insert(storage::users_table(), {{"id", id},
                                             {"company_id", company},
                                             {"password_hash", "x"},
                                             {"name", "user" + std::to_string(id)},
                                             {"role", role},
                                             {"phone", phone}});
    if (storage::count(storage::company_products_table(),
                       storage::Where().eq("company_id", company)) == 0)
      storage::insert(storage::company_products_table(),
                      {{"company_id", company}, {"product", "hr"}, {"status", "active"}});
    storage::insert(storage::user_product_roles_table(),
                    {{"company_id", company}, {"user_id", id}, {"product", "hr"}, {"role", role}});
  }
  void device(int64_t id, const std::string& tenant, int64_t primary_user) {
    storage::insert(storage::devices_table(), {{"id", id},
                                               {"tenant_id", tenant},
                                               {"uuid", "uuid-" + std::to_string(id)},
                                               {"hostname", "host" + std::to_string(id)},
                                               {"primary_user_id", primary_user}});
  }
  // Only the hash and the display prefix are stored, so the returned plain text is the one chance
  // to get hold of the token. A missing device is stored as null, which makes the token an unbound
  // one.
  std::string agent_token(const std::string& company, int64_t user_id,
                          std::optional<int64_t> device_id) {
    auto t = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(),
                    {{"company_id", company},
                     {"user_id", user_id},
                     {"token_hash", t.token_hash},
                     {"token_prefix", t.display_prefix},
                     {"device_id", device_id ? Json(*device_id) : Json()}});
    return t.plain;
  }
  // Inserts straight into the table, past the routes' own checks, so a test can create states the
  // routes would refuse. Null cookies leave the account without a vault, while an empty array is
  // sealed like any other value. Fields in `extra` are applied last and override the defaults, as
  // with {"status", "archived"}.
  int64_t account(int64_t owner, const std::string& phone, const Json& cookies,
                  const Json& extra = Json::object(), const std::string& tenant = "coA") {
    Json values = {
        {"tenant_id", tenant}, {"owner_user_id", owner}, {"phone", phone}, {"cookie_json", ""}};
    if (!cookies.is_null()) values.update(hr::services::vault_columns(cookies));
    if (extra.is_object()) values.update(extra);
    return storage::insert(hr::boss_accounts_table(), values);
  }
  // The id must name an existing row, since the result is dereferenced without a check. Each call
  // reads the database anew, so a test that wants to compare before and after has to keep its own
  // copy.
  Json row(int64_t id) {
    return *storage::select_one(hr::boss_accounts_table(), storage::Where().eq("id", id));
  }

  // Sends a real request through the loopback server. A null body sends no content and no content
  // type, whereas Json::object() goes out as an empty object; the "device_id missing" claim needs
  // the latter to reach field validation.
  core::HttpResponse call(const std::string& method, const std::string& path, core::Headers headers,
                          const Json& body = nullptr) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    req.headers = std::move(headers);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  // Speaks as a client machine, identified by its agent token. The admin helper below speaks as a
  // signed-in user instead, whose identity the test middleware takes from the X-Test-User header.
  core::HttpResponse sync(const std::string& token, const std::string& method,
                          const std::string& path, const Json& body = nullptr) {
    return call(method, "/api/sync/boss-accounts" + path, {{"Authorization", "Bearer " + token}},
                body);
  }
  core::HttpResponse lock_call(const std::string& token, int64_t id, const std::string& action,
                               const Json& body, const std::string& query = "") {
    return sync(token, "POST", "/" + std::to_string(id) + "/" + action + query, body);
  }
  core::HttpResponse admin(const std::string& method, const std::string& path, const Json& viewer,
                           const Json& body = nullptr) {
    return call(method, "/api/boss-accounts" + path, {{"X-Test-User", dump_http(viewer)}}, body);
  }
  static Json viewer(int64_t id, const std::string& role) {
    return {{"user_id", id}, {"role", role}, {"email", ""}, {"company_id", "coA"}};
  }
  // A body that is not JSON reads as null, and a missing detail then reads as null too, so a
  // failed expectation shows up as a mismatch instead of a parse error.
  static Json body(const core::HttpResponse& r) { return parse_json_or(r.body, nullptr); }
  static Json detail(const core::HttpResponse& r) { return body(r)["detail"]; }

  // The client side, pointed at this server with `token`.
  void client_env(const std::string& token, int64_t device_id) {
    // Makes the client code in this process act as the given token and device. The device id file
    // is written and closed within its own statement, before the caches are reset, so the next
    // lookup reads the new id. Calling it again switches identity in the middle of a test.
    env().set("SYNC_SERVER_URL", server_->base_url());
    env().set("AGENT_TOKEN", token);
    std::ofstream(iso_->data_root() / "device_id") << device_id;
    link::reset_device_caches_for_tests();
  }
  std::vector<Json> rpa_events() {
    // Returns a copy made under the lock, so the caller can walk through it while the server
    // thread keeps adding events.
    std::lock_guard g(events_mu_);
    return rpa_events_;
  }
  // Waits for `pred` over a state another thread changes (the bound only
  // guards against a hung test).
  template <class P>
  static bool eventually(P pred) {
    return korvana::testing::wait_until(pred);
  }

  http::App app_;
  std::unique_ptr<http::Server> server_;
  std::string tok_owner_, tok_other_, tok_leader_, tok_unbound_, tok_b_;
  int64_t account_ = 0;
  std::mutex events_mu_;
  std::vector<Json> rpa_events_;
};

// ---- The shared rule ----

TEST_F(BossAccountApiTest, ActiveLockRuleIncludesTheBoundaryAndReadsZeroTtlAs60) {
  // The age of the lock is measured against one fixed t0, so the edge is exact: with a time to
  // live of 60, an age of 60 s is still active and 60 s plus 1 µs is not. A lock also needs both a
  // holder and a lock time, whatever its age.
  const core::Timestamp t0 = now();
  struct Case {
    const char* what;
    Json holder;
    bool stamped;
    Json ttl;
    std::chrono::microseconds age;
    bool active;
  };
  // The two default cases use different ages on purpose. A stored 0 with an age of 60 s must be
  // active, which rules out a zero time to live, and a stored null with an age of 61 s must have
  // lapsed, which rules out an endless one.
  const std::vector<Case> cases = {
      {"fresh", 7, true, 60, 1s, true},
      {"exactly at the time to live", 7, true, 60, 60s, true},
      {"one microsecond later", 7, true, 60, 60s + 1us, false},
      {"ttl 0 reads as 60", 7, true, 0, 60s, true},
      {"ttl null reads as 60", 7, true, nullptr, 61s, false},
      {"longer ttl", 7, true, 300, 299s, true},
      {"no holder", nullptr, true, 60, 1s, false},
      {"no lock time", 7, false, 60, 1s, false},
  };
  for (const auto& c : cases) {
    Json r = {{"locked_by_device_id", c.holder},
              {"locked_at", c.stamped ? Json(core::to_stored_text(t0 - c.age)) : Json()},
              {"lock_ttl_seconds", c.ttl}};
    EXPECT_EQ(hr::repo::is_lock_active(r, t0), c.active) << c.what;
  }
  EXPECT_EQ(hr::repo::effective_lock_ttl(0), 60);
  EXPECT_EQ(hr::repo::effective_lock_ttl(nullptr), 60);
  EXPECT_EQ(hr::repo::effective_lock_ttl(90), 90);
}

// ---- Server routes ----

TEST_F(BossAccountApiTest, ClaimHeartbeatReleaseCycle) {
  // Follows one lock through its whole life: claim, state, renewal, cookie push, release, and a
  // renewal that comes too late. The claim fills both the current holder and the last holder; the
  // release clears only the first pair.
  auto claim = lock_call(tok_owner_, account_, "claim", {{"device_id", 11}});
  ASSERT_EQ(claim.status, 200) << claim.body;
  Json answer = body(claim);
  EXPECT_EQ(answer["cookies"], boss_test_cookies("tokA"));
  EXPECT_EQ(answer["boss_account_id"], account_);
  EXPECT_EQ(answer["owner_user_id"], 1);
  EXPECT_EQ(answer["lock_ttl_seconds"], 60);
  EXPECT_EQ(row(account_)["locked_by_device_id"], 11);
  EXPECT_EQ(row(account_)["locked_by_user_id"], 1);
  EXPECT_EQ(row(account_)["last_holder_device_id"], 11);
  EXPECT_EQ(row(account_)["last_holder_user_id"], 1);

  auto state = sync(tok_owner_, "GET", "/" + std::to_string(account_) + "/lock-state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(body(state)["is_locked"], true);
  EXPECT_FALSE(body(state).contains("cookies"));
  // An exact comparison works because the server stamps the lock from the fixture's clock, which
  // stands still until a test adds to now_.
  EXPECT_EQ(body(state)["locked_at"], core::to_iso(now()));

  // Half of the 60 s time to live has passed, so this renews a lock that is still active, and
  // renewed_at must show the new time rather than the claim's.
  now_ += 30s;
  auto beat = lock_call(tok_owner_, account_, "heartbeat", {{"device_id", 11}});
  ASSERT_EQ(beat.status, 200);
  EXPECT_EQ(body(beat)["renewed_at"], core::to_iso(now()));

  auto push = lock_call(tok_owner_, account_, "cookies",
                        {{"device_id", 11}, {"cookies", boss_test_cookies("tokB")}});
  ASSERT_EQ(push.status, 200) << push.body;
  // Pushed cookies go into the sealed columns; the plain cookie_json column has to stay empty, as
  // it was at insertion.
  EXPECT_EQ(row(account_)["cookie_json"], "");
  EXPECT_EQ(hr::services::read_vault(row(account_)), boss_test_cookies("tokB"));

  EXPECT_EQ(body(lock_call(tok_owner_, account_, "release", {{"device_id", 11}})),
            (Json{{"ok", true}}));
  EXPECT_TRUE(row(account_)["locked_by_device_id"].is_null());
  // The last holder outlives the release: its client's later pushes for
  // the account's candidates still count as its own.
  EXPECT_EQ(row(account_)["last_holder_device_id"], 11);
  EXPECT_EQ(row(account_)["last_holder_user_id"], 1);
  // Once released, the renewal is refused with 409 and a null holder, which tells a client that
  // the lock is gone without anyone else having it. Releasing an account that does not exist still
  // answers ok, so a client cleaning up need not treat that as an error.
  auto after = lock_call(tok_owner_, account_, "heartbeat", {{"device_id", 11}});
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(detail(after)["code"], "lock_lost");
  EXPECT_TRUE(detail(after)["current_holder_device_id"].is_null());
  EXPECT_EQ(body(lock_call(tok_owner_, 999, "release", {{"device_id", 11}})),
            (Json{{"ok", true}, {"skipped", "not_found"}}));
}

TEST_F(BossAccountApiTest, TakeoverAfterLapseIsExactAtTheBoundary) {
  // The rival is the leader because a leader may have the account's cookies. Another plain HR user
  // would be turned away with 403 for lack of rights, and the lock's age would never be tested.
  ASSERT_EQ(lock_call(tok_owner_, account_, "claim", {{"device_id", 11}}).status, 200);
  // At exactly 60 s the lock still counts as active, the same inclusive edge as in the shared
  // rule, so the leader gets 409 along with the holder and the time to live.
  now_ += 60s;
  auto refused = lock_call(tok_leader_, account_, "claim", {{"device_id", 13}});
  ASSERT_EQ(refused.status, 409);
  EXPECT_EQ(detail(refused)["code"], "boss_account_locked");
  EXPECT_EQ(detail(refused)["message"],
            "BossAccount " + std::to_string(account_) + " 被 device=11 占用");
  EXPECT_EQ(detail(refused)["locked_by_device_id"], 11);
  EXPECT_EQ(detail(refused)["lock_ttl_seconds"], 60);
  // The holder itself renews by claiming again.
  now_ += 1s;
  // The clock is now at 61 s, so the lock has lapsed, yet its old holder may claim it again. That
  // restarts the count: the next 61 s are measured from here, and only then does the leader's
  // claim succeed.
  ASSERT_EQ(lock_call(tok_owner_, account_, "claim", {{"device_id", 11}}).status, 200);
  now_ += 61s;
  auto taken = lock_call(tok_leader_, account_, "claim", {{"device_id", 13}});
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(row(account_)["locked_by_device_id"], 13);
  // The lapsed holder learns of it at its next renewal or push.
  auto beat = lock_call(tok_owner_, account_, "heartbeat", {{"device_id", 11}});
  EXPECT_EQ(detail(beat)["current_holder_device_id"], 13);
  // The two refusals carry different codes: a renewal without the lock answers lock_lost with the
  // current holder, a cookie push answers not_lock_holder.
  auto push = lock_call(tok_owner_, account_, "cookies",
                        {{"device_id", 11}, {"cookies", boss_test_cookies("x")}});
  EXPECT_EQ(push.status, 409);
  EXPECT_EQ(detail(push)["code"], "not_lock_holder");
  // A release by a non-holder changes nothing.
  EXPECT_EQ(lock_call(tok_owner_, account_, "release", {{"device_id", 11}}).status, 200);
  EXPECT_EQ(row(account_)["locked_by_device_id"], 13);
}

TEST_F(BossAccountApiTest, TwoRacingClaimersNeverBothWin) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Each round starts from a free lock. Without this, the previous round's winner could renew
    // its own lock and the outcome would no longer depend on the race.
    storage::update(hr::boss_accounts_table(),
                    {{"locked_by_device_id", nullptr}, {"locked_at", nullptr}},
                    storage::Where().eq("id", account_));
    std::atomic<int> ready{0};
    std::atomic<int> wins{0}, locked{0};
    // Each thread counts itself in and spins until both have arrived, so that the two claims leave
    // as close together as possible. Owner and leader are used because both may claim; the loser
    // can then be refused only for the lock.
    auto claimer = [&](const std::string& token, int64_t device) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      auto r = lock_call(token, account_, "claim", {{"device_id", device}});
      if (r.status == 200) ++wins;
      if (r.status == 409 && json_str(detail(r), "code") == "boss_account_locked") ++locked;
    };
    std::thread a(claimer, tok_owner_, 11);
    std::thread b(claimer, tok_leader_, 13);
    a.join();
    b.join();
    // Exactly one win and one boss_account_locked are required. Checking the loser's code as well
    // means that a server error or some other refusal does not pass for a correct result.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(locked.load(), 1);
  }
}

// A read-only user's client takes no lock, gets no cookies and stores
// none; it may still list accounts.
TEST_F(BossAccountApiTest, AReadOnlyUsersTokenTakesNoLockAndStoresNoCookies) {
  user(5, "coA", "viewer", "13800000005");  // product role "viewer" too
  device(15, "coA", 5);
  const std::string viewer = agent_token("coA", 5, 15);
  const Json cookies = boss_test_cookies("v");
  // Each body is valid apart from the role: the device is the viewer's own, and the upload names
  // the viewer as owner. The 403 therefore comes from the read-only role and not from another
  // check.
  const std::vector<std::pair<std::string, Json>> writes = {
      {"/" + std::to_string(account_) + "/claim", {{"device_id", 15}}},
      {"/" + std::to_string(account_) + "/cookies", {{"device_id", 15}, {"cookies", cookies}}},
      {"/" + std::to_string(account_) + "/refresh-cookies", {{"cookies", cookies}}},
      {"/upload", {{"owner_user_id", 5}, {"phone", "13800000005"}, {"cookies", cookies}}},
  };
  for (const auto& [path, body] : writes) {
    auto r = sync(viewer, "POST", path, body);
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(json_str(parse_json_or(r.body, nullptr), "detail"), "只读角色无权管理客户端凭证") << path;
  }
  EXPECT_TRUE(row(account_)["locked_by_device_id"].is_null());
  // A refusal must also leave nothing behind: no lock, the old cookies still in the vault, and no
  // account created by the upload.
  EXPECT_EQ(hr::services::read_vault(row(account_)), boss_test_cookies("tokA"));
  EXPECT_EQ(storage::count(hr::boss_accounts_table(), storage::Where().eq("owner_user_id", 5)), 0);
  EXPECT_EQ(sync(viewer, "GET", "/mine").status, 200);
}

TEST_F(BossAccountApiTest, ClaimRefusals) {
  // Each account has one property that blocks a claim, and all were inserted directly. Most are
  // claimed by the leader, who may have the cookies, so that the state of the account decides the
  // answer and not missing rights.
  int64_t archived = account(2, "13822220000", boss_test_cookies("a"), {{"status", "archived"}});
  int64_t expired = account(4, "13844440000", boss_test_cookies("e"), {{"status", "expired"}});
  int64_t no_vault = account(3, "13833330000", nullptr);
  int64_t empty_vault = account(4, "13844449999", Json::array());
  int64_t other_tenant = account(9, "13999990000", boss_test_cookies("b"), {}, "coB");
  // The shared sync token belongs to no company, so its account and device live in the "default"
  // tenant. In coA the answer would be the 404 for an account of another tenant, and the refusal
  // to hand out cookies would go untested.
  int64_t shared_tenant = account(1, "13700000000", boss_test_cookies("d"), {}, "default");
  device(31, "default", 1);
  env().set("SYNC_TOKEN", "legacy");
  struct Case {
    const char* what;
    std::string token;  // "legacy": the shared sync token
    int64_t id;
    Json body;
    std::string query;
    int status;
    // A null detail checks only the status, as for the 422 whose text comes from field validation.
    Json detail;  // text, or the expected "code"
  };
  const std::vector<Case> cases = {
      {"device of another token",
       tok_owner_,
       account_,
       {{"device_id", 12}},
       "",
       403,
       "device_id does not match the device of this agent token"},
      {"unbound token, foreign device",
       tok_unbound_,
       account_,
       {{"device_id", 21}},
       "",
       403,
       "device_id is not a device of this company"},
      {"user of another company",
       tok_owner_,
       account_,
       {{"device_id", 11}, {"user_id", 9}},
       "",
       403,
       "user_id is not a user of this company"},
      {"not owner, not leader",
       tok_other_,
       account_,
       {{"device_id", 12}},
       "",
       403,
       "this credential may not receive the cookies of this BossAccount"},
      {"shared sync token",
       "legacy",
       shared_tenant,
       {{"device_id", 31}},
       "",
       403,
       "this credential may not receive the cookies of this BossAccount"},
      {"force by a plain HR",
       tok_owner_,
       account_,
       {{"device_id", 11}},
       "?force=true",
       403,
       "force-claim 仅限 hr_leader / admin / company_admin"},
      {"missing", tok_owner_, 4242, {{"device_id", 11}}, "", 404, "BossAccount 不存在"},
      {"other tenant's account",
       tok_owner_,
       other_tenant,
       {{"device_id", 11}},
       "",
       404,
       "BossAccount 不存在"},
      {"archived",
       tok_leader_,
       archived,
       {{"device_id", 13}},
       "",
       409,
       "BossAccount #" + std::to_string(archived) + " 已归档"},
      {"expired",
       tok_leader_,
       expired,
       {{"device_id", 13}},
       "",
       409,
       "BossAccount #" + std::to_string(expired) + " cookie 已过期，请到 /console 重新扫码"},
      {"no vault",
       tok_leader_,
       no_vault,
       {{"device_id", 13}},
       "",
       409,
       "boss_account_cookies_corrupted"},
      {"device_id missing", tok_owner_, account_, Json::object(), "", 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::Headers h = c.token == "legacy" ? core::Headers{{"X-Sync-Token", "legacy"}}
                                          : core::Headers{{"Authorization", "Bearer " + c.token}};
    auto r = call("POST", "/api/sync/boss-accounts/" + std::to_string(c.id) + "/claim" + c.query, h,
                  c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Some refusals answer with plain text and others with an object holding a code. The shape of
    // the actual answer decides which of the two is compared with the expected string.
    if (c.detail.is_string() && detail(r).is_object()) {
      EXPECT_EQ(detail(r)["code"], c.detail);
    } else if (c.detail.is_string()) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  // No refused claim may leave a lock. That matters most for the account without a vault, where
  // the caller has every right and the claim fails only when the cookies are to be handed out.
  EXPECT_TRUE(row(account_)["locked_by_device_id"].is_null());
  EXPECT_TRUE(row(no_vault)["locked_by_device_id"].is_null());
  // An empty vault is a value and is handed out.
  auto empty = lock_call(tok_leader_, empty_vault, "claim", {{"device_id", 13}});
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(body(empty)["cookies"], Json::array());
  // A vault sealed under another key answers "corrupted" too.
  env().set("APP_MASTER_KEY", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  // The server runs in this process, so changing the environment and resetting the cached key is
  // enough to make it read with the new key. The account's vault was sealed under the old one and
  // can no longer be opened.
  storage::reset_master_key_for_tests();
  auto corrupt = lock_call(tok_owner_, account_, "claim", {{"device_id", 11}});
  EXPECT_EQ(corrupt.status, 409);
  EXPECT_EQ(detail(corrupt)["code"], "boss_account_cookies_corrupted");
  // A leader's force takes an active lock held elsewhere.
  env().set("APP_MASTER_KEY", kBossTestKey);
  storage::reset_master_key_for_tests();
  // The owner's lock was taken at this very instant of the fixture's clock, so it is fully active.
  // Only force=true lets the leader through; a plain claim would get the 409 seen in the takeover
  // test.
  ASSERT_EQ(lock_call(tok_owner_, account_, "claim", {{"device_id", 11}}).status, 200);
  auto forced = lock_call(tok_leader_, account_, "claim", {{"device_id", 13}}, "?force=true");
  EXPECT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(row(account_)["locked_by_device_id"], 13);
}

// A token bound to no device (an older client) speaks for a device of its
// company only while that device is not another user's: it neither renews,
// overwrites the cookies of, nor releases a colleague's lock by naming the
// colleague's device, nor takes its lost-lock notices. Its own user's
// device, and any device for a company administrator, stay open to it.
TEST_F(BossAccountApiTest, AnUnboundTokenDoesNotSpeakForAnotherUsersDevice) {
  // User 2 holds its own account from device 12. The unbound token is user 1's, and every request
  // below names device 12, so the holder's device matches and only the owner of that device stands
  // in the way.
  const int64_t theirs = account(2, "13822220000", boss_test_cookies("theirs"));
  ASSERT_EQ(lock_call(tok_other_, theirs, "claim", {{"device_id", 12}}).status, 200);
  const Json held = row(theirs);
  const Json planted = {{"device_id", 12}, {"cookies", boss_test_cookies("planted")}};
  struct Case {
    const char* action;
    Json body;
  };
  // The body carries cookies only for the push. All three actions must fail with the same text,
  // which shows that the device check comes before any check of the lock itself.
  for (const Case& c : {Case{"heartbeat", {{"device_id", 12}}}, Case{"cookies", planted},
                        Case{"release", {{"device_id", 12}}}}) {
    SCOPED_TRACE(c.action);
    auto r = lock_call(tok_unbound_, theirs, c.action, c.body);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(detail(r), "device_id is bound to another user's credential");
  }
  EXPECT_EQ(row(theirs)["locked_by_device_id"], 12);
  EXPECT_EQ(row(theirs)["locked_at"], held["locked_at"]);
  EXPECT_EQ(hr::services::read_vault(row(theirs)), boss_test_cookies("theirs"));

  // The notices of the device that loses the lock stay for it.
  ASSERT_EQ(
      admin("POST", "/" + std::to_string(theirs) + "/force-claim", viewer(3, "hr_leader")).status,
      200);
  // The unbound token asks first. Notices are handed out once, so if its poll had taken the
  // notice, device 12's own poll on the next line would find 0 instead of 1.
  EXPECT_EQ(body(sync(tok_unbound_, "GET", "/my-lost-locks?device_id=12"))["count"], 0);
  EXPECT_EQ(body(sync(tok_other_, "GET", "/my-lost-locks?device_id=12"))["count"], 1);

  // Its own user's device, and a company administrator's unbound token.
  ASSERT_EQ(lock_call(tok_owner_, account_, "claim", {{"device_id", 11}}).status, 200);
  EXPECT_EQ(lock_call(tok_unbound_, account_, "heartbeat", {{"device_id", 11}}).status, 200);
  // The force-claim above moved the lock to device 13, the leader's. An administrator's unbound
  // token may name that device although it belongs to another user, so the renewal succeeds.
  const std::string admin_unbound = agent_token("coA", 4, std::nullopt);
  EXPECT_EQ(lock_call(admin_unbound, theirs, "heartbeat", {{"device_id", 13}}).status, 200);
}

// An account's phone in its lock state goes to those who work it: its
// owner, a leader of the owner's team, a company-wide role that may write,
// and the device holding the lock while its user may have the account's
// cookies; another client of the company gets the record without it.
TEST_F(BossAccountApiTest, LockStateShowsThePhoneOnlyToThoseWhoWorkTheAccount) {
  // The cases share one account and run in order, each setup building on the state the earlier
  // ones left. Changing their order changes what they test.
  const std::string admin_token = agent_token("coA", 4, std::nullopt);
  auto phone_for = [&](const std::string& token) {
    auto r = sync(token, "GET", "/" + std::to_string(account_) + "/lock-state");
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r)["phone"];
  };
  struct Case {
    const char* label;
    std::function<void()> setup;
    // A pointer, because the tokens are fixture members or the local above; both outlive the
    // table.
    const std::string* token;
    bool sees;
  };
  const std::vector<Case> cases = {
      {"its owner's client", [] {}, &tok_owner_, true},
      {"another hr's client", [] {}, &tok_other_, false},
      {"a leader of no team of the owner's", [] {}, &tok_leader_, false},
      {"the company admin's client", [] {}, &admin_token, true},
      {"the device holding the lock, for a user who may not have its cookies",
       [&] {
         // The lock is written directly because user 2 could not get it by claiming: that user
         // neither owns nor leads the account. It shows that holding the lock is not enough to see
         // the phone.
         storage::update(hr::boss_accounts_table(),
                         {{"locked_by_device_id", 12}, {"locked_at", storage::now_text()}},
                         storage::Where().eq("id", account_));
       },
       &tok_other_, false},
      {"the device holding the lock, for a leader of no team of the owner's",
       [&] {
         storage::update(hr::boss_accounts_table(),
                         {{"locked_by_device_id", 13}, {"locked_at", storage::now_text()}},
                         storage::Where().eq("id", account_));
       },
       &tok_leader_, true},
      {"a read-only client of the company",
       [&] {
         // Clearing the holder matters for the last case too: with device 13 still holding the
         // lock, the leader would see the phone for that reason and not because of the team. The
         // role change turns user 4 into a viewer, so the admin's case has to come earlier.
         storage::update(hr::boss_accounts_table(), {{"locked_by_device_id", nullptr}},
                         storage::Where().eq("id", account_));
         storage::update(storage::user_product_roles_table(), {{"role", "viewer"}},
                         storage::Where().eq("user_id", 4));
       },
       &admin_token, false},
      {"a leader of the owner's team",
       [] {
         // Putting users 1 and 3 in the same team is what makes the leader a leader of this owner;
         // the role alone was not enough in the third case.
         for (int64_t user : {1, 3})
           storage::insert(storage::team_memberships_table(),
                           {{"tenant_id", "coA"}, {"team_id", 5}, {"user_id", user}});
       },
       &tok_leader_, true},
  };
  for (const Case& c : cases) {
    c.setup();
    EXPECT_EQ(phone_for(*c.token), c.sees ? Json("13811110000") : Json()) << c.label;
  }
  EXPECT_EQ(sync(tok_b_, "GET", "/" + std::to_string(account_) + "/lock-state").status, 404);
}

// A machine gives a client nothing its user lacks: the account's home
// device, whoever uses it now, receives and writes no cookies of an
// account its user neither owns nor leads, and so never becomes its last
// holder (whose sight follows). H2's account has its home on a machine
// that is now H1's: after a hand-over of H2's machine to H1, on H1's own
// machine, and named by H1's credential bound to no device.
TEST_F(BossAccountApiTest, ADeviceConfersNothingItsCurrentUserLacks) {
  // The account belongs to user 2. Claiming and releasing it leaves device 12 as the last holder
  // with the lock free, so the refusals below cannot be put down to an active lock.
  const int64_t theirs = account(2, "13822220000", boss_test_cookies("theirs"));
  // H2 works its account on its machine 12 and lets it go again.
  ASSERT_EQ(lock_call(tok_other_, theirs, "claim", {{"device_id", 12}}).status, 200);
  ASSERT_EQ(lock_call(tok_other_, theirs, "release", {{"device_id", 12}}).status, 200);
  struct Setting {
    const char* label;
    std::function<std::string()> arrange;  // returns H1's credential
    int64_t device;                          // the machine named, the account's home
  };
  const std::vector<Setting> settings = {
      {"home device handed over to H1",
       [&] {
         // A hand-over of the machine: user 2's token for device 12 is revoked, the device is
         // given to user 1, and user 1 gets a token bound to it. This change stays in place for
         // the settings that follow.
         storage::update(storage::agent_tokens_table(), {{"revoked_at", storage::now_text()}},
                         storage::Where().eq("device_id", 12));
         storage::update(storage::devices_table(), {{"primary_user_id", 1}},
                         storage::Where().eq("id", 12));
         return agent_token("coA", 1, 12);
       },
       12},
      {"home device set on H1's own machine", [&] { return tok_owner_; }, 11},
      {"H1's credential bound to no device naming the home device",
       [&] { return tok_unbound_; }, 11},
  };
  struct Route {
    const char* label;
    std::string action, query;
    bool body_names_device;
  };
  const std::vector<Route> routes = {
      {"claim", "claim", "", true},
      {"force-claim", "claim", "?force=true", true},
      {"refresh", "refresh-cookies", "", false},
  };
  for (const Setting& setting : settings) {
    const std::string h1 = setting.arrange();
    storage::update(hr::boss_accounts_table(), {{"home_device_id", setting.device}},
                    storage::Where().eq("id", theirs));
    for (const Route& route : routes) {
      SCOPED_TRACE(std::string(setting.label) + " / " + route.label);
      // The body fits the route: a claim names the device and asks for cookies, while a refresh
      // brings cookies and names no device. The home device is tried by name and through the
      // token's own binding.
      Json b = {{"cookies", boss_test_cookies("planted")}};
      if (route.body_names_device) b = {{"device_id", setting.device}};
      auto r = lock_call(h1, theirs, route.action, b, route.query);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_FALSE(body(r).contains("cookies"));
    }
    // Nothing of H2's account came to H1: no lock, no holder, no sight.
    const Json now = row(theirs);
    // Checked after all three routes, so any single one that let something through would show
    // here. The sight check asks directly whether user 1 on this machine can see the candidates of
    // owner 2.
    EXPECT_TRUE(now["locked_by_device_id"].is_null()) << setting.label;
    EXPECT_NE(now["last_holder_user_id"], 1) << setting.label;
    EXPECT_EQ(hr::services::read_vault(now), boss_test_cookies("theirs")) << setting.label;
    EXPECT_FALSE(domains::hr::access::ClientSight::for_user("coA", 1, setting.device)
                     .sees_owner(2))
        << setting.label;
  }
  // The owner still claims from any machine of its own, and a leader from
  // its own.
  const std::string h2_again = agent_token("coA", 2, std::nullopt);
  // User 2 needs a new machine and an unbound token, since device 12 now belongs to user 1 and the
  // token bound to it is revoked.
  storage::insert(storage::devices_table(), {{"id", 14},
                                             {"tenant_id", "coA"},
                                             {"uuid", "uuid-14"},
                                             {"primary_user_id", 2}});
  EXPECT_EQ(lock_call(h2_again, theirs, "claim", {{"device_id", 14}}).status, 200);
  // Device 14 has just taken the lock, so the leader needs force to get it while it is active.
  EXPECT_EQ(lock_call(tok_leader_, theirs, "claim", {{"device_id", 13}}, "?force=true").status, 200);
}

// A lock left on a machine whose own credential was revoked renews and
// takes cookies only for the user who took it (or one who may have the
// account's cookies anyway): another user's credential bound to no device
// that names the machine writes nothing.
TEST_F(BossAccountApiTest, AHeldLockWritesOnlyForTheUserWhoTookIt) {
  const int64_t theirs = account(2, "13822220000", boss_test_cookies("theirs"));
  ASSERT_EQ(lock_call(tok_other_, theirs, "claim", {{"device_id", 12}}).status, 200);
  // Revoking by device leaves the lock and its holder untouched. Device 12 still holds the
  // account, but no valid token is bound to it any more, so only unbound tokens can name it.
  storage::update(storage::agent_tokens_table(), {{"revoked_at", storage::now_text()}},
                  storage::Where().eq("device_id", 12));
  struct Route {
    const char* action;
    Json body;
  };
  const Route routes[] = {
      {"heartbeat", {{"device_id", 12}}},
      {"cookies", {{"device_id", 12}, {"cookies", boss_test_cookies("planted")}}},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.action);
    EXPECT_EQ(lock_call(tok_unbound_, theirs, route.action, route.body).status, 403);
  }
  EXPECT_EQ(hr::services::read_vault(row(theirs)), boss_test_cookies("theirs"));
  // The user who took the lock, with a credential bound to no device, still does.
  const std::string h2_unbound = agent_token("coA", 2, std::nullopt);
  // The same two requests now succeed with an unbound token of user 2. The only difference from
  // the refused ones is the user behind the token, and the vault check after the loop proves that
  // the push really was stored.
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string("holder / ") + route.action);
    EXPECT_EQ(lock_call(h2_unbound, theirs, route.action, route.body).status, 200);
  }
  EXPECT_EQ(hr::services::read_vault(row(theirs)), boss_test_cookies("planted"));
}

// A held lock acts only while its user may have the cookies: a leader whose
// client holds another user's account and who is then lowered (in the
// database, outside the program) renews nothing, not even a lapsed lock,
// pushes no cookies, is shown no phone and keeps no sight of the owner's
// candidates through the held or last-held account. The owner claims it
// again once the lock lapses.
TEST_F(BossAccountApiTest, AHeldLockActsOnlyWhileItsUserMayHaveTheCookies) {
  const int64_t theirs = account(2, "13822220000", boss_test_cookies("theirs"));
  // The administrator has no device in the fixture and needs one here to hold a lock.
  device(15, "coA", 4);
  // Maps each user whose rights will be lowered to its token and machine. The token stays the same
  // throughout, so a change in the answers can come only from the role rows.
  const std::map<int64_t, std::pair<std::string, int64_t>> clients = {
      {3, {tok_leader_, 13}}, {4, {agent_token("coA", 4, 15), 15}}};
  // Updates the user row and the product role row together. An update cannot bring back a deleted
  // row, which is why restore below removes and inserts the product role before calling this.
  auto set_role = [](int64_t user, const std::string& role) {
    storage::update(storage::users_table(), {{"role", role}}, storage::Where().eq("id", user));
    storage::update(storage::user_product_roles_table(), {{"role", role}},
                    storage::Where().eq("user_id", user));
  };
  struct Change {
    const char* label;
    int64_t user;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"leader lowered to hr", 3, [&] { set_role(3, "hr"); }},
      {"leader lowered to viewer", 3, [&] { set_role(3, "viewer"); }},
      {"leader's product role removed", 3,
       [] {
         // Only the product role goes; the user row still says hr_leader. The lock must stop
         // working all the same, so the company-wide role alone does not carry it.
         storage::remove(storage::user_product_roles_table(), storage::Where().eq("user_id", 3));
       }},
      {"administrator lowered to hr", 4, [&] { set_role(4, "hr"); }},
  };
  auto mine_phone = [&](const std::string& token) {
    auto r = sync(token, "GET", "/mine");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const Json& item : body(r)["items"])
      if (item["server_account_id"] == theirs) return item["phone"];
    return Json();
  };
  auto state_phone = [&](const std::string& token) {
    auto r = sync(token, "GET", "/" + std::to_string(theirs) + "/lock-state");
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r)["phone"];
  };
  auto restore = [&](int64_t user) {
    const std::string role = user == 3 ? "hr_leader" : "admin";
    storage::remove(storage::user_product_roles_table(), storage::Where().eq("user_id", user));
    storage::insert(storage::user_product_roles_table(),
                    {{"company_id", "coA"}, {"user_id", user}, {"product", "hr"}, {"role", role}});
    set_role(user, role);
  };
  // Sight through the lock, and a write to the owner's candidates.
  auto through_lock = [](int64_t user, int64_t machine) {
    // True if the lock or the last-held account gives the user any hold on owner 2: either the
    // sight was widened to that owner, or the user can see the owner and is not read-only.
    const auto sight = domains::hr::access::ClientSight::for_user("coA", user, machine);
    return sight.widened_owners().count(2) > 0 || (!sight.read_only() && sight.sees_owner(2));
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.label);
    const auto& [token, machine] = clients.at(change.user);
    // User 3 goes through three changes in a row, so the full role is put back before each one.
    restore(change.user);
    // Before the change the lock gives its holder all of it.
    ASSERT_EQ(lock_call(token, theirs, "claim", {{"device_id", machine}}).status, 200);
    ASSERT_EQ(lock_call(token, theirs, "heartbeat", {{"device_id", machine}}).status, 200);
    ASSERT_EQ(state_phone(token), "13822220000");
    ASSERT_TRUE(through_lock(change.user, machine));

    change.apply();
    // A snapshot taken after the change and before the refused calls. The lock time must still
    // equal it afterwards, and the cookies must still be the owner's.
    const Json held = row(theirs);
    EXPECT_EQ(lock_call(token, theirs, "claim", {{"device_id", machine}}).status, 403);
    EXPECT_EQ(lock_call(token, theirs, "heartbeat", {{"device_id", machine}}).status, 403);
    auto push = lock_call(token, theirs, "cookies",
                          {{"device_id", machine}, {"cookies", boss_test_cookies("planted")}});
    EXPECT_EQ(push.status, 403) << push.body;
    EXPECT_EQ(state_phone(token), nullptr);
    EXPECT_EQ(mine_phone(token), nullptr);
    EXPECT_FALSE(through_lock(change.user, machine));
    EXPECT_EQ(row(theirs)["locked_at"], held["locked_at"]);
    EXPECT_EQ(hr::services::read_vault(row(theirs)), boss_test_cookies("theirs"));

    // Released, the account it last held gives it no sight either.
    ASSERT_EQ(lock_call(token, theirs, "release", {{"device_id", machine}}).status, 200);
    EXPECT_EQ(row(theirs)["last_holder_user_id"], change.user);
    EXPECT_FALSE(through_lock(change.user, machine));
    // Its lock, lapsed 11 minutes ago, is not renewed for it, and the owner
    // takes its account back.
    storage::update(hr::boss_accounts_table(),
                    {{"locked_by_device_id", machine},
                     {"locked_by_user_id", change.user},
                     {"locked_at", core::to_stored_text(core::now_utc() - std::chrono::minutes(11))}},
                    storage::Where().eq("id", theirs));
    const Json lapsed = row(theirs);
    EXPECT_EQ(lock_call(token, theirs, "heartbeat", {{"device_id", machine}}).status, 403);
    EXPECT_EQ(row(theirs)["locked_at"], lapsed["locked_at"]);
    // The owner needs no force because the lock has lapsed, and the cookies returned must be the
    // owner's own, not the "planted" ones pushed above.
    auto back = lock_call(tok_other_, theirs, "claim", {{"device_id", 12}});
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(body(back)["cookies"], boss_test_cookies("theirs"));
    // Released so that the next change starts from a free lock; its first claim would otherwise
    // meet an active one held by device 12.
    ASSERT_EQ(lock_call(tok_other_, theirs, "release", {{"device_id", 12}}).status, 200);
  }
  // A lapsed lock is renewed for a holder that could claim the account now.
  restore(3);
  // The counterpart to the refusals above: the same 11-minute-old lock, but a holder with full
  // rights. Nobody has taken the account in the meantime, so a late renewal revives it instead of
  // answering that it is lost.
  ASSERT_EQ(lock_call(tok_leader_, theirs, "claim", {{"device_id", 13}}).status, 200);
  storage::update(hr::boss_accounts_table(),
                  {{"locked_at", core::to_stored_text(core::now_utc() - std::chrono::minutes(11))}},
                  storage::Where().eq("id", theirs));
  EXPECT_EQ(lock_call(tok_leader_, theirs, "heartbeat", {{"device_id", 13}}).status, 200);
}

// Every client answer listing accounts shows a phone only to those who work
// the account; a leader of another team gets the whole list without them.
TEST_F(BossAccountApiTest, MineShowsPhonesOnlyToThoseWhoWorkTheAccount) {
  // Gives the leader two accounts to list with different owners. The team row added at the end
  // covers only owner 1, so one phone appears and the other stays hidden in the same answer.
  const int64_t theirs = account(2, "13822220000", boss_test_cookies("theirs"));
  user(5, "coA", "company_admin", "13800000005");
  const std::string admin_token = agent_token("coA", 5, std::nullopt);
  // Collects the phone by account id and keeps null where it is withheld. The comparison thus
  // covers both which accounts are listed and which phones are shown, so a hidden phone cannot be
  // confused with a missing account.
  auto phones = [&](const std::string& token) {
    auto r = sync(token, "GET", "/mine");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<int64_t, Json> out;
    const Json answer = body(r);
    for (const Json& item : answer["items"]) out[item["server_account_id"]] = item["phone"];
    return out;
  };
  using Phones = std::map<int64_t, Json>;
  EXPECT_EQ(phones(tok_leader_), (Phones{{account_, nullptr}, {theirs, nullptr}}));
  EXPECT_EQ(phones(admin_token),
            (Phones{{account_, "13811110000"}, {theirs, "13822220000"}}));
  EXPECT_EQ(phones(tok_owner_), (Phones{{account_, "13811110000"}}));
  for (int64_t user : {1, 3})
    storage::insert(storage::team_memberships_table(),
                    {{"tenant_id", "coA"}, {"team_id", 5}, {"user_id", user}});
  EXPECT_EQ(phones(tok_leader_), (Phones{{account_, "13811110000"}, {theirs, nullptr}}));
}

TEST_F(BossAccountApiTest, ForceClaimPublishesTheTakeoverAndQueuesANotice) {
  // Device 11 must hold an active lock, since the takeover reports the previous holder and queues
  // its notice for that device.
  ASSERT_EQ(lock_call(tok_owner_, account_, "claim", {{"device_id", 11}}).status, 200);
  // The subscription is opened before the takeover, so the event cannot be published ahead of it.
  auto feed = events::subscribe("coA");
  // No body is sent, so the lock goes to the leader's own device, 13, looked up from the viewer.
  auto r = admin("POST", "/" + std::to_string(account_) + "/force-claim", viewer(3, "hr_leader"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), (Json{{"ok", true}, {"prev_device_id", 11}, {"prev_user_id", 1}}));
  EXPECT_EQ(row(account_)["locked_by_device_id"], 13);
  EXPECT_EQ(row(account_)["last_holder_device_id"], 13);
  EXPECT_EQ(row(account_)["last_holder_user_id"], 3);
  auto event = feed.next(1s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "boss_account_taken");
  EXPECT_EQ((*event)["data"], (Json{{"boss_account_id", account_},
                                    {"prev_device_id", 11},
                                    {"prev_user_id", 1},
                                    {"new_device_id", 13},
                                    {"new_user_id", 3},
                                    {"by_role", "hr_leader"}}));

  // Only the device the credential speaks for receives its notices, once.
  EXPECT_EQ(body(sync(tok_other_, "GET", "/my-lost-locks?device_id=11"))["count"], 0);
  // The first poll hands the notice out and the second finds 0, so a client that polls must act on
  // what it gets. The poll by user 2's token for device 11 came first and did not use the notice
  // up.
  auto mine = body(sync(tok_owner_, "GET", "/my-lost-locks?device_id=11"));
  ASSERT_EQ(mine["count"], 1);
  EXPECT_EQ(mine["items"][0], (Json{{"boss_account_id", account_},
                                    {"taken_at", core::to_event_ts(now())},
                                    {"taken_by_user_id", 3},
                                    {"taken_by_device_id", 13},
                                    {"by_role", "hr_leader"}}));
  EXPECT_EQ(body(sync(tok_owner_, "GET", "/my-lost-locks?device_id=11"))["count"], 0);
  EXPECT_EQ(sync(tok_owner_, "GET", "/my-lost-locks").status, 422);

  // Taking it again for the leader's own device queues nothing.
  ASSERT_EQ(
      admin("POST", "/" + std::to_string(account_) + "/force-claim", viewer(3, "hr_leader")).status,
      200);
  EXPECT_EQ(body(sync(tok_leader_, "GET", "/my-lost-locks?device_id=13"))["count"], 0);
  // Fifty-one takeovers leave the newest fifty.
  for (int i = 0; i < 51; ++i) {
    // Even rounds take the lock for device 12 and odd ones for 13. As 13 holds it at the start,
    // every round moves it: rounds 0, 2 up to 50 take it from 13, which makes 26 notices, and
    // rounds 1, 3 up to 49 take it from 12, which makes 25.
    ASSERT_EQ(admin("POST", "/" + std::to_string(account_) + "/force-claim", viewer(3, "hr_leader"),
                    {{"device_id", i % 2 ? 13 : 12}})
                  .status,
              200);
  }
  Json kept = body(sync(tok_other_, "GET", "/my-lost-locks?device_id=12"));
  EXPECT_EQ(kept["count"], 25);
  Json leader_kept = body(sync(tok_leader_, "GET", "/my-lost-locks?device_id=13"));
  EXPECT_EQ(leader_kept["count"], 26);

  struct Refusal {
    const char* what;
    Json viewer;
    Json body;
    int status;
    Json detail;
  };
  // The last case relies on the fixture giving user 4 no device: without a device_id in the body
  // there is nothing to fall back on, and the takeover is refused instead of leaving the lock with
  // no device.
  const std::vector<Refusal> refusals = {
      {"plain HR", viewer(1, "hr"), nullptr, 403,
       "force-claim 仅限 hr_leader / admin / company_admin"},
      {"foreign device",
       viewer(3, "hr_leader"),
       {{"device_id", 21}},
       400,
       "device_id 在当前企业下不存在"},
      {"leader without a device", viewer(4, "admin"), nullptr, 400, "no_device_for_viewer"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    auto res = admin("POST", "/" + std::to_string(account_) + "/force-claim", c.viewer, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (detail(res).is_object()) {
      EXPECT_EQ(detail(res)["code"], c.detail);
    } else {
      EXPECT_EQ(detail(res), c.detail);
    }
  }
}

TEST_F(BossAccountApiTest, RefreshCookiesAdoptsPlaceholderPhonesAndRevivesExpiredRows) {
  // Owner 2 has an expired account whose phone is only a placeholder, and a live one with a real
  // number. Refreshing the first makes it live again, so the second has to give way.
  int64_t placeholder = account(2, "待识别_abc", boss_test_cookies("old"), {{"status", "expired"}});
  int64_t live = account(2, "13822220000", boss_test_cookies("live"));
  auto refresh = [&](const std::string& token, int64_t id, const Json& b) {
    return lock_call(token, id, "refresh-cookies", b);
  };
  // The blanks around the number are trimmed before it replaces the placeholder. The refresh also
  // sets the status back to ok and archives the owner's other live account, which leaves the owner
  // with one.
  auto r = refresh(tok_other_, placeholder,
                   {{"cookies", boss_test_cookies("new")}, {"phone", " 13822229999 "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["phone"], "13822229999");
  EXPECT_EQ(body(r)["status"], "ok");
  EXPECT_EQ(row(live)["status"], "archived");
  EXPECT_EQ(hr::services::read_vault(row(placeholder)), boss_test_cookies("new"));

  // The row now has a real number, so a different one is no longer adopted but refused with 409.
  // This keeps the login of one site account from ending up under another.
  auto mismatch = refresh(tok_other_, placeholder,
                          {{"cookies", boss_test_cookies("x")}, {"phone", "13800000000"}});
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(detail(mismatch)["code"], "phone_mismatch");
  EXPECT_EQ(detail(mismatch)["existing_phone"], "13822229999");
  EXPECT_EQ(detail(refresh(tok_other_, placeholder, {{"cookies", Json::array()}})),
            "cookies 必须非空 list");
  // Another HR may not overwrite the owner's login; a leader may.
  EXPECT_EQ(refresh(tok_owner_, placeholder, {{"cookies", boss_test_cookies("y")}}).status, 403);
  EXPECT_EQ(refresh(tok_leader_, placeholder, {{"cookies", boss_test_cookies("y")}}).status, 200);
}

TEST_F(BossAccountApiTest, UploadMineAndPicker) {
  struct Case {
    const char* what;
    std::string token;
    Json body;
    int status;
    Json detail;
  };
  // The bodies pass the earlier checks and fail at the one named. A phone of blanks counts as
  // missing, user 9 exists but in another company, and user 1 already has the fixture's account.
  // No account is created, so the upload after the loop is user 2's first.
  const std::vector<Case> cases = {
      {"no owner", tok_other_, {{"phone", "1"}}, 400, "owner_user_id 必填"},
      {"no phone", tok_other_, {{"owner_user_id", 2}, {"phone", "  "}}, 400, "phone 必填"},
      {"for another user",
       tok_other_,
       {{"owner_user_id", 3}, {"phone", "1"}},
       403,
       "only a leader may upload a BossAccount for another user"},
      {"owner elsewhere",
       tok_leader_,
       {{"owner_user_id", 9}, {"phone", "1"}},
       400,
       "owner_not_found"},
      {"owner has one",
       tok_leader_,
       {{"owner_user_id", 1}, {"phone", "1"}},
       409,
       "owner_already_has_account"},
      {"phone too long",
       tok_other_,
       {{"owner_user_id", 2}, {"phone", std::string(33, '1')}},
       422,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = sync(c.token, "POST", "/upload", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (detail(r).is_object() && c.detail.is_string()) {
      EXPECT_EQ(detail(r)["code"], c.detail);
    } else if (c.detail.is_string()) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  auto up =
      sync(tok_other_, "POST", "/upload",
           {{"owner_user_id", 2}, {"phone", "13822220000"}, {"cookies", boss_test_cookies("u")}});
  ASSERT_EQ(up.status, 200) << up.body;
  int64_t id = body(up)["id"];
  // An account uploaded with cookies is active at once; one created on the admin route without
  // cookies starts inactive, as the next test shows.
  EXPECT_EQ(row(id)["is_active"], true);
  EXPECT_EQ(hr::services::read_vault(row(id)), boss_test_cookies("u"));

  Json mine = body(sync(tok_other_, "GET", "/mine"));
  EXPECT_EQ(mine["is_admin_view"], false);
  ASSERT_EQ(mine["items"].size(), 1u);
  EXPECT_EQ(mine["items"][0]["server_account_id"], id);
  Json all = body(sync(tok_leader_, "GET", "/mine"));
  EXPECT_EQ(all["is_admin_view"], true);
  // The leader sees the fixture's account and the one just uploaded, while user 2 sees only its
  // own.
  EXPECT_EQ(all["items"].size(), 2u);
  // "admin" is not among the roles that see every account here.
  std::string tok_admin = agent_token("coA", 4, 13);
  EXPECT_EQ(body(sync(tok_admin, "GET", "/mine"))["is_admin_view"], false);
  // The shared token passes as a credential but stands for no user, so the server cannot tell
  // whose accounts "mine" would be and answers 400 instead of an empty list.
  env().set("SYNC_TOKEN", "legacy");
  auto legacy = call("GET", "/api/sync/boss-accounts/mine", {{"X-Sync-Token", "legacy"}});
  EXPECT_EQ(legacy.status, 400);
  EXPECT_EQ(detail(legacy), "agent token 未绑定 user_id，无法判断 mine");

  Json picker = body(sync(tok_leader_, "GET", "/users-for-picker"))["items"];
  // Four entries are the users of coA; user 9 of coB is left out. A plain HR user gets the same
  // four people but with every phone null.
  ASSERT_EQ(picker.size(), 4u);
  EXPECT_EQ(picker[0], (Json{{"id", 1},
                             {"name", "user1"},
                             {"phone", "13800000001"},
                             {"role", "hr"},
                             {"status", "active"}}));
  Json plain = body(sync(tok_other_, "GET", "/users-for-picker"))["items"];
  ASSERT_EQ(plain.size(), 4u);
  for (const auto& u : plain) EXPECT_TRUE(u["phone"].is_null());
}

TEST_F(BossAccountApiTest, AdminListCreateAndOwner) {
  // The claim gives the list something to show: is_locked and the holding device's name. No home
  // device is set on the fixture's account, so that field stays null.
  ASSERT_EQ(lock_call(tok_owner_, account_, "claim", {{"device_id", 11}}).status, 200);
  Json own = body(admin("GET", "", viewer(1, "hr")));
  ASSERT_EQ(own["items"].size(), 1u);
  Json rec = own["items"][0];
  EXPECT_EQ(rec["is_locked"], true);
  EXPECT_EQ(rec["owner"], (Json{{"name", "user1"}, {"phone", "13800000001"}, {"role", "hr"}}));
  EXPECT_EQ(rec["locker_device"]["hostname"], "host11");
  EXPECT_TRUE(rec["home_device"].is_null());
  EXPECT_FALSE(rec.contains("cookies"));
  EXPECT_EQ(body(admin("GET", "", viewer(2, "hr")))["items"].size(), 0u);

  auto not_own = admin("POST", "", viewer(2, "hr"), {{"owner_user_id", 1}, {"phone", "1"}});
  EXPECT_EQ(not_own.status, 403);
  EXPECT_EQ(detail(not_own), "普通 HR 只能创建归属自己的 BossAccount");
  // A leader may create accounts for others, so this refusal comes from the owner already having
  // one. The message names the existing account and points to the route that changes an owner.
  auto dup = admin("POST", "", viewer(3, "hr_leader"), {{"owner_user_id", 1}, {"phone", "1"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(detail(dup)["message"], "user_id=1 已有 BossAccount #" + std::to_string(account_) +
                                        " (phone=13811110000)；改 owner 用 PUT /{id}/owner");
  // Besides testing the creation, this gives user 2 a live account, which the refused owner change
  // further down depends on.
  auto made = admin("POST", "", viewer(2, "hr"), {{"owner_user_id", 2}, {"phone", "13822220000"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(body(made)["is_active"], false);
  EXPECT_EQ(body(made)["lock_ttl_seconds"], 60);

  std::string owner_path = "/" + std::to_string(account_) + "/owner";
  // Changing the owner is closed even to a leader. The admin's attempts then fail one by one: 0
  // counts as missing, user 9 belongs to another company, and user 2 already has an account. User
  // 3 has none, so that change goes through.
  EXPECT_EQ(admin("PUT", owner_path, viewer(3, "hr_leader"), {{"owner_user_id", 3}}).status, 403);
  EXPECT_EQ(detail(admin("PUT", owner_path, viewer(4, "admin"), {{"owner_user_id", 0}})),
            "owner_user_id 必填");
  EXPECT_EQ(detail(admin("PUT", owner_path, viewer(4, "admin"), {{"owner_user_id", 9}})),
            "user_id=9 不在当前公司");
  // The new owner already has a live account: refused whole.
  auto taken = admin("PUT", owner_path, viewer(4, "admin"), {{"owner_user_id", 2}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(row(account_)["owner_user_id"], 1);
  EXPECT_EQ(body(admin("PUT", owner_path, viewer(4, "admin"), {{"owner_user_id", 3}})),
            (Json{{"ok", true}, {"old_owner", 1}, {"new_owner", 3}}));
}

// ---- The client over loopback ----

TEST_F(BossAccountApiTest, ClientClaimsRenewsPushesAndReleases) {
  // The client takes the server's address and its token from the environment at each call. One
  // client object can therefore act as the owner and later as the leader, just by calling
  // client_env in between.
  client_env(tok_owner_, 11);
  auto client = std::make_shared<browser::HttpAccountLockClient>();
  auto cookies = client->claim(account_, 11, false, 1);
  ASSERT_TRUE(cookies);
  EXPECT_EQ(*cookies, boss_test_cookies("tokA"));
  EXPECT_EQ(client->heartbeat(account_, 11), browser::HeartbeatResult::kOk);
  EXPECT_TRUE(client->push_cookies(account_, 11, boss_test_cookies("tokC")));
  // An empty list is not pushed, so a browser that yields no cookies cannot wipe a stored login.
  EXPECT_FALSE(client->push_cookies(account_, 11, Json::array()));
  EXPECT_TRUE(client->release(account_, 11));
  // After its own release the server answers 409, which the client reports as kLost and not as a
  // passing failure.
  EXPECT_EQ(client->heartbeat(account_, 11), browser::HeartbeatResult::kLost);

  // Refusals reach the caller as the error's code and detail.
  client_env(tok_leader_, 13);
  ASSERT_TRUE(client->claim(account_, 13, false, std::nullopt));
  client_env(tok_owner_, 11);
  try {
    // The leader's claim just above made the lock active, so this one must throw. ADD_FAILURE is
    // reached only if it returns normally.
    client->claim(account_, 11, false, 1);
    ADD_FAILURE() << "claim of a held account succeeded";
  } catch (const browser::BossAccountLockError& e) {
    EXPECT_EQ(e.code, "locked");
    EXPECT_EQ(std::string(e.what()), "BossAccount 已被占用");
    EXPECT_EQ(e.detail["code"], "boss_account_locked");
  }
  storage::update(hr::boss_accounts_table(), {{"status", "archived"}},
                  storage::Where().eq("id", account_));
  // Two releases under two identities: the first comes from device 11, which does not hold the
  // lock, and changes nothing; the second comes from the holder. The claim below then fails on the
  // archived status and not on a lock.
  client->release(account_, 11);
  client_env(tok_leader_, 13);
  client->release(account_, 13);
  try {
    client->claim(account_, 13, false, std::nullopt);
    ADD_FAILURE() << "claim of an archived account succeeded";
  } catch (const browser::BossAccountLockError& e) {
    // Both 409 answers become the code "locked". Only the detail tells them apart: an object with
    // its own code for a held account, plain text for an archived one.
    EXPECT_EQ(e.code, "locked");
    EXPECT_EQ(e.detail, "BossAccount #" + std::to_string(account_) + " 已归档");
  }

  // Without the server's address nothing goes out.
  env().unset("SYNC_SERVER_URL");
  // Each call falls back to its quiet result instead of throwing. The renewal reports kTransient
  // and not kLost, so a missing address is not read at once as a lost lock.
  EXPECT_FALSE(client->claim(account_, 13, false, std::nullopt));
  EXPECT_EQ(client->heartbeat(account_, 13), browser::HeartbeatResult::kTransient);
  EXPECT_FALSE(client->release(account_, 13));
  EXPECT_FALSE(client->push_cookies(account_, 13, boss_test_cookies("z")));
  EXPECT_TRUE(browser::poll_lost_locks().empty());
}

TEST_F(BossAccountApiTest, ClientHeartbeatClassificationAndClaimRetry) {
  korvana::testing::FakeHttpServer fake;
  env().set("SYNC_SERVER_URL", fake.base_url());
  env().set("AGENT_TOKEN", "akt_x");
  std::vector<std::chrono::milliseconds> pauses;
  browser::HttpAccountLockClient::Options o;
  // Records the pauses instead of sleeping, so the test can check the length of the retry delay
  // without waiting for it.
  o.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  browser::HttpAccountLockClient client(o);
  struct Case {
    int status;
    browser::HeartbeatResult result;
  };
  // 401, 404 and 409 mean that renewing again cannot help, so the lock is given up. Server errors
  // may pass, and the renewal loop decides how many of them to bear.
  const std::vector<Case> cases = {
      {200, browser::HeartbeatResult::kOk},        {409, browser::HeartbeatResult::kLost},
      {404, browser::HeartbeatResult::kLost},      {401, browser::HeartbeatResult::kLost},
      {503, browser::HeartbeatResult::kTransient}, {500, browser::HeartbeatResult::kTransient}};
  for (const auto& c : cases) {
    fake.on("POST", "/api/sync/boss-accounts/5/heartbeat",
            FakeAnswer::json({{"ok", true}}, c.status));
    EXPECT_EQ(client.heartbeat(5, 1), c.result) << c.status;
  }
  // Other failures: "http_error" with the first 200 characters of the body.
  fake.on("POST", "/api/sync/boss-accounts/5/claim", FakeAnswer::text(std::string(300, 'x'), 502));
  try {
    client.claim(5, 1, true, std::nullopt);
    ADD_FAILURE();
  } catch (const browser::BossAccountLockError& e) {
    EXPECT_EQ(e.code, "http_error");
    EXPECT_EQ(std::string(e.what()), "claim HTTP 502");
    EXPECT_EQ(e.detail["body"].get<std::string>().size(), 200u);
  }
  // The third argument of claim travels as the force query parameter.
  EXPECT_EQ(fake.requests("POST", "/api/sync/boss-accounts/5/claim")[0].query_param("force"),
            "true");
  // A 409 body that is not JSON keeps its text.
  fake.on("POST", "/api/sync/boss-accounts/5/claim", FakeAnswer::text("busy", 409));
  try {
    client.claim(5, 1, false, std::nullopt);
    ADD_FAILURE();
  } catch (const browser::BossAccountLockError& e) {
    EXPECT_EQ(e.detail, (Json{{"raw", "busy"}}));
  }
  // A dropped connection is retried once after 1 s; the answer then counts.
  fake.on("POST", "/api/sync/boss-accounts/6/claim",
          std::vector<FakeAnswer>{FakeAnswer::dropped(),
                                  FakeAnswer::json({{"cookies", boss_test_cookies("r")}})});
  // Drops whatever the earlier calls recorded, so that the single 1 s entry below can come only
  // from this claim's retry.
  pauses.clear();
  EXPECT_EQ(client.claim(6, 1, false, std::nullopt), boss_test_cookies("r"));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1s}));
  // Here every attempt is dropped. The count of 2 at the end shows one retry and no more, after
  // which the caller gets network_error.
  fake.on("POST", "/api/sync/boss-accounts/7/claim", FakeAnswer::dropped());
  try {
    client.claim(7, 1, false, std::nullopt);
    ADD_FAILURE();
  } catch (const browser::BossAccountLockError& e) {
    EXPECT_EQ(e.code, "network_error");
    // Only the start of the message is compared, because the rest carries the network layer's own
    // text.
    EXPECT_EQ(std::string(e.what()).rfind("claim 网络异常 (retry 后仍失败) ", 0), 0u);
  }
  EXPECT_EQ(fake.count("POST", "/api/sync/boss-accounts/7/claim"), 2u);
}

TEST_F(BossAccountApiTest, RenewalThreadsArePerAccountAndEscalateTransientStreaks) {
  korvana::testing::FakeHttpServer fake;
  env().set("SYNC_SERVER_URL", fake.base_url());
  env().set("AGENT_TOKEN", "akt_x");
  browser::HttpAccountLockClient::Options o;
  // With renewals 10 ms apart, a streak of three failures takes a few dozen milliseconds instead
  // of minutes.
  o.heartbeat_interval = 10ms;
  o.pause = [](std::chrono::milliseconds) {};
  browser::HttpAccountLockClient client(o);
  // Account 1: two transient answers, then renewals; account 2: three
  // transient answers in a row.
  fake.on("POST", "/api/sync/boss-accounts/1/heartbeat",
          std::vector<FakeAnswer>{FakeAnswer::status_only(503), FakeAnswer::status_only(503),
                                  FakeAnswer::json({{"ok", true}})});
  fake.on("POST", "/api/sync/boss-accounts/2/heartbeat", FakeAnswer::status_only(503));
  client.start_heartbeat(1, 5);
  client.start_heartbeat(2, 5);
  // Three transient answers in a row count as a lost lock. Account 1 has only two before a
  // success, which ends its streak, so it stays alive in the same client; the failures are counted
  // per account.
  ASSERT_TRUE(eventually([&] { return client.is_lock_lost(2); }));
  EXPECT_GE(fake.count("POST", "/api/sync/boss-accounts/2/heartbeat"), 3u);
  ASSERT_TRUE(
      eventually([&] { return fake.count("POST", "/api/sync/boss-accounts/1/heartbeat") >= 6; }));
  EXPECT_FALSE(client.is_lock_lost(1));
  // Account 2 is gone from the list without a call to stop_heartbeat: its renewal ended by itself
  // when the lock was declared lost. The lost mark remains until it is cleared.
  EXPECT_EQ(client.heartbeat_accounts(), (std::vector<int64_t>{1}));
  client.clear_lock_lost(2);
  EXPECT_FALSE(client.is_lock_lost(2));
  client.stop_heartbeat(1);
  EXPECT_TRUE(client.heartbeat_accounts().empty());
  // A stopped renewal sends nothing more (one in flight may still finish).
  size_t seen = fake.count("POST", "/api/sync/boss-accounts/1/heartbeat");
  std::this_thread::sleep_for(60ms);
  EXPECT_LE(fake.count("POST", "/api/sync/boss-accounts/1/heartbeat"), seen + 1);
}

TEST_F(BossAccountApiTest, ScopedClaimRenewsAndReleases) {
  client_env(tok_owner_, 11);
  auto client = std::make_shared<browser::HttpAccountLockClient>();
  {
    browser::ClaimSession held(account_, 11, false, 1, {}, 10ms, client);
    // The session claims on construction, renews every 10 ms while it lives and releases at the
    // end of the block, so the row is checked once inside and once after.
    ASSERT_TRUE(held.cookies());
    EXPECT_EQ(*held.cookies(), boss_test_cookies("tokA"));
    EXPECT_EQ(row(account_)["locked_by_device_id"], 11);
    EXPECT_FALSE(held.lock_lost());
  }
  EXPECT_TRUE(row(account_)["locked_by_device_id"].is_null());
  // A taken-over lock ends the session's renewal with its callback.
  std::atomic<int> lost{0};
  {
    browser::ClaimSession held(
        account_, 11, false, 1, [&] { ++lost; }, 10ms, client);
    // Moves the lock to device 13 behind the session's back. The next renewal gets 409, which
    // marks the lock lost and runs the callback.
    storage::update(hr::boss_accounts_table(), {{"locked_by_device_id", 13}},
                    storage::Where().eq("id", account_));
    ASSERT_TRUE(eventually([&] { return held.lock_lost(); }));
  }
  // Read after the block because the session's end waits for a callback still running; inside the
  // block lock_lost() may already be true while the count is still 0.
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(row(account_)["locked_by_device_id"], 13);  // released nothing it no longer held
}

// Whoever sees the session's lock lost and then ends the session finds
// the lost callback run: the session ends only after it, so what the
// callback uses may go with the session. A session ended from inside its
// own callback does not wait for itself.
TEST_F(BossAccountApiTest, AClaimSessionEndsOnlyAfterItsLostCallbackHasRun) {
  client_env(tok_owner_, 11);
  auto client = std::make_shared<browser::HttpAccountLockClient>();
  // The flags mark the stages of the callback: `inside` says it has begun, `let_go` lets it
  // finish, and `done` says it has finished. The test can thus hold the callback open while
  // another thread tries to end the session.
  std::atomic<bool> inside{false}, let_go{false}, done{false};
  auto held = std::make_unique<browser::ClaimSession>(
      account_, 11, false, 1,
      [&] {
        inside = true;
        korvana::testing::wait_until([&] { return let_go.load(); });
        done = true;
      },
      10ms, client);
  storage::update(hr::boss_accounts_table(), {{"locked_by_device_id", 13}},
                  storage::Where().eq("id", account_));
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  // The lock already reads as lost while the callback is still running, so a caller that sees
  // lock_lost() cannot conclude that the callback is over.
  EXPECT_TRUE(held->lock_lost());
  std::atomic<bool> done_when_ended{false};
  // Ending the session has to happen on another thread, because it blocks until the callback is
  // let go, and this thread is the one that does that. `done` is copied straight after the reset:
  // a session that did not wait would record false.
  std::thread ender([&] {
    held.reset();
    done_when_ended = done.load();
  });
  // Time for a wrong session to end before the callback is let go.
  std::this_thread::sleep_for(20ms);
  let_go = true;
  ender.join();
  EXPECT_TRUE(done_when_ended.load());

  // Ended by its own callback.
  std::unique_ptr<browser::ClaimSession> self_ending;
  std::atomic<bool> ended_inside{false};
  // The first half left the lock with device 13, which would refuse the new session's claim.
  storage::update(hr::boss_accounts_table(), {{"locked_by_device_id", nullptr}},
                  storage::Where().eq("id", account_));
  std::mutex slot_mu;
  {
    // Guards the pointer between the two threads. The session is built and stored under the lock,
    // and the callback takes the same lock before it resets the pointer, so it cannot touch a
    // pointer that is still being assigned.
    std::lock_guard lock(slot_mu);
    self_ending = std::make_unique<browser::ClaimSession>(
        account_, 11, false, 1,
        [&] {
          std::lock_guard lock(slot_mu);
          self_ending.reset();
          ended_inside = true;
        },
        10ms, client);
  }
  storage::update(hr::boss_accounts_table(), {{"locked_by_device_id", 13}},
                  storage::Where().eq("id", account_));
  // A session that waited for its own callback here would wait for itself, and the flag after the
  // reset would never be set.
  EXPECT_TRUE(eventually([&] { return ended_inside.load(); }));
}

TEST_F(BossAccountApiTest, LostLockNoticeStopsOnlyTheNamedAccountAndAlertsOnce) {
  // The alert de-duplication is process-wide: each run starts at a fresh time.
  static int runs = 0;
  now_ += std::chrono::hours(24 * ++runs);
  int64_t second = account(2, "13822220000", boss_test_cookies("two"));
  client_env(tok_leader_, 13);
  browser::HttpAccountLockClient::Options o;
  o.heartbeat_interval = 1h;  // no renewal during the test
  auto client = std::make_shared<browser::HttpAccountLockClient>(o);
  // handle_lost_locks finds the client through this process-wide setting, so the client must be
  // installed before the notices are handled; TearDown removes it.
  browser::set_account_lock(client);
  // Renewal is started for both accounts without a claim for the second. With a one-hour interval
  // no request goes out, so an account can leave the list only through the notice.
  client->start_heartbeat(account_, 13);
  client->start_heartbeat(second, 13);
  ASSERT_EQ(lock_call(tok_leader_, account_, "claim", {{"device_id", 13}}).status, 200);

  // An admin takes the first account over for another device.
  ASSERT_EQ(admin("POST", "/" + std::to_string(account_) + "/force-claim", viewer(4, "admin"),
                  {{"device_id", 12}})
                .status,
            200);
  // The environment speaks for device 13, which has just lost the lock to device 12, so this poll
  // gets its one notice. The copy is kept because the server does not hand it out a second time.
  Json notices = browser::poll_lost_locks();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(browser::poll_lost_locks().empty());
  browser::handle_lost_locks(notices);
  EXPECT_EQ(client->heartbeat_accounts(), (std::vector<int64_t>{second}));
  // The alert goes to the fixture's /rpa-event route and may arrive after handle_lost_locks has
  // returned, so the test waits for it.
  ASSERT_TRUE(eventually([&] { return !rpa_events().empty(); }));
  Json alert = rpa_events()[0];
  EXPECT_EQ(alert["type"], "alert");
  EXPECT_EQ(alert["data"]["title"], "BOSS 账号被主管强制接管");
  EXPECT_EQ(alert["data"]["scope"], "boss_account_taken");
  EXPECT_EQ(alert["data"]["message"],
            "账号 #" + std::to_string(account_) + " 已被主管（user_id=4, role=admin）在 " +
                core::to_event_ts(now()) + " 强制接管。当前 RPA 已停止使用此账号。");
  // The same account again within the de-duplication time: no new alert.
  browser::handle_lost_locks(notices);
  // Gives a wrongly sent second alert time to arrive before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rpa_events().size(), 1u);
  // A notice without an account id forgets the default Chrome's owner.
  EXPECT_NO_THROW(browser::handle_lost_locks(Json::array({{{"taken_at", "x"}}})));
  // The id may come as text, and server_account_id wins over sid when a notice carries both.
  EXPECT_EQ(browser::lost_lock_account_id({{"sid", "17"}}), 17);
  EXPECT_EQ(browser::lost_lock_account_id({{"server_account_id", 5}, {"sid", 6}}), 5);
}

// ---- The client's account sync against this server ----

TEST_F(BossAccountApiTest, TheClientPullsItsAccountsAndPushesAFreshLogin) {
  client_env(tok_owner_, 11);
  // The throttle state outlives a single test in the process. Without the reset, an earlier sync
  // could affect this one.
  browser::reset_cloud_accounts_state_for_tests();
  Json pulled = browser::sync_my_cloud_accounts(true);
  EXPECT_EQ(json_int(pulled, "fetched"), 1) << pulled.dump();
  EXPECT_EQ(json_int(pulled, "written"), 1);
  // Client and server share one database here, so the pulled copy sits in the same table as the
  // server's row. It is told apart by the tenant "default" and by server_account_id, which points
  // to the coA row.
  auto local = storage::select_one(
      hr::boss_accounts_table(),
      storage::Where().eq("tenant_id", "default").eq("server_account_id", account_));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ((*local)["owner_user_id"], 1);
  EXPECT_EQ((*local)["phone"], "13811110000");
  // A second pull right after the first, without the `true` argument, is skipped instead of going
  // to the server again.
  EXPECT_EQ(json_str(browser::sync_my_cloud_accounts(), "skipped"), "throttled");

  // A login the recruiter made in the account's Chrome reaches the vault,
  // without the account's lock, as exported cookie records.
  Json fresh = Json::array({{{"name", "wt2"}, {"value", "tokFresh"}, {"domain", ".zhipin.com"},
                             {"path", "/"}, {"expires", -1}}});
  EXPECT_TRUE(browser::push_login_to_cloud(account_, "13811110000", fresh));
  auto vault = hr::services::read_vault(row(account_));
  ASSERT_TRUE(vault.has_value());
  // Read from the server's row in coA, not from the local copy, so this proves that the login went
  // over HTTP into the vault. The sameSite value was not in the pushed record; it was filled in on
  // the way.
  EXPECT_EQ((*vault)[0]["value"], "tokFresh");
  EXPECT_EQ((*vault)[0]["sameSite"], "unspecified");
  // Another phone than the account's is refused by the server.
  EXPECT_FALSE(browser::push_login_to_cloud(account_, "13999999999", fresh));
}

}  // namespace
}  // namespace korvana::webapp
