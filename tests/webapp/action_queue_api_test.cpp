/*
 * Drives the action-queue routes over real HTTP against a seeded test database and checks both the
 * answers and the rows left behind. Requests come from two sides: HR users, who enqueue, dispatch
 * and read status, and client programs, which poll for pending actions, claim one and report its
 * result. An action normally goes from pending to running to done or another final status, and a
 * sweep during the poll can send it back to pending. The tests share the fixture's users, tokens,
 * jobs and candidates, and move time by advancing `now_`, so steps inside a test depend on their
 * order.
 */
#include "webapp/routers/action_queue_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "src/auth/security.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/services/action_queue.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/write_turns.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "webapp/middleware.hpp"

namespace korvana::webapp {
namespace {

// Repeats a whole string, which the `std::string(n, ch)` constructor cannot do for a multi-byte
// character: "好" takes three bytes in UTF-8, so 1001 copies make 3003 bytes but 1001 characters.
// With n = 0 the result is empty.
std::string repeat_text(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

using namespace std::chrono_literals;
namespace hr = domains::hr;

// "X-Test-User" overrides the identity with a signed-in user (JSON).
http::Middleware queue_test_identity() {
  // A request without the header keeps whatever identity the earlier middleware gave it, which is
  // how bearer-token and sync-token calls pass through unchanged. With the header, both the user
  // and the company are replaced before the handler runs.
  return [](http::Request& req, const http::Next& next) {
    std::string user = req.header("X-Test-User");
    if (user.empty()) return next(req);
    req.context().current_user = parse_json_or(user, nullptr);
    req.context().current_company_id = json_str(req.context().current_user, "company_id");
    // The scope is a local, and `next(req)` in the return statement is evaluated before locals are
    // destroyed, so the handler runs entirely inside this company. Making the scope a temporary
    // would end it before the handler starts.
    context::TenantScope scope(req.context().current_company_id);
    return next(req);
  };
}

// The company is fixed to coA, so a viewer of another kind, such as the agent-token identity in
// the enqueue cases, has to be spelled out by hand. The ids and roles passed in should match the
// users that `SetUp` stores: 1 and 2 are "hr", 4 is "admin".
Json person(int64_t id, const std::string& role) {
  return {{"user_id", id}, {"role", role}, {"email", ""}, {"company_id", "coA"}};
}

// Gives each test a running server, a database with two companies and one ready-made client token
// for each of three users. Company coA holds nearly all the data; coB exists so that tests can
// show that its users and rows stay separate. Helpers split by caller: `hr` sends a signed-in
// user, `client` sends a bearer token, and `add_action` writes a queue row without going through
// the API.
class ActionQueueApiTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    // Starts every test without a shared sync token, whatever the process environment held; tests
    // that need one set it themselves.
    env().unset("SYNC_TOKEN");
    for (auto [id, company, role] : std::vector<std::tuple<int, const char*, const char*>>{
             {1, "coA", "hr"}, {2, "coA", "hr"}, {4, "coA", "admin"}, {9, "coB", "hr"}}) {
      storage::insert(
          storage::users_table(),
          {{"id", id}, {"company_id", company}, {"password_hash", "x"}, {"role", role}});
      // The list names three users of coA, but the product row is wanted once per company. It is
      // inserted for user 1, skipped for users 2 and 4 because the count is then 1, and inserted
      // again for user 9, the first of coB.
      if (storage::count(storage::company_products_table(),
                         storage::Where().eq("company_id", company)) == 0)
        storage::insert(storage::company_products_table(),
                        {{"company_id", company}, {"product", "hr"}, {"status", "active"}});
      storage::insert(
          storage::user_product_roles_table(),
          {{"company_id", company}, {"user_id", id}, {"product", "hr"}, {"role", role}});
    }
    // Devices 11 and 12 belong to users 1 and 2, and the tokens made below are bound to them.
    // Claims and account locks are decided by device, so these ids reappear in the claim, lock and
    // polling tests.
    storage::insert(storage::devices_table(),
                    {{"id", 11}, {"tenant_id", "coA"}, {"uuid", "u11"}, {"primary_user_id", 1}});
    storage::insert(storage::devices_table(),
                    {{"id", 12}, {"tenant_id", "coA"}, {"uuid", "u12"}, {"primary_user_id", 2}});
    tok_a_ = agent_token("coA", 1, 11);
    tok_a2_ = agent_token("coA", 2, 12);
    tok_b_ = agent_token("coB", 9, std::nullopt);
    // Job 10 is owned by user 1 while job 11 has no owner. That difference matters for c3 below:
    // the candidate row names user 1, yet dispatching it fails because the account owner is taken
    // from the job.
    seed(hr::jobs_table(),
         {{"id", 10}, {"tenant_id", "coA"}, {"title", "Java"}, {"owner_user_id", 1}});
    seed(hr::jobs_table(), {{"id", 11}, {"tenant_id", "coA"}, {"title", "Go"}});
    seed(hr::candidates_table(), {{"tenant_id", "coA"},
                                  {"data_id", "c1"},
                                  {"name", "张三"},
                                  {"job", "Java"},
                                  {"job_id", 10},
                                  {"owner_user_id", 1}});
    // The empty name is deliberate: dispatch needs a name to search by, so c2 is the candidate
    // that must be refused for lacking one.
    seed(hr::candidates_table(), {{"tenant_id", "coA"},
                                  {"data_id", "c2"},
                                  {"name", ""},
                                  {"job", "Java"},
                                  {"job_id", 10},
                                  {"owner_user_id", 1}});
    seed(hr::candidates_table(), {{"tenant_id", "coA"},
                                  {"data_id", "c3"},
                                  {"name", "李四"},
                                  {"job", "Go"},
                                  {"job_id", 11},
                                  {"owner_user_id", 1}});
    seed(hr::candidates_table(), {{"tenant_id", "coB"}, {"data_id", "b1"}, {"name", "王五"}});

    // Middleware runs in the order it is added. The test identity has to follow the tenant
    // middleware, since it overwrites the user and company set there; swapped, the default
    // identity source would have the last word. The server starts after the seeding and mounting,
    // so no request can meet a half-built fixture.
    app_.use(tenant_middleware(true, default_identity_source()));
    app_.use(queue_test_identity());
    app_.mount(action_queue_router());
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  void TearDown() override {
    // The completion callback is global to the process and may capture a test's local variables,
    // so it is unhooked before the next test can trigger it. The server is stopped before the base
    // fixture tears down, because its handlers use the database.
    hr::services::set_on_action_completed(nullptr);
    server_->stop(1s);
    server_.reset();
    RepoTest::TearDown();
  }
  // Stores the hash and a display prefix and returns the plain token, which is the only form a
  // client can send. Without a device the column is JSON null rather than 0, giving a token whose
  // claims are tied to the token itself. Each call makes a new token, so two calls for the same
  // user and device give two different credentials for one machine.
  std::string agent_token(const std::string& company, int64_t user, std::optional<int64_t> device) {
    auto t = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(),
                    {{"company_id", company},
                     {"user_id", user},
                     {"token_hash", t.token_hash},
                     {"token_prefix", t.display_prefix},
                     {"device_id", device ? Json(*device) : Json()}});
    return t.plain;
  }
  // The other two request helpers end here. A null body means no body at all and no Content-Type
  // header, so a POST such as a claim goes out empty; pass an empty object to send `{}` instead.
  // The path is relative to the queue's prefix and must start with a slash.
  core::HttpResponse call(const std::string& method, const std::string& path, core::Headers h,
                          const Json& body = nullptr) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + "/api/action-queue" + path;
    req.headers = std::move(h);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  // Speaks as a signed-in person through the test header, by default user 1, who owns job 10 and
  // its candidates. Tests of visibility pass another viewer.
  core::HttpResponse hr(const std::string& method, const std::string& path,
                        const Json& body = nullptr, const Json& viewer = person(1, "hr")) {
    return call(method, path, {{"X-Test-User", dump_http(viewer)}}, body);
  }
  // Speaks as a client program. No test header is sent, so the identity comes from the real token
  // lookup, including the company and the device the token is bound to.
  core::HttpResponse client(const std::string& token, const std::string& method,
                            const std::string& path, const Json& body = nullptr) {
    return call(method, path, {{"Authorization", "Bearer " + token}}, body);
  }
  // A reply that is not JSON becomes null instead of throwing, so a failed check shows a mismatch
  // rather than ending the test with a parse error.
  static Json body(const core::HttpResponse& r) { return parse_json_or(r.body, nullptr); }
  static Json detail(const core::HttpResponse& r) { return body(r)["detail"]; }
  // Reads the row straight from the table, past any company filter. The id must exist, since the
  // result is dereferenced without a check.
  Json action(int64_t id) {
    return *storage::select_one(hr::pending_action_table(), storage::Where().eq("id", id));
  }
  // Writes the row directly, past the checks of `/enqueue`, so tests can queue types that route
  // refuses, such as "reject", or rows of another company. No status is given, and a new row is
  // ready to be claimed. `requested_at` comes from the test clock, so two rows added without
  // advancing `now_` carry the same time.
  int64_t add_action(const std::string& type, const std::string& data_id, int priority,
                     const std::string& tenant = "coA", const Json& payload = nullptr) {
    return seed(hr::pending_action_table(), {{"tenant_id", tenant},
                                             {"data_id", data_id},
                                             {"action_type", type},
                                             {"priority", priority},
                                             {"payload_json", payload},
                                             {"requested_at", core::to_stored_text(now())}});
  }
  // The smallest successful report; the one detail lets a test see that details travel unchanged
  // into the stored row and the completion callback.
  Json result_ok() { return {{"success", true}, {"details", {{"n", 1}}}}; }

