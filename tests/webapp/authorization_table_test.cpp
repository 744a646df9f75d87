// Who may do what on the cloud server: one table of requests, each sent by
// every kind of caller to the whole remote application on loopback, with
// the status each must get. A new route is a new row.
//
// Company A ("coA"): H1 ("hr", team 11) owns candidate a-h1, H2 ("hr",
// team 12) owns a-h2, L2 leads team 12, V is a "viewer"; the client
// credential is H1's agent token. Company B ("coB") has its own admin and
// candidate b-1.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/agent_service/agent_runner.hpp"
#include "src/agent_service/run_registry.hpp"
#include "src/auth/security.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/product.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/wait.hpp"
#include "webapp/app.hpp"
#include "webapp/pages.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;

enum Caller { kOwn, kOtherHr, kOtherLeader, kViewer, kClient, kOtherCompany, kAnonymous, kCallers };
constexpr std::array<const char*, kCallers> kCallerNames = {
    "own hr", "another hr", "leader of another team", "viewer", "client credential",
    "another company's admin", "no credential"};

using Expect = std::array<int, kCallers>;

struct Row {
  const char* method;
  std::string path;
  Json body;
  Expect expect;  // per caller, in Caller order
};

class AuthorizationTableTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    env().set("DEPLOY_MODE", "remote");
    env().set("JWT_SECRET", "authorization-table-secret");
    env().set("SYNC_TOKEN", "legacy-sync-token");  // configured: a missing credential is 401
    for (const char* key : {"DEEPSEEK_API_KEY", "OPENROUTER_API_KEY", "SYNC_SERVER_URL"})
      env().unset(key);
    auth::reset_credentials_for_tests();
    storage::init_db();
    domains::hr::install_hr_product();
    seed();
    // A run that starts ends at once: no chat client.
    collab_.emplace(agent_service::AgentRunCollaborators{
        .make_llm_call = [](const core::CancelToken&) -> agent_runtime::LLMCall {
          throw std::runtime_error("no chat client in this test");
        },
        .tools = &tools_});
    AppOptions options;
    options.remote = true;
    options.static_folder = static_dir();
    options.identity = default_identity_source();
    ::testing::internal::CaptureStdout();
    app_ = build_app(options);
    ::testing::internal::GetCapturedStdout();
    server_ = std::make_unique<http::Server>(*app_);
    server_->start();
  }
  void TearDown() override {
    EXPECT_TRUE(agent_service::run_registry().wait_idle(korvana::testing::kHangGuard));
    server_->stop(1s);
    server_.reset();
    app_.reset();
    collab_.reset();
    auth::reset_credentials_for_tests();
    RepoTest::TearDown();
  }

  void seed() {
    namespace hr = domains::hr;
    for (const char* co : {"coA", "coB"}) {
      storage::insert(storage::companies_table(), {{"id", co}, {"name", co}});
      storage::insert(storage::company_products_table(), {{"company_id", co}, {"product", "hr"}});
    }
    struct User {
      int64_t id;
      const char* company;
      const char* role;
      int64_t team;  // 0: none
    };
    for (const User& u : {User{1, "coA", "hr", 11}, User{2, "coA", "hr", 12},
                          User{3, "coA", "hr_leader", 12}, User{4, "coA", "viewer", 0},
                          User{5, "coB", "admin", 0}, User{6, "coA", "company_admin", 0}}) {
      storage::insert(storage::users_table(), {{"id", u.id},
                                               {"company_id", u.company},
                                               {"password_hash", "x"},
                                               {"role", u.role},
                                               {"phone", "1390000000" + std::to_string(u.id)}});
      storage::insert(storage::user_product_roles_table(), {{"company_id", u.company},
                                                            {"user_id", u.id},
                                                            {"product", "hr"},
                                                            {"role", u.role}});
      if (u.team) {
        storage::insert(storage::team_memberships_table(),
                        {{"tenant_id", u.company}, {"team_id", u.team}, {"user_id", u.id}});
      }
    }
    for (int64_t team : {11, 12}) {
      storage::insert(storage::teams_table(), {{"id", team},
                                               {"tenant_id", "coA"},
                                               {"name", "team" + std::to_string(team)},
                                               {"leader_user_id", team == 12 ? 3 : 1}});
    }
    const auth::AgentToken token = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", 1},
                                                    {"token_hash", token.token_hash},
                                                    {"token_prefix", token.display_prefix}});
    client_token_ = token.plain;
    // A second token of company A, for the revocation row.
    const auth::AgentToken spare = auth::generate_agent_token();
    spare_token_id_ = storage::insert(storage::agent_tokens_table(),
                                      {{"company_id", "coA"},
                                       {"user_id", 2},
                                       {"token_hash", spare.token_hash},
                                       {"token_prefix", spare.display_prefix}});

    struct Cand {
      const char* data_id;
      const char* tenant;
      int64_t owner, team, job;
    };
    for (const Cand& c : {Cand{"a-h1", "coA", 1, 11, 1}, Cand{"a-h2", "coA", 2, 12, 2},
                          Cand{"b-1", "coB", 5, 0, 3}}) {
      storage::insert(hr::jobs_table(), {{"id", c.job},
                                         {"tenant_id", c.tenant},
                                         {"title", std::string("job ") + c.data_id},
                                         {"owner_user_id", c.owner},
                                         {"team_id", c.team ? Json(c.team) : Json()},
                                         {"is_active", true}});
      storage::insert(hr::candidates_table(), {{"data_id", c.data_id},
                                               {"tenant_id", c.tenant},
                                               {"name", std::string("name ") + c.data_id},
                                               {"owner_user_id", c.owner},
                                               {"team_id", c.team ? Json(c.team) : Json()},
                                               {"job_id", c.job}});
      storage::insert(hr::interactions_table(),
                      {{"data_id", c.data_id}, {"tenant_id", c.tenant}, {"job_id", c.job},
                       {"status", "needs_human_followup"}});
    }
    // Interviews 1 (a-h1) and 2 (a-h2); H2's attempt 1 is bound to 2.
    for (int64_t id : {1, 2}) {
      storage::insert(hr::interview_record_table(),
                      {{"id", id},
                       {"tenant_id", "coA"},
                       {"data_id", id == 1 ? "a-h1" : "a-h2"},
                       {"round", 1},
                       {"status", "scheduled"},
                       {"match_code", "MC" + std::to_string(id)},
                       {"exam_attempt_id", id == 2 ? Json(1) : Json()}});
      storage::insert(hr::exam_session_table(), {{"id", id},
                                                 {"tenant_id", "coA"},
                                                 {"token", "tok" + std::to_string(id)},
                                                 {"test_type", "combined"},
                                                 {"question_ids_json", Json::array()},
                                                 {"team_id", id == 1 ? 11 : 12},
                                                 {"is_active", true}});
    }
    storage::insert(hr::exam_attempt_table(), {{"id", 1},
                                               {"tenant_id", "coA"},
                                               {"session_id", 2},
                                               {"data_id", "a-h2"},
                                               {"candidate_name", "name a-h2"}});
    storage::insert(hr::auto_invite_sessions_table(),
                    {{"id", 1}, {"tenant_id", "coA"}, {"data_id", "a-h2"}, {"status", "waiting_reply"}});
  }

  std::string credential(Caller who) const {
    switch (who) {
      case kOwn: return auth::issue_access_token(1, "coA", "hr");
      case kOtherHr: return auth::issue_access_token(2, "coA", "hr");
      case kOtherLeader: return auth::issue_access_token(3, "coA", "hr_leader");
      case kViewer: return auth::issue_access_token(4, "coA", "viewer");
      case kClient: return client_token_;
      case kOtherCompany: return auth::issue_access_token(5, "coB", "admin");
      default: return "";
    }
  }

  core::HttpResponse call(Caller who, const std::string& method, const std::string& path,
                          const Json& body = nullptr, const http::Headers& extra = {}) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    const std::string bearer = credential(who);
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    for (const auto& h : extra) req.headers.push_back(h);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }

  // An ad-hoc run of company A about `data_id`, owned by `owner`, whose one
  // turn called db.get_candidate on each of `read`.
  void seed_adhoc_run(const std::string& id, const std::string& data_id, int64_t owner,
                      const std::vector<std::string>& read) {
    Json calls = Json::array();
    for (const std::string& r : read)
      calls.push_back({{"id", "t" + std::to_string(calls.size())},
                       {"name", "db.get_candidate"},
                       {"arguments", {{"data_id", r}}}});
    storage::insert(domains::hr::agent_runs_table(),
                    {{"id", id},
                     {"tenant_id", "coA"},
                     {"trigger", "hr_adhoc"},
                     {"data_id", data_id},
                     {"status", "done"},
                     {"owner_user_id", owner},
                     {"final_response", "候选人电话 13900000002"},
                     {"turns_json", dump_stored(Json::array({Json{{"turn_index", 1},
                                                                   {"assistant_tool_calls", calls}}}))},
                     {"started_at", core::to_stored_text(core::now_utc())}});
  }

  void run_table(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      for (int who = 0; who < kCallers; ++who) {
        const auto r = call(static_cast<Caller>(who), row.method, row.path, row.body);
        EXPECT_EQ(r.status, row.expect[who])
            << row.method << " " << row.path << " as " << kCallerNames[who] << ": " << r.body;
      }
    }
  }

  agent::Registry tools_;
  std::optional<agent_service::ScopedAgentRunCollaborators> collab_;
  std::unique_ptr<http::App> app_;
  std::unique_ptr<http::Server> server_;
  std::string client_token_;
  int64_t spare_token_id_ = 0;
};

