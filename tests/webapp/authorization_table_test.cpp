// Who may do what on the cloud server: one table of requests, each sent by
// every kind of caller to the whole remote application on loopback, with
// the status each must get. A new route is a new row.
//
// Company A ("coA"): H1 ("hr", team 11) owns candidate a-h1, H2 ("hr",
// team 12) owns a-h2, L2 leads team 12, V is a "viewer"; the client
// credential is H1's agent token. Company B ("coB") has its own admin and
// candidate b-1.
#include <gtest/gtest.h>

#include "src/domains/hr/repository/agent_runs.hpp"

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/agent_service/agent_runner.hpp"
#include "src/agent_service/run_registry.hpp"
#include "src/auth/accounts.hpp"
#include "src/auth/authz_write.hpp"
#include "src/auth/security.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/interview/assist.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/wait.hpp"
#include "tests/webapp/test_identity.hpp"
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
    domains::hr::product::install_hr_product();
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
      test_identity::insert_product_user(u.id, u.company, u.role, u.team,
                                         {{"phone", "1390000000" + std::to_string(u.id)}});
    }
    // The operator (no product role), a user of company A without a
    // product role, and a disabled "hr" user of team 11.
    storage::insert(storage::users_table(), {{"id", 7},
                                             {"company_id", "coA"},
                                             {"password_hash", "x"},
                                             {"role", "super_admin"},
                                             {"phone", "13900000007"}});
    storage::insert(storage::users_table(), {{"id", 8},
                                             {"company_id", "coA"},
                                             {"password_hash", "x"},
                                             {"role", "hr"},
                                             {"phone", "13900000008"}});
    storage::insert(storage::users_table(), {{"id", 9},
                                             {"company_id", "coA"},
                                             {"password_hash", "x"},
                                             {"role", "hr"},
                                             {"status", "disabled"},
                                             {"phone", "13900000009"}});
    storage::insert(storage::user_product_roles_table(),
                    {{"company_id", "coA"}, {"user_id", 9}, {"product", "hr"}, {"role", "hr"}});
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
                       {"status", "greeted"}});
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
  // An ad-hoc run that read `read`; with `filled`, its list columns are
  // filled as at start-up (a row written before they existed until then).
  void seed_adhoc_run(const std::string& id, const std::string& data_id, int64_t owner,
                      const std::vector<std::string>& read, bool filled = true) {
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
    if (filled) domains::hr::repo::backfill_agent_run_list_columns();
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
      // The live transcript: read like the record, written like it.
      {"GET", "/api/interviews/1/asr/transcript", nullptr, {200, 403, 403, 200, 403, 404, 404}},
      {"POST", "/api/interviews/1/asr/consent", Json::object(), {200, 403, 403, 403, 403, 404, 401}},
      {"POST", "/api/interviews/1/asr/transcript",
       {{"voice_id", "v1"}, {"index", 0}, {"text", "你好"}, {"speaker_id", 0}},
       {200, 403, 403, 403, 403, 404, 401}},
      {"POST", "/api/interviews/1/asr/swap-roles", Json::object(), {200, 403, 403, 403, 403, 404, 401}},
      {"POST", "/api/feishu/sync-now", Json::object(), {403, 403, 403, 403, 403, 403, 401}},
      {"GET", "/api/profiles/list", nullptr, {200, 200, 200, 200, 200, 200, 401}},
      // The attempt of H2's candidate cannot be moved onto H1's record.
      {"POST", "/api/exam-attempts/1/bind-interview", {{"interview_id", 1}},
       {403, 403, 403, 403, 403, 404, 401}},
      // Exam routes.
      {"GET", "/api/exam/sessions", nullptr, {200, 200, 200, 200, 200, 200, 401}},
      // A session's QR code shows its taker link, open like the taker page.
      {"GET", "/api/exam/qr/tok1", nullptr, {200, 200, 200, 200, 200, 200, 200}},
      {"GET", "/api/exam/qr/no-such-token", nullptr, {404, 404, 404, 404, 404, 404, 404}},
      // Confirming a name-only match: only who sees the session and the
      // candidate reaches the attempt (bound by phone: nothing to confirm);
      // the client credential has its user's sight.
      {"POST", "/api/exam/attempts/1/confirm-match", Json::object(),
       {404, 400, 400, 403, 404, 404, 401}},
      // Agent routes: runs on candidates out of sight never start.
      {"POST", "/api/agent/hr_adhoc", {{"query", "看看"}, {"data_id", "a-h2"}},
       {403, 200, 200, 403, 403, 404, 401}},
      {"POST", "/api/agent/hr_adhoc", {{"query", "看看"}, {"boss_account_owner_user_id", 2}},
       {403, 200, 403, 403, 403, 403, 401}},
      // A client credential acts with its user's sight: H1's token may not
      // run a batch for H2.
      {"POST", "/api/agent/process_candidates",
       {{"owner_user_id", 2}, {"candidates", Json::array({Json{{"data_id", "a-h2"}}})}},
       {403, 200, 200, 403, 403, 403, 401}},
      {"GET", "/api/agent/runs", nullptr, {200, 200, 200, 200, 403, 200, 401}},
      {"GET", "/api/agent/runs/run-a-h1", nullptr, {200, 404, 404, 200, 403, 404, 401}},
      // An action sent to H2's site account on H1's candidate: H1 names
      // only their own account.
      {"POST", "/api/action-queue/enqueue",
       {{"data_id", "a-h1"}, {"action_type", "send_greeting"},
        {"payload", {{"boss_account_owner_user_id", 2}}}},
       {403, 404, 404, 403, 403, 404, 401}},
      // The company's own mailbox: company administrators only.
      {"GET", "/api/config/mailbox", nullptr, {403, 403, 403, 403, 403, 200, 401}},
      {"POST", "/api/config/mailbox", {{"updates", Json::object()}}, {403, 403, 403, 403, 403, 200, 401}},
      // Sync routes: client credentials only.
      {"GET", "/api/sync/jobs", nullptr, {401, 401, 401, 401, 200, 401, 401}},
      {"POST", "/api/sync/candidate", {{"data_id", "b-1"}, {"name", "x"}},
       {401, 401, 401, 401, 403, 401, 401}},
      // Agent tokens: a read-only role neither makes nor revokes one; a
      // token (here H2's) is revoked by its owner or a company administrator.
      {"POST", "/api/auth/agent-tokens", Json::object(), {200, 200, 200, 403, 401, 200, 401}},
      {"DELETE", "/api/auth/agent-tokens/" + std::to_string(spare_token_id_), nullptr,
       {403, 200, 403, 403, 401, 404, 401}},
      // Reserved switch-row names and jobs of another company.
      {"POST", "/api/auto-invite/rules", {{"name", "__auto_mode__"}},
       {400, 400, 400, 403, 400, 400, 401}},
      {"POST", "/api/auto-invite/rules", {{"name", "r"}, {"job_ids", Json::array({3})}},
       {400, 400, 400, 403, 400, 200, 401}},
      {"POST", "/api/auto-invite/rules", {{"name", "r"}, {"min_ai_score", 101}},
       {400, 400, 400, 403, 400, 400, 401}},
      {"POST", "/api/dashboard/auto-mode", {{"enabled", false}, {"min_ai_score", 101}},
       {400, 400, 400, 403, 400, 400, 401}},
      // Company B's job: missing for every caller of company A (H1's client
      // acts as H1), nothing deleted; then deleted by its own company.
      {"DELETE", "/api/jobs/3", nullptr, {404, 404, 404, 403, 404, 200, 401}},
  };
  run_table(rows);
  // The sentence H1 posted woke the interview assistant; it ends before the
  // database goes.
  domains::hr::interview::wait_assist_idle();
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
  // A row whose named candidates are not yet filled stays hidden until
  // they are: the trace is never read to decide.
  seed_adhoc_run("admin-run-old", "a-h1", 6, {"a-h1"}, false);
  EXPECT_EQ(parse_json_or(call(kOwn, "GET", "/api/agent/runs/admin-run-old").body,
                          nullptr)["trace_hidden"],
            true);
  domains::hr::repo::backfill_agent_run_list_columns();
  EXPECT_EQ(parse_json_or(call(kOwn, "GET", "/api/agent/runs/admin-run-old").body,
                          nullptr)["trace_hidden"],
            false);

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