  http::App app_;
  std::unique_ptr<http::Server> server_;
  // Plain tokens: `tok_a_` is user 1 on device 11, `tok_a2_` is user 2 on device 12, and `tok_b_`
  // is user 9 of coB without a device.
  std::string tok_a_, tok_a2_, tok_b_;
};

TEST_F(ActionQueueApiTest, EnqueueChecksTypeTargetAndViewer) {
  // Builds the whole refusal text, including the list of accepted types, so adding or removing a
  // type in the router has to be mirrored here. "reject", "send_exam" and "custom_reply" are
  // absent from that list and must get this same answer.
  const auto kTypeRefusal = [](const std::string& type) {
    return "action_type 非法: " + type +
           "，支持 ['confirm_prepared_invite_rpa', 'process_one_candidate', 'publish_job', "
           "'request_resume', 'send_greeting', 'send_invite_interview_rpa'] 或 browser.*";
  };
  struct Case {
    const char* what;
    Json viewer;
    Json body;
    int status;
    std::string detail;  // "" : not checked
  };
  // Three kinds of refusal are told apart by status: 400 for a bad type or target, 403 for a
  // caller without the right, 404 for a candidate that is missing or not visible. The last two
  // share one text, so user 2 cannot learn from the answer that c1 exists. Sizes give 422: the
  // message cases use 1001 characters under different keys, and the final case uses 19 pieces of
  // 900, which is 17100 characters and more than 16384, though each piece alone is under the
  // message bound.
  const std::vector<Case> cases = {
      {"unknown type",
       person(1, "hr"),
       {{"data_id", "c1"}, {"action_type", "hack"}},
       400,
       kTypeRefusal("hack")},
      // Types no client runs are refused before anything is stored.
      {"reject", person(1, "hr"), {{"data_id", "c1"}, {"action_type", "reject"}}, 400,
       kTypeRefusal("reject")},
      {"send_exam", person(1, "hr"), {{"data_id", "c1"}, {"action_type", "send_exam"}}, 400,
       kTypeRefusal("send_exam")},
      {"custom_reply", person(1, "hr"), {{"data_id", "c1"}, {"action_type", "custom_reply"}}, 400,
       kTypeRefusal("custom_reply")},
      {"publish without job target",
       person(1, "hr"),
       {{"data_id", "c1"}, {"action_type", "publish_job"}},
       400,
       "publish_job 类型 data_id 必须形如 'job:{id}'，收到 'c1'"},
      {"unknown candidate",
       person(1, "hr"),
       {{"data_id", "zz"}, {"action_type", "request_resume"}},
       404,
       "候选人 zz 不存在"},
      {"another tenant's candidate",
       person(1, "hr"),
       {{"data_id", "b1"}, {"action_type", "request_resume"}},
       404,
       "候选人 b1 不存在"},
      {"hidden candidate",
       person(2, "hr"),
       {{"data_id", "c1"}, {"action_type", "request_resume"}},
       404,
       "候选人 c1 不存在"},
      {"browser primitive by an HR",
       person(1, "hr"),
       {{"data_id", "x"}, {"action_type", "browser.click"}},
       403,
       "browser.* 动作仅限管理员"},
      {"browser navigation off the site",
       person(4, "admin"),
       {{"data_id", "x"},
        {"action_type", "browser.goto"},
        {"payload", {{"url", "https://evil.example/x"}}}},
       400,
       "browser.* 导航目标必须在招聘站点内: https://evil.example/x"},
      {"agent token identity",
       {{"agent_token_id", 1}, {"company_id", "coA"}, {"user_id", 1}},
       {{"data_id", "c1"}, {"action_type", "request_resume"}},
       403,
       "设备令牌不能调用动作队列的 HR 接口"},
      // The one bound of a candidate key, as on the sync routes: 512 fits
      // (the candidate is then looked up), 513 does not.
      {"a key of 512 characters is taken",
       person(1, "hr"),
       {{"data_id", std::string(512, 'k')}, {"action_type", "request_resume"}},
       404,
       "候选人 " + std::string(512, 'k') + " 不存在"},
      {"a key of 513 characters is refused",
       person(1, "hr"),
       {{"data_id", std::string(513, 'k')}, {"action_type", "request_resume"}},
       422,
       ""},
      {"type too long",
       person(1, "hr"),
       {{"data_id", "c1"}, {"action_type", std::string(33, 'a')}},
       422,
       ""},
      {"message longer than a chat message",
       person(1, "hr"),
       {{"data_id", "c1"},
        {"action_type", "send_greeting"},
        {"payload", {{"text", std::string(1001, 'x')}}}},
       422,
       ""},
      {"message under another key",
       person(1, "hr"),
       {{"data_id", "c1"},
        {"action_type", "send_greeting"},
        {"payload", {{"message", std::string(1001, 'x')}}}},
       422,
       ""},
      {"greeting text in characters",
       person(1, "hr"),
       {{"data_id", "c1"},
        {"action_type", "send_greeting"},
        {"payload", {{"greeting_text", repeat_text("好", 1001)}}}},
       422,
       ""},
      {"invitation note",
       person(1, "hr"),
       {{"data_id", "c1"},
        {"action_type", "send_invite_interview_rpa"},
        {"payload", {{"date", "2026-12-20"}, {"note", std::string(1001, 'x')}}}},
       422,
       ""},
      {"a payload past 16 KB in small pieces",
       person(1, "hr"),
       {{"data_id", "c1"},
        {"action_type", "send_greeting"},
        {"payload", {{"text", "你好"}, {"extra", Json::array({std::string(900, 'x'), std::string(900, 'x'),
                                                           std::string(900, 'x'), std::string(900, 'x'),
                                                           std::string(900, 'x'), std::string(900, 'x'),
                                                           std::string(900, 'x'), std::string(900, 'x'),
                                                           std::string(900, 'x'), std::string(900, 'x'),
                                                           std::string(900, 'x'), std::string(900, 'x'),
                                                           std::string(900, 'x'), std::string(900, 'x'),
                                                           std::string(900, 'x'), std::string(900, 'x'),
                                                           std::string(900, 'x'), std::string(900, 'x'),
                                                           std::string(900, 'x')})}}}},
       422,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = hr("POST", "/enqueue", c.body, c.viewer);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail(r), c.detail);
    }
  }
  // No identity at all is 401, which differs from the 403 a known caller without the right gets.
  EXPECT_EQ(
      call("POST", "/enqueue", {}, {{"data_id", "c1"}, {"action_type", "request_resume"}}).status,
      401);
  // Checked after the whole table and before the first accepted request, so a single refused case
  // that still stored a row would show here.
  EXPECT_EQ(storage::count(hr::pending_action_table()), 0);

