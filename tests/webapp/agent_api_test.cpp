/*
 * Drives the agent routes over real HTTP against a server started for each test. The fixture seeds
 * companies, users and one agent token, puts the router behind the tenant middleware and swaps the
 * model for a stub that can be held at a gate. A test sends requests through call(), then checks
 * the reply and the rows left in the run table. Accepted runs go on in the background after the
 * reply, so a test waits for the run registry to go idle before it reads a run's outcome. The
 * gate's state is shared with the runs' threads under mu_, and a test that closes the gate must
 * open it before waiting for idle.
 */
#include "webapp/routers/agent_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "src/agent_service/agent_runner.hpp"
#include "src/agent_service/batch_queue.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/agent_service/run_records.hpp"
#include "src/agent_service/run_registry.hpp"
#include "src/auth/security.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/wait.hpp"
#include "webapp/middleware.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;

// Users 1 and 2 hold the "hr" product role in coA, user 3 is in coA without one, and user 5 is
// coA's admin. User 4 belongs to coB and user 6 to "default". The expected statuses and visible
// rows in the tests rest on this cast, so a change here shifts them.
class AgentApiTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    env().set("DEPLOY_MODE", "remote");
    env().set("JWT_SECRET", "agent-api-test-secret");
    // Starts unset so that the batch test can first see the 503 for a legacy token that the server
    // has no value for, and then set one.
    env().unset("SYNC_TOKEN");
    auth::reset_credentials_for_tests();
    storage::init_db();
    // "default" is the company in which batches sent with the legacy sync token land.
    for (const char* company : {"coA", "coB", "default"}) {
      storage::insert(storage::companies_table(), {{"id", company}, {"name", company}});
    }
    storage::insert(storage::company_products_table(), {{"company_id", "coA"}, {"product", "hr"}});
    struct User {
      int64_t id;
      const char* company;
      const char* role;
      const char* product_role;  // nullptr: none
    };
    for (const User& u : {User{1, "coA", "hr", "hr"}, User{2, "coA", "hr", "hr"},
                          User{3, "coA", "hr", nullptr}, User{4, "coB", "hr", nullptr},
                          User{5, "coA", "admin", "admin"}, User{6, "default", "hr", nullptr}}) {
      // The id is appended to a ten-digit prefix, so the phones stay distinct and eleven digits
      // long while ids have one digit.
      storage::insert(storage::users_table(), {{"id", u.id},
                                               {"company_id", u.company},
                                               {"password_hash", "x"},
                                               {"role", u.role},
                                               {"phone", "1390000000" + std::to_string(u.id)}});
      // Without this row a user still signs in but lacks the product's permissions; user 3 covers
      // that case in coA, which does have the product.
      if (u.product_role) {
        storage::insert(storage::user_product_roles_table(), {{"company_id", u.company},
                                                              {"user_id", u.id},
                                                              {"product", "hr"},
                                                              {"role", u.product_role}});
      }
    }
    // The table gets just the hash and the display prefix. The plain token survives only in
    // agent_token_, which the tests send as a bearer. It is tied to user 1 of coA, so its batches
    // are judged by that user's sight.
    const auth::AgentToken token = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", 1},
                                                    {"token_hash", token.token_hash},
                                                    {"token_prefix", token.display_prefix}});
    agent_token_ = token.plain;

    // The factory captures `this` and the collaborators point at tools_, so both must stay valid
    // until the last run has ended.
    collab_.emplace(agent_service::AgentRunCollaborators{
        .make_llm_call = [this](const core::CancelToken&) { return model(); }, .tools = &tools_});
    app_.use(tenant_middleware(true, default_identity_source()));
    app_.mount(agent_router());
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  void TearDown() override {
    // The gate opens first: a run still parked in model() would keep the waits below from
    // finishing until the hang guard expires. The collaborators are dropped only after the runs
    // are idle and the server has stopped, since a live run may still call into them.
    release_all();
    EXPECT_TRUE(agent_service::wait_batch_workers_idle(korvana::testing::kHangGuard));
    EXPECT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));
    server_->stop(1s);
    server_.reset();
    collab_.reset();
    auth::reset_credentials_for_tests();
    RepoTest::TearDown();
  }

  // The model: answers at once, or holds while `hold_` until released.
  agent_runtime::LLMCall model() {
    // Counts the call before parking, so wait_entered() can see a run that is held inside the
    // model. Waiting on cv_ gives up mu_, which lets several runs be parked at once. The answer
    // carries no tool calls, so a run ends after this one turn.
    return [this](const Json&, const Json&, const Json&) {
      std::unique_lock<std::mutex> lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      ai::LLMResponse r;
      r.content = "已处理";
      return r;
    };
  }
  // The flag changes under the lock so that a call between testing hold_ and going to sleep cannot
  // miss the wake-up. The gate then stays open for later runs until a test sets hold_ again.
  void release_all() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // entered_ is never set back during a test, so n counts all model calls since the fixture was
  // built, not those since the last wait. Returns false if the guard time runs out first.
  bool wait_entered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, korvana::testing::kHangGuard, [&] { return entered_ >= n; });
  }

  // Repeats the company and role seeded in SetUp, because the token is issued from these arguments
  // and not from the user row. person(4) is an "hr" of coB; ids not named here fall to coA. User
  // 3's token also says "hr", so its refusals come from the missing product role.
  std::string person(int64_t user_id) {
    const char* company = user_id == 4 ? "coB" : user_id == 6 ? "default" : "coA";
    return auth::issue_access_token(user_id, company, user_id == 5 ? "admin" : "hr");
  }
  // An empty bearer or sync token leaves its header out altogether, which is how the tests make an
  // anonymous call. A null body sends neither content nor a content type, while Json::object() is
  // not null and goes out as an empty object.
  core::HttpResponse call(const std::string& method, const std::string& path,
                          const std::string& bearer, const Json& body = nullptr,
                          const std::string& sync_token = "") {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    if (!sync_token.empty()) req.headers.emplace_back("X-Sync-Token", sync_token);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  static Json body(const core::HttpResponse& r) { return parse_json_or(r.body, nullptr); }
  // tenant_id names coB on purpose. The callers whose batches succeed belong to coA or "default",
  // so a route that believed the body would show up as runs under coB.
  static Json batch(int64_t owner, std::vector<Json> candidates = {{{"data_id", "c1"}}}) {
    return {{"owner_user_id", owner},
            {"boss_account_id", 9},
            {"candidates", candidates},
            {"tenant_id", "coB"}};
  }
  // Writes the row directly without starting a run, so a row seeded as "running" looks like one
  // that this process does not hold. A null data_id makes an ad-hoc run, and a missing owner is
  // stored as null.
  void seed_run(const std::string& id, const std::string& tenant, const Json& data_id,
                std::optional<int64_t> owner, const std::string& status = "done",
                const std::string& answer = "") {
    storage::insert(domains::hr::agent_runs_table(),
                    {{"id", id},
                     {"tenant_id", tenant},
                     {"trigger", "scheduled"},
                     {"data_id", data_id},
                     {"status", status},
                     {"owner_user_id", owner ? Json(*owner) : Json()},
                     {"final_response", answer},
                     // The list's columns, as the run's writer fills them.
                     {"response_preview", domains::hr::repo::response_preview_of(answer)},
                     {"named_data_ids", Json::array()},
                     {"turns_json", "[{\"turn_index\": 1}]"},
                     {"started_at", core::to_stored_text(now())}});
    // Moves the clock on so that the next seeded row starts later. Rows with equal start times
    // would leave the list's newest-first order open.
    at_utc(now() + 1s);
  }
  // The id must exist, as the result is dereferenced without a check.
  Json run_row(const std::string& id) {
    return *storage::select_one(domains::hr::agent_runs_table(), storage::Where().eq("id", id));
  }

  // Guards hold_ and entered_, which the test thread and the runs' threads both touch. cv_ serves
  // both directions: calls parked in the model and a test waiting for them to arrive.
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int entered_ = 0;
  // Declared before collab_, which keeps a pointer to it: members are destroyed in reverse order,
  // so the registry outlives its user.
  agent::Registry tools_;
  std::optional<agent_service::ScopedAgentRunCollaborators> collab_;
  std::string agent_token_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

// Goes through the credentials in two halves. With no SYNC_TOKEN set, the table covers agent
// tokens, persons, an unknown bearer and a legacy token. With it set, the legacy token is tried
// with a wrong value, a foreign owner and a fitting one.
TEST_F(AgentApiTest, BatchTakesBothCredentialKindsInTheCredentialsTenant) {
  struct Case {
    const char* label;
    std::string bearer;
    std::string sync_token;
    int64_t owner;
    int status;
    const char* detail;
  };
  // A null detail means that the message is not checked, only the status.
  const std::vector<Case> cases = {
      {"agent token", agent_token_, "", 1, 200, nullptr},
      // Before the colleague becomes the candidate's owner: a person
      // rewrites only candidates of their own sight.
      {"person with the permission", person(1), "", 1, 200, nullptr},
      // An agent token acts with its "hr" user's sight: its own batches only.
      {"agent token, colleague as owner", agent_token_, "", 2, 403, "你没有权限操作该候选人"},
      {"agent token, owner of another company", agent_token_, "", 4, 403,
       "你没有权限操作该候选人"},
      {"person without a product role", person(3), "", 3, 403, "无「hr:candidate:update」权限"},
      {"unknown bearer", "not-a-token", "", 1, 401, nullptr},
      {"legacy token, none configured", "", "s3cret", 6, 503, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = call("POST", "/api/agent/process_candidates", c.bearer, batch(c.owner), c.sync_token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.detail) {
      EXPECT_EQ(body(r)["detail"], c.detail);
    }
    if (c.status == 200) {
      EXPECT_EQ(body(r)["spawned"], 1);
      EXPECT_EQ(body(r)["agent_run_ids"].size(), 1u);
    }
  }
  // The header value that just gave 503 is now the right one. A wrong value gives 401, and the
  // right one still gives 403 for user 1, who is not in the legacy client's company.
  env().set("SYNC_TOKEN", "s3cret");
  EXPECT_EQ(call("POST", "/api/agent/process_candidates", "", batch(6), "wrong").status, 401);
  EXPECT_EQ(call("POST", "/api/agent/process_candidates", "", batch(1), "s3cret").status, 403);
  // "c1" is company A's key: the legacy client's batch skips it and runs
  // only its own candidate.
  auto legacy = call("POST", "/api/agent/process_candidates", "",
                     batch(6, {Json{{"data_id", "c1"}}, Json{{"data_id", "d1"}}}), "s3cret");
  EXPECT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_EQ(body(legacy)["spawned"], 1);
  EXPECT_EQ(body(legacy)["skipped"], 1);

  ASSERT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));
  // Indexing the map for a tenant without runs yields 0, so the coB check below holds when no such
  // row exists.
  std::map<std::string, int> by_tenant;
  for (const Json& run : storage::select(domains::hr::agent_runs_table())) {
    EXPECT_EQ(run["trigger"], "boss_poll_remote");
    ++by_tenant[json_str(run, "tenant_id")];
  }
  // The body's tenant_id is ignored; debounce lets one run per candidate through.
  EXPECT_EQ(by_tenant["coB"], 0);
  // Two accepted coA batches both name "c1". How many of them leave a row is left open, so only
  // the lower bound is checked.
  EXPECT_GE(by_tenant["coA"], 1);
  EXPECT_EQ(by_tenant["default"], 1);
}