// Client credentials act within their user's sight. The callers: the token
// H1 ("hr", team 11) minted; H2's token got through an install link ("hr",
// team 12); the leader L2's token (team 12) whose device holds, and last
// held, H1's site account; the viewer's token; the company admin's token;
// the shared sync token (company-wide, in "default").
class ClientSightTableTest : public AuthorizationTableTest {
 protected:
  enum ClientCaller { kH1, kH2Install, kLeaderClient, kViewerClient, kAdminClient, kLegacy, kClients };
  static constexpr std::array<const char*, kClients> kClientNames = {
      "H1's token", "H2's install-link token", "leader's token holding H1's account",
      "viewer's token", "company admin's token", "shared sync token"};
  using ClientExpect = std::array<int, kClients>;
  struct ClientRow {
    const char* method;
    std::string path;
    Json body;
    ClientExpect expect;
  };

  void SetUp() override {
    AuthorizationTableTest::SetUp();
    namespace hr = domains::hr;
    // H1 mints a token on the web application.
    auto minted = call(kOwn, "POST", "/api/auth/agent-tokens", {{"name", "H1 的电脑"}});
    ASSERT_EQ(minted.status, 200) << minted.body;
    tokens_[kH1] = json_str(parse_json_or(minted.body, nullptr), "token");
    // H2 makes an install link and a client consumes it.
    auto link = call(kOtherHr, "POST", "/api/me/install-link", {{"device_name", "H2 的电脑"}});
    ASSERT_EQ(link.status, 200) << link.body;
    auto consumed = call(kAnonymous, "POST",
                         "/api/install/" + json_str(parse_json_or(link.body, nullptr), "code") +
                             "/consume",
                         Json::object());
    ASSERT_EQ(consumed.status, 200) << consumed.body;
    tokens_[kH2Install] = json_str(parse_json_or(consumed.body, nullptr), "agent_token");
    for (auto [who, user] : {std::pair{kLeaderClient, 3}, std::pair{kViewerClient, 4},
                             std::pair{kAdminClient, 6}}) {
      const auth::AgentToken t = auth::generate_agent_token();
      storage::insert(storage::agent_tokens_table(),
                      {{"company_id", "coA"},
                       {"user_id", user},
                       {"token_hash", t.token_hash},
                       {"token_prefix", t.display_prefix},
                       {"device_id", who == kLeaderClient ? Json(30) : Json()}});
      tokens_[who] = t.plain;
    }
    // The leader's computer runs H1's account: it holds the lock now.
    storage::insert(storage::devices_table(),
                    {{"id", 30}, {"tenant_id", "coA"}, {"uuid", "leader-device"}, {"primary_user_id", 3}});
    storage::insert(storage::devices_table(),
                    {{"id", 31}, {"tenant_id", "coA"}, {"uuid", "h1-device-0"}, {"primary_user_id", 1}});
    storage::update(storage::agent_tokens_table(), {{"device_id", 31}},
                    storage::Where().eq("user_id", 1));
    account_id_ = storage::insert(hr::boss_accounts_table(),
                                  {{"tenant_id", "coA"},
                                   {"owner_user_id", 1},
                                   {"phone", "13900000001"},
                                   {"locked_by_device_id", 30},
                                   {"last_holder_device_id", 30},
                                   {"last_holder_user_id", 3},
                                   {"locked_at", storage::now_text()}});
  }

