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
  };
  run_table(rows);
}

// The faults one caller could use against a colleague, each shown on the
// rows it would have changed.
TEST_F(AuthorizationTableTest, ColleaguesRowsStayTheirs) {
  namespace hr = domains::hr;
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
