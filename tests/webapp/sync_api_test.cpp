/*
 * Sends real HTTP requests to the sync routes on a loopback server, then checks the answers and
 * the rows left in the database. The fixture sets up two companies, coA and coB, each with one job
 * and one user whose agent token signs the requests, so one company's keys can be tried with the
 * other's token. Rows are either pushed through the routes or seeded directly when a test needs a
 * state that a push would not produce. Profiling is replaced by a counting callback, which shows
 * when a resume would have started it. Within a test the steps build on each other's rows, so
 * their order matters.
 */
#include "webapp/routers/sync_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/product_host.hpp"
#include "src/auth/security.hpp"
#include "src/link/link_state.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/feishu/oauth.hpp"
#include "src/storage/secrets.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/tenant_config.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
namespace hr = domains::hr;

// User 1 and job 10 belong to coA, user 2 and job 20 to coB. The profiling callback holds this
// fixture's address, so the server has to stop before the members go away.
class SyncApiTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    // A legacy token inherited from the environment would turn the 503 of the first test into
    // another answer, so tests that need one set it themselves.
    env().unset("SYNC_TOKEN");
    SyncApiOptions options;
    options.profile_trigger = [this](const std::string& tenant, const std::string& data_id) {
      // Counted before the possible throw, so a failed attempt shows up in triggers_ as well as a
      // successful one.
      ++triggers_;
      if (trigger_fails_) throw std::runtime_error("queue down");
      return "task-" + tenant + "-" + data_id;
    };
    app_.use(server_id_header());  // as the server's app has it
    app_.mount(sync_router(options));
    app_.mount(sync_public_router());
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
    // This also creates users 1 and 2. Tests that need a colleague in the same company therefore
    // take ids 3 and 4.
    token_a_ = agent_token("coA", 1);
    token_b_ = agent_token("coB", 2);
    seed(hr::jobs_table(), {{"id", 10}, {"tenant_id", "coA"}, {"title", "A job"}});
    seed(hr::jobs_table(), {{"id", 20}, {"tenant_id", "coB"}, {"title", "B job"}});
  }
  void TearDown() override {
    // The server stops before the base fixture is torn down, so that no handler is still using the
    // database or the callback by then.
    server_->stop(1s);
    server_.reset();
    auth::reset_product_host();  // the health check may have made the process-wide host
    RepoTest::TearDown();
  }

  // Creates a user who may write and returns a working token for it. The user is inserted here, so
  // a second call with the same id would try to add the same user again.
  std::string agent_token(const std::string& company, int64_t user) {
    storage::insert(storage::users_table(),
                    {{"id", user}, {"company_id", company}, {"password_hash", "x"}});
    // A recruiter of the company (a read-only account's token writes nothing).
    storage::insert(storage::user_product_roles_table(),
                    {{"company_id", company}, {"user_id", user}, {"product", "hr"}, {"role", "hr"}});
    auto t = auth::generate_agent_token();
    // The row holds the hash and the display prefix but not the token itself, so the plain text
    // returned below is the one copy a test can send.
    storage::insert(storage::agent_tokens_table(), {{"company_id", company},
                                                    {"user_id", user},
                                                    {"name", "n"},
                                                    {"token_hash", t.token_hash},
                                                    {"token_prefix", t.display_prefix}});
    return t.plain;
  }
  core::HttpResponse call(const std::string& method, const std::string& path,
                          core::Headers headers, const Json& body = nullptr) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    req.headers = std::move(headers);
    // A null body means no body and no content type. An empty object is not null and is sent as
    // {}, which is how tests reach the checks for missing fields.
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  core::HttpResponse push(const std::string& token, const std::string& path, const Json& body) {
    // The path is relative to /api/sync. The response comes back whatever its status, so refusals
    // are tested through this method and not through push_ok.
    return call("POST", "/api/sync" + path, {{"Authorization", "Bearer " + token}}, body);
  }
  Json push_ok(const std::string& token, const std::string& path, const Json& body) {
    auto res = push(token, path, body);
    // This check does not end the test: after a refusal the caller goes on with the parsed error
    // body, or with null if the body is not JSON. Adding the body to the message shows the
    // server's reason.
    EXPECT_EQ(res.status, 200) << res.body;
    return parse_json_or(res.body, nullptr);
  }
  // Finds the row by key alone, without the company, so a row stored under the wrong tenant would
  // be seen too. No row gives a null value, which the refusal checks rely on.
  Json interaction(const std::string& data_id) {
    auto row = storage::select_one(hr::interactions_table(),
                                   storage::Where().eq("data_id", data_id));
    return row ? *row : Json();
  }
  // The server's own hand-over mark, as a weak no-interest reply sets it.
  void seed_escalation(const std::string& data_id) {
    // Updates an existing row; with no interaction stored for the key nothing would be marked.
    // Going straight to storage spares the test a conversation.
    storage::update(hr::interactions_table(),
                    {{"wait_action", "escalate"}, {"rejection_text", "再看看"}},
                    storage::Where().eq("data_id", data_id));
  }
  static std::string detail(const core::HttpResponse& res) {
    // Gives the reason text that a refusal carries, for comparison with the exact wording.
    return json_str(parse_json_or(res.body, nullptr), "detail");
  }

  http::App app_;
  std::unique_ptr<http::Server> server_;
  std::string token_a_, token_b_;
  // Atomic because the callback raises it while serving a request and the test's own thread reads
  // it.
  std::atomic<int> triggers_{0};
  // Changed only between requests: call waits for its answer, so no handler reads the flag while a
  // test sets it.
  bool trigger_fails_ = false;
};