// Invalid bodies are refused with 422 before a run row is written, which the empty table at the
// end confirms. No wait for idle is needed, as nothing was started.
TEST_F(AgentApiTest, BatchBoundsAreValidated) {
  struct Case {
    const char* label;
    Json body;
  };
  Json too_many_turns = batch(1);
  too_many_turns["max_turns"] = 17;
  Json no_owner = batch(1);
  no_owner.erase("owner_user_id");
  // `{}` passes an empty vector rather than choosing the default argument, so the first body has
  // an empty candidate list. The 17 turns and the 129-character id are the refused sizes this test
  // pins.
  const std::vector<Case> cases = {
      {"no candidates", batch(1, {})},
      {"17 turns", too_many_turns},
      {"no owner", no_owner},
      {"candidate without data id", batch(1, {{{"name", "甲"}}})},
      {"data id too long", batch(1, {{{"data_id", std::string(129, 'x')}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(call("POST", "/api/agent/process_candidates", agent_token_, c.body).status, 422);
  }
  EXPECT_TRUE(storage::select(domains::hr::agent_runs_table()).empty());
}

// A batch that does not fit the company's queue is refused whole with 429,
// and the client's candidates are not written.
TEST_F(AgentApiTest, ABatchPastTheCompanysQueueIsRefusedWhole) {
  // With room for one, a batch of two does not fit. It is not cut down to its first candidate:
  // neither a run nor "q1", which would have fitted alone, is stored.
  env().set("AGENT_BATCH_QUEUE_PER_COMPANY", "1");
  auto r = call("POST", "/api/agent/process_candidates", agent_token_,
                batch(1, {Json{{"data_id", "q1"}}, Json{{"data_id", "q2"}}}));
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(body(r)["detail"], "批量处理队列已满（1），请稍后再提交");
  EXPECT_TRUE(storage::select(domains::hr::agent_runs_table()).empty());
  EXPECT_FALSE(storage::select_one(domains::hr::candidates_table(),
                                   storage::Where().eq("data_id", "q1")));
  // A single candidate fits, which also shows that the refused batch kept no place in the queue.
  auto one = call("POST", "/api/agent/process_candidates", agent_token_,
                  batch(1, {Json{{"data_id", "q3"}}}));
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(body(one)["agent_run_ids"].size(), 1u);
}

// The agent token is recognised but not allowed here, hence 403, while no credential at all gives
// 401. Run "abc" does not exist, so a 403 instead of a 404 shows that the caller is checked before
// the run is looked up.
TEST_F(AgentApiTest, OtherRoutesNeedAPersonsToken) {
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/agent/runs"},
                                                        {"GET", "/api/agent/runs/abc"},
                                                        {"POST", "/api/agent/hr_adhoc"},
                                                        {"POST", "/api/agent/cancel"}}) {
    SCOPED_TRACE(path);
    // One body serves both POST routes, each with the field it needs; a GET gets null and so sends
    // no body.
    const Json payload = method == "POST" ? Json{{"query", "x"}, {"agent_run_id", "abc"}} : Json();
    EXPECT_EQ(call(method, path, agent_token_, payload).status, 403);
    EXPECT_EQ(call(method, path, "", payload).status, 401);
  }
  auto r = call("GET", "/api/agent/runs", person(3));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body(r)["detail"], "无「hr:candidate:read」权限");
}

// The reply comes back before the run is finished: still "running", no turns, no answer. The
// finished run is then read through the detail route by user 5, the company's admin, although user
// 1 asked.
TEST_F(AgentApiTest, AdhocQuestionRunsInTheBackground) {
  storage::insert(domains::hr::candidates_table(),
                  {{"data_id", "abc"}, {"tenant_id", "coA"}, {"owner_user_id", 1}});
  auto r =
      call("POST", "/api/agent/hr_adhoc", person(1),
           {{"query", "  这个人怎么处理 "}, {"data_id", "abc"}, {"job_id", 7}, {"max_turns", 3}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json out = body(r);
  EXPECT_EQ(out["status"], "running");
  EXPECT_EQ(out["turns_count"], 0);
  EXPECT_TRUE(out["final_response"].is_null());
  const std::string run_id = out["agent_run_id"];
  ASSERT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));

  auto detail = call("GET", "/api/agent/runs/" + run_id, person(5));
  ASSERT_EQ(detail.status, 200) << detail.body;
  const Json d = body(detail);
  EXPECT_EQ(d["trigger"], "hr_adhoc");
  EXPECT_EQ(d["status"], "done");
  EXPECT_EQ(d["final_response"], "已处理");
  // The job and candidate tags go in front, in that order, and the blanks around the question are
  // trimmed.
  EXPECT_EQ(d["user_query"], "[岗位 id=7] [候选人 data_id=abc] 这个人怎么处理");
  EXPECT_EQ(d["owner_user_id"], 1);
  EXPECT_EQ(d["turns"].size(), 1u);
  EXPECT_TRUE(json_str(d, "system_prompt").starts_with("## 当前真实时间（中国时区 +08:00）"));

  // Blanks alone pass validation and are stored as an empty question, while a truly empty string
  // is refused. The length check therefore looks at the text before trimming.
  auto blank = call("POST", "/api/agent/hr_adhoc", person(1), {{"query", "   "}});
  ASSERT_EQ(blank.status, 200);
  ASSERT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));
  EXPECT_EQ(run_row(body(blank)["agent_run_id"])["user_query"], "");
  EXPECT_EQ(call("POST", "/api/agent/hr_adhoc", person(1), {{"query", ""}}).status, 422);
  EXPECT_EQ(
      call("POST", "/api/agent/hr_adhoc", person(1), {{"query", "x"}, {"max_turns", 17}}).status,
      422);
}