  core::HttpResponse client_call(ClientCaller who, const std::string& method,
                                 const std::string& path, const Json& body = nullptr) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    if (who == kLegacy)
      req.headers.emplace_back("X-Sync-Token", "legacy-sync-token");
    else
      req.headers.emplace_back("Authorization", "Bearer " + tokens_[who]);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  Json client_json(ClientCaller who, const std::string& method, const std::string& path,
                   const Json& body = nullptr) {
    auto r = client_call(who, method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << " as " << kClientNames[who] << ": " << r.body;
    return parse_json_or(r.body, nullptr);
  }

  std::array<std::string, kClients> tokens_;
  int64_t account_id_ = 0;
};

TEST_F(ClientSightTableTest, EverySyncWriteAgainstEveryClientCredential) {
  // Each candidate with its own job: a batch item's job also sets the
  // candidate's team.
  auto batch = [](int64_t owner, const char* data_id, int64_t job) {
    return Json{{"owner_user_id", owner},
                {"candidates", Json::array({Json{{"data_id", data_id}, {"name", "接管"}, {"job_id", job}}})}};
  };
  // Columns: H1, H2 (install link), leader holding H1's account, viewer,
  // company admin, shared sync token.
  const std::vector<ClientRow> rows = {
      {"POST", "/api/sync/candidate", {{"data_id", "a-h2"}, {"name", "x"}}, {403, 200, 200, 403, 200, 403}},
      {"POST", "/api/sync/candidate", {{"data_id", "a-h1"}, {"name", "x"}}, {200, 403, 200, 403, 200, 403}},
      {"POST", "/api/sync/interaction", {{"data_id", "a-h2"}, {"ai_score", 1}},
       {403, 200, 200, 403, 200, 403}},
      {"POST", "/api/sync/candidate_profile_v2", {{"data_id", "a-h2"}}, {403, 200, 200, 403, 200, 403}},
      {"POST", "/api/sync/conversation",
       {{"data_id", "a-h2"}, {"messages", Json::array({{{"role", "self"}, {"text", "你好"}}})}},
       {403, 200, 200, 403, 200, 403}},
      {"POST", "/api/sync/auto-invite/inbound-message",
       {{"data_id", "a-h2"}, {"text", "可以"}, {"msg_hash", "m1"}}, {403, 200, 200, 403, 200, 403}},
      {"POST", "/api/sync/auto-invite/interview-response", {{"data_id", "a-h1"}, {"response", "accepted"}},
       {200, 403, 200, 403, 200, 403}},
      {"POST", "/api/sync/candidate", {{"data_id", "b-1"}}, {403, 403, 403, 403, 403, 403}},
      {"POST", "/api/agent/process_candidates", batch(2, "a-h2", 2), {403, 200, 200, 403, 200, 403}},
      {"POST", "/api/agent/process_candidates", batch(1, "a-h1", 1), {200, 403, 200, 403, 200, 403}},
      {"POST", "/api/sync/candidate-state-batch", {{"data_ids", Json::array({"a-h1", "a-h2"})}},
       {200, 200, 200, 200, 200, 200}},
      {"GET", "/api/sync/jobs", nullptr, {200, 200, 200, 200, 200, 200}},
      {"GET", "/api/action-queue/pending", nullptr, {200, 200, 200, 200, 200, 200}},
      // A token bound to no device (H2's, the viewer's) does not speak for
      // the leader's device; the company admin's may.
      {"POST", "/api/sync/boss-accounts/" + std::to_string(account_id_) + "/heartbeat",
       {{"device_id", 30}}, {403, 403, 200, 403, 200, 403}},
      // Last: the company admin takes H1's device over.
      {"POST", "/api/sync/device-register", {{"device_uuid", "h1-device-0"}},
       {200, 403, 403, 403, 200, 401}},
  };
  for (const ClientRow& row : rows) {
    for (int who = 0; who < kClients; ++who) {
      const auto r = client_call(static_cast<ClientCaller>(who), row.method, row.path, row.body);
      EXPECT_EQ(r.status, row.expect[who])
          << row.method << " " << row.path << " " << dump_http(row.body) << " as "
          << kClientNames[who] << ": " << r.body;
    }
  }
  // Nothing of H2's candidate moved to another owner or team.
  auto a_h2 = *storage::select_one(domains::hr::candidates_table(), storage::Where().eq("data_id", "a-h2"));
  EXPECT_EQ(a_h2["owner_user_id"], 2);
  EXPECT_EQ(a_h2["team_id"], 12);
}

// What each client is offered: the state batch never leaves out a key the
// company holds, the pending list and the claim follow the account owner,
// and a running action is reported by the device that claimed it.
TEST_F(ClientSightTableTest, ClientsAreOfferedOnlyTheirOwnersWork) {
  namespace hr = domains::hr;
  Json h1_items = client_json(kH1, "POST", "/api/sync/candidate-state-batch",
                              {{"data_ids", Json::array({"a-h1", "a-h2", "b-1"})}})["items"];
  EXPECT_EQ(h1_items["a-h2"], (Json{{"hands_off", true}}));
  EXPECT_EQ(h1_items["a-h1"]["interaction_status"], "greeted");
  EXPECT_FALSE(h1_items.contains("b-1"));
  EXPECT_EQ(client_json(kH1, "GET", "/api/sync/auto-invite/active-session?data_id=a-h2"),
            (Json{{"session_id", nullptr}}));
  EXPECT_EQ(client_json(kH2Install, "GET",
                        "/api/sync/auto-invite/active-session?data_id=a-h2")["session_id"],
            1);
  // Pulls stay company-wide: H1's client gets H2's job too.
  EXPECT_EQ(client_json(kH1, "GET", "/api/sync/jobs")["count"], 2);

  auto action = [](const char* data_id, const char* type, Json payload) {
    return storage::insert(hr::pending_action_table(), {{"tenant_id", "coA"},
                                                        {"data_id", data_id},
                                                        {"action_type", type},
                                                        {"payload_json", payload},
                                                        {"status", "pending"}});
  };
  const int64_t publish_h1 = action("job:1", "publish_job", {{"boss_account_owner_user_id", 1}});
  const int64_t greet_h2 = action("a-h2", "send_greeting", Json::object());  // owner: job 2's
  const int64_t batch = action("batch:1,2", "process_candidates", Json::object());  // no owner
  const int64_t browser_h2 =
      action("a-h2", "browser.open", {{"boss_account_owner_user_id", "2"}});
  auto offered = [&](ClientCaller who) {
    std::set<int64_t> ids;
    const Json page = client_json(who, "GET", "/api/action-queue/pending?limit=20");
    for (const Json& item : page["items"]) ids.insert(item["id"].get<int64_t>());
    return ids;
  };
  EXPECT_EQ(offered(kH1), (std::set<int64_t>{publish_h1, batch}));
  EXPECT_EQ(offered(kH2Install), (std::set<int64_t>{greet_h2, batch, browser_h2}));
  EXPECT_EQ(offered(kLeaderClient), (std::set<int64_t>{publish_h1, greet_h2, batch, browser_h2}));
  EXPECT_EQ(offered(kViewerClient), std::set<int64_t>{});
  EXPECT_EQ(offered(kAdminClient).size(), 4u);
  EXPECT_EQ(offered(kLegacy), std::set<int64_t>{});  // "default" has none

  EXPECT_EQ(client_call(kH1, "POST", "/api/action-queue/" + std::to_string(greet_h2) + "/claim").status,
            409);
  // The leader's device claims H2's greeting; only that device reports it.
  EXPECT_EQ(client_call(kLeaderClient, "POST", "/api/action-queue/" + std::to_string(greet_h2) + "/claim")
                .status,
            200);
  auto foreign = client_call(kAdminClient, "POST",
                             "/api/action-queue/" + std::to_string(greet_h2) + "/result",
                             {{"success", true}});
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(json_str(parse_json_or(foreign.body, nullptr), "detail"),
            "action " + std::to_string(greet_h2) + " 已被其他设备领取");
  EXPECT_EQ(client_call(kLeaderClient, "POST",
                        "/api/action-queue/" + std::to_string(greet_h2) + "/result",
                        {{"success", true}})
                .status,
            200);
  // An action claimed by a token without a device is reported by that
  // token only.
  ASSERT_EQ(client_call(kAdminClient, "POST", "/api/action-queue/" + std::to_string(batch) + "/claim")
                .status,
            200);
  EXPECT_EQ(client_call(kH1, "POST", "/api/action-queue/" + std::to_string(batch) + "/result",
                        {{"success", false}})
                .status,
            409);
  EXPECT_EQ(client_call(kAdminClient, "POST", "/api/action-queue/" + std::to_string(batch) + "/result",
                        {{"success", false}})
                .status,
            200);
}

// The flows a client keeps: the leader's client keeps pushing H1's
// account's candidates after it released the lock; a candidate whose
// owner HR moved is answered hands-off; new keys belong to the token's user.
TEST_F(ClientSightTableTest, ALeadersClientKeepsTheAccountItLastHeldAndMovedCandidatesTurnHandsOff) {
  namespace hr = domains::hr;
  auto release = client_call(kLeaderClient, "POST",
                             "/api/sync/boss-accounts/" + std::to_string(account_id_) + "/release",
                             {{"device_id", 30}});
  ASSERT_EQ(release.status, 200) << release.body;
  auto account = *storage::select_one(hr::boss_accounts_table(), storage::Where().eq("id", account_id_));
  EXPECT_TRUE(account["locked_by_device_id"].is_null());
  EXPECT_EQ(account["last_holder_device_id"], 30);
  EXPECT_EQ(client_call(kLeaderClient, "POST", "/api/sync/candidate", {{"data_id", "a-h1"}, {"name", "y"}})
                .status,
            200);

  // HR moves a-h1 from H1 to H2 (team 12): H1's client leaves it alone.
  storage::update(hr::candidates_table(), {{"owner_user_id", 2}, {"team_id", 12}},
                  storage::Where().eq("data_id", "a-h1"));
  EXPECT_EQ(client_json(kH1, "POST", "/api/sync/candidate-state-batch",
                        {{"data_ids", Json::array({"a-h1"})}})["items"]["a-h1"],
            (Json{{"hands_off", true}}));
  EXPECT_EQ(client_call(kH1, "POST", "/api/sync/interaction", {{"data_id", "a-h1"}, {"status", "rejected"}})
                .status,
            403);
  // A key the company does not hold yet is the token user's.
  EXPECT_EQ(client_json(kLeaderClient, "POST", "/api/sync/candidate", {{"data_id", "local-only-1"}})
                ["owner_user_id"],
            3);
}

// A computer handed from H2 to H1: H2's client claimed H2's site account
// (held now, or claimed and released) and an action on H2's candidate; H2
// leaves, the token is revoked, and H1 registers the same device with a
// token of its own. H1's client then sees H2's candidate as hands-off,
// writes nothing of it; the action the computer was running under H2 stays
// claimed by the computer, which alone can end it with its report, whether
// the lock was live or had lapsed.
TEST_F(ClientSightTableTest, ADeviceHandedToAnotherUserCarriesNoneOfTheFormerUsersSight) {
  namespace hr = domains::hr;
  for (const bool lock_live : {true, false}) {
    SCOPED_TRACE(lock_live ? "lock still held" : "lock released");
    const std::string uuid = lock_live ? "shared-pc-live" : "shared-pc-released";
    // H2's client: a fresh install-link token registers the computer.
    auto link = call(kOtherHr, "POST", "/api/me/install-link", {{"device_name", "共用电脑"}});
    ASSERT_EQ(link.status, 200) << link.body;
    auto consumed = call(kAnonymous, "POST",
                         "/api/install/" + json_str(parse_json_or(link.body, nullptr), "code") +
                             "/consume",
                         Json::object());
    ASSERT_EQ(consumed.status, 200) << consumed.body;
    tokens_[kH2Install] = json_str(parse_json_or(consumed.body, nullptr), "agent_token");
    const int64_t device = json_int(
        client_json(kH2Install, "POST", "/api/sync/device-register", {{"device_uuid", uuid}}),
        "device_id");
    // The state H2's claim of its account leaves behind.
    const int64_t h2_account = storage::insert(
        hr::boss_accounts_table(),
        {{"tenant_id", "coA"},
         {"owner_user_id", 2},
         {"phone", lock_live ? "13900000022" : "13900000023"},
         {"locked_by_device_id", lock_live ? Json(device) : Json()},
         {"locked_by_user_id", lock_live ? Json(2) : Json()},
         {"locked_at", lock_live ? Json(storage::now_text()) : Json()},
         {"last_holder_device_id", device},
         {"last_holder_user_id", 2}});
    EXPECT_EQ(client_json(kH2Install, "POST", "/api/sync/candidate-state-batch",
                          {{"data_ids", Json::array({"a-h2"})}})["items"]["a-h2"]
                  .contains("hands_off"),
              false);
    const int64_t greet = storage::insert(hr::pending_action_table(),
                                          {{"tenant_id", "coA"},
                                           {"data_id", "a-h2"},
                                           {"action_type", "send_greeting"},
                                           {"payload_json", {{"text", "你好"}}},
                                           {"status", "pending"}});
    ASSERT_EQ(client_call(kH2Install, "POST", "/api/action-queue/" + std::to_string(greet) + "/claim")
                  .status,
              200);
    // H2 leaves: its token is revoked.
    const auto h2_token = storage::select_one(
        storage::agent_tokens_table(),
        storage::Where().eq("user_id", 2).eq("device_id", device).is_null("revoked_at"));
    ASSERT_TRUE(h2_token);
    ASSERT_EQ(call(kOtherHr, "DELETE", "/api/auth/agent-tokens/" +
                                 std::to_string(json_int(*h2_token, "id")))
                  .status,
              200);
    // H1 registers the same computer with a new token.
    const auth::AgentToken h1_new = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", 1},
                                                    {"token_hash", h1_new.token_hash},
                                                    {"token_prefix", h1_new.display_prefix}});
    const std::string h1_first = tokens_[kH1];
    tokens_[kH1] = h1_new.plain;
    const Json reg = client_json(kH1, "POST", "/api/sync/device-register", {{"device_uuid", uuid}});
    EXPECT_EQ(reg["device_id"], device);
    EXPECT_EQ(reg["primary_user_id"], 1);