  // The counterpart of the refused navigation above: the same administrator and type, but an
  // address on the recruiting site.
  auto nav = hr("POST", "/enqueue",
                {{"data_id", "x"},
                 {"action_type", "browser.goto"},
                 {"payload", {{"url", "https://www.zhipin.com/web/chat/index"}}}},
                person(4, "admin"));
  EXPECT_EQ(nav.status, 200) << nav.body;

  // One key, one open action; a new one once it finished.
  Json req = {{"data_id", "c1"}, {"action_type", "request_resume"}, {"idempotency_key", "k1"}};
  // The key is tied to an action that is still open. The first call creates the row, the second
  // returns its id with `reused` true, and after the row is set to done by hand the third call
  // must give a different id. If finished rows kept the key, a request could not be repeated once
  // it had run.
  Json first = body(hr("POST", "/enqueue", req));
  EXPECT_EQ(first["reused"], false);
  Json again = body(hr("POST", "/enqueue", req));
  EXPECT_EQ(again,
            (Json{{"ok", true}, {"id", first["id"]}, {"status", "pending"}, {"reused", true}}));
  storage::update(hr::pending_action_table(), {{"status", "done"}},
                  storage::Where().eq("id", first["id"]));
  EXPECT_NE(body(hr("POST", "/enqueue", req))["id"], first["id"]);
  // The request carried no payload, and the stored value must read as empty, whether it is kept as
  // null or as an empty object.
  EXPECT_TRUE(action(first["id"])["payload_json"].empty());

  // A job already published on the site is not published again.
  auto pub = hr("POST", "/enqueue", {{"data_id", "job:10"}, {"action_type", "publish_job"}});
  ASSERT_EQ(pub.status, 200) << pub.body;
  // Writing the site id directly stands for a finished publication. The same request that was
  // accepted a moment ago now meets a job that has an id on the site and is answered 409.
  storage::update(hr::jobs_table(), {{"boss_part_time_job_id", "777"}},
                  storage::Where().eq("id", 10));
  EXPECT_EQ(hr("POST", "/enqueue", {{"data_id", "job:10"}, {"action_type", "publish_job"}}).status,
            409);
}