// A question is accepted only with its run's row written: a write the busy
// database refuses is tried again, and when it never lands the question is
// refused (503, Retry-After), no run starts and its place is given back.
TEST_F(AgentApiTest, AnAcceptedQuestionsRunIsAlwaysListed) {
  env().set("AGENT_ADHOC_RUNS_PER_USER", "1");
  struct Case {
    const char* label;
    int failures;  // attempts the database refuses before one lands
    int code;      // SQLite's result code of the refusal
    long status;
    int attempts;
  };
  // Codes 5 and 6 are SQLite's busy and locked, which are worth another try; 1 is its general
  // error, which is not. With 2 failures, attempts 1 and 2 throw and the third lands: 3 attempts,
  // 2 waits. A count of 99 stands for a write that never lands.
  const std::vector<Case> cases = {
      {"written at once", 0, 5, 200, 1},
      {"busy twice, then written", 2, 5, 200, 3},
      {"locked twice, then written", 2, 6, 200, 3},
      {"busy at every attempt", 99, 5, 503, agent_service::kStartWriteAttempts},
      {"another failure is not tried again", 99, 1, 503, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int attempts = 0;
    std::vector<std::chrono::milliseconds> waits;
    // Both hooks capture this iteration's locals by reference, so they are taken out right after
    // the call. The wait hook records the pause instead of sleeping, which keeps the test fast and
    // lets the back-off be checked.
    agent_service::set_start_write_seams_for_tests(
        {.before =
             [&](const std::string&) {
               if (++attempts <= c.failures)
                 throw storage::DbError("database is locked", c.code, c.code);
             },
         .wait = [&](std::chrono::milliseconds d) { waits.push_back(d); }});
    // Read under the lock because a run's thread may be raising the counter.
    auto entered = [&] {
      std::lock_guard<std::mutex> lock(mu_);
      return entered_;
    };
    const int entered_before = entered();
    const int64_t rows_before = storage::count(domains::hr::agent_runs_table());
    auto r = call("POST", "/api/agent/hr_adhoc", person(1), {{"query", "看看"}});
    agent_service::set_start_write_seams_for_tests({});
    // Without this wait the status and the model count below could be read while the run is still
    // going.
    ASSERT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(attempts, c.attempts);
    // Pauses fall between attempts, so there is none after the last one, and a single attempt has
    // none. The second pause is twice the first.
    EXPECT_EQ(waits.size(), static_cast<size_t>(c.attempts - 1));
    if (waits.size() >= 2) {
      EXPECT_EQ(waits[1], 2 * waits[0]);
    }
    // Read as the admin, who sees the company's runs whoever asked, with a page large enough for
    // the rows of all cases.
    Json listed = body(call("GET", "/api/agent/runs?limit=100", person(5)));
    if (r.status == 200) {
      const std::string id = body(r)["agent_run_id"];
      bool found = false;
      for (const Json& item : listed["items"]) found = found || item["id"] == id;
      EXPECT_TRUE(found);
      EXPECT_EQ(run_row(id)["status"], "done");
      EXPECT_EQ(entered(), entered_before + 1);
    } else {
      // A refused question leaves no trace: the row count is unchanged and the model was not
      // called.
      EXPECT_EQ(body(r)["detail"], "数据库繁忙，任务未启动，请稍后再试");
      EXPECT_FALSE(r.header("Retry-After").empty());
      EXPECT_EQ(storage::count(domains::hr::agent_runs_table()), rows_before);
      EXPECT_EQ(entered(), entered_before);
    }
  }
  // No refused question kept its user's one place.
  EXPECT_EQ(call("POST", "/api/agent/hr_adhoc", person(1), {{"query", "看看"}}).status, 200);
  // Three accepted cases plus the question just asked. That last run need not be finished, as its
  // row is written before the reply. With one place per user, a place lost to a refusal would have
  // given 429 above.
  EXPECT_EQ(storage::count(domains::hr::agent_runs_table()), 4);
}

TEST_F(AgentApiTest, RunListAppliesTenantAndCandidateVisibility) {
  storage::insert(domains::hr::candidates_table(),
                  {{"data_id", "mine"}, {"tenant_id", "coA"}, {"owner_user_id", 1}});
  storage::insert(domains::hr::candidates_table(),
                  {{"data_id", "theirs"}, {"tenant_id", "coA"}, {"owner_user_id", 2}});
  // The lengths straddle the preview's limit: 120 characters are shown whole, and 121 are cut to
  // 120 plus an ellipsis.
  seed_run("r_mine", "coA", "mine", 1, "done", std::string(120, 'a'));
  seed_run("r_theirs", "coA", "theirs", 2, "done", std::string(121, 'b'));
  seed_run("r_adhoc_mine", "coA", nullptr, 1);
  seed_run("r_adhoc_theirs", "coA", nullptr, 2);
  // Shares the candidate key and owner id of "r_mine" but sits in coB. It is also the newest row,
  // so a missing tenant filter would put it at the head of the lists below.
  seed_run("r_foreign", "coB", "mine", 1);

  // Returns the page's ids in list order together with the total, which counts the visible rows
  // before paging.
  auto ids = [&](const std::string& token, const std::string& query) {
    Json list = body(call("GET", "/api/agent/runs" + query, token));
    std::vector<std::string> out;
    for (const Json& item : list["items"]) out.push_back(item["id"]);
    return std::make_pair(out, list["total"]);
  };
  EXPECT_EQ(ids(person(1), ""),
            std::make_pair(std::vector<std::string>{"r_adhoc_mine", "r_mine"}, Json(2)));
  // The admin's full list is r_adhoc_theirs, r_adhoc_mine, r_theirs, r_mine. Skipping one and
  // taking two gives the middle pair, while the total stays 4.
  EXPECT_EQ(ids(person(5), "?limit=2&offset=1"),
            std::make_pair(std::vector<std::string>{"r_adhoc_mine", "r_theirs"}, Json(4)));
  EXPECT_EQ(ids(person(5), "?data_id=theirs").first, std::vector<std::string>{"r_theirs"});

  Json all = body(call("GET", "/api/agent/runs", person(5)));
  for (const Json& item : all["items"]) {
    if (item["id"] == "r_mine") {
      EXPECT_EQ(item["final_response_preview"], std::string(120, 'a'));
    }
    if (item["id"] == "r_theirs") {
      EXPECT_EQ(item["final_response_preview"], std::string(120, 'b') + "…");
    }
    if (item["id"] == "r_adhoc_mine") {
      EXPECT_TRUE(item["final_response_preview"].is_null());
    }
    EXPECT_FALSE(json_str(item, "started_at").empty());
  }
  EXPECT_EQ(call("GET", "/api/agent/runs?limit=101", person(5)).status, 422);
  EXPECT_EQ(call("GET", "/api/agent/runs?offset=-1", person(5)).status, 422);

  // A run outside the caller's sight answers 404 like a missing one, so the reply does not give
  // away that it exists.
  EXPECT_EQ(call("GET", "/api/agent/runs/r_theirs", person(1)).status, 404);
  EXPECT_EQ(call("GET", "/api/agent/runs/r_foreign", person(5)).status, 404);
  auto detail = call("GET", "/api/agent/runs/r_theirs", person(5));
  ASSERT_EQ(detail.status, 200);
  // The turns are stored as JSON text and come back as a parsed array.
  EXPECT_EQ(body(detail)["turns"], Json::array({Json{{"turn_index", 1}}}));
  EXPECT_EQ(body(call("GET", "/api/agent/runs/nope", person(5)))["detail"], "agent run 不存在");
}

// Covers a request that names nothing, rows that this process does not run, another company's row,
// and a run that is live in the model.
TEST_F(AgentApiTest, CancelMarksRowsAndStopsLiveRuns) {
  EXPECT_EQ(call("POST", "/api/agent/cancel", person(1), Json::object()).status, 400);
  seed_run("stuck", "coA", nullptr, 1, "running");
  seed_run("stuck2", "coA", nullptr, 1, "running");
  seed_run("foreign", "coB", nullptr, 4, "running");

  // Both ids: the run id wins; a run of another process is only marked.
  Json r = body(call("POST", "/api/agent/cancel", person(1),
                     {{"agent_run_id", "stuck"}, {"candidate_data_id", "whatever"}}));
  EXPECT_EQ(
      r, (Json{{"ok", true}, {"cancelled", {"stuck"}}, {"count", 1}, {"marked_only", {"stuck"}}}));
  EXPECT_EQ(run_row("stuck")["error_message"], "cancelled by HR");
  EXPECT_EQ(run_row("stuck2")["status"], "running");
  // Another company's run is not reported as an error: the count is simply 0 and the row keeps its
  // status.
  EXPECT_EQ(
      body(call("POST", "/api/agent/cancel", person(1), {{"agent_run_id", "foreign"}}))["count"],
      0);
  EXPECT_EQ(run_row("foreign")["status"], "running");

  // A live run of this process stops between turns.
  {
    // The gate closes before the question is sent; otherwise the run could finish before the
    // cancel reaches it.
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  auto started = call("POST", "/api/agent/hr_adhoc", person(1), {{"query", "处理一下"}});
  const std::string live = body(started)["agent_run_id"];
  // Makes sure that the run is inside the model call when it is cancelled. It then appears under
  // "cancelled" but not under "marked_only", because this process holds it.
  ASSERT_TRUE(wait_entered(1));
  Json c = body(call("POST", "/api/agent/cancel", person(1), {{"agent_run_id", live}}));
  EXPECT_EQ(c["cancelled"], Json::array({live}));
  EXPECT_EQ(c["marked_only"], Json::array());
  // The held call now returns a normal answer, yet the row must end as "cancelled": a late answer
  // does not turn it into "done".
  release_all();
  ASSERT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));
  EXPECT_EQ(run_row(live)["status"], "cancelled");
  EXPECT_EQ(run_row(live)["error_message"], "cancelled by HR");
}