    EXPECT_EQ(client_json(kH1, "POST", "/api/sync/candidate-state-batch",
                          {{"data_ids", Json::array({"a-h2"})}})["items"]["a-h2"],
              (Json{{"hands_off", true}}));
    EXPECT_EQ(client_call(kH1, "POST", "/api/sync/interaction",
                          {{"data_id", "a-h2"}, {"status", "rejected"}})
                  .status,
              403);
    EXPECT_EQ(client_call(kH1, "POST", "/api/sync/candidate", {{"data_id", "a-h2"}, {"name", "改名"}})
                  .status,
              403);
    // The action H2's run still holds keeps its claim on the computer: it
    // is neither offered to H1's client nor claimable by it, and the
    // computer ends it with its report under H1's token, once.
    const Json action = *storage::select_one(hr::pending_action_table(),
                                             storage::Where().eq("id", greet));
    EXPECT_EQ(action["status"], "running");
    EXPECT_EQ(action["claimed_by_device_id"], device);
    for (const Json& item :
         client_json(kH1, "GET", "/api/action-queue/pending?limit=50")["items"])
      EXPECT_NE(item["id"], greet);
    EXPECT_EQ(client_call(kH1, "POST", "/api/action-queue/" + std::to_string(greet) + "/claim").status,
              409);
    const std::string result_path = "/api/action-queue/" + std::to_string(greet) + "/result";
    auto reported = client_call(kH1, "POST", result_path, {{"success", true}});
    EXPECT_EQ(reported.status, 200) << reported.body;
    EXPECT_EQ(json_str(*storage::select_one(hr::pending_action_table(),
                                            storage::Where().eq("id", greet)),
                       "status"),
              "done");
    EXPECT_EQ(client_call(kH1, "POST", result_path, {{"success", true}}).status, 409);
    // The account no longer names the computer or H2's claim.
    const Json account = *storage::select_one(hr::boss_accounts_table(),
                                              storage::Where().eq("id", h2_account));
    for (const char* col : {"locked_by_device_id", "locked_by_user_id", "locked_at",
                            "last_holder_device_id", "last_holder_user_id"})
      EXPECT_TRUE(account[col].is_null()) << col;
    tokens_[kH1] = h1_first;
    // H2 holds one active account at a time.
    storage::update(hr::boss_accounts_table(), {{"status", "archived"}},
                    storage::Where().eq("id", h2_account));
  }
}