// Every caller against one route of each family. Columns: own hr, another
// hr, leader of another team, viewer, client credential, another company's
// admin, no credential.
TEST_F(AuthorizationTableTest, EveryRouteFamilyAgainstEveryCaller) {
  const Json decide = {{"decision", "pending"}};
  seed_adhoc_run("run-a-h1", "a-h1", 6, {"a-h1"});
  const std::vector<Row> rows = {
      // HR API: candidate rows (read, update), interview rows (read,
      // create, update), the operator's routes and the lists.
      {"GET", "/api/candidates/a-h1/timeline", nullptr, {200, 403, 403, 200, 403, 404, 401}},
      {"GET", "/api/candidates/a-h1/hr-feedback", nullptr, {200, 403, 403, 200, 403, 404, 401}},
      {"POST", "/api/candidates/a-h1/final-decision", decide, {200, 403, 403, 403, 403, 404, 401}},
      {"GET", "/api/candidates/a-h1/interviews", nullptr, {200, 403, 403, 200, 403, 404, 401}},
      {"GET", "/api/interviews/1", nullptr, {200, 403, 403, 200, 403, 404, 401}},
      {"PATCH", "/api/interviews/1", {{"location", "room 1"}}, {200, 403, 403, 403, 403, 404, 401}},
      {"POST", "/api/feishu/sync-now", Json::object(), {403, 403, 403, 403, 403, 403, 401}},
      {"GET", "/api/profiles/list", nullptr, {200, 200, 200, 200, 200, 200, 401}},
      // The attempt of H2's candidate cannot be moved onto H1's record.
      {"POST", "/api/exam-attempts/1/bind-interview", {{"interview_id", 1}},
       {403, 403, 403, 403, 403, 404, 401}},
      // Exam routes.
      {"GET", "/api/exam/sessions", nullptr, {200, 200, 200, 200, 200, 200, 401}},
      // Agent routes: runs on candidates out of sight never start.
      {"POST", "/api/agent/hr_adhoc", {{"query", "看看"}, {"data_id", "a-h2"}},
       {403, 200, 200, 403, 403, 404, 401}},
      {"POST", "/api/agent/hr_adhoc", {{"query", "看看"}, {"boss_account_owner_user_id", 2}},
       {403, 200, 403, 403, 403, 403, 401}},
      {"POST", "/api/agent/process_candidates",
       {{"owner_user_id", 2}, {"candidates", Json::array({Json{{"data_id", "a-h2"}}})}},
       {403, 200, 200, 403, 200, 403, 401}},
      {"GET", "/api/agent/runs", nullptr, {200, 200, 200, 200, 403, 200, 401}},
      {"GET", "/api/agent/runs/run-a-h1", nullptr, {200, 404, 404, 200, 403, 404, 401}},
      // The company's own mailbox: company administrators only.
      {"GET", "/api/config/mailbox", nullptr, {403, 403, 403, 403, 403, 200, 401}},
      {"POST", "/api/config/mailbox", {{"updates", Json::object()}}, {403, 403, 403, 403, 403, 200, 401}},
      // Sync routes: client credentials only.
      {"GET", "/api/sync/jobs", nullptr, {401, 401, 401, 401, 200, 401, 401}},
      {"POST", "/api/sync/candidate", {{"data_id", "b-1"}, {"name", "x"}},
       {401, 401, 401, 401, 403, 401, 401}},
      // Agent tokens: a read-only role neither makes nor revokes one.
      {"POST", "/api/auth/agent-tokens", Json::object(), {200, 200, 200, 403, 401, 200, 401}},
      {"DELETE", "/api/auth/agent-tokens/" + std::to_string(spare_token_id_), nullptr,
       {200, 200, 200, 403, 401, 404, 401}},
      // Reserved switch-row names and jobs of another company.
      {"POST", "/api/auto-invite/rules", {{"name", "__auto_mode__"}},
       {400, 400, 400, 403, 400, 400, 401}},
      {"POST", "/api/auto-invite/rules", {{"name", "r"}, {"job_ids", Json::array({3})}},
       {400, 400, 400, 403, 400, 200, 401}},
      {"POST", "/api/auto-invite/rules", {{"name", "r"}, {"min_ai_score", 101}},
       {400, 400, 400, 403, 400, 400, 401}},
      {"POST", "/api/dashboard/auto-mode", {{"enabled", false}, {"min_ai_score", 101}},
       {400, 400, 400, 403, 400, 400, 401}},
  };
  run_table(rows);
}