TEST_F(ActionQueueApiTest, DispatchOneFillsThePayloadAndDeduplicatesForFiveMinutes) {
  // Both ends of the priority range are tried from outside, 1001 and -1. The checks that follow
  // cover what dispatch must look up by itself: a name for c2 and an account owner for c3, whose
  // job 11 has none.
  EXPECT_EQ(detail(hr("POST", "/dispatch-one", {{"data_id", "c1"}, {"priority", 1001}})),
            "priority 范围 0-1000（0=最优先插队，100=普通，>100=低优先）");
  EXPECT_EQ(hr("POST", "/dispatch-one", {{"data_id", "c1"}, {"priority", -1}}).status, 400);
  EXPECT_EQ(detail(hr("POST", "/dispatch-one", {{"data_id", "c2"}})),
            "候选人 c2 在 Candidate 表里 name 为空，BOSS 搜索无法定位");
  EXPECT_EQ(detail(hr("POST", "/dispatch-one", {{"data_id", "c3"}})),
            "候选人 c3 找不到归属 HR（job_id=11 没有 owner_user_id）");

  // No priority is sent, and the answer shows 0, so a manual dispatch goes ahead of ordinary work
  // at 100.
  auto r = hr("POST", "/dispatch-one", {{"data_id", "c1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json a = body(r);
  EXPECT_EQ(a["boss_account_owner_user_id"], 1);
  EXPECT_EQ(a["job_title"], "Java");
  EXPECT_EQ(a["message"], "已入队 PA #" + std::to_string(a["id"].get<int64_t>()) +
                              " priority=0（priority=0 顶级插队 / 本机 action_poll 2s 内拉走）");
  Json row = action(a["id"]);
  // Compared as text, not as JSON, so the order of the keys is checked along with their values.
  // The caller sent a data_id alone; the name, job title and owner were filled in from the
  // candidate and job 10.
  EXPECT_EQ(dump_http(row["payload_json"]),
            R"({"candidate_name":"张三","job_title":"Java","boss_account_owner_user_id":1,)"
            R"("__manual_dispatch":true,"__priority_at_dispatch":0})");
  EXPECT_EQ(row["requested_by"], "ui_manual");
  // Four minutes after the first dispatch the open action is returned again. Two more minutes make
  // six since it was created, and a new one is made although the first is still pending. The reuse
  // in between did not restart the window, or the action would count as two minutes old.
  now_ += 4min;
  Json again = body(hr("POST", "/dispatch-one", {{"data_id", "c1"}}));
  EXPECT_EQ(again["reused"], true);
  EXPECT_EQ(again["reason"], "5min 内已有 active PA #" + std::to_string(a["id"].get<int64_t>()) +
                                 " (status=pending)");
  now_ += 2min;
  EXPECT_EQ(body(hr("POST", "/dispatch-one", {{"data_id", "c1"}}))["reused"], false);
}

// Naming the account owner sends an action to that owner's site account
// and client: an "hr" user names only themselves; a company administrator
// anyone of the company, and no one of another. Nothing is queued for a refused owner.
TEST_F(ActionQueueApiTest, ANamedAccountOwnerMustBeInTheCallersSight) {
  struct Case {
    const char* what;
    std::string path;
    Json body;
    Json viewer;
    int status;
  };
  // The owner is passed as JSON so a case can give it as a number or as text. The case " 2", with
  // a leading space, must be refused just like the number 2; otherwise a caller could get past the
  // check by changing the type of the value.
  auto greet = [](const Json& owner) {
    return Json{{"data_id", "c1"}, {"action_type", "send_greeting"},
                {"payload", {{"boss_account_owner_user_id", owner}}}};
  };
  auto publish = [](const Json& owner) {
    return Json{{"data_id", "job:10"}, {"action_type", "publish_job"},
                {"payload", {{"boss_account_owner_user_id", owner}}}};
  };
  const Json dispatch_to_2 = {{"data_id", "c1"}, {"boss_account_owner_user_id", 2}};
  const std::vector<Case> cases = {
      {"greeting on a colleague's account", "/enqueue", greet(2), person(1, "hr"), 403},
      {"the same owner as text", "/enqueue", greet(" 2"), person(1, "hr"), 403},
      {"publishing on a colleague's account", "/enqueue", publish(2), person(1, "hr"), 403},
      {"dispatch to a colleague's account", "/dispatch-one", dispatch_to_2, person(1, "hr"), 403},
      {"one's own account", "/enqueue", greet(1), person(1, "hr"), 200},
      {"an administrator", "/enqueue", publish(2), person(4, "admin"), 200},
      {"a user of another company", "/enqueue", publish(9), person(4, "admin"), 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Accepted cases leave rows behind, so the count is taken anew in each round and compared with
    // one more row for status 200 or the same number for a refusal.
    const int64_t before = storage::count(hr::pending_action_table());
    auto r = hr("POST", c.path, c.body, c.viewer);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(storage::count(hr::pending_action_table()), before + (c.status == 200 ? 1 : 0));
    if (c.status == 403) {
      EXPECT_EQ(detail(r), "你没有权限操作该候选人");
    }
  }
}

TEST_F(ActionQueueApiTest, PendingClaimResultCycleStaysInTheTenant) {
  // Sets up the order the poll must return: lower priority number first, then older request first.
  // `urgent` is added a second later than `low` but has priority 0; `equal_newer` ties with `low`
  // at 100 and loses on time. The row with a null priority is read as 100 and comes last. The row
  // of coB brings the table to five, yet the page holds four.
  int64_t low = add_action("reject", "c1", 100);
  now_ += 1s;
  int64_t urgent = add_action("process_one_candidate", "c1", 0);
  int64_t equal_newer = add_action("reject", "c3", 100);
  add_action("reject", "b1", 0, "coB");
  seed(hr::pending_action_table(), {{"tenant_id", "coA"},
                                    {"data_id", "c3"},
                                    {"action_type", "reject"},
                                    {"priority", nullptr},
                                    {"requested_at", core::to_stored_text(now())}});
  Json page = body(client(tok_a_, "GET", "/pending?limit=10"));
  ASSERT_EQ(page["items"].size(), 4u);
  EXPECT_EQ(page["items"][0]["id"], urgent);
  EXPECT_EQ(page["items"][1]["id"], low);
  EXPECT_EQ(page["items"][2]["id"], equal_newer);
  EXPECT_EQ(page["items"][3]["priority"], 100);
  // The row was stored with a null payload, and the client receives an empty object, so it can
  // read keys without testing for null first.
  EXPECT_EQ(page["items"][0]["payload"], Json::object());
  EXPECT_EQ(page["swept_stale"], 0);
  EXPECT_EQ(body(client(tok_a_, "GET", "/pending?limit=2"))["items"].size(), 2u);

  auto claim = client(tok_a_, "POST", "/" + std::to_string(urgent) + "/claim");
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(body(claim), (Json{{"ok", true},
                               {"id", urgent},
                               {"data_id", "c1"},
                               {"action_type", "process_one_candidate"},
                               {"payload", Json::object()}}));
  // The second claim comes from the same token that holds the action, and is refused all the same:
  // a claim is not repeatable, even by its holder.
  EXPECT_EQ(detail(client(tok_a_, "POST", "/" + std::to_string(urgent) + "/claim")),
            "action 不在 pending 状态");
  // Another tenant's client neither claims nor reports this tenant's work.
  EXPECT_EQ(client(tok_b_, "POST", "/" + std::to_string(low) + "/claim").status, 409);
  EXPECT_EQ(client(tok_b_, "POST", "/" + std::to_string(urgent) + "/result", result_ok()).status,
            404);

  std::vector<hr::services::ActionCompletion> seen;
  // The callback is set just before the report and is expected to have run exactly once by the
  // time the reply arrives, so the vector can be read without waiting.
  hr::services::set_on_action_completed(
      [&](const hr::services::ActionCompletion& c) { seen.push_back(c); });
  auto res = client(tok_a_, "POST", "/" + std::to_string(urgent) + "/result", result_ok());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body(res), (Json{{"ok", true}, {"id", urgent}, {"status", "done"}}));
  // The client sent just `success` and `details`; the stored result has the full set of fields
  // with defaults filled in. It is compared as text, so the key order counts too.
  EXPECT_EQ(dump_http(action(urgent)["result_json"]),
            R"({"success":true,"error":null,"screenshot_url":null,"details":{"n":1},)"
            R"("boss_job_url":null,"boss_part_time_job_id":null,"needs_payment":false,)"
            R"("dry_run":false,"errors":[]})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].action_type, "process_one_candidate");
  EXPECT_EQ(seen[0].details, (Json{{"n", 1}}));
  EXPECT_EQ(client(tok_a_, "POST", "/" + std::to_string(urgent) + "/result", result_ok()).status,
            409);

  // Only a claimed action takes a result.
  ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(low) + "/claim").status, 200);
  // A failed report that also says payment is needed ends as "needs_payment" and not as "failed",
  // so HR can tell the two apart in the status list.
  auto pay = client(tok_a_, "POST", "/" + std::to_string(low) + "/result",
                    {{"success", false}, {"needs_payment", true}});
  EXPECT_EQ(body(pay)["status"], "needs_payment");
  Json status = body(hr("GET", "/status/c1"));
  ASSERT_EQ(status["items"].size(), 2u);
  EXPECT_EQ(status["items"][0]["status"], "done");  // newest request first
  EXPECT_EQ(status["items"][1]["result"]["needs_payment"], true);
  // User 2 does not see c1, and the answer is an empty list, not an error.
  EXPECT_EQ(body(hr("GET", "/status/c1", nullptr, person(2, "hr")))["items"].size(), 0u);

  // With no token configured, a sync token in the header is refused instead of being matched
  // against an empty setting. Setting the variable while the server is running takes effect on the
  // next request, so the value is read per request.
  env().unset("SYNC_TOKEN");
  auto refused = call("GET", "/pending", {{"X-Sync-Token", "x"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(detail(refused), "invalid sync token");
  env().set("SYNC_TOKEN", "legacy");
  EXPECT_EQ(call("GET", "/pending", {{"X-Sync-Token", "legacy"}}).status, 200);
}

// Two actions are claimed at the same moment, and the time after which the poll takes them back
// differs by type. "reject" is kept at exactly 600 s and swept at 601 s; the batch type is still
// running then. A single limit for both would take long batches away from a client that is still
// working on them.
TEST_F(ActionQueueApiTest, StaleSweepFollowsEachTypesLease) {
  int64_t quick = add_action("reject", "c1", 100);
  int64_t batch = add_action("process_candidates", "batch:10", 100);
  ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(quick) + "/claim").status, 200);
  ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(batch) + "/claim").status, 200);
  now_ += 600s;
  EXPECT_EQ(body(client(tok_a_, "GET", "/pending"))["swept_stale"], 0);
  now_ += 1s;
  // The sweep runs as part of the poll, before the page is put together, so the action it returns
  // is already offered in that same answer. Its `claimed_at` is cleared, while the batch stays
  // running.
  Json page = body(client(tok_a_, "GET", "/pending"));
  EXPECT_EQ(page["swept_stale"], 1);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["id"], quick);
  EXPECT_EQ(action(batch)["status"], "running");
  EXPECT_TRUE(action(quick)["claimed_at"].is_null());
  // `quick` was not claimed again, so the one swept action here is the batch.
  now_ += 1500s;  // 2101 s after the claim: past 1800 + 300
  EXPECT_EQ(body(client(tok_a_, "GET", "/pending"))["swept_stale"], 1);
  // The first executor's late report still completes it, once.
  EXPECT_EQ(
      body(client(tok_a_, "POST", "/" + std::to_string(batch) + "/result", result_ok()))["status"],
      "done");
  EXPECT_EQ(client(tok_a_, "POST", "/" + std::to_string(batch) + "/result", result_ok()).status,
            409);
}