TEST_F(SyncApiTest, EveryRouteNeedsTheClientCredential) {
  // With neither a credential nor a configured legacy token the answer is 503. Once SYNC_TOKEN is
  // set, a wrong token gives 401 instead, and so does an unknown bearer token.
  EXPECT_EQ(call("GET", "/api/sync/stats", {}).status, 503);
  env().set("SYNC_TOKEN", "legacy-secret");
  EXPECT_EQ(call("GET", "/api/sync/stats", {{"X-Sync-Token", "wrong"}}).status, 401);
  EXPECT_EQ(push("not-a-token", "/candidate", {{"data_id", "c1"}}).status, 401);
  EXPECT_EQ(storage::count(hr::candidates_table()), 0);

  // The legacy token works in the "default" tenant, with no owner.
  auto res = call("POST", "/api/sync/candidate", {{"X-Sync-Token", "legacy-secret"}},
                  {{"data_id", "c1"}, {"tenant_id", "coA"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parse_json_or(res.body, nullptr),
            (Json{{"ok", true}, {"data_id", "c1"}, {"created", true}, {"owner_user_id", nullptr}}));
  auto row = storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", "c1"));
  // The body named coA, but the tenant comes from the credential, so the row lands in "default".
  EXPECT_EQ(json_str(*row, "tenant_id"), "default");
}

TEST_F(SyncApiTest, CandidateUpsertTakesOwnershipFromTheTokenAndRefusesOtherTenants) {
  // Mixes fields the server takes with fields it must not take. The owner sent as 99 is answered
  // as 1, the token's user, the team is dropped, and neither "_local" nor the unknown column makes
  // the push fail.
  Json first = push_ok(token_a_, "/candidate",
                       {{"data_id", "c1"}, {"name", "张三"}, {"owner_user_id", 99},
                        {"team_id", 5}, {"_local", 1}, {"no_such_column", "x"},
                        {"job_id", 10}, {"created_at", "2026-12-01T08:00:00Z"}});
  EXPECT_EQ(first, (Json{{"ok", true}, {"data_id", "c1"}, {"created", true}, {"owner_user_id", 1}}));
  // The second push leaves out the job and the creation time. Fields that are not sent keep their
  // stored values, which the checks on job_id and created_at below confirm.
  Json again = push_ok(token_a_, "/candidate", {{"data_id", "c1"}, {"name", "张三丰"}});
  EXPECT_EQ(again["created"], false);
  auto row = *storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", "c1"));
  EXPECT_EQ(row["name"], "张三丰");
  EXPECT_TRUE(row["team_id"].is_null());
  EXPECT_EQ(row["job_id"], 10);
  // A time with Z is stored as text without a zone and with six decimals, so stored times share
  // one format.
  EXPECT_EQ(row["created_at"], "2026-12-01 08:00:00.000000");

  auto other = push(token_b_, "/candidate", {{"data_id", "c1"}, {"name", "hijack"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(detail(other), "data_id belongs to another tenant");
  auto missing = push(token_a_, "/candidate", {{"name", "x"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(detail(missing), "data_id required");
  // Read again after the refused pushes to show that the 403 came before any write.
  EXPECT_EQ(storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", "c1"))
                ->at("name"),
            "张三丰");
}

TEST_F(SyncApiTest, ANewPreviewJoinsTheCandidatesTimelineOnce) {
  auto messages = [] {
    return storage::select(hr::candidate_messages_table(),
                               storage::Where().eq("data_id", "c7"));
  };
  push_ok(token_a_, "/candidate", {{"data_id", "c7"}, {"name", "李四"}, {"preview", "  您好，可以聊聊吗  "}});
  ASSERT_EQ(messages().size(), 1u);
  // The text is trimmed before it is stored. The next push sends the same words without blanks, so
  // it is recognised as the same preview and adds no message.
  EXPECT_EQ(messages()[0]["text"], "您好，可以聊聊吗");
  // The same preview again, or none, adds nothing; a changed one is added.
  push_ok(token_a_, "/candidate", {{"data_id", "c7"}, {"preview", "您好，可以聊聊吗"}});
  push_ok(token_a_, "/candidate", {{"data_id", "c7"}, {"name", "李四"}});
  EXPECT_EQ(messages().size(), 1u);
  push_ok(token_a_, "/candidate", {{"data_id", "c7"}, {"preview", "我想了解一下岗位"}});
  EXPECT_EQ(messages().size(), 2u);
}

// Each case: the stored interaction (null: none), the push, and the
// expected value of one field afterwards (or an expected refusal).
TEST_F(SyncApiTest, InteractionUpsertRules) {
  // A null stored value means that no row is seeded, so the push creates it. The expected value is
  // compared only for accepted pushes; for a refusal the test checks that no row exists.
  struct Case {
    const char* name;
    Json stored;
    Json pushed;
    const char* field;
    Json expected;
    int status = 200;
  };
  // Status moves by rank: "greeted" does not replace "replied", the two screening results share a
  // rank and may swap, and the unknown "dropped" ranks so low that even "new" replaces it. A null
  // AI score is no value, but 0 is one and is stored. Of the resume paths only a qiniu key inside
  // the company's own folder is taken; "coA/../coB" begins with the right folder and is still
  // refused. A refused path or an unknown job drops that field and keeps the push, while another
  // company's job refuses the whole push.
  const std::vector<Case> cases = {
      {"hr decision never taken", {{"hr_final_decision", "pass"}},
       {{"hr_final_decision", "reject"}}, "hr_final_decision", "pass"},
      {"hr reviewer never taken", nullptr, {{"hr_reviewer", "me"}}, "hr_reviewer", nullptr},
      {"field outside the allowed list", nullptr, {{"invite_sent_at", "2026-12-01T00:00:00"}},
       "invite_sent_at", nullptr},
      {"status downgrade skipped", {{"status", "replied"}}, {{"status", "greeted"}}, "status",
       "replied"},
      {"status within one rank moves", {{"status", "screening_pass"}},
       {{"status", "screening_fail"}}, "status", "screening_fail"},
      {"status forward", {{"status", "greeted"}}, {{"status", "resume_requested"}}, "status",
       "resume_requested"},
      {"unknown status stored ranks lowest", {{"status", "dropped"}}, {{"status", "new"}}, "status",
       "new"},
      {"ai score not cleared", {{"ai_score", 80.0}}, {{"ai_score", nullptr}}, "ai_score", 80.0},
      {"ai score zero taken", {{"ai_score", 80.0}}, {{"ai_score", 0}}, "ai_score", 0.0},
      {"ai summary not cleared", {{"ai_summary", "好"}}, {{"ai_summary", ""}}, "ai_summary", "好"},
      {"ai summary replaced", {{"ai_summary", "好"}}, {{"ai_summary", "更好"}}, "ai_summary",
       "更好"},
      {"local path refused", nullptr, {{"resume_pdf_path", "/tmp/a.pdf"}}, "resume_pdf_path",
       nullptr},
      {"local scheme refused", nullptr, {{"resume_pdf_path", "local://resumes/coA/a.pdf"}},
       "resume_pdf_path", nullptr},
      {"other tenant key refused", nullptr, {{"resume_pdf_path", "qiniu://resumes/coB/a.pdf"}},
       "resume_pdf_path", nullptr},
      {"escape from tenant folder refused", nullptr,
       {{"resume_pdf_path", "qiniu://resumes/coA/../coB/a.pdf"}}, "resume_pdf_path", nullptr},
      {"address outside resumes refused", nullptr, {{"resume_pdf_path", "https://evil/x.pdf"}},
       "resume_pdf_path", nullptr},
      {"own storage key taken", nullptr, {{"resume_pdf_path", "qiniu://resumes/coA/a.pdf"}},
       "resume_pdf_path", "qiniu://resumes/coA/a.pdf"},
      {"time with Z parsed", nullptr, {{"greeted_at", "2026-12-01T10:00:00Z"}}, "greeted_at",
       "2026-12-01 10:00:00.000000"},
      {"unparsable time gives none", {{"greeted_at", "2026-12-01 10:00:00.000000"}},
       {{"greeted_at", "yesterday"}}, "greeted_at", nullptr},
      {"own job kept", nullptr, {{"job_id", 10}}, "job_id", 10},
      {"unknown job dropped, row kept", nullptr, {{"job_id", 777}, {"status", "greeted"}},
       "job_id", nullptr},
      {"other tenant's job refused", nullptr, {{"job_id", 20}}, "job_id", nullptr, 403},
      {"site job title over its column width cut", nullptr,
       {{"boss_job_title", std::string(129, 'x')}}, "boss_job_title", std::string(128, 'x')},
      {"wait action over its column width left out", {{"wait_action", "remind"}},
       {{"wait_action", std::string(21, 'x')}, {"status", "greeted"}}, "wait_action", "remind"},
      {"tenant in body ignored", nullptr, {{"tenant_id", "coB"}}, "tenant_id", "coA"},
  };
  // Columns the server or another device fills: a client that pushes null
  // or "" for them (its own row lacks the value) leaves the stored value;
  // a real value still replaces it. Columns the client owns can be cleared.
  struct Kept {
    const char* field;
    Json stored;
    Json replacement;
    // Kept apart from the replacement because times change form when stored: "2026-12-02T11:00:00"
    // becomes "2026-12-02 11:00:00.000000".
    Json stored_after_replacement;
  };
  // screening_passed goes from true to false to show that false is a real value and not a blank.
  // The job is replaced by itself, since 10 is the one job coA has here.
  const std::vector<Kept> kept = {
      {"resume_pdf_path", "qiniu://resumes/coA/old.pdf", "qiniu://resumes/coA/new.pdf",
       "qiniu://resumes/coA/new.pdf"},
      {"resume_received_at", "2026-12-01 10:00:00.000000", "2026-12-02T11:00:00",
       "2026-12-02 11:00:00.000000"},
      {"job_id", 10, 10, 10},
      {"boss_job_title", "算法工程师", "后端工程师", "后端工程师"},
      {"feishu_record_id", "rec123", "rec456", "rec456"},
      {"screening_answers_json", "{\"q1\": \"是\"}", "{\"q1\": \"否\"}",
       "{\"q1\": \"否\"}"},
      {"screening_passed", true, false, false},
  };
  std::vector<Case> all = cases;
  // Each entry becomes four cases: null and "" over a stored value, null for a new row, and a real
  // replacement. The seven entries add 28 cases to the table.
  for (const Kept& k : kept) {
    for (const Json& blank : {Json(nullptr), Json("")})
      all.push_back({k.field, {{k.field, k.stored}}, {{k.field, blank}}, k.field, k.stored});
    // With no row stored there is nothing to keep, so the field of the new row stays null.
    all.push_back({k.field, nullptr, {{k.field, nullptr}}, k.field, nullptr});
    all.push_back({k.field, {{k.field, k.stored}}, {{k.field, k.replacement}}, k.field,
                   k.stored_after_replacement});
  }
  // An unreadable time counts as no time. For greeted_at, in the table above, that clears the
  // stored value; here it must not, because a blank does not clear resume_received_at.
  all.push_back({"unparsable time keeps a stored receipt", {{"resume_received_at", "2026-12-01 10:00:00.000000"}},
                 {{"resume_received_at", "soon"}}, "resume_received_at", "2026-12-01 10:00:00.000000"});
  // "remind" was set by the client, so its null clears it. The "escalate" mark of the server
  // behaves differently and has a test of its own.
  all.push_back({"client's own wait action cleared", {{"wait_action", "remind"}},
                 {{"wait_action", nullptr}}, "wait_action", nullptr});
  all.push_back({"waiting until cleared", {{"waiting_until", "2026-12-01 10:00:00.000000"}},
                 {{"waiting_until", nullptr}}, "waiting_until", nullptr});
  // The empty text is stored as it came and not turned into null.
  all.push_back({"rejection text cleared", {{"rejection_text", "不合适"}}, {{"rejection_text", ""}},
                 "rejection_text", ""});
  int n = 0;
  for (const Case& c : all) {
    SCOPED_TRACE(std::string(c.name) + " stored " + c.stored.dump() + " pushed " + c.pushed.dump());
    // A new key for each case keeps one case's row from influencing the next. The key "i1" is used
    // again after the loop.
    std::string id = "i" + std::to_string(++n);
    if (!c.stored.is_null()) {
      // The row is seeded directly because a push could not create some of these states, such as
      // an HR decision or an unknown status.
      Json row = c.stored;
      row["data_id"] = id;
      row["tenant_id"] = "coA";
      seed(hr::interactions_table(), row);
    }
    Json body = c.pushed;
    body["data_id"] = id;
    auto res = push(token_a_, "/interaction", body);
    // Ends the test at the first unexpected status, since the field check after it would read a
    // row of the wrong state.
    ASSERT_EQ(res.status, c.status) << res.body;
    Json row = interaction(id);
    if (c.status != 200) {
      // Holds because the refused case in the table seeds no row. A refused case with a stored row
      // would need a different check here.
      EXPECT_TRUE(row.is_null());
      continue;
    }
    EXPECT_EQ(row[c.field], c.expected);
  }
  // Another tenant's row is neither read nor written.
  auto res = push(token_b_, "/interaction", {{"data_id", "i1"}, {"status", "rejected"}});
  // "i1" is coA's row from the first case. Company B names an existing key and gets 403, and the
  // row's tenant stays as it was.
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(interaction("i1")["tenant_id"], "coA");
  // Refused paths and blank pushes over a stored path add nothing to the count.
  EXPECT_EQ(triggers_, 2);  // the accepted storage key and the replaced resume
}

// A routine push of a client whose own row lacks a value the server holds
// (HR's resume-library edit, attach-to, the batch intake, AI profiling)
// leaves that value: a pushed null or "" never clears it.
TEST_F(SyncApiTest, StoredValuesSurviveBlankPushes) {
  struct Case {
    // Held by reference, so that the loop can recognise the candidates table by its address.
    const storage::Table& table;
    const char* path;
    const char* column;
    Json stored;
  };
  // The columns differ in type: text, number, boolean, array and object. A pushed "" must not be
  // stored in a JSON column or read as false, so each column is tried with both blanks.
  const std::vector<Case> cases = {
      {hr::candidates_table(), "/candidate", "name", "张三"},
      {hr::candidates_table(), "/candidate", "real_name", "张三丰"},
      {hr::candidates_table(), "/candidate", "job", "后端工程师"},
      {hr::candidates_table(), "/candidate", "job_id", 10},
      {hr::candidates_table(), "/candidate", "phone", "13800000000"},
      {hr::candidates_table(), "/candidate", "email", "a@example.com"},
      {hr::candidates_table(), "/candidate", "source", "mail"},
      {hr::candidates_table(), "/candidate", "base_info", "5 年经验"},
      {hr::candidates_table(), "/candidate", "work_items", Json::array({"某公司"})},
      {hr::interactions_table(), "/interaction", "screening_passed", true},
      {hr::interactions_table(), "/interaction", "boss_job_title", "算法工程师"},
      {hr::candidate_profile_v2_table(), "/candidate_profile_v2", "resume_text", "简历全文"},
      {hr::candidate_profile_v2_table(), "/candidate_profile_v2", "signals_json",
       Json{{"radar_data", Json::object()}}},
      {hr::candidate_profile_v2_table(), "/candidate_profile_v2", "tags", Json::array({"cpp"})},
      {hr::candidate_profile_v2_table(), "/candidate_profile_v2", "summary", "资深"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const Json& blank : {Json(nullptr), Json("")}) {
      // Each pair of column and blank gets its own row, so an overwrite by the null push could not
      // hide in the check of the "" push.
      std::string id = "k" + std::to_string(++n);
      SCOPED_TRACE(std::string(c.table.name()) + "." + c.column + " pushed " + blank.dump());
      Json row_seed{{"data_id", id}, {"tenant_id", "coA"}, {c.column, c.stored}};
      // The token's user owns the candidate, so the push is within its sight.
      if (&c.table == &hr::candidates_table()) row_seed["owner_user_id"] = 1;
      seed(c.table, row_seed);
      push_ok(token_a_, c.path, {{"data_id", id}, {c.column, blank}});
      auto row = storage::select_one(c.table, storage::Where().eq("data_id", id));
      ASSERT_TRUE(row);
      EXPECT_EQ((*row)[c.column], c.stored);
    }
  }
  // A real value still replaces a stored one, except the first source.
  seed(hr::candidates_table(),
       {{"data_id", "r1"}, {"tenant_id", "coA"}, {"owner_user_id", 1}, {"phone", "1"},
        {"source", "mail"}});
  // Both fields carry real values, but only the phone changes from "1" to "2". The source stays
  // "mail" because the first one recorded is kept.
  push_ok(token_a_, "/candidate", {{"data_id", "r1"}, {"phone", "2"}, {"source", "boss"}});
  auto row = *storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", "r1"));
  EXPECT_EQ(row["phone"], "2");
  EXPECT_EQ(row["source"], "mail");
}

// The server's hand-over mark (a weak no-interest reply) and its reason
// hold against the client's next routine push; a push that closes the
// candidate clears them.
TEST_F(SyncApiTest, AnEscalationMarkSurvivesAPushAndAClosingPushClearsIt) {
  // The candidate is pushed first because the conversation route answers 404 for an unknown one.
  push_ok(token_a_, "/candidate", {{"data_id", "e1"}});
  // The interaction starts with the client's own "remind", so the "escalate" found later shows
  // that the server's mark replaced a stored value.
  push_ok(token_a_, "/interaction",
          {{"data_id", "e1"}, {"status", "replied"}, {"wait_action", "remind"}});
  Json weak = push_ok(token_a_, "/conversation",
                      {{"data_id", "e1"},
                       {"messages", Json::array({{{"role", "candidate"}, {"text", "暂时不考虑换工作"}}})}});
  // A weak reply leaves no_interest out of the answer. The test stops if this one was read as
  // strong, since the row would then be closed and not marked.
  ASSERT_FALSE(weak.contains("no_interest")) << weak.dump();
  Json marked = interaction("e1");
  ASSERT_EQ(marked["wait_action"], "escalate");
  // The reason is kept as the server wrote it, so that later checks compare against it and not
  // against a wording chosen here.
  const Json reason = marked["rejection_text"];
  ASSERT_TRUE(reason.is_string());

  // A routine push of the client's own row, which lacks both.
  for (const Json& blank : {Json(nullptr), Json("")}) {
    push_ok(token_a_, "/interaction",
            {{"data_id", "e1"}, {"status", "replied"}, {"wait_action", blank},
             {"rejection_text", blank}, {"greeting_text", "您好"}});
    Json row = interaction("e1");
    EXPECT_EQ(row["wait_action"], "escalate");
    EXPECT_EQ(row["rejection_text"], reason);
    // The greeting text of the same push is stored, which shows that the blanks alone were passed
    // over and not the whole push.
    EXPECT_EQ(row["greeting_text"], "您好");
  }
  // Moving to a hand-over status of the same rank keeps the mark too.
  push_ok(token_a_, "/interaction",
          {{"data_id", "e1"}, {"status", "awaiting_hr"}, {"wait_action", nullptr}});
  EXPECT_EQ(interaction("e1")["wait_action"], "escalate");

  // A strong close keeps its reason against a stale push as well.
  push_ok(token_a_, "/candidate", {{"data_id", "e2"}});
  push_ok(token_a_, "/interaction", {{"data_id", "e2"}, {"status", "replied"}});
  push_ok(token_a_, "/conversation",
          {{"data_id", "e2"},
           {"messages", Json::array({{{"role", "candidate"}, {"text", "我已经入职了"}}})}});
  ASSERT_EQ(interaction("e2")["status"], "rejected");
  // The push carries an earlier status and an empty reason, as a client would send that has not
  // yet learned of the close. The reason the server took from the message must remain.
  push_ok(token_a_, "/interaction", {{"data_id", "e2"}, {"status", "replied"}, {"rejection_text", ""}});
  EXPECT_EQ(interaction("e2")["rejection_text"], "我已经入职了");

  // The client closes the candidate: its own push clears the mark.
  push_ok(token_a_, "/interaction", {{"data_id", "e3"}, {"status", "replied"}});
  seed_escalation("e3");
  // The blanks are the same as in the routine pushes that left the mark alone. The difference is
  // the status: with "rejected" the push closes the candidate, and its nulls are then taken as
  // clearing.
  push_ok(token_a_, "/interaction",
          {{"data_id", "e3"}, {"status", "rejected"}, {"wait_action", nullptr},
           {"rejection_text", nullptr}});
  Json closed = interaction("e3");
  EXPECT_EQ(closed["status"], "rejected");
  EXPECT_TRUE(closed["wait_action"].is_null());
  EXPECT_TRUE(closed["rejection_text"].is_null());
}

// A held record leaves its hold only by HR: no client's push moves it. The
// marks of every computer that held it meanwhile are kept, HR's release
// names them all in the snapshot, and a released hold pushed again late is
// not taken again (a new hold is).
TEST_F(SyncApiTest, AHeldRecordLeavesItsHoldOnlyByHRAndTheReleaseNamesEveryHoldItEnded) {
  push_ok(token_a_, "/candidate", {{"data_id", "h1"}});
  // The status is not a hold here, so the mark is dropped while the rest of the push is stored.
  push_ok(token_a_, "/interaction", {{"data_id", "h1"}, {"status", "greeted"}, {"hold_mark", "00aa"}});
  EXPECT_EQ(interaction("h1")["hold_mark"], nullptr) << "a mark without a hold";
  push_ok(token_a_, "/interaction", {{"data_id", "h1"}, {"status", "needs_human_followup"}, {"hold_mark", "00aa"}});
  // A second computer reports its own hold on the same record. Its mark is added after the first
  // with a space between them, giving "00aa 00bb", so neither hold is lost.
  push_ok(token_a_, "/interaction", {{"data_id", "h1"}, {"status", "needs_human_followup"}, {"hold_mark", "00bb"}});
  EXPECT_EQ(interaction("h1")["hold_mark"], "00aa 00bb");
  for (const char* to : {"rejected", "greeted", "replied"}) {
    // The push is answered with 200 although the status does not move, so the client's sync goes
    // on. Even "rejected" does not end the hold.
    push_ok(token_a_, "/interaction", {{"data_id", "h1"}, {"status", to}});
    EXPECT_EQ(interaction("h1")["status"], "needs_human_followup") << to;
  }
  // Asks the server again at each call, because the marks of ended holds appear in the snapshot
  // only after the release.
  auto snapshot = [&] {
    return push_ok(token_a_, "/candidate-state-batch", {{"data_ids", Json::array({"h1"})}})["items"]["h1"];
  };
  EXPECT_EQ(snapshot()["released_hold_marks"], nullptr);
  // HR's change goes straight to the repository and not through a sync route, which is what makes
  // it a release. The marks then move from the hold to released_hold_marks.
  hr::repo::update_interaction("h1", {{"status", "replied"}, {"wait_action", nullptr}}, "coA");
  Json item = snapshot();
  EXPECT_EQ(item["interaction_status"], "replied");
  EXPECT_EQ(item["released_hold_marks"], "00aa 00bb");
  // "00bb" is among the released marks, so this push is recognised as an old hold arriving late
  // and the status stays "replied".
  push_ok(token_a_, "/interaction", {{"data_id", "h1"}, {"status", "needs_human_followup"}, {"hold_mark", "00bb"}});
  EXPECT_EQ(interaction("h1")["status"], "replied") << "a released hold pushed late";
  push_ok(token_a_, "/interaction", {{"data_id", "h1"}, {"status", "needs_human_followup"}, {"hold_mark", "00cc"}});
  EXPECT_EQ(interaction("h1")["status"], "needs_human_followup");
  // The new hold starts its own list: the released marks are not carried over into it.
  EXPECT_EQ(interaction("h1")["hold_mark"], "00cc");
}

// Nothing a client pushes is refused for width alone: words are cut to
// their column, codes left out, and the answer names both; a key cannot be
// cut and is bounded.
TEST_F(SyncApiTest, OverWideFieldsAreCutOrLeftOutAndTheKeyIsBounded) {
  // One field of words and two codes are too wide at once. The title is shortened from 200 to 128
  // characters; a shortened code would be a different code, so those two are not stored.
  Json inter = push_ok(token_a_, "/interaction",
                       {{"data_id", "w1"},
                        {"status", "greeted"},
                        {"boss_job_title", std::string(200, 'x')},
                        {"wait_action", std::string(21, 'y')},
                        {"profile_model_name", std::string(33, 'm')}});
  EXPECT_EQ(inter["cut_fields"], Json::array({"boss_job_title"}));
  EXPECT_EQ(inter["left_out_fields"], Json::array({"wait_action", "profile_model_name"}));
  Json row = interaction("w1");
  // The valid status in the same push is stored, so a field that is too wide does not cost the
  // others.
  EXPECT_EQ(row["status"], "greeted");
  EXPECT_EQ(row["boss_job_title"], std::string(128, 'x'));
  EXPECT_TRUE(row["wait_action"].is_null());

  Json prof = push_ok(token_a_, "/candidate_profile_v2",
                      {{"data_id", "w1"}, {"gender", "男男男男男男男男男"}, {"summary", "s"}});
  EXPECT_EQ(prof["left_out_fields"], Json::array({"gender"}));
  // With nothing cut the answer has no cut_fields at all, not an empty list. The next check
  // expects the same of left_out_fields for an ordinary push.
  EXPECT_FALSE(prof.contains("cut_fields"));
  EXPECT_EQ(push_ok(token_a_, "/interaction", {{"data_id", "w1"}, {"status", "replied"}})
                .contains("left_out_fields"),
            false);

  // The prefix has 8 characters and 504 follow, which makes exactly 512, the longest key accepted.
  // One more character gives 513 and a 422 on the three routes below.
  const std::string longest = "mail:sa:" + std::string(504, 'a');
  EXPECT_EQ(push_ok(token_a_, "/candidate", {{"data_id", longest}})["created"], true);
  for (const char* path : {"/candidate", "/interaction", "/candidate_profile_v2"}) {
    auto res = push(token_a_, path, {{"data_id", longest + "a"}});
    EXPECT_EQ(res.status, 422) << path;
    EXPECT_EQ(detail(res), "data_id too long (max 512)") << path;
  }
  EXPECT_EQ(storage::count(hr::candidates_table(),
                           storage::Where().eq("data_id", longest + "a")),
            0);
}

TEST_F(SyncApiTest, InteractionStartsProfilingOnceWhenAResumeArrives) {
  const std::string path = "qiniu://resumes/coA/c1.pdf";
  // "fields" counts the status and the resume path but not the key, hence 2. The task id is what
  // the fixture's callback returned.
  Json first = push_ok(token_a_, "/interaction",
                       {{"data_id", "c1"}, {"status", "greeted"}, {"resume_pdf_path", path}});
  EXPECT_EQ(first, (Json{{"ok", true},
                         {"data_id", "c1"},
                         {"created", true},
                         {"fields", 2},
                         {"v2_profile_task_id", "task-coA-c1"}}));
  // The same path again: nothing new to profile.
  Json again = push_ok(token_a_, "/interaction", {{"data_id", "c1"}, {"resume_pdf_path", path}});
  // A repeated path is no new resume, so the routine pushes of a client do not start profiling
  // over and over.
  EXPECT_TRUE(again["v2_profile_task_id"].is_null());
  // The status reaching resume_received counts as new.
  trigger_fails_ = true;
  // The trigger is tried because the status newly reaches resume_received, and it throws. The push
  // still succeeds and stores the status; the one sign of the failure is the null task id.
  Json received = push_ok(token_a_, "/interaction", {{"data_id", "c1"}, {"status", "resume_received"}});
  EXPECT_TRUE(received["v2_profile_task_id"].is_null());  // failure does not fail the push
  EXPECT_EQ(interaction("c1")["status"], "resume_received");
  trigger_fails_ = false;
  // A scored row is not profiled again.
  push_ok(token_a_, "/interaction", {{"data_id", "c1"}, {"ai_score", 70}});
  Json scored = push_ok(token_a_, "/interaction",
                        {{"data_id", "c1"}, {"resume_pdf_path", "qiniu://resumes/coA/c1b.pdf"}});
  EXPECT_TRUE(scored["v2_profile_task_id"].is_null());
  // The first push and the failed attempt make two; the repeated path and the scored row made
  // none.
  EXPECT_EQ(triggers_, 2);

  // The explicit request starts profiling although the row has a score, unlike the automatic one.
  // It still needs an interaction of the caller's company and a stored resume.
  EXPECT_EQ(push_ok(token_a_, "/trigger_profile", {{"data_id", "c1"}}),
            (Json{{"ok", true}, {"task_id", "task-coA-c1"}}));
  // The refusal arrives with status 200 and a reason. Company B is told that there is no such
  // interaction, not that it belongs to someone else.
  EXPECT_EQ(push_ok(token_b_, "/trigger_profile", {{"data_id", "c1"}})["reason"],
            "interaction_not_found");
  push_ok(token_a_, "/interaction", {{"data_id", "c2"}, {"status", "new"}});
  EXPECT_EQ(push_ok(token_a_, "/trigger_profile", {{"data_id", "c2"}})["reason"], "no_resume");
}

TEST_F(SyncApiTest, ProfileUpsertAndStatsStayInTheTenant) {
  EXPECT_EQ(push_ok(token_a_, "/candidate_profile_v2",
                    {{"data_id", "p1"}, {"summary", "s"}, {"extracted_at", "2026-12-01T00:00:00Z"}}),
            (Json{{"ok", true}, {"data_id", "p1"}, {"created", true}}));
  EXPECT_EQ(push(token_b_, "/candidate_profile_v2", {{"data_id", "p1"}}).status, 403);
  push_ok(token_a_, "/candidate", {{"data_id", "c1"}});
  push_ok(token_a_, "/interaction", {{"data_id", "c1"}});
  push_ok(token_b_, "/candidate", {{"data_id", "c2"}});
  // B's candidate c2 is stored as well but does not raise A's count. The profile counts once,
  // because B's refused push added nothing.
  auto stats = call("GET", "/api/sync/stats", {{"Authorization", "Bearer " + token_a_}});
  EXPECT_EQ(parse_json_or(stats.body, nullptr),
            (Json{{"candidates", 1}, {"interactions", 1}, {"profiles_v2", 1}}));
}

TEST_F(SyncApiTest, PushedProfileSortKeysAreDerivedFromTheStoredRows) {
  push_ok(token_a_, "/candidate", {{"data_id", "k1"}});
  // The score is stored before the profile is pushed, because the profile's job_fit_score is
  // worked out from it.
  push_ok(token_a_, "/interaction", {{"data_id", "k1"}, {"ai_score", 66.6}});
  const Json radar = {{"labels", {"经验", "岗位匹配"}}, {"scores", {50, 70}}};
  // The three scores of 99 are what the client claims. None of them may reach the row, since the
  // server works out its own values.
  push_ok(token_a_, "/candidate_profile_v2",
          {{"data_id", "k1"},
           {"signals_json", {{"radar_data", radar}}},
           {"avg_score", 99},
           {"radar_fit_score", 99.0},
           {"job_fit_score", 99.0}});
  const Json row = *storage::select_one(domains::hr::candidate_profile_v2_table(),
                                        storage::Where().eq("data_id", "k1"));
  // The average of 50 and 70 is 60. The radar fit is the 70 that stands at the position of the
  // label 岗位匹配, and the job fit is the stored 66.6 with its fraction dropped.
  EXPECT_EQ(row["avg_score"], 60);
  EXPECT_EQ(row["radar_fit_score"], 70.0);
  EXPECT_EQ(row["job_fit_score"], 66.0);
}

TEST_F(SyncApiTest, ConversationStoresEachMessageOnceAndClosesOnStrongDisinterest) {
  push_ok(token_a_, "/candidate", {{"data_id", "c1"}});
  push_ok(token_a_, "/interaction", {{"data_id", "c1"}, {"status", "replied"}});
  // The messages must be a list, so a bare text is a 400. The next two requests send no messages
  // at all and are refused for their key instead.
  EXPECT_EQ(push(token_a_, "/conversation", {{"data_id", "c1"}, {"messages", "hi"}}).status, 400);
  auto missing = push(token_a_, "/conversation", {{"data_id", "nobody"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail(missing), "candidate nobody not found");
  EXPECT_EQ(push(token_b_, "/conversation", {{"data_id", "c1"}}).status, 403);

  // Five entries come in and two are stored. The unknown role, the blank text and the entry that
  // is no object are skipped without failing the push.
  Json messages = Json::array({{{"role", "self"}, {"text", "您好"}},
                               {{"role", "candidate"}, {"text", " 在的 "}},
                               {{"role", "robot"}, {"text", "ignored"}},
                               {{"role", "candidate"}, {"text", "  "}},
                               "not an object"});
  Json first = push_ok(token_a_, "/conversation", {{"data_id", "c1"}, {"messages", messages}});
  EXPECT_EQ(first, (Json{{"ok", true}, {"data_id", "c1"}, {"received", 5}, {"written", 2}}));
  Json again = push_ok(token_a_, "/conversation", {{"data_id", "c1"}, {"messages", messages}});
  // Sending the same list again writes nothing, so a client may repeat a conversation whose answer
  // it did not receive.
  EXPECT_EQ(again["written"], 0);
  auto stored = hr::repo::list_candidate_messages("c1", 200, false, "coA");
  ASSERT_EQ(stored.size(), 2u);
  // The client calls its own side "self"; in storage that role is "bot".
  EXPECT_EQ(stored[0]["role"], "bot");

  // Both messages are new to the stored conversation. The row is closed, and the reason kept is
  // the text of the second message.
  Json closing = push_ok(
      token_a_, "/conversation",
      {{"data_id", "c1"},
       {"messages", Json::array({{{"role", "candidate"}, {"text", "我已经拿到 offer 了"}},
                                 {{"role", "candidate"}, {"text", "拒绝了面试邀请"}}})}});
  EXPECT_EQ(closing["no_interest"], "strong");
  Json row = interaction("c1");
  EXPECT_EQ(row["status"], "rejected");
  EXPECT_EQ(row["rejection_text"], "拒绝了面试邀请");
}

TEST_F(SyncApiTest, DeviceRegistrationBindsTokenAndDeviceWithinTheTenant) {
  env().set("SYNC_TOKEN", "legacy-secret");
  // The same token is accepted on other routes once SYNC_TOKEN is set. It names no user, so there
  // would be nobody to bind the device to.
  auto legacy = call("POST", "/api/sync/device-register", {{"X-Sync-Token", "legacy-secret"}},
                     {{"device_uuid", "uuid-0001"}});
  EXPECT_EQ(legacy.status, 401);
  EXPECT_EQ(detail(legacy), "device-register 必须用 agent token（不接受 legacy SYNC_TOKEN）");
  // The text has nine characters with its blanks but seven after trimming, one short of the
  // required eight.
  auto short_uuid = push(token_a_, "/device-register", {{"device_uuid", " 1234567 "}});
  EXPECT_EQ(short_uuid.status, 400);
  EXPECT_EQ(detail(short_uuid), "device_uuid 必填且至少 8 字符");

  // The hostname is longer than is stored and comes back cut to 128 characters. The user id 99 is
  // there to be overruled.
  Json body = {{"device_uuid", "uuid-0001"},
               {"hostname", std::string(200, 'h')},
               {"os", "linux"},
               {"primary_user_id", 99},
               {"speed_profile", {{"name", "fast"}, {"state", "applied"}, {"owners", {{"1", "x"}}}}}};
  Json first = push_ok(token_a_, "/device-register", body);
  EXPECT_EQ(first["primary_user_id"], 1);  // the token's user wins over the body
  EXPECT_EQ(first["hostname"], std::string(128, 'h'));
  // The company the client keeps its waiting results under.
  EXPECT_EQ(first["company_id"], "coA");
  // Registering the same uuid again changes the existing device row. The device keeps its id and
  // the table still has one row, so a client can register at each start.
  body["hostname"] = "desk";
  Json second = push_ok(token_a_, "/device-register", body);
  EXPECT_EQ(second["device_id"], first["device_id"]);
  EXPECT_EQ(storage::count(storage::devices_table()), 1);
  auto device = *storage::select_one(storage::devices_table(), storage::Where().eq("uuid", "uuid-0001"));
  EXPECT_EQ(device["hostname"], "desk");
  // The address is that of the connection; the body does not send one.
  EXPECT_EQ(device["last_seen_ip"], "127.0.0.1");
  EXPECT_EQ(device["speed_profile"], "fast");
  EXPECT_EQ(device["speed_profile_owners"], (Json{{"1", "x"}}));
  auto token = *storage::select_one(storage::agent_tokens_table(), storage::Where().eq("user_id", 1));
  // The binding is stored from both sides: the token names the device and the device names the
  // token. A change that sets one of them must set the other as well.
  EXPECT_EQ(token["device_id"], first["device_id"]);
  EXPECT_EQ(device["agent_token_id"], token["id"]);

  // Another tenant learning the uuid cannot take the device over.
  auto other = push(token_b_, "/device-register", {{"device_uuid", "uuid-0001"}});
  // Another company gets 409 here, not the 403 it gets for a candidate's key.
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(detail(other), "device_uuid 已在其他公司注册");
  EXPECT_EQ(storage::select_one(storage::devices_table(), storage::Where().eq("uuid", "uuid-0001"))
                ->at("tenant_id"),
            "coA");
}

TEST_F(SyncApiTest, CandidateStateSnapshotTakesTheNewestRowOfEachSourceInTheTenant) {
  seed(hr::interactions_table(),
       {{"data_id", "c1"}, {"tenant_id", "coA"}, {"status", "greeted"}, {"ai_score", 66.0}});
  seed(hr::candidate_work_pool_table(),
       {{"data_id", "c2"}, {"tenant_id", "coA"}, {"current_stage", "greeted"},
        {"updated_at", "2026-12-01 08:00:00.000000"}});
  seed(hr::interview_record_table(),
       {{"data_id", "c1"}, {"tenant_id", "coA"}, {"status", "scheduled"}});
  // The second interview of c1 has the higher id, and the snapshot must show this one. Its id is
  // kept to compare with interview_id below.
  int64_t newest = seed(hr::interview_record_table(),
                        {{"data_id", "c1"}, {"tenant_id", "coA"}, {"round", 2}, {"status", "needs_review"},
                         {"scheduled_at", "2026-12-20 02:00:00.000000"}});
  seed(hr::auto_invite_sessions_table(), {{"data_id", "c1"}, {"tenant_id", "coA"}, {"status", "waiting_reply"}});
  seed(hr::interactions_table(), {{"data_id", "b1"}, {"tenant_id", "coB"}, {"status", "greeted"}});

  // Two of the five ids are answered. The empty one, the unknown one and coB's b1 are left out
  // without an error.
  Json reply = push_ok(token_a_, "/candidate-state-batch",
                       {{"data_ids", Json::array({"c1", "c2", "", "unknown", "b1"})}});
  Json items = reply["items"];
  EXPECT_EQ(items.size(), 2u);  // unknown ids and other tenants' rows are absent
  // c2 has a row in the work pool alone, so its entry holds the pool's fields and none for an
  // interaction or interview. Times leave the server with a T and without the zero fraction.
  EXPECT_EQ(items["c2"], (Json{{"current_stage", "greeted"},
                               {"next_action", nullptr},
                               {"priority_tier", nullptr},
                               {"pool_updated_at", "2026-12-01T08:00:00"}}));
  Json c1 = items["c1"];
  EXPECT_EQ(c1["interaction_status"], "greeted");
  EXPECT_EQ(c1["ai_score"], 66.0);
  EXPECT_EQ(c1["interview_id"], newest);
  EXPECT_EQ(c1["interview_status"], "needs_review");
  // An interview in "needs_review" is reported but does not count as active.
  EXPECT_EQ(c1["interview_is_active"], false);
  EXPECT_EQ(c1["scheduled_at"], "2026-12-20T02:00:00");
  EXPECT_EQ(c1["auto_invite_session_status"], "waiting_reply");

  // A body without data_ids is an empty request and not an error, unlike a data_ids that is no
  // list.
  EXPECT_EQ(push_ok(token_a_, "/candidate-state-batch", Json::object()),
            (Json{{"ok", true}, {"items", Json::object()}}));
  Json too_many = Json::array();
  // Builds 1001 ids, one more than a request may carry.
  for (int i = 0; i < 1001; ++i) too_many.push_back("c" + std::to_string(i));
  auto refused = push(token_a_, "/candidate-state-batch", {{"data_ids", too_many}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(detail(refused), "data_ids too many (max 1000)");
  EXPECT_EQ(detail(push(token_a_, "/candidate-state-batch", {{"data_ids", "c1"}})),
            "data_ids must be list");
}

TEST_F(SyncApiTest, PullsCarryOnlyTheTenantsJobsSwitchesAndSpeedProfiles) {
  // The time is fixed so that the filter has a known answer: job 10 was changed on the first of
  // December and job 11 on the tenth.
  storage::update(hr::jobs_table(), {{"updated_at", "2026-12-01 00:00:00.000000"}},
                  storage::Where().eq("id", 10));
  seed(hr::jobs_table(), {{"id", 11}, {"tenant_id", "coA"}, {"title", "later"}, {"is_active", false},
                          {"updated_at", "2026-12-10 00:00:00.000000"}});
  // Three switches are stored, and the pull must return this one. The second has a name the
  // clients are not given, and the third belongs to coB.
  seed(hr::auto_process_settings_table(), {{"tenant_id", "coA"}, {"owner_user_id", 1},
                                           {"name", "__auto_mode__"}, {"enabled", true},
                                           {"job_ids", Json::array({10})}});
  seed(hr::auto_process_settings_table(), {{"tenant_id", "coA"}, {"owner_user_id", 1},
                                           {"name", "other"}, {"enabled", true}});
  seed(hr::auto_process_settings_table(), {{"tenant_id", "coB"}, {"owner_user_id", 2},
                                           {"name", "__active_greeting__"}, {"enabled", true}});
  auto get = [&](const std::string& path) {
    auto r = call("GET", "/api/sync" + path, {{"Authorization", "Bearer " + token_a_}});
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json_or(r.body, nullptr);
  };
  Json all = get("/jobs");
  ASSERT_EQ(all["count"], 2);
  EXPECT_EQ(all["jobs"][0]["id"], 10);
  // Job 10 is in the job_ids of the automatic switch. Job 11 is inactive and not in that list; it
  // is still pulled, with scanning off.
  EXPECT_EQ(all["jobs"][0]["scan_enabled"], true);
  EXPECT_EQ(all["jobs"][1]["scan_enabled"], false);
  // The number of fields is part of what clients receive. Adding or removing one in the pulled job
  // has to be matched here.
  EXPECT_EQ(all["jobs"][0].size(), 37u);
  EXPECT_EQ(all["jobs"][0]["updated_at"], "2026-12-01T00:00:00");
  // The fifth lies between the two changes, so job 11 alone is newer. A time that cannot be read
  // is ignored and gives the full list, so a client gets too much and not too little.
  EXPECT_EQ(get("/jobs?since_updated_at=2026-12-05T00:00:00Z")["count"], 1);
  EXPECT_EQ(get("/jobs?since_updated_at=2027-01-01T00:00:00")["count"], 0);
  EXPECT_EQ(get("/jobs?since_updated_at=whenever")["count"], 2);

  Json switches = get("/auto-process-settings");
  EXPECT_EQ(switches, (Json{{"tenant_id", "coA"},
                            {"count", 1},
                            {"settings", Json::array({{{"owner_user_id", 1},
                                                       {"name", "__auto_mode__"},
                                                       {"enabled", true},
                                                       {"job_ids", Json::array({10})}}})}}));

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"SPEED_PROFILE", " fast "}, {"SPEED_PROFILE:12", "slow"},
           {"SPEED_PROFILE:ab", "x"}, {"SPEED_PROFILE_X", "x"}})
    seed(storage::tenant_configs_table(), {{"tenant_id", "coA"}, {"key", key}, {"value", value}});
  // Two of the four keys count. The bare key applies to no particular user and has a null owner,
  // the one with ":12" belongs to user 12, and a suffix that is no number or a longer name is
  // passed over.
  Json profiles = get("/speed-profile");
  ASSERT_EQ(profiles["count"], 2);
  EXPECT_EQ(profiles["settings"][0]["owner_user_id"], nullptr);
  EXPECT_EQ(profiles["settings"][0]["profile"], "fast");
  EXPECT_EQ(profiles["settings"][1]["owner_user_id"], 12);
  EXPECT_EQ(profiles["settings"][1]["profile"], "slow");
}

TEST_F(SyncApiTest, InterviewResponsesFollowTheSiteAndMoveTheDialogue) {
  int64_t ended = seed(hr::auto_invite_sessions_table(),
                       {{"tenant_id", "coA"}, {"data_id", "c3"}, {"status", "ended_completed"}});
  int64_t open = seed(hr::auto_invite_sessions_table(),
                      {{"tenant_id", "coA"}, {"data_id", "c2"}, {"status", "waiting_reply"}});
  // The interview of c2 is cancelled beforehand so that the acceptance has something to bring
  // back: the site's answer wins over the stored status.
  seed(hr::interview_record_table(), {{"tenant_id", "coA"}, {"data_id", "c2"}, {"status", "cancelled"},
                                      {"auto_invite_session_id", open}});
  seed(hr::interview_record_table(), {{"tenant_id", "coA"}, {"data_id", "c3"}, {"status", "scheduled"},
                                      {"auto_invite_session_id", ended}});
  struct Case {
    const char* data_id;
    const char* response;
    const char* text;
    const char* record_status;
    const char* invitation_status;
    Json invitation_error;
  };
  // c2 and c3 change the interviews seeded above, while c1 and c4 have none and get a new one. An
  // arrival is then recorded as completed, but an acceptance without an interview becomes
  // "needs_review". An empty text is replaced by a fixed sentence in the note, as for c1.
  const std::vector<Case> cases = {
      {"c1", "arrived", "", "completed", "accepted", "[boss_scene_sync:arrived] BOSS 现场状态同步"},
      {"c2", "accepted", "好的", "scheduled", "accepted", "[boss_scene_sync:accepted] 好的"},
      {"c3", "declined", "没空", "cancelled", "declined", "[boss_scene_sync:declined] 没空"},
      {"c4", "accepted", "到时见", "needs_review", "accepted",
       "[boss_scene_sync:accepted_needs_review] 到时见"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_id);
    Json reply = push_ok(token_a_, "/auto-invite/interview-response",
                         {{"data_id", c.data_id}, {"response", c.response}, {"text", c.text}});
    // The answer repeats what was reported, while the status of the interview is read from its
    // row.
    EXPECT_EQ(reply["status"], c.response);
    auto rec = *storage::select_one(hr::interview_record_table(),
                                    storage::Where().eq("id", reply["interview_id"]));
    EXPECT_EQ(rec["status"], c.record_status);
    EXPECT_EQ(rec["invitation_status"], c.invitation_status);
    EXPECT_EQ(rec["invitation_error"], c.invitation_error);
  }
  auto c1 = *storage::select_one(hr::interview_record_table(), storage::Where().eq("data_id", "c1"));
  // No interview was planned for c1, so the arrival itself fills both the start and the end.
  EXPECT_FALSE(c1["scheduled_at"].is_null());
  EXPECT_FALSE(c1["ended_at"].is_null());
  auto session = [](int64_t id) {
    return *storage::select_one(hr::auto_invite_sessions_table(), storage::Where().eq("id", id));
  };
  EXPECT_EQ(session(open)["status"], "accepted_followup");
  // The exact time can be expected because the clock stands still in these tests. It is one day
  // after the 2026-12-14 04:00 that the transcript test sees.
  EXPECT_EQ(session(open)["next_action_at"], "2026-12-15 04:00:00.000000");
  // The answer of c3 cancelled its interview, but a dialogue that has ended is not opened again.
  EXPECT_EQ(session(ended)["status"], "ended_completed");
  auto bad = push(token_a_, "/auto-invite/interview-response", {{"data_id", "c1"}, {"response", "maybe"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(detail(bad), "data_id / response (accepted|declined|arrived|cancelled) 必填");
}

TEST_F(SyncApiTest, InboundMessagesJoinTheActiveDialogueOnce) {
  int64_t sid = seed(hr::auto_invite_sessions_table(),
                     {{"tenant_id", "coA"}, {"data_id", "c1"}, {"status", "waiting_reply"}, {"rule_id", 3}});
  // Inserted right after the session of c1, so its id is sid + 1, as the table of cases below
  // assumes. Another session seeded in between would break that.
  seed(hr::auto_invite_sessions_table(),
       {{"tenant_id", "coA"}, {"data_id", "c9"}, {"status", "ended_completed"}});
  auto active = call("GET", "/api/sync/auto-invite/active-session?data_id=c1",
                     {{"Authorization", "Bearer " + token_a_}});
  EXPECT_EQ(parse_json_or(active.body, nullptr),
            (Json{{"session_id", sid}, {"status", "waiting_reply"}, {"rule_id", 3}}));
  // Company B asks for A's candidate and gets the answer for a candidate with no dialogue.
  auto none = call("GET", "/api/sync/auto-invite/active-session?data_id=c1",
                   {{"Authorization", "Bearer " + token_b_}});
  EXPECT_EQ(parse_json_or(none.body, nullptr), (Json{{"session_id", nullptr}}));

  // The page text begins with the time of the message on its own line. That line and the blanks
  // are removed before the text is stored, and the proposed time moves the session from
  // "waiting_reply" to "time_proposed".
  Json reply = push_ok(token_a_, "/auto-invite/inbound-message",
                       {{"data_id", "c1"}, {"text", " 14:05 \n周三下午可以"}, {"msg_hash", "h1"}});
  EXPECT_EQ(reply, (Json{{"ok", true},
                         {"status", "appended"},
                         {"session_id", sid},
                         {"session_status", "time_proposed"},
                         {"transcript_count", 1}}));
  // The hash is the same as before, so the message is skipped and the transcript does not grow.
  EXPECT_EQ(push_ok(token_a_, "/auto-invite/inbound-message",
                    {{"data_id", "c1"}, {"text", "周三下午可以"}, {"msg_hash", "h1"}})["status"],
            "duplicate_skipped");
  auto row = *storage::select_one(hr::auto_invite_sessions_table(), storage::Where().eq("id", sid));
  ASSERT_EQ(row["transcript"].size(), 1u);
  EXPECT_EQ(row["transcript"][0]["text"], "周三下午可以");
  EXPECT_EQ(row["transcript"][0]["ts"], "2026-12-14T04:00:00");

  struct Case {
    Json body;
    Json expected_status;
  };
  // A text that is just a time has nothing left once the time is removed, so it is skipped. For b1
  // the company in the body is ignored: the token is B's, so A's session is not found.
  const std::vector<Case> cases = {
      {{{"data_id", "c1"}, {"text", "09:30"}}, "skipped"},
      {{{"data_id", "c2"}, {"text", "你好"}}, "no_active_session"},
      {{{"data_id", "c9"}, {"text", "你好"}, {"session_id", sid + 1}}, "session_inactive:ended_completed"},
      {{{"data_id", "b1"}, {"text", "你好"}, {"session_id", sid}, {"tenant_id", "coA"}}, "no_active_session"},
      // Another candidate's session named: refused, nothing stored in it.
      {{{"data_id", "c2"}, {"text", "我是别人"}, {"session_id", sid}}, "session_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // "b1" is pushed by the other tenant, naming this tenant's session.
    const std::string& token = json_str(c.body, "data_id") == "b1" ? token_b_ : token_a_;
    auto r = push(token, "/auto-invite/inbound-message", c.body);
    EXPECT_EQ(parse_json_or(r.body, nullptr)["status"], c.expected_status) << r.body;
  }
  EXPECT_EQ(push(token_a_, "/auto-invite/inbound-message", {{"data_id", "c1"}}).status, 400);
  // Counted again at the end: none of the refused or skipped messages reached the transcript.
  EXPECT_EQ((*storage::select_one(hr::auto_invite_sessions_table(), storage::Where().eq("id", sid)))
                ["transcript"].size(),
            1u);
}

TEST_F(SyncApiTest, ResumeUploadStoresUniqueFilesAndKeepsTheLimit) {
  // With local storage the upload needs no outside service, and the direct upload checked at the
  // end has no credential to give.
  env().set("STORAGE_BACKEND", "local");
  // Files go as multipart, which call cannot send, so the request is put together here.
  auto upload = [&](const std::string& token, const std::string& data_id,
                    const std::string& filename, std::string bytes) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = server_->base_url() + "/api/sync/resume";
    req.headers = {{"Authorization", "Bearer " + token}};
    req.multipart = {{"data_id", data_id, "", "", ""},
                     {"file", std::move(bytes), filename, "application/pdf", ""}};
    return core::http_request(req);
  };
  // c1 is tied to job 10 and c2 to no job. The tie matters later, when the job is closed.
  seed(hr::interactions_table(), {{"data_id", "c1"}, {"tenant_id", "coA"}, {"job_id", 10}});
  seed(hr::interactions_table(), {{"data_id", "c2"}, {"tenant_id", "coA"}});
  // The folder in the name and the capital letters of the ending are accepted. The content is ten
  // bytes long, which is the size expected below.
  auto first = upload(token_a_, "c1", "dir/简历.PDF", "%PDF-1 one");
  ASSERT_EQ(first.status, 200) << first.body;
  Json a = parse_json_or(first.body, nullptr);
  EXPECT_EQ(a["size"], 10);
  EXPECT_EQ(a["v2_profile_task_id"], "task-coA-c1");
  // Same file name for another candidate: its own object, nothing replaced.
  Json b = parse_json_or(upload(token_a_, "c2", "简历.pdf", "%PDF-1 two").body, nullptr);
  EXPECT_NE(a["path"], b["path"]);
  auto row = interaction("c1");
  EXPECT_EQ(row["resume_pdf_path"], a["path"]);
  EXPECT_FALSE(row["resume_received_at"].is_null());

  // Once the job is inactive the file of c1 is still stored, but no profiling starts for it.
  storage::update(hr::jobs_table(), {{"is_active", false}}, storage::Where().eq("id", 10));
  EXPECT_TRUE(parse_json_or(upload(token_a_, "c1", "x.pdf", "%PDF-1 three").body,
                            nullptr)["v2_profile_task_id"].is_null());

  struct Case {
    std::string token, data_id, filename;
    size_t size;
    int status;
    std::string detail;
  };
  // The limit is 20 MB and the third file has 21. The sizes of the first two are harmless, so each
  // case can fail for one reason only.
  const std::vector<Case> cases = {
      {token_a_, "c1", "cv.docx", 10, 400, "only .pdf accepted"},
      {token_b_, "c1", "cv.pdf", 10, 403, "data_id belongs to another tenant"},
      {token_a_, "c1", "cv.pdf", 21 * 1024 * 1024, 413, "文件过大（21MB），上限 20MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // The content is plain filler and no PDF. What these cases test is the name, the owner of the
    // key and the size.
    auto r = upload(c.token, c.data_id, c.filename, std::string(c.size, 'x'));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(detail(r), c.detail);
  }
  auto token = push(token_a_, "/resume-upload-token", {{"data_id", "c1"}, {"filename", "a.pdf"}});
  EXPECT_EQ(token.status, 503);  // local storage issues no direct-upload credential
  EXPECT_EQ(detail(token), "对象存储未配置或不支持客户端直传");
  EXPECT_EQ(detail(push(token_a_, "/resume-upload-token", {{"data_id", "c1"}})),
            "data_id and filename required");
}

TEST_F(SyncApiTest, HealthFeishuCheckCountsTheUserTokenOrTheAppFallback) {
  env().unset("APP_MASTER_KEY_FILE");
  env().set("APP_MASTER_KEY", std::string(43, 'A') + "=");
  // The key is kept for the whole process, so it is dropped here to make the new setting count and
  // again at the end to keep it from later tests.
  storage::reset_master_key_for_tests();
  env().unset("FEISHU_APP_ID");
  env().unset("FEISHU_APP_SECRET");
  auto health = [&] {
    return parse_json_or(
        call("GET", "/api/sync/health", {{"Authorization", "Bearer " + token_a_}}).body, nullptr);
  };
  // With no user token and no app settings neither way to Feishu works, and this single failed
  // check makes the whole answer not ok.
  Json none = health();
  EXPECT_EQ(none["checks"]["feishu_token"],
            (Json{{"ok", false}, {"user_access_token_ok", false}, {"user_expires_in_seconds", 0},
                  {"tenant_fallback_available", false}}));
  EXPECT_EQ(none["ok"], false);

  feishu::save_tokens({{"app_id", "cli"}, {"access_token", "u-1"},
                       {"expires_at", core::epoch_seconds() + 3600}});
  // The user's token is enough on its own: the check passes although the app fallback is still
  // missing.
  Json user = health()["checks"]["feishu_token"];
  EXPECT_EQ(user["ok"], true);
  EXPECT_EQ(user["user_access_token_ok"], true);
  // Two seconds of tolerance cover the time between saving the token and asking for the health.
  EXPECT_NEAR(user["user_expires_in_seconds"].get<double>(), 3600, 2);
  EXPECT_EQ(user["tenant_fallback_available"], false);
  // The answer tells how long the token lasts but must not contain the token itself.
  EXPECT_EQ(user.dump().find("u-1"), std::string::npos);
  storage::reset_master_key_for_tests();
}

TEST_F(SyncApiTest, HealthGivesDetailsOnlyToACredential) {
  auto anonymous = parse_json_or(call("GET", "/api/sync/health", {}).body, nullptr);
  EXPECT_EQ(anonymous.size(), 2u);  // ok and ts: liveness only
  EXPECT_EQ(anonymous["ok"], true);
  // A wrong token is treated like none: it gets the same two fields and not a 401, so a liveness
  // probe keeps working with an outdated credential.
  EXPECT_EQ(parse_json_or(call("GET", "/api/sync/health", {{"Authorization", "Bearer nope"}}).body,
                          nullptr)
                .size(),
            2u);

  // The old time is taken as a placeholder and not as a real push. That is why the note below says
  // so and the state is not called stale, however long ago 2019 is.
  seed(hr::interactions_table(), {{"data_id", "c1"}, {"tenant_id", "coA"},
                                  {"updated_at", "2019-01-01 00:00:00.000000"}});
  seed(hr::interactions_table(), {{"data_id", "b1"}, {"tenant_id", "coB"}});
  // The id and the secret together make the app fallback available, without any user token.
  env().set("FEISHU_APP_ID", "id");
  env().set("FEISHU_APP_SECRET", "secret");
  Json health = parse_json_or(
      call("GET", "/api/sync/health", {{"Authorization", "Bearer " + token_a_}}).body, nullptr);
  Json checks = health["checks"];
  EXPECT_EQ(checks["db"]["interactions"], 1);  // the caller's tenant only
  EXPECT_EQ(checks["db"]["latest_interaction_updated_at"], "2019-01-01T00:00:00");
  EXPECT_EQ(checks["feishu_token"]["tenant_fallback_available"], true);
  EXPECT_EQ(checks["last_push_note"], "no real push yet (placeholder timestamp)");
  EXPECT_EQ(checks["last_push_stale"], false);

  // A loopback caller (the desktop's own console) sees the push state.
  Json local = parse_json_or(call("GET", "/api/sync/local-status", {}).body, nullptr);
  // No credential is sent here. The request comes straight from loopback, and that is enough for
  // these details.
  EXPECT_TRUE(local.contains("last_run_ts"));
  EXPECT_TRUE(local.contains("consecutive_failures"));
}

// What the public tunnel relays arrives from loopback too: without a
// credential it gets no details.
TEST_F(SyncApiTest, LocalStatusDetailsStayOffTheTunnel) {
  struct Case {
    const char* what;
    core::Headers headers;
    bool details;
  };
  // All of these requests come from loopback. A header that a relay adds, or a Host that is not
  // this computer's, is enough to withhold the details, and a valid token brings them back even
  // through the tunnel.
  for (const Case& c :
       {Case{"own console", {}, true},
        Case{"tunnel", {{"CF-Connecting-IP", "203.0.113.9"}}, false},
        Case{"forwarded", {{"X-Forwarded-For", "203.0.113.9"}}, false},
        Case{"rfc forwarded", {{"Forwarded", "for=203.0.113.9"}}, false},
        Case{"foreign host", {{"Host", "tunnel.example"}}, false},
        Case{"tunnel with a credential",
             {{"CF-Connecting-IP", "203.0.113.9"}, {"Authorization", "Bearer " + token_a_}},
             true}}) {
    SCOPED_TRACE(c.what);
    Json r = parse_json_or(call("GET", "/api/sync/local-status", c.headers).body, nullptr);
    // The answer still comes without the details; the presence of this one field tells the two
    // forms apart.
    EXPECT_EQ(r.contains("consecutive_failures"), c.details) << r;
  }
}


// Every route that writes rows for a key, as one client call each.
struct KeyWrite {
  const char* name;
  // Takes the token and the key separately, so one list serves tests with different callers and
  // candidates.
  std::function<core::HttpResponse(const std::string& token, const std::string& data_id)> send;
};

// The two tests below run through this list. A new route that writes rows for a key has to be
// added here, or neither of them checks its refusals.
std::vector<KeyWrite> key_writes(const std::function<core::HttpResponse(
                                     const std::string&, const std::string&, const Json&)>& push,
                                 const std::string& base_url) {
  // The functions copy what they use, including the push function and the address, because they
  // are called after the parameters of this function are gone.
  return {
      {"candidate", [=](auto& t, auto& id) { return push(t, "/candidate", {{"data_id", id}, {"name", "x"}}); }},
      {"interaction",
       [=](auto& t, auto& id) { return push(t, "/interaction", {{"data_id", id}, {"status", "rejected"}}); }},
      {"profile",
       [=](auto& t, auto& id) { return push(t, "/candidate_profile_v2", {{"data_id", id}, {"name", "x"}}); }},
      {"conversation",
       [=](auto& t, auto& id) {
         return push(t, "/conversation",
                     {{"data_id", id}, {"messages", Json::array({{{"role", "candidate"}, {"text", "hi"}}})}});
       }},
      {"resume",
       [=](auto& t, auto& id) {
         // The file goes as multipart and not as JSON, so this entry builds its own request and
         // needs the server's address.
         core::HttpRequest req;
         req.method = "POST";
         req.url = base_url + "/api/sync/resume";
         req.headers = {{"Authorization", "Bearer " + t}};
         req.multipart = {{"data_id", id, "", "", ""},
                          {"file", "%PDF-1 x", "cv.pdf", "application/pdf", ""}};
         return core::http_request(req);
       }},
      {"resume-upload-token",
       [=](auto& t, auto& id) {
         return push(t, "/resume-upload-token", {{"data_id", id}, {"filename", "cv.pdf"}});
       }},
      {"interview-response",
       [=](auto& t, auto& id) {
         return push(t, "/auto-invite/interview-response", {{"data_id", id}, {"response", "declined"}});
       }},
      {"inbound-message",
       [=](auto& t, auto& id) {
         return push(t, "/auto-invite/inbound-message", {{"data_id", id}, {"text", "好的"}, {"msg_hash", "h1"}});
       }},
  };
}

// A key belongs to the company holding it in any of the three keyed
// tables: company A writes nothing for it through any route, whichever of
// the three company B holds it in.
TEST_F(SyncApiTest, AKeyHeldByAnotherCompanyInAnyKeyedTableIsRefusedOnEveryWriteRoute) {
  // An upload credential for an own candidate is answered with 503 on local storage. The 403
  // expected below therefore also shows that the owner of the key is checked before the storage.
  env().set("STORAGE_BACKEND", "local");
  const std::vector<const storage::Table*> holders = {
      &hr::candidates_table(), &hr::interactions_table(), &hr::candidate_profile_v2_table()};
  auto sender = [this](const std::string& t, const std::string& path, const Json& body) {
    return push(t, path, body);
  };
  for (const storage::Table* holder : holders) {
    // The table's name in the key gives each holder its own, such as "b-candidates". The checks
    // after the loop use two of these names.
    const std::string key = "b-" + holder->name();
    // The key is put in this one table and left out of the other two, so a check that looks in
    // just one of them would let a write through.
    seed(*holder, {{"data_id", key}, {"tenant_id", "coB"}});
    for (const KeyWrite& w : key_writes(sender, server_->base_url())) {
      auto res = w.send(token_a_, key);
      EXPECT_EQ(res.status, 403) << w.name << " on a key B holds in " << holder->name() << ": " << res.body;
      EXPECT_EQ(detail(res), "data_id belongs to another tenant") << w.name;
    }
    // Looks beyond the three keyed tables, since the conversation and interview routes write to
    // tables of their own.
    for (const storage::Table* t : {&hr::candidates_table(), &hr::interactions_table(),
                                    &hr::candidate_profile_v2_table(), &hr::interview_record_table(),
                                    &hr::candidate_messages_table()})
      EXPECT_EQ(storage::count(*t, storage::Where().eq("data_id", key).eq("tenant_id", "coA")), 0)
          << t->name() << " got a row of company A for " << key;
  }
  // A refused push or upload must not start profiling either.
  EXPECT_EQ(triggers_, 0);
  // Reads keep their answers: the state batch leaves the key out, the
  // profiling trigger finds no interaction of the caller's company.
  EXPECT_EQ(push_ok(token_a_, "/candidate-state-batch",
                    {{"data_ids", Json::array({"b-candidates", "b-interactions"})}})["items"],
            Json::object());
  EXPECT_EQ(push_ok(token_a_, "/trigger_profile", {{"data_id", "b-interactions"}})["reason"],
            "interaction_not_found");
}

// An agent token acts with its user's sight: an "hr" token writes its own
// candidates and new keys, never a colleague's, and its state batch marks
// the colleague's candidate hands-off instead of leaving it out.
TEST_F(SyncApiTest, AnAgentTokenWritesOnlyCandidatesInItsUsersSight) {
  env().set("STORAGE_BACKEND", "local");
  // User 3 needs no token here; it exists to own the candidate that user 1 must not touch.
  storage::insert(storage::users_table(), {{"id", 3}, {"company_id", "coA"}, {"password_hash", "x"}});
  seed(hr::candidates_table(), {{"data_id", "mine"}, {"tenant_id", "coA"}, {"owner_user_id", 1}});
  seed(hr::candidates_table(),
       {{"data_id", "theirs"}, {"tenant_id", "coA"}, {"owner_user_id", 3}, {"name", "同事的"}});
  seed(hr::interactions_table(), {{"data_id", "theirs"}, {"tenant_id", "coA"}, {"status", "greeted"}});
  seed(hr::interactions_table(), {{"data_id", "mine"}, {"tenant_id", "coA"}, {"status", "greeted"}});
  // With an active session the inbound message would have somewhere to go, so its refusal comes
  // from the owner of the candidate and not from a missing dialogue.
  seed(hr::auto_invite_sessions_table(),
       {{"data_id", "theirs"}, {"tenant_id", "coA"}, {"status", "waiting_reply"}});
  auto sender = [this](const std::string& t, const std::string& path, const Json& body) {
    return push(t, path, body);
  };
  for (const KeyWrite& w : key_writes(sender, server_->base_url())) {
    auto res = w.send(token_a_, "theirs");
    EXPECT_EQ(res.status, 403) << w.name << ": " << res.body;
    // The text differs from the one for another company's key: within a company the caller is told
    // that the right is missing.
    EXPECT_EQ(detail(res), "你没有权限操作该候选人") << w.name;
  }
  // For another company's key this route answers 200 with a reason. A colleague's candidate is
  // refused outright.
  EXPECT_EQ(push(token_a_, "/trigger_profile", {{"data_id", "theirs"}}).status, 403);
  EXPECT_EQ(triggers_, 0);
  EXPECT_EQ(interaction("theirs")["status"], "greeted");
  EXPECT_EQ(storage::select_one(hr::candidates_table(), storage::Where().eq("data_id", "theirs"))
                ->at("name"),
            "同事的");
  // The interview route can create a record for a candidate without one, so an empty table shows
  // that it stopped in time.
  EXPECT_EQ(storage::count(hr::interview_record_table()), 0);
  EXPECT_EQ(push_ok(token_a_, "/candidate", {{"data_id", "mine"}, {"name", "改"}})["created"], false);
  // A key that nobody holds is open to the caller, and the new candidate belongs to the token's
  // user.
  EXPECT_EQ(push_ok(token_a_, "/candidate", {{"data_id", "new-1"}})["owner_user_id"], 1);

  Json items = push_ok(token_a_, "/candidate-state-batch",
                       {{"data_ids", Json::array({"mine", "theirs", "nobody"})}})["items"];
  // The mark is the whole entry. The stored status "greeted" is not given away, yet the client
  // learns that it must leave this candidate alone.
  EXPECT_EQ(items["theirs"], (Json{{"hands_off", true}}));
  EXPECT_EQ(items["mine"]["interaction_status"], "greeted");
  EXPECT_FALSE(items.contains("nobody"));
  auto session = call("GET", "/api/sync/auto-invite/active-session?data_id=theirs",
                      {{"Authorization", "Bearer " + token_a_}});
  // The dialogue of the colleague's candidate is hidden behind the same answer as no dialogue.
  EXPECT_EQ(parse_json_or(session.body, nullptr), (Json{{"session_id", nullptr}}));

  // The sight is read at each request: the candidate handed to user 1
  // becomes writable at once.
  storage::update(hr::candidates_table(), {{"owner_user_id", 1}},
                  storage::Where().eq("data_id", "theirs"));
  EXPECT_EQ(push(token_a_, "/interaction", {{"data_id", "theirs"}, {"status", "rejected"}}).status, 200);
  EXPECT_EQ(push_ok(token_a_, "/candidate-state-batch",
                    {{"data_ids", Json::array({"theirs"})}})["items"]["theirs"]["interaction_status"],
            "rejected");
}

// A token whose user may only read (every product role "viewer", or none
// and no administrator) makes no write, whatever the candidate.
TEST_F(SyncApiTest, AReadOnlyUsersTokenMakesNoWrite) {
  // The role changes after the token was issued, and the token itself stays valid. What it may do
  // follows the user's present role.
  storage::update(storage::user_product_roles_table(), {{"role", "viewer"}},
                  storage::Where().eq("user_id", 1));
  seed(hr::candidates_table(), {{"data_id", "mine"}, {"tenant_id", "coA"}, {"owner_user_id", 1}});
  // One candidate is the user's own and the other is new. Both would be writable with the "hr"
  // role, so the refusals come from the role alone.
  for (const char* id : {"mine", "new-1"}) {
    auto res = push(token_a_, "/candidate", {{"data_id", id}, {"name", "x"}});
    EXPECT_EQ(res.status, 403) << id;
    EXPECT_EQ(detail(res), "只读角色无权管理客户端凭证");
  }
  EXPECT_EQ(storage::count(hr::candidates_table()), 1);
  // The state batch is sent with POST but writes nothing, so a read-only user may still ask for
  // it.
  EXPECT_EQ(push(token_a_, "/candidate-state-batch", {{"data_ids", Json::array({"mine"})}}).status,
            200);
}

// A device passes to another user's token only once no live token of
// Every answer of the link's routes names this server by the id its
// registration reply gives, refusals included: a client tells them from a
// page of something in front of the server.
TEST_F(SyncApiTest, EveryAnswerOfTheLinkNamesTheServer) {
  const std::string id = json_str(push_ok(token_a_, "/device-register", {{"device_uuid", "uuid-marked"}}),
                                  "server_id");
  // The test stops here if the id is missing, because the comparisons below would otherwise be
  // made against an empty text.
  ASSERT_EQ(id.size(), 32u);
  struct Case {
    const char* name;
    std::string method, path;
    core::Headers headers;
    long status;
  };
  // The cases fail at different places: at the credential, in the route's own check and where no
  // route matches. The last one needs the header to be added for the whole app and not by each
  // route.
  const std::vector<Case> cases = {
      {"taken", "GET", "/api/sync/stats", {{"Authorization", "Bearer " + token_a_}}, 200},
      {"a revoked token", "GET", "/api/sync/stats", {{"Authorization", "Bearer agt_revoked"}}, 401},
      {"a body the server refuses", "POST", "/api/sync/candidate",
       {{"Authorization", "Bearer " + token_a_}}, 400},
      {"no such route", "GET", "/api/sync/nothing-here", {{"Authorization", "Bearer " + token_a_}}, 404},
  };
  for (const Case& c : cases) {
    // The POST sends an empty object, which lacks the key and so gives the expected 400. The
    // others send no body.
    auto res = call(c.method, c.path, c.headers, c.method == "POST" ? Json::object() : Json());
    EXPECT_EQ(res.status, c.status) << c.name << " " << res.body;
    EXPECT_EQ(res.header(link::kServerIdHeader), id) << c.name;
  }
}

// another user is bound to it, or for a company administrator.
TEST_F(SyncApiTest, DeviceRegistrationHandsADeviceOverOnlyWhenItsOwnersTokenIsRevoked) {
  // Users 3 and 4 start with the same "hr" role in the company as user 1. Only the change to
  // company_admin below sets user 4 apart.
  const std::string colleague = agent_token("coA", 3);
  const std::string admin = agent_token("coA", 4);
  storage::update(storage::users_table(), {{"role", "company_admin"}},
                  storage::Where().eq("id", 4));
  Json first = push_ok(token_a_, "/device-register", {{"device_uuid", "uuid-shared"}});
  EXPECT_EQ(first["primary_user_id"], 1);

  // The caller is from the same company, so this is a 403 with the advice to revoke first, and not
  // the 409 another company gets.
  auto taken = push(colleague, "/device-register", {{"device_uuid", "uuid-shared"}});
  EXPECT_EQ(taken.status, 403);
  EXPECT_EQ(detail(taken), "device_uuid 已绑定其他用户的有效凭证，请先撤销该设备的凭证");
  auto device = *storage::select_one(storage::devices_table(), storage::Where().eq("uuid", "uuid-shared"));
  // The refusal must leave both sides of the binding alone: the device keeps user 1, and the
  // colleague's token names no device.
  EXPECT_EQ(device["primary_user_id"], 1);
  EXPECT_TRUE(storage::select_one(storage::agent_tokens_table(), storage::Where().eq("user_id", 3))
                  ->at("device_id")
                  .is_null());
  // The owner registers again as before; the server names itself the same
  // way each time.
  const Json again = push_ok(token_a_, "/device-register", {{"device_uuid", "uuid-shared"}});
  EXPECT_EQ(again["device_id"], first["device_id"]);
  EXPECT_EQ(json_str(first, "server_id").size(), 32u);
  EXPECT_EQ(again["server_id"], first["server_id"]);

  // Once user 1's token is revoked, the colleague's token takes the device.
  storage::update(storage::agent_tokens_table(), {{"revoked_at", storage::now_text()}},
                  storage::Where().eq("user_id", 1));
  // The revoked token no longer protects the device, so the colleague's registration now succeeds
  // and user 3 becomes its owner.
  EXPECT_EQ(push_ok(colleague, "/device-register", {{"device_uuid", "uuid-shared"}})["primary_user_id"],
            3);
  // A company administrator takes it while the colleague's token lives.
  EXPECT_EQ(push_ok(admin, "/device-register", {{"device_uuid", "uuid-shared"}})["primary_user_id"], 4);
}

}  // namespace
}  // namespace korvana::webapp