// A claim made on a device by another user's credential does not widen the
// device's own user: the leader's computer whose last claim of H1's account
// was the company admin's token sees H1's candidate no more.
TEST_F(ClientSightTableTest, ADevicesWideningFollowsTheUserWhoseCredentialClaimed) {
  namespace hr = domains::hr;
  struct Case {
    const char* label;
    Json last_holder_user;
    int leader_push;  // the leader's push of H1's candidate
  };
  for (const Case& c : {Case{"claimed by the leader's credential", 3, 200},
                        Case{"claimed by the admin's credential", 6, 403},
                        Case{"claimed before the claimant was recorded", nullptr, 403}}) {
    storage::update(hr::boss_accounts_table(), {{"last_holder_user_id", c.last_holder_user}},
                    storage::Where().eq("id", account_id_));
    EXPECT_EQ(client_call(kLeaderClient, "POST", "/api/sync/candidate",
                          {{"data_id", "a-h1"}, {"name", "y"}})
                  .status,
              c.leader_push)
        << c.label;
  }
}

// ---- Callers beyond the seven: administrators, the operator, users
// without a product role or no longer active, and tokens that no longer
// or never were good. ----

enum WideCaller {
  kWOwn,          // H1, "hr" of team 11
  kWOtherHr,      // H2, "hr" of team 12
  kWViewer,       // V
  kWClient,       // H1's agent token
  kWAdmin,        // company A's company_admin
  kWSuperAdmin,   // the operator, signed in to company A
  kWNoRole,       // a user of company A without a product role
  kWDisabled,     // a disabled "hr" user, with an unexpired token
  kWExpired,      // H1's access token, expired
  kWForeignCid,   // H1's access token signed for company B
  kWOtherCompany, // company B's admin
  kWAnonymous,
  kWideCallers
};
constexpr std::array<const char*, kWideCallers> kWideNames = {
    "own hr",   "another hr", "viewer",   "client credential", "company admin",
    "operator", "no role",    "disabled", "expired token",     "token of another company",
    "another company's admin", "no credential"};