// Shows when a publication counts as real: the report must be successful and the site id must be
// something other than "0".
TEST_F(ActionQueueApiTest, PublishResultWritesTheSiteJobBackOnlyWithARealId) {
  struct Case {
    const char* what;
    Json result;
    Json expected_site_id;
  };
  // All cases use job 10 and nothing is reset between them, so the case that does write an id has
  // to stay last. Placed earlier, its "55" would still be in the row when a later case expects
  // null.
  const std::vector<Case> cases = {
      {"id zero",
       {{"success", true}, {"boss_job_url", "https://z/j"}, {"boss_part_time_job_id", "0"}},
       nullptr},
      {"failed",
       {{"success", false}, {"boss_job_url", "https://z/j"}, {"boss_part_time_job_id", "55"}},
       nullptr},
      {"published",
       {{"success", true}, {"boss_job_url", "https://z/j"}, {"boss_part_time_job_id", "55"}},
       "55"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row is added directly, which leaves out the enqueue check that refuses a job with a site
    // id.
    int64_t id = add_action("publish_job", "job:10", 100);
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(id) + "/claim").status, 200);
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(id) + "/result", c.result).status, 200);
    auto job = storage::select_one(hr::jobs_table(), storage::Where().eq("id", 10));
    EXPECT_EQ((*job)["boss_part_time_job_id"], c.expected_site_id);
  }
}

// Only the claimer reports: the claiming device, or the claiming token
// (also without a device, and after a new device_uuid); the sweep keeps the
// claimer, so its late result still lands; a new claim by another device
// moves it. Every refusal carries the code a client decides by.
TEST_F(ActionQueueApiTest, OnlyTheClaimerReportsAnAction) {
  // Three extra tokens separate the ways a reporter can match a claim: the same user without a
  // device, a second token for device 11, and an administrator on a new device 13. The
  // administrator is needed for the second claim of c1, because user 2 does not see that
  // candidate.
  const std::string tok_a_nodevice = agent_token("coA", 1, std::nullopt);
  const std::string tok_a_same_device = agent_token("coA", 1, 11);
  storage::insert(storage::devices_table(),
                  {{"id", 13}, {"tenant_id", "coA"}, {"uuid", "u13"}, {"primary_user_id", 4}});
  const std::string tok_admin = agent_token("coA", 4, 13);  // sees every candidate
  enum Step { kClaim, kSweep };
  struct Case {
    const char* name;
    std::vector<std::pair<Step, std::string>> steps;  // claims by token, sweeps
    std::string reporter;
    int status;
    std::string text;  // after "action N"
    std::string code;
  };
  // The text tells two situations apart. If the claim recorded a device, another reporter reads
  // that a different device has the action; if it recorded none, or there was no claim, the
  // reporter reads that this device did not claim it. The code is the same in both, so a client
  // need not parse the text.
  const std::vector<Case> cases = {
      {"the claiming device", {{kClaim, tok_a_}}, tok_a_, 200, "", ""},
      {"another token of the claiming device", {{kClaim, tok_a_}}, tok_a_same_device, 200, "", ""},
      {"another device", {{kClaim, tok_a_}}, tok_a2_, 409, " 已被其他设备领取", "action_not_claimed_here"},
      {"a token without a device, its own claim", {{kClaim, tok_a_nodevice}}, tok_a_nodevice, 200, "", ""},
      {"a token without a device, another's claim", {{kClaim, tok_a_}}, tok_a_nodevice, 409,
       " 已被其他设备领取", "action_not_claimed_here"},
      {"another token, a claim without a device", {{kClaim, tok_a_nodevice}}, tok_a_, 409, " 未被本设备领取",
       "action_not_claimed_here"},
      {"swept: the first executor's late result", {{kClaim, tok_a_}, {kSweep, ""}}, tok_a_, 200, "", ""},
      {"swept: another device", {{kClaim, tok_a_}, {kSweep, ""}}, tok_a2_, 409, " 已被其他设备领取",
       "action_not_claimed_here"},
      {"re-claimed by another device: the first executor's late result",
       {{kClaim, tok_a_}, {kSweep, ""}, {kClaim, tok_admin}}, tok_a_, 409, " 已被其他设备领取",
       "action_not_claimed_here"},
      {"never claimed", {}, tok_a_, 409, " 未被本设备领取", "action_not_claimed_here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add_action("reject", "c1", 100);
    const std::string path = "/" + std::to_string(id);
    for (const auto& [step, token] : c.steps) {
      if (step == kClaim)
        ASSERT_EQ(client(token, "POST", path + "/claim").status, 200);
      else
        storage::update(hr::pending_action_table(), {{"status", "pending"}, {"claimed_at", nullptr}},
                        storage::Where().eq("id", id));
    }
    auto r = client(c.reporter, "POST", path + "/result", result_ok());
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      // The refusal is compared whole, so an extra or missing field would fail. The row must also
      // not have become done, which shows that the refused report left no trace in the status.
      EXPECT_EQ(body(r), (Json{{"detail", "action " + std::to_string(id) + c.text}, {"code", c.code}}));
      EXPECT_NE(action(id)["status"], "done");
    } else {
      EXPECT_EQ(action(id)["status"], "done");
    }
  }
}

TEST_F(ActionQueueApiTest, ReportsOnGoneOrFinishedActionsCarryTheirCode) {
  auto gone = client(tok_a_, "POST", "/999999/result", result_ok());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(body(gone), (Json{{"detail", "action 999999 不存在"}, {"code", "action_unknown"}}));
  // Here the claimer itself reports twice, so the 409 is about the finished action and not about
  // who reports. The code differs from the one for a wrong claimer, as does the status from the
  // 404 of an unknown id.
  const int64_t id = add_action("reject", "c1", 100);
  const std::string path = "/" + std::to_string(id);
  ASSERT_EQ(client(tok_a_, "POST", path + "/claim").status, 200);
  ASSERT_EQ(client(tok_a_, "POST", path + "/result", result_ok()).status, 200);
  auto twice = client(tok_a_, "POST", path + "/result", result_ok());
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(body(twice), (Json{{"detail", "action " + std::to_string(id) + " 已结束 (status=done)"},
                               {"code", "action_finished"}}));
  // Another company's action reads as unknown.
  const int64_t foreign = add_action("reject", "b1", 100, "coB");
  EXPECT_EQ(body(client(tok_a_, "POST", "/" + std::to_string(foreign) + "/result", result_ok()))["code"],
            "action_unknown");
}