// The closed gate keeps accepted runs, and so their places, in use. User 1 fills the personal
// limit of 2 and the third question is refused. User 2 takes the company's third place, so user 5
// is refused with no run of their own. The number in the message tells which limit was hit.
TEST_F(AgentApiTest, AdhocRunsAreCappedPerUserAndPerCompany) {
  env().set("AGENT_ADHOC_RUNS_PER_USER", "2");
  env().set("AGENT_ADHOC_RUNS_PER_COMPANY", "3");
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  auto ask = [&](int64_t user) {
    return call("POST", "/api/agent/hr_adhoc", person(user), {{"query", "看看"}});
  };
  EXPECT_EQ(ask(1).status, 200);
  EXPECT_EQ(ask(1).status, 200);
  auto user_full = ask(1);
  EXPECT_EQ(user_full.status, 429);
  EXPECT_EQ(body(user_full)["detail"], "同时运行的 AI 任务已达上限（2），请稍后再试");
  EXPECT_EQ(ask(2).status, 200);
  auto company_full = ask(5);
  EXPECT_EQ(company_full.status, 429);
  EXPECT_EQ(body(company_full)["detail"], "同时运行的 AI 任务已达上限（3），请稍后再试");
  // A refused question leaves no row.
  EXPECT_EQ(storage::count(domains::hr::agent_runs_table()), 3);
  // The three accepted runs are all parked at once here, before the gate opens.
  ASSERT_TRUE(wait_entered(3));
  release_all();
  ASSERT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));
  // Finished runs give their places back.
  EXPECT_EQ(ask(1).status, 200);
  EXPECT_EQ(ask(5).status, 200);
}