using WideExpect = std::array<int, kWideCallers>;
struct WideRow {
  const char* method;
  std::string path;
  Json body;
  WideExpect expect;
};

class WideAuthorizationTableTest : public AuthorizationTableTest {
 protected:
  void SetUp() override {
    AuthorizationTableTest::SetUp();
    // H1's token of a year ago.
    const core::Timestamp today = now();
    at_utc(today - std::chrono::hours(24 * 365));
    expired_token_ = auth::issue_access_token(1, "coA", "hr");
    at_utc(today);
  }
  std::string expired_token_;

  std::string wide_credential(WideCaller who) const {
    switch (who) {
      case kWOwn: return credential(kOwn);
      case kWOtherHr: return credential(kOtherHr);
      case kWViewer: return credential(kViewer);
      case kWClient: return credential(kClient);
      case kWAdmin: return auth::issue_access_token(6, "coA", "company_admin");
      case kWSuperAdmin: return auth::issue_access_token(7, "coA", "super_admin");
      case kWNoRole: return auth::issue_access_token(8, "coA", "hr");
      case kWDisabled: return auth::issue_access_token(9, "coA", "hr");
      case kWExpired: return expired_token_;
      case kWForeignCid: return auth::issue_access_token(1, "coB", "hr");
      case kWOtherCompany: return credential(kOtherCompany);
      default: return "";
    }
  }
  core::HttpResponse wide_call(WideCaller who, const std::string& method, const std::string& path,
                               const Json& body = nullptr) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    const std::string bearer = wide_credential(who);
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  void run_wide(const std::vector<WideRow>& rows) {
    for (const WideRow& row : rows) {
      for (int who = 0; who < kWideCallers; ++who) {
        const auto r = wide_call(static_cast<WideCaller>(who), row.method, row.path, row.body);
        EXPECT_EQ(r.status, row.expect[who])
            << row.method << " " << row.path << " as " << kWideNames[who] << ": " << r.body;
      }
    }
  }
};