// A write for a candidate this server holds for a person (whichever
// computer set the hold) is never handed out: the claim ends it with the
// skip answer and says it has ended. Other work is handed out as before,
// and once HR releases the candidate the next write goes through.
TEST_F(ActionQueueApiTest, AWriteForACandidateTheServerHoldsEndsAtTheClaim) {
  env().set("DRY_RUN", "false");
  // The test calls the interaction repository directly from its own thread, outside a request, so
  // it has to enter the company itself. Without the scope the record would not be the one that the
  // server finds for coA.
  context::TenantScope scope("coA");
  hr::repo::update_interaction("c1", {{"status", "needs_human_followup"}, {"wait_action", "escalate"}});
  struct Case {
    std::string type, data_id;
    int status;
    Json payload = nullptr;
  };
  // Payloads for the browser types. The batch mixes a scroll with a click, and one step that acts
  // on the page is enough to make the whole batch count as a write.
  const Json typed = {{"params", {{"selector", "#chat-input"}, {"text", "您好"}}}};
  const Json batch = {{"params", {{"steps", Json::array({{{"type", "scroll"}}, {{"type", "click"}}})}}}};
  const std::vector<Case> cases = {
      {"send_greeting", "c1", 409},
      {"request_resume", "c1", 409},
      {"send_invite_interview_rpa", "c1", 409},
      {"confirm_prepared_invite_rpa", "c1", 409},
      {"process_one_candidate", "c1", 409},
      {"browser.type", "c1", 409, typed},
      {"browser.click", "c1", 409, {{"params", {{"selector", "button.send"}}}}},
      {"browser.batch", "c1", 409, batch},
      {"browser.screenshot", "c1", 200},  // reads only
      {"browser.type", "c3", 200, typed},  // not held
      {"send_greeting", "c3", 200},  // not held
      {"publish_job", "job:10", 200},
  };
  // The rows are added directly because `/enqueue` refuses some of these combinations for user 1.
  // Each case gets its own row, since a refused claim finishes the row and a granted one leaves it
  // running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.data_id);
    const int64_t id = add_action(c.type, c.data_id, 100, "coA", c.payload);
    auto r = client(tok_a_, "POST", "/" + std::to_string(id) + "/claim");
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(action(id)["status"], "running");
      continue;
    }
    // The claim does more than refuse: it completes the action on the spot. The client is told
    // that the action is finished, while the row shows success with `sent` false and the reason,
    // so HR can see that it was skipped and not lost.
    EXPECT_EQ(body(r)["code"], "action_finished");
    const Json row = action(id);
    EXPECT_EQ(row["status"], "done");
    EXPECT_EQ(row["result_json"]["success"], true);
    EXPECT_EQ(row["result_json"]["details"]["sent"], false);
    EXPECT_EQ(row["result_json"]["details"]["skip_reason"], "held_for_human_review");
    EXPECT_EQ(row["result_json"]["details"]["needs_human_review"], true);
  }
  // Ending the writes leaves the hold itself as it was; it takes an update of the record to lift
  // it.
  EXPECT_EQ(hr::repo::get_interaction("c1").value()["status"], "needs_human_followup");
  // HR releases the candidate: the next write is handed out.
  hr::repo::update_interaction("c1", {{"status", "replied"}, {"wait_action", nullptr}});
  // A new action is needed here, because the refused ones were ended and do not come back after
  // the release.
  const int64_t next = add_action("send_greeting", "c1", 100);
  EXPECT_EQ(client(tok_a_, "POST", "/" + std::to_string(next) + "/claim").status, 200);
}

// A write the client refused for its own hold (answered held_for_human_review
// by the client) holds the server's record too, with the client's mark: the
// queue hands out no more writes for the candidate, and HR's release there
// names the client's hold in the next claim's answer, with its age.
TEST_F(ActionQueueApiTest, AWriteRefusedForTheClientsHoldStopsTheQueueUntilHRReleasesIt) {
  env().set("DRY_RUN", "false");
  context::TenantScope scope("coA");
  hr::repo::update_interaction("c2", {{"status", "replied"}});
  const std::string mark = "00000000000000ab";
  const int64_t first = add_action("send_greeting", "c2", 100);
  auto claimed = client(tok_a_, "POST", "/" + std::to_string(first) + "/claim");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  // A granted claim carries the server's view of the candidate. With no hold released so far, the
  // age is null, which a client can tell apart from 0 seconds.
  EXPECT_EQ(body(claimed)["hold_state"]["interaction_status"], "replied");
  EXPECT_EQ(body(claimed)["hold_state"]["hold_released_ago_s"], nullptr);
  // The client's answer for a write it did not send: success, but with `sent` false, the candidate
  // concerned, `held_by` "local" and the mark of its own hold. The mark is what later lets the
  // server recognise the same hold again.
  const Json refused = {{"success", true},
                        {"details",
                         {{"sent", false},
                          {"skip_reason", "held_for_human_review"},
                          {"needs_human_review", true},
                          {"held_data_id", "c2"},
                          {"held_by", "local"},
                          {"hold_mark", mark}}}};
  ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(first) + "/result", refused).status, 200);
  // The report changed the candidate's record, not just the action: status, wait action and mark
  // are all set, although the record was "replied" when the action was claimed.
  Json rec = hr::repo::get_interaction("c2").value();
  EXPECT_EQ(rec["status"], "needs_human_followup");
  EXPECT_EQ(rec["hold_mark"], mark);
  EXPECT_EQ(rec["wait_action"], "escalate");
  // The queue stops handing out writes for the candidate.
  const int64_t second = add_action("request_resume", "c2", 100);
  EXPECT_EQ(client(tok_a_, "POST", "/" + std::to_string(second) + "/claim").status, 409);
  // HR releases it: the next claim answers the release that ended the
  // client's hold, and how long ago it was.
  hr::repo::update_interaction("c2", {{"status", "replied"}, {"wait_action", nullptr}});
  const int64_t third = add_action("send_greeting", "c2", 100);
  auto again = client(tok_a_, "POST", "/" + std::to_string(third) + "/claim");
  ASSERT_EQ(again.status, 200) << again.body;
  const Json state = body(again)["hold_state"];
  EXPECT_EQ(state["interaction_status"], "replied");
  // The release keeps the mark under another field, so the client can match it with the hold it
  // still has stored and drop that one.
  EXPECT_EQ(state["released_hold_marks"], mark);
  ASSERT_TRUE(state["hold_released_ago_s"].is_number()) << state.dump();
  EXPECT_GE(state["hold_released_ago_s"].get<double>(), 0);
  // The same refusal reported late takes no released hold again; a
  // refusal of another kind (the server's own hold, a failure) holds
  // nothing.
  ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(third) + "/result", refused).status, 200);
  EXPECT_EQ(hr::repo::get_interaction("c2").value()["status"], "replied");
  // A write for a candidate's `mail:` record refused for the hold of the
  // site row its open reached: HR released that row's hold here, so the
  // report holds neither record again.
  hr::repo::update_interaction("mail:候选人2", {{"status", "replied"}});
  // The action is for the mail record, but the details name c2 as the held one. The server
  // therefore has to look at c2's released marks, not at those of the action's own candidate.
  Json via_row = refused;
  via_row["details"]["held_data_id"] = "c2";
  const int64_t fourth = add_action("send_greeting", "mail:候选人2", 100);
  ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(fourth) + "/claim").status, 200);
  ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(fourth) + "/result", via_row).status, 200);
  EXPECT_EQ(hr::repo::get_interaction("mail:候选人2").value()["status"], "replied");
  EXPECT_EQ(hr::repo::get_interaction("c2").value()["status"], "replied");
  hr::repo::update_interaction("c4", {{"status", "replied"}});
  // Two reports that must not create a hold: one where the refusal came from the server's own
  // hold, which carries no client mark, and a plain failure without details.
  for (const Json& other : {Json{{"success", true}, {"details", {{"skip_reason", "held_for_human_review"}, {"held_by", "server"}}}},
                            Json{{"success", false}, {"error", "page gone"}}}) {
    const int64_t id = add_action("send_greeting", "c4", 100);
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(id) + "/claim").status, 200);
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(id) + "/result", other).status, 200);
    EXPECT_EQ(hr::repo::get_interaction("c4").value()["status"], "replied") << other.dump();
  }
  // Which writes count is the queue's one write rule: a queued `browser.*`
  // click or typed text refused for the client's hold holds the server's
  // record too; a primitive that only reads holds nothing.
  struct Primitive {
    std::string type, data_id;
    Json payload;
    std::string status;
  };
  const std::vector<Primitive> primitives = {
      {"browser.type", "c5", {{"params", {{"selector", "#chat-input"}, {"text", "您好"}}}}, "needs_human_followup"},
      {"browser.batch", "c6", {{"params", {{"steps", Json::array({{{"type", "scroll"}}, {{"type", "click"}}})}}}},
       "needs_human_followup"},
      {"browser.screenshot", "c7", Json::object(), "replied"},
  };
  for (const auto& p : primitives) {
    SCOPED_TRACE(p.type);
    hr::repo::update_interaction(p.data_id, {{"status", "replied"}});
    // Reuses the mark that was released for c2. It still holds c5 and c6, which shows that a
    // released mark counts for the candidate it was released on and not for others. c7 gets the
    // same report, but a screenshot is no write, so its record stays as it was.
    Json held_here = refused;
    held_here["details"]["held_data_id"] = p.data_id;
    const int64_t id = add_action(p.type, p.data_id, 100, "coA", p.payload);
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(id) + "/claim").status, 200);
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(id) + "/result", held_here).status, 200);
    EXPECT_EQ(hr::repo::get_interaction(p.data_id).value()["status"], p.status);
  }
}