// The faults one caller could use against a colleague, each shown on the
// rows it would have changed.
TEST_F(AuthorizationTableTest, ColleaguesRowsStayTheirs) {
  namespace hr = domains::hr;
  // A company admin's run about H1's candidate that also read H2's: H1 sees
  // the run, but not what it read and answered; a run that read only H1's
  // candidate shows its trace.
  seed_adhoc_run("admin-run", "a-h1", 6, {"a-h1", "a-h2"});
  seed_adhoc_run("admin-run-own", "a-h1", 6, {"a-h1"});
  const Json hidden = parse_json_or(call(kOwn, "GET", "/api/agent/runs/admin-run").body, nullptr);
  EXPECT_EQ(hidden["turns"], Json::array()) << hidden;
  EXPECT_EQ(hidden["final_response"], nullptr);
  EXPECT_EQ(hidden["trace_hidden"], true);
  for (const Json& item :
       parse_json_or(call(kOwn, "GET", "/api/agent/runs").body, nullptr)["items"]) {
    if (item["id"] == "admin-run") {
      EXPECT_EQ(item["final_response_preview"], nullptr);
    }
    if (item["id"] == "admin-run-own") {
      EXPECT_NE(item["final_response_preview"], nullptr);
    }
  }
  const Json shown = parse_json_or(call(kOwn, "GET", "/api/agent/runs/admin-run-own").body, nullptr);
  EXPECT_EQ(shown["turns"].size(), 1u) << shown;
  EXPECT_EQ(shown["trace_hidden"], false);
  const Json viewer = parse_json_or(call(kViewer, "GET", "/api/agent/runs/admin-run").body, nullptr);
  EXPECT_EQ(viewer["turns"].size(), 1u) << viewer;

  auto candidate = [](const char* id) {
    return *storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", id));
  };
  // The batch intake does not rewrite a candidate out of the caller's sight.
  auto batch = call(kOwn, "POST", "/api/agent/process_candidates",
                    {{"owner_user_id", 1},
                     {"candidates", Json::array({Json{{"data_id", "a-h2"}, {"name", "改名"}, {"job_id", 1}}})}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(parse_json_or(batch.body, nullptr),
            (Json{{"ok", true}, {"agent_run_ids", Json::array()}, {"spawned", 0}, {"skipped", 1}}));
  EXPECT_EQ(candidate("a-h2")["owner_user_id"], 2);
  EXPECT_EQ(candidate("a-h2")["name"], "name a-h2");
  EXPECT_EQ(call(kOwn, "GET", "/api/candidates/a-h2/timeline").status, 403);

  // An attempt without candidate or record may be bound; H2's may not.
  storage::insert(hr::exam_attempt_table(),
                  {{"id", 3}, {"tenant_id", "coA"}, {"session_id", 1}, {"candidate_name", "到场者"}});
  EXPECT_EQ(call(kOwn, "POST", "/api/exam-attempts/3/bind-interview", {{"interview_id", 1}}).status,
            200);
  EXPECT_EQ(call(kOwn, "POST", "/api/exam-attempts/1/bind-interview", {{"interview_id", 1}}).status,
            403);
  auto bound = storage::select_one(hr::interview_record_table(), storage::Where().eq("id", 2));
  EXPECT_EQ((*bound)["exam_attempt_id"], 1);

  // A batch booking that writes no record makes no exam session; another
  // team's session is not found.
  const int64_t sessions = storage::count(hr::exam_session_table(), storage::Where());
  auto none = call(kOwn, "POST", "/api/interviews/batch",
                   {{"data_ids", Json::array({"a-h2"})}, {"scheduled_at", "2026-12-20T10:00:00"}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(parse_json_or(none.body, nullptr)["auto_created_session"], nullptr);
  EXPECT_EQ(storage::count(hr::exam_session_table(), storage::Where()), sessions);
  EXPECT_EQ(call(kOwn, "POST", "/api/interviews/batch",
                 {{"data_ids", Json::array({"a-h1"})}, {"scheduled_at", "2026-12-20T10:00:00"},
                  {"exam_session_id", 2}})
                .status,
            404);
  auto booked = call(kOwn, "POST", "/api/interviews/batch",
                     {{"data_ids", Json::array({"a-h2", "a-h1"})}, {"round", 2},
                      {"scheduled_at", "2026-12-20T10:00:00"}});
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(parse_json_or(booked.body, nullptr)["count"], 1);
  EXPECT_EQ(storage::count(hr::exam_session_table(), storage::Where()), sessions + 1);

  // The switch rows are not the rules API's to make.
  auto reserved = call(kOwn, "POST", "/api/auto-invite/rules", {{"name", "__active_greeting__"}});
  EXPECT_EQ(reserved.status, 400);
  EXPECT_EQ(json_str(parse_json_or(reserved.body, nullptr), "detail"),
            "规则名 __active_greeting__ 为系统保留");
}

}  // namespace
}  // namespace korvana::webapp