// Columns: own hr, another hr, viewer, client credential, company admin,
// operator, no role, disabled, expired token, token of another company,
// another company's admin, no credential.
TEST_F(WideAuthorizationTableTest, RouteFamiliesAgainstEveryKindOfCaller) {
  const std::vector<WideRow> rows = {
      // Self-service: an install link yields a client credential, so only
      // those who may hold one get it.
      {"POST", "/api/me/install-link", Json::object(),
       {200, 200, 403, 401, 200, 200, 403, 401, 401, 401, 200, 401}},
      {"GET", "/api/me/devices", nullptr,
       {200, 200, 200, 401, 200, 200, 200, 401, 401, 401, 200, 401}},
      {"GET", "/api/me/products", nullptr,
       {200, 200, 200, 401, 200, 200, 200, 401, 401, 401, 200, 401}},
      {"GET", "/api/auth/agent-tokens", nullptr,
       {200, 200, 200, 401, 200, 200, 200, 401, 401, 401, 200, 401}},
      // The shared board by the session's taker token: the full board for
      // those who may view session 2 (team 12), nothing for anyone else.
      {"GET", "/api/exam/sessions/by-token/tok2", nullptr,
       {404, 200, 200, 404, 200, 200, 404, 404, 404, 401, 404, 404}},
      {"POST", "/api/exam/sessions/2/share", Json::object(),
       {404, 200, 403, 404, 200, 200, 403, 401, 401, 401, 404, 401}},
      // Rescoring: a job of no company of the caller's is missing.
      {"POST", "/api/candidates/rescore?job_id=99", nullptr,
       {404, 404, 403, 404, 404, 404, 403, 401, 401, 401, 404, 401}},
      {"POST", "/api/jobs/2/recompute-scores", nullptr,
       {200, 200, 403, 200, 200, 200, 403, 401, 401, 401, 404, 401}},
      {"POST", "/api/jobs/2/reprofile-all", nullptr,
       {200, 200, 403, 200, 200, 200, 403, 401, 401, 401, 404, 401}},
      {"GET", "/api/ops/progress?task=rescore", nullptr,
       {200, 200, 403, 200, 200, 200, 403, 401, 401, 401, 200, 401}},
      // The company's mailbox tests: company administrators only.
      {"POST", "/api/config/mailbox/test/imap", nullptr,
       {403, 403, 403, 403, 200, 200, 403, 401, 401, 401, 200, 401}},
      {"POST", "/api/config/mailbox/test/smtp", nullptr,
       {403, 403, 403, 403, 200, 200, 403, 401, 401, 401, 200, 401}},
      // The web application's event stream (HEAD: the head a GET gets).
      {"HEAD", "/api/events/stream", nullptr,
       {200, 200, 200, 403, 200, 200, 403, 401, 401, 401, 200, 401}},
  };
  run_wide(rows);
}