// A write that may have reached another chat, reported with the hold the
// client made (its `held` and `failed` lists, each with its mark): the
// server holds every candidate named, whether the client could store its
// hold or not, and its queue hands out no write for either until HR
// releases them.
TEST_F(ActionQueueApiTest, AMisdirectedWritesReportHoldsBothCandidatesOnTheServer) {
  env().set("DRY_RUN", "false");
  context::TenantScope scope("coA");
  struct Case {
    std::string name;
    std::vector<std::string> held, failed;  // suffixes of the case's ids: "i" intended, "o" other
  };
  int n = 0;
  // The three cases spread the two candidates over the `held` and `failed` lists in different
  // ways, and the outcome on the server must be the same for each. The vector is a temporary, and
  // the range-for keeps it alive until the loop ends.
  for (const Case& c : std::vector<Case>{
           {"stored on the client", {"i", "o"}, {}},
           {"the client's store failed for both", {}, {"i", "o"}},
           {"one of each", {"o"}, {"i"}},
       }) {
    SCOPED_TRACE(c.name);
    // The counter gives each round its own ids and marks, for instance "m1-i" with a mark ending
    // in a1 and "m1-o" with one ending in b1. A hold left from one round can then not make the
    // next one pass.
    const std::string p = "m" + std::to_string(++n) + "-";
    hr::repo::update_interaction(p + "i", {{"status", "greeted"}});
    hr::repo::update_interaction(p + "o", {{"status", "new"}});
    const std::map<std::string, std::string> mark = {{"i", "00000000000000a" + std::to_string(n)},
                                                     {"o", "00000000000000b" + std::to_string(n)}};
    Json held = Json::array(), failed = Json::array(), marks = Json::object();
    for (const auto& s : c.held) held.push_back(p + s);
    for (const auto& s : c.failed) failed.push_back(p + s);
    // Marks are given for both candidates whichever list they are in, since the server needs the
    // mark of a hold the client failed to store as well.
    for (const auto& [s, m] : mark) marks[p + s] = m;
    const std::string reason = "可能发错聊天（send_greeting）：原本发给 候选人1（" + p + "i），点击前后打开的是 候选人2（" + p + "o）";
    const Json misdirected = {
        {"success", false},
        {"error", "标记待人工核对失败…请人工处理"},
        {"details",
         {{"sent", false},
          {"needs_human_review", true},
          {"intended_data_id", p + "i"},
          {"other_row_id", p + "o"},
          {"hold", {{"held", held}, {"created", Json::array()}, {"failed", failed}, {"reason", reason}, {"marks", marks}}}}}};
    const int64_t sent = add_action("send_greeting", p + "i", 100);
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(sent) + "/claim").status, 200);
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(sent) + "/result", misdirected).status, 200);
    // The report says success false, so the action ends as "failed"; the holds are taken from its
    // details regardless.
    EXPECT_EQ(action(sent)["status"], "failed");
    for (const std::string s : {"i", "o"}) {
      SCOPED_TRACE(s);
      const Json rec = hr::repo::get_interaction(p + s).value();
      EXPECT_EQ(rec["status"], "needs_human_followup");
      EXPECT_EQ(rec["hold_mark"], mark.at(s));
      EXPECT_EQ(rec["wait_action"], "escalate");
      // The client's explanation is kept word for word on both records, so whoever opens either
      // candidate can read which two chats were involved.
      EXPECT_EQ(rec["rejection_text"], reason);
      // The queue hands out no write for either.
      const int64_t next = add_action(s == "i" ? "send_greeting" : "send_rejection", p + s, 100);
      auto claimed = client(tok_a_, "POST", "/" + std::to_string(next) + "/claim");
      EXPECT_EQ(claimed.status, 409) << claimed.body;
      EXPECT_EQ(action(next)["result_json"]["details"]["skip_reason"], "held_for_human_review");
    }
    // HR releases the other: its next write is handed out; the intended stays held.
    hr::repo::update_interaction(p + "o", {{"status", "replied"}, {"wait_action", nullptr}});
    const int64_t after = add_action("send_greeting", p + "o", 100);
    EXPECT_EQ(client(tok_a_, "POST", "/" + std::to_string(after) + "/claim").status, 200);
    EXPECT_EQ(hr::repo::get_interaction(p + "i").value()["status"], "needs_human_followup");
  }
  // The same report arriving again does not hold a released candidate anew
  // (its mark was released here), and another company's key is not written.
  hr::repo::update_interaction("m1-i", {{"status", "replied"}, {"wait_action", nullptr}});
  // Inserted straight into the table with its company, because the repository calls in this test
  // work in coA.
  storage::insert(hr::interactions_table(), {{"tenant_id", "coB"}, {"data_id", "theirs"}, {"status", "replied"}});
  // Mixes four entries: a candidate whose mark was released, a key that belongs to coB, a number
  // and an empty string. The last two are no usable ids, and the report must still be accepted
  // with 200 instead of failing as a whole.
  const Json late = {{"success", false},
                     {"details",
                      {{"hold",
                        {{"held", Json::array({"m1-i", "theirs", 42, ""})},
                         {"failed", Json::array()},
                         {"marks", {{"m1-i", "00000000000000a1"}, {"theirs", "00000000000000cc"}}}}}}}};
  const int64_t again = add_action("send_greeting", "m9", 100);
  ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(again) + "/claim").status, 200);
  ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(again) + "/result", late).status, 200);
  EXPECT_EQ(hr::repo::get_interaction("m1-i").value()["status"], "replied");
  // Both halves are needed: no record for the foreign key may appear in coA, and the existing one
  // in coB must be unchanged.
  EXPECT_FALSE(hr::repo::get_interaction("theirs").has_value());
  EXPECT_EQ(hr::repo::get_interaction("theirs", "coB").value()["status"], "replied");
}

// A published job's address is kept only on the recruiting site (a path
// is put on its origin); the site job id is written either way, so the job
// is not published twice.
TEST_F(ActionQueueApiTest, PublishResultKeepsOnlyAddressesOnTheSite) {
  // The configured origin ends in a slash and the first path begins with one; the stored address
  // must have a single slash between them.
  env().set("BOSS_WEB_ORIGIN", "https://www.zhipin.com/");
  struct Case {
    const char* url;
    Json stored;
  };
  // Kept are a path, the full address, and the upper-case form with port 443, which is stored as
  // it was sent. The others differ in one respect each, such as a host that merely begins with the
  // site's name, a user part before the host, plain http, another port, or a space in the path.
  // "//evil.example/phish" begins with a slash like a path but names a host, so it must not be
  // joined to the origin.
  const std::vector<Case> cases = {
      {"/job_detail/abc.html", "https://www.zhipin.com/job_detail/abc.html"},
      {"https://www.zhipin.com/job_detail/abc.html", "https://www.zhipin.com/job_detail/abc.html"},
      {"HTTPS://WWW.ZHIPIN.COM:443/j", "HTTPS://WWW.ZHIPIN.COM:443/j"},
      {"https://evil.example/phish", nullptr},
      {"//evil.example/phish", nullptr},
      {"https://www.zhipin.com.evil.net/j", nullptr},
      {"https://user@www.zhipin.com/j", nullptr},
      {"http://www.zhipin.com/j", nullptr},
      {"https://www.zhipin.com:8443/j", nullptr},
      {"/job detail", nullptr},
      {"javascript:alert(1)", nullptr},
      {"http:///x", nullptr},
      {"file:///etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Clears both columns each round. Otherwise an address kept by an earlier case would still be
    // there when a refused one expects null.
    storage::update(hr::jobs_table(), {{"boss_job_url", nullptr}, {"boss_part_time_job_id", nullptr}},
                    storage::Where().eq("id", 10));
    const int64_t id = add_action("publish_job", "job:10", 100);
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(id) + "/claim").status, 200);
    const Json result = {{"success", true}, {"boss_job_url", c.url}, {"boss_part_time_job_id", "999n"}};
    ASSERT_EQ(client(tok_a_, "POST", "/" + std::to_string(id) + "/result", result).status, 200);
    auto job = storage::select_one(hr::jobs_table(), storage::Where().eq("id", 10));
    EXPECT_EQ((*job)["boss_job_url"], c.stored);
    EXPECT_EQ((*job)["boss_part_time_job_id"], "999n");
    // The stored report is cleaned in the same way as the job, so a refused address cannot be read
    // back from the action's result either.
    EXPECT_EQ(action(id)["result_json"]["boss_job_url"], c.stored);
  }
}