TEST_F(AgentApiTest, AQuestionAboutACandidateCarriesItForTheActingTools) {
  storage::insert(domains::hr::candidates_table(),
                  {{"data_id", "abc"}, {"tenant_id", "coA"}, {"owner_user_id", 1}});
  // The model calls a probe once, then answers; the probe keeps the extras.
  struct Probe : agent::Tool {
    Probe()
        : agent::Tool(agent::ToolDef::from_json({{"name", "x.probe"},
                                                 {"description", "probe"},
                                                 {"input_schema", {{"type", "object"}}}})) {}
    // Runs on the run's thread, so the lock protects seen against the test thread that reads it at
    // the end.
    Json call(const Json&, const agent::ToolContext& ctx, const agent::ProgressFn&) override {
      std::lock_guard lock(mu);
      seen.push_back(ctx.extras);
      return Json{{"ok", true}};
    }
    std::mutex mu;
    std::vector<Json> seen;
  };
  auto probe = std::make_shared<Probe>();
  tools_.register_tool(probe);
  // Shared ownership, because the collaborators that hold the model are dropped in TearDown, after
  // this test's locals are gone.
  auto turns = std::make_shared<std::atomic<int>>(0);
  collab_.reset();
  collab_.emplace(agent_service::AgentRunCollaborators{
      .make_llm_call =
          [turns](const core::CancelToken&) -> agent_runtime::LLMCall {
        return [turns](const Json&, const Json&, const Json&) {
          ai::LLMResponse r;
          // Even calls ask for the tool and odd ones answer. The first run uses calls 0 and 1, the
          // second 2 and 3. This works only while the runs do not overlap, hence the wait for idle
          // between the two questions.
          if (turns->fetch_add(1) % 2 == 0) {
            // The model names the tool "x__probe", while it is registered as "x.probe".
            r.tool_calls.push_back(ai::LLMToolCall{"p1", "x__probe", Json::object()});
            r.finish_reason = "tool_calls";
          } else {
            r.content = "好";
          }
          return r;
        };
      },
      .tools = &tools_});
  ASSERT_EQ(call("POST", "/api/agent/hr_adhoc", person(1), {{"query", "q"}, {"data_id", "abc"}}).status,
            200);
  ASSERT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));
  ASSERT_EQ(call("POST", "/api/agent/hr_adhoc", person(1), {{"query", "q"}}).status, 200);
  ASSERT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));
  std::lock_guard lock(probe->mu);
  // One probe call per run, in the order asked: first the question with a candidate, then the one
  // without.
  ASSERT_EQ(probe->seen.size(), 2u);
  // Not under "data_id": that key makes a per-candidate run, which would
  // need a scene an ad-hoc run never reads.
  // HR's own words ride along: the acting tools check whom they name.
  EXPECT_EQ(probe->seen[0], (Json{{"adhoc_data_id", "abc"}, {"adhoc_query", "q"}}));
  EXPECT_EQ(probe->seen[1], (Json{{"adhoc_query", "q"}}));
}

}  // namespace
}  // namespace korvana::webapp