// The shared board through a share link: the full board for those who may
// view the session, the masked one for any other caller of the company
// (client credentials included) and the anonymous; once the link is
// revoked, 410 for all but the former.
TEST_F(WideAuthorizationTableTest, ShareLinkBoardFollowsSight) {
  namespace hr = domains::hr;
  storage::insert(hr::exam_attempt_table(), {{"id", 2},
                                             {"tenant_id", "coA"},
                                             {"session_id", 2},
                                             {"data_id", "a-h2"},
                                             {"phone", "13812345678"},
                                             {"candidate_name", "name a-h2"},
                                             {"started_at", storage::now_text()}});
  const auto made = wide_call(kWOtherHr, "POST", "/api/exam/sessions/2/share", Json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string path =
      "/api/exam/sessions/by-token/" + json_str(parse_json_or(made.body, nullptr), "share_token");
  //                         own  H2   V    cli  adm  op   nor  dis  exp  cid  B    anon
  const WideExpect live = {200, 200, 200, 200, 200, 200, 200, 200, 200, 401, 404, 200};
  const std::array<bool, kWideCallers> full = {false, true,  true,  false, true,  true,
                                               false, false, false, false, false, false};
  for (int who = 0; who < kWideCallers; ++who) {
    const auto r = wide_call(static_cast<WideCaller>(who), "GET", path);
    ASSERT_EQ(r.status, live[who]) << kWideNames[who] << ": " << r.body;
    if (r.status != 200) continue;
    const Json board = parse_json_or(r.body, nullptr);
    EXPECT_EQ(board.contains("public_view"), !full[who]) << kWideNames[who];
    const Json row = board["attempts"].at(0);
    EXPECT_EQ(row.contains("data_id"), full[who]) << kWideNames[who];
    EXPECT_EQ(json_str(row, "phone"), full[who] ? "13812345678" : "138****5678") << kWideNames[who];
  }
  ASSERT_EQ(wide_call(kWOtherHr, "DELETE", "/api/exam/sessions/2/share").status, 200);
  const WideExpect revoked = {410, 200, 200, 410, 200, 200, 410, 410, 410, 401, 404, 410};
  for (int who = 0; who < kWideCallers; ++who)
    EXPECT_EQ(wide_call(static_cast<WideCaller>(who), "GET", path).status, revoked[who])
        << kWideNames[who];
}

// A change this program makes to a user reaches that user's next request:
// a disabled HR, a demoted company administrator and a viewer whose
// product role is revoked lose the route at once, without waiting out any
// cache.
TEST_F(WideAuthorizationTableTest, AUsersChangeReachesTheNextRequest) {
  struct Case {
    const char* label;
    WideCaller who;
    const char* path;
    std::function<void()> change;
    int after;
  };
  const std::vector<Case> cases = {
      {"disabled hr", kWOtherHr, "/api/profiles/list",
       [] { auth::update_user(2, {{"status", "disabled"}}); }, 401},
      {"demoted company admin", kWAdmin, "/api/config/mailbox",
       [] { auth::update_user(6, {{"role", "hr"}}); }, 403},
      {"viewer without product role", kWViewer, "/api/profiles/list",
       [] { auth::revoke_product_role(auth::Actor{.user_id = 6, .role = std::nullopt, .ip = std::nullopt}, "coA", 4, "hr"); }, 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wide_call(c.who, "GET", c.path).status, 200) << c.label;
    c.change();
    EXPECT_EQ(wide_call(c.who, "GET", c.path).status, c.after) << c.label;
  }
}

// Revoking client credentials: one's own, or any of the company's as its
// administrator; a colleague's stays usable.
TEST_F(WideAuthorizationTableTest, OnlyOwnersAndAdministratorsRevokeClientCredentials) {
  auto mint = [](int64_t user) {
    const auth::AgentToken t = auth::generate_agent_token();
    const int64_t id = storage::insert(storage::agent_tokens_table(),
                                       {{"company_id", "coA"},
                                        {"user_id", user},
                                        {"token_hash", t.token_hash},
                                        {"token_prefix", t.display_prefix}});
    return std::pair{id, t.plain};
  };
  auto works = [&](const std::string& plain) {
    core::HttpRequest req;
    req.url = server_->base_url() + "/api/sync/jobs";
    req.headers.emplace_back("Authorization", "Bearer " + plain);
    return core::http_request(req).status == 200;
  };
  const auto [h2_token, h2_plain] = mint(2);
  auto revoke = [&](WideCaller who, int64_t id) {
    const auto r = wide_call(who, "DELETE", "/api/auth/agent-tokens/" + std::to_string(id));
    return std::pair{static_cast<int>(r.status), json_str(parse_json_or(r.body, nullptr), "detail")};
  };
  EXPECT_EQ(revoke(kWOwn, h2_token), (std::pair{403, std::string("只能撤销自己的客户端凭证")}));
  EXPECT_EQ(revoke(kWViewer, h2_token).first, 403);
  EXPECT_EQ(revoke(kWForeignCid, h2_token).first, 401);
  EXPECT_TRUE(works(h2_plain));
  EXPECT_EQ(revoke(kWOtherHr, h2_token).first, 200);  // its owner
  EXPECT_FALSE(works(h2_plain));

  const auto [own_token, own_plain] = mint(1);
  EXPECT_EQ(revoke(kWAdmin, own_token).first, 200);
  EXPECT_FALSE(works(own_plain));
  const auto [third, third_plain] = mint(2);
  EXPECT_EQ(revoke(kWSuperAdmin, third).first, 200);
  EXPECT_EQ(revoke(kWOtherCompany, mint(1).first).first, 404);
}

// The rescore in progress names the candidate under way only to those who
// see that candidate.
TEST_F(WideAuthorizationTableTest, RescoreProgressNamesTheCurrentCandidateOnlyToThoseWhoSeeIt) {
  namespace hr = domains::hr;
  hr::ops_progress::start("rescore:coA", 2, "test");
  hr::ops_progress::step("rescore:coA", 1, "name a-h2", "a-h2");
  struct Case {
    WideCaller who;
    const char* item;
  };
  for (const Case& c : {Case{kWOwn, ""}, Case{kWOtherHr, "name a-h2"}, Case{kWClient, ""},
                        Case{kWAdmin, "name a-h2"}, Case{kWSuperAdmin, "name a-h2"}}) {
    const auto r = wide_call(c.who, "GET", "/api/ops/progress?task=rescore");
    ASSERT_EQ(r.status, 200) << kWideNames[c.who] << ": " << r.body;
    const Json status = parse_json_or(r.body, nullptr);
    EXPECT_EQ(status["current_item"], c.item) << kWideNames[c.who];
    EXPECT_EQ(status["current"], 1) << kWideNames[c.who];
    EXPECT_FALSE(status.contains("current_key")) << kWideNames[c.who];
  }
  // Company B's reader sees no run of company A's.
  EXPECT_EQ(parse_json_or(wide_call(kWOtherCompany, "GET", "/api/ops/progress?task=rescore").body,
                          nullptr)["status"],
            "unknown");
  hr::ops_progress::clear("rescore:coA");
}

// Rescoring and recomputation name only the candidates the caller sees;
// another company's job is missing.
TEST_F(WideAuthorizationTableTest, RescoreResultsNameOnlyCandidatesInSight) {
  namespace hr = domains::hr;
  const Json signals = {{"radar_data", {{"slots", {"job_match"}},
                                        {"labels", {"岗位匹配"}},
                                        {"scores", {80}}}}};
  storage::update(hr::candidates_table(), {{"job_id", 2}}, storage::Where().eq("data_id", "a-h1"));
  storage::update(hr::interactions_table(), {{"job_id", 2}}, storage::Where().eq("data_id", "a-h1"));
  for (const char* id : {"a-h1", "a-h2"})
    storage::insert(hr::candidate_profile_v2_table(),
                    {{"tenant_id", "coA"}, {"data_id", id}, {"job_id", 2}, {"signals_json", signals}});
  auto sample_ids = [&](WideCaller who) {
    const auto r = wide_call(who, "POST", "/api/jobs/2/recompute-scores");
    const Json answer = parse_json_or(r.body, nullptr);
    std::vector<std::string> ids;
    for (const Json& item : answer["sample"])
      ids.push_back(json_str(item, "data_id"));
    return ids;
  };
  EXPECT_EQ(sample_ids(kWOwn), std::vector<std::string>{"a-h1"});
  EXPECT_EQ(sample_ids(kWOtherHr), std::vector<std::string>{"a-h2"});
  EXPECT_EQ(sample_ids(kWAdmin), (std::vector<std::string>{"a-h1", "a-h2"}));
  EXPECT_TRUE(sample_ids(kWClient).empty());

  const auto foreign = wide_call(kWOtherCompany, "POST", "/api/candidates/rescore?job_id=1");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(json_str(parse_json_or(foreign.body, nullptr), "detail"), "岗位 1 不存在");
}

}  // namespace
}  // namespace korvana::webapp