TEST_F(ActionQueueApiTest, LockGateAndClaimRace) {
  // User 2 leads user 1's team, so owner 1's actions are offered to user
  // 2's device too; the lock decides which device runs them.
  storage::update(storage::users_table(), {{"role", "hr_leader"}}, storage::Where().eq("id", 2));
  for (int64_t user : {1, 2})
    storage::insert(storage::team_memberships_table(),
                    {{"tenant_id", "coA"}, {"team_id", 5}, {"user_id", user}});
  // Device 11 holds the lock on user 1's account from this moment. User 2's account has no lock,
  // which is what the payload-owner step below relies on.
  seed(hr::boss_accounts_table(), {{"tenant_id", "coA"},
                                   {"owner_user_id", 1},
                                   {"phone", "1"},
                                   {"locked_by_device_id", 11},
                                   {"locked_at", core::to_stored_text(now())}});
  int64_t id = add_action("reject", "c1", 100);  // owner 1 through the candidate's job
  auto blocked = client(tok_a2_, "POST", "/" + std::to_string(id) + "/claim");
  ASSERT_EQ(blocked.status, 403);
  // Here `detail` is an object with a code and a message, unlike the report refusals, where the
  // code stands next to a text `detail`.
  EXPECT_EQ(detail(blocked)["code"], "not_lock_holder");
  EXPECT_EQ(detail(blocked)["message"],
            "action " + std::to_string(id) +
                "（owner=1）的 BOSS "
                "号正被别的设备活跃持锁，本设备(device=12)无资格执行。需正规接管锁后再来。");
  env().set("SYNC_TOKEN", "legacy");
  EXPECT_EQ(call("POST", "/" + std::to_string(id) + "/claim", {{"X-Sync-Token", "legacy"}}).status,
            409);  // the legacy client works in "default": not its action
  // The payload's owner wins over the job's.
  int64_t other_owner =
      add_action("reject", "c1", 100, "coA", {{"boss_account_owner_user_id", "2"}});
  EXPECT_EQ(client(tok_a2_, "POST", "/" + std::to_string(other_owner) + "/claim").status, 200);
  // A lock counts as active up to and including 60 s after `locked_at`: at 60 s the claim is still
  // refused, at 61 s it goes through although nobody released the lock.
  now_ += 60s;
  EXPECT_EQ(client(tok_a2_, "POST", "/" + std::to_string(id) + "/claim").status, 403);
  now_ += 1s;
  EXPECT_EQ(client(tok_a2_, "POST", "/" + std::to_string(id) + "/claim").status, 200);

  // Ten rounds give the two requests more chances to overlap. Each thread announces itself and
  // spins until both are ready, so they start close together. One must win with 200 and the other
  // must get 409; two wins would mean that the same work runs on two machines.
  for (int round = 0; round < 10; ++round) {
    int64_t raced = add_action("reject", "c3", 100);
    std::atomic<int> ready{0}, ok{0}, conflict{0};
    auto claimer = [&](const std::string& token) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      auto r = client(token, "POST", "/" + std::to_string(raced) + "/claim");
      if (r.status == 200) ++ok;
      if (r.status == 409) ++conflict;
    };
    std::thread a(claimer, tok_a_), b(claimer, tok_a2_);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflict.load(), 1);
  }
}


TEST_F(ActionQueueApiTest, PollStampsTheTokenAheadOfQueuedWriters) {
  // Finds the token by device 11, which here belongs to `tok_a_` alone. The row must exist, as it
  // is dereferenced unchecked.
  auto seen = [&] {
    auto row = storage::select_one(storage::agent_tokens_table(),
                                   storage::Where().eq("device_id", 11));
    return json_str(*row, "last_seen_at");
  };
  const std::string first = core::to_stored_text(now());
  ASSERT_EQ(client(tok_a_, "GET", "/pending").status, 200);
  EXPECT_EQ(seen(), first);
  now_ += 4s;  // younger than 5 s: left as it is
  ASSERT_EQ(client(tok_a_, "GET", "/pending").status, 200);
  EXPECT_EQ(seen(), first);
  // Four seconds plus one make exactly 5 s since the first stamp, and the stamp is renewed, so the
  // bound itself already counts as due. The poll at 4 s saves a write.
  now_ += 1s;
  const std::string second = core::to_stored_text(now());
  ASSERT_EQ(client(tok_a_, "GET", "/pending").status, 200);
  EXPECT_EQ(seen(), second);

  // With the write lock held and an ordinary writer queued, the poll's
  // stamp is written before that writer gets its turn.
  now_ += 5s;
  const std::string third = core::to_stored_text(now());
  const std::string file = storage::db().file().native();
  // Waits until at least n write transactions are queued for this database file, or 10 s have gone
  // by, and says which it was. It uses the real clock, because `now_` does not move by itself and
  // would make the wait endless.
  auto await_queued = [&](size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (storage::queued_write_transactions(file) < n &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return storage::queued_write_transactions(file) >= n;
  };
  std::atomic<bool> holding{false}, release{false};
  // Takes the write lock and keeps it until `release` is set. The main thread waits for `holding`
  // before it goes on, so the writer and the poll find the lock taken and have to queue.
  std::thread holder([&] {
    storage::db().transaction([&](storage::Connection&) {
      holding = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!holding) std::this_thread::yield();
  std::string seen_by_writer;
  std::thread writer([&] {
    storage::db().transaction([&](storage::Connection&) {
      // Reads the stamp inside the writer's own transaction, which records what was in place when
      // its turn came. The new value there means the poll was served first, even though the writer
      // had queued earlier; in plain order of arrival it would still read `second`.
      seen_by_writer = seen();
      add_action("reject", "c1", 100);
    });
  });
  // The order is forced: the writer is in the queue before the poll thread is started. The
  // outcomes are kept in variables and asserted after the joins, because a failed ASSERT returns
  // from the test at once, and destroying a thread that has not been joined ends the process.
  const bool writer_queued = await_queued(1);
  int poll_status = 0;
  std::thread poll([&] { poll_status = client(tok_a_, "GET", "/pending").status; });
  const bool poll_queued = await_queued(2);
  // Set even if a wait above timed out, so the holder can finish and the joins cannot hang on it.
  // The joins also make it correct to read `poll_status` and `seen_by_writer`, which are not
  // atomic.
  release = true;
  holder.join();
  writer.join();
  poll.join();
  ASSERT_TRUE(writer_queued);
  ASSERT_TRUE(poll_queued);
  EXPECT_EQ(poll_status, 200);
  EXPECT_EQ(seen_by_writer, third);
  EXPECT_EQ(seen(), third);
}

}  // namespace
}  // namespace korvana::webapp
