/*
 * Tests the auto-invite HTTP routes end to end: requests go over a running server to the router,
 * and the checks look at the replies and at the rows read back from storage. The fixture seeds one
 * company with two recruiters, one candidate for each of them, and an administrator, so the user
 * id given to a call decides what it may see or change. Intent detection is a local stub that
 * echoes its input, which lets a test prove what reached the engine. One test replaces the server
 * with one built on the dialogue engine, and time normalisation is tested directly without a
 * server.
 */
#include "webapp/routers/auto_invite_api.hpp"

#include <gtest/gtest.h>

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/webapp/test_identity.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
namespace repo = domains::hr::repo;

// Users 1 and 2 have role hr and own candidates c1 and c2; user 5 is admin and owns neither. All
// rows sit in company coA, so these tests separate owners within one company, not one company from
// another.
class AutoInviteApiTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "甲"}});
    storage::insert(storage::company_products_table(), {{"company_id", "coA"}, {"product", "hr"}});
    // The id is appended to the phone, so user 1 gets 13700000001 and the three numbers differ.
    // The role rule (5 is admin, the rest hr) is repeated in user(); change both together, or the
    // seeded role and the role sent with a request will disagree.
    for (int64_t id : {1, 2, 5}) {
      storage::insert(storage::users_table(), {{"id", id},
                                               {"company_id", "coA"},
                                               {"password_hash", "x"},
                                               {"phone", "1370000000" + std::to_string(id)}});
      storage::insert(storage::user_product_roles_table(), {{"company_id", "coA"},
                                                            {"user_id", id},
                                                            {"product", "hr"},
                                                            {"role", id == 5 ? "admin" : "hr"}});
    }
    for (const auto& [data_id, owner] : {std::pair{"c1", 1}, std::pair{"c2", 2}}) {
      seed(domains::hr::candidates_table(), {{"data_id", data_id},
                                             {"tenant_id", "coA"},
                                             {"name", std::string("候选人") + data_id},
                                             {"phone", "13911112222"},
                                             {"owner_user_id", owner}});
    }
    AutoInviteEngine engine;
    // Returns a fixed intent and time, but copies the last transcript text into ai_reasoning so a
    // test can recognise its own input. transcript.back() needs a non-empty transcript. The lambda
    // captures this, so the fixture must outlive the server that calls it.
    engine.call_llm_for_intent = [this](const Json& transcript, const std::vector<Json>&,
                                        const std::string& name, const std::string&,
                                        const std::vector<std::string>&) {
      ++intent_calls_;
      return Json{{"intent", "confirm_time"},
                  {"confirmed_time", "2026-12-15T10:00:00"},
                  {"ai_reply", name + " 好的"},
                  {"ai_reasoning", transcript.back()["text"]}};
    };
    app_.use(test_identity::from_header());
    app_.mount(auto_invite_router(engine));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // Undoes SetUp in reverse: the server is stopped and destroyed before the base fixture cleans
  // up, so the routes are no longer being served at that point.
  void TearDown() override {
    server_->stop(1s);
    server_.reset();
    RepoTest::TearDown();
  }
  static Json user(int64_t id) {
    return {
        {"user_id", id}, {"role", id == 5 ? "admin" : "hr"}, {"email", ""}, {"company_id", "coA"}};
  }
  // Sends one request as the given user, whose identity travels as JSON in X-Test-User. A null
  // body means no payload and no Content-Type. The base URL is read from server_ on each call, so
  // requests follow a server that a test has swapped in.
  core::HttpResponse call(const std::string& method, const std::string& path, int64_t as,
                          const Json& body = nullptr) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + "/api/auto-invite" + path;
    req.headers.emplace_back("X-Test-User", dump_http(user(as)));
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  // A reply that does not parse becomes JSON null, so a mismatch shows up in the expectation that
  // uses it.
  static Json body(const core::HttpResponse& r) { return parse_json_or(r.body, nullptr); }
  // Writes status and transcript straight through the repository after creating the session, so a
  // test can begin in a state such as failed without playing out a conversation. Returns the new
  // session id.
  int64_t session(const std::string& data_id, const std::string& status, const Json& transcript) {
    Json s = repo::create_invite_session(std::nullopt, data_id, std::nullopt, "coA");
    repo::update_invite_session(json_int(s, "id"), {{"status", status}, {"transcript", transcript}},
                                "coA");
    return json_int(s, "id");
  }

  // Starts at zero in each test, because googletest builds a new fixture object for every one.
  int intent_calls_ = 0;
  http::App app_;
  http::App dialogue_app_;
  // Declared after both apps, so it is destroyed before them if it is still set when the fixture
  // goes away.
  std::unique_ptr<http::Server> server_;
};

// Hours run from 0 to 23 and minutes from 0 to 59, and both parts are padded on the left: 9:5
// becomes 09:05, not 09:50. Anything else, including a missing or third part, gives nullopt.
TEST(AutoInviteTimes, NormalisedToHhMm) {
  struct Case {
    const char* text;
    std::optional<std::string> out;
  };
  for (const Case& c :
       {Case{"9:00", "09:00"}, Case{"9:5", "09:05"}, Case{"23:59", "23:59"},
        Case{"24:00", std::nullopt}, Case{"10:60", std::nullopt}, Case{"10", std::nullopt},
        Case{"1:2:3", std::nullopt}, Case{"a:00", std::nullopt}, Case{"-1:00", std::nullopt},
        Case{"100:00", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_hhmm(c.text), c.out);
  }
}

TEST_F(AutoInviteApiTest, RuleValidationAndEditing) {
  // The job that the administrator's edit below refers to in job_ids.
  seed(domains::hr::jobs_table(), {{"id", 7}, {"tenant_id", "coA"}, {"title", "Java"}});
  struct Case {
    const char* label;
    Json body;
    int status;
    const char* detail;
  };
  // The tier matters only in quick mode: T9 passes with mode slow, yet is refused in the case that
  // names no mode. A window from 18 to 18 is empty and is refused too. A null detail marks a body
  // that must be accepted.
  const std::vector<Case> cases = {
      {"interval 20",
       {{"name", "r"}, {"interval_min", 20}},
       400,
       "interval_min 只支持 10/15/30/60 分钟"},
      {"empty window",
       {{"name", "r"}, {"work_hour_start", 18}, {"work_hour_end", 18}},
       400,
       "工作时间窗口非法"},
      {"bad mode", {{"name", "r"}, {"mode", "fast"}}, 400, "mode 只能是 quick 或 slow"},
      {"bad tier", {{"name", "r"}, {"quick_tier", "T9"}}, 400, "quick_tier 只能是 T1/T2/T3"},
      {"hour 24",
       {{"name", "r"}, {"quick_morning_time", "24:00"}},
       400,
       "quick_morning_time='24:00' 不是合法时间（HH:MM）"},
      {"slow mode, odd tier",
       {{"name", "r"}, {"mode", "slow"}, {"quick_tier", "T9"}},
       200,
       nullptr},
      {"unpadded time",
       {{"name", "mine"}, {"quick_afternoon_time", "9:5"}, {"enabled", true}},
       200,
       nullptr},
      {"unknown key ignored", {{"name", "u1"}, {"foo", 1}}, 200, nullptr},
  };
  int64_t mine = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = call("POST", "/rules", 1, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.detail) {
      EXPECT_EQ(body(r)["detail"], c.detail);
    }
    // Keeps the id of the one rule that the edit and delete checks work on; it was created
    // enabled, which the later PUT relies on.
    if (c.status == 200 && c.body["name"] == "mine") {
      mine = json_int(body(r), "id");
      EXPECT_EQ(body(r)["quick_afternoon_time"], "09:05");
      EXPECT_EQ(body(r)["owner_user_id"], 1);
    }
  }
  // Three of the bodies above were accepted, so three rules exist and the refused ones stored
  // nothing. User 2 sees none of them, because the list is per owner.
  EXPECT_EQ(body(call("GET", "/rules", 1))["items"].size(), 3u);
  EXPECT_EQ(body(call("GET", "/rules", 2))["items"].size(), 0u);

  // Another HR may not edit it; an administrator may; a body without
  // `enabled` disables the rule.
  EXPECT_EQ(call("PUT", "/rules/" + std::to_string(mine), 2, {{"name", "x"}}).status, 403);
  EXPECT_EQ(call("DELETE", "/rules/" + std::to_string(mine), 2).status, 403);
  // The body also carries the administrator's own id as owner_user_id. The request succeeds, but
  // the rule must stay with user 1: editing does not transfer ownership.
  EXPECT_EQ(
      call("PUT", "/rules/" + std::to_string(mine), 5,
           {{"name", "改名"}, {"job_ids", {7}}, {"foo", 1}, {"owner_user_id", 5}})
          .status,
      200);
  Json rule = *repo::get_auto_invite_rule(mine, "coA");
  EXPECT_EQ(rule["name"], "改名");
  EXPECT_EQ(rule["enabled"], false);
  EXPECT_EQ(rule["job_ids"], Json::array({7}));
  EXPECT_EQ(rule["owner_user_id"], 1);  // not a field of the body
  // An unknown id gives 404, while another recruiter's existing rule gave 403 above.
  EXPECT_EQ(call("PUT", "/rules/99999", 1, {{"name", "x"}}).status, 404);
  EXPECT_EQ(call("DELETE", "/rules/" + std::to_string(mine), 1).status, 200);
  EXPECT_FALSE(repo::get_auto_invite_rule(mine, "coA"));
}

// The first three bodies are refused for one broken rule each: equal start and end, weekday 7
// where the range is 0 to 6, and a time that is not HH:MM.
TEST_F(AutoInviteApiTest, TimeSlotsAreStoredAsHhMmAndComparedAsTimes) {
  EXPECT_EQ(body(call("POST", "/time-slots", 1,
                      {{"start_time", "09:00"}, {"end_time", "09:00"}}))["detail"],
            "start < end");
  EXPECT_EQ(body(call("POST", "/time-slots", 1,
                      {{"weekday", 7}, {"start_time", "9:00"}, {"end_time", "10:00"}}))["detail"],
            "weekday 必须 0-6");
  EXPECT_EQ(body(call("POST", "/time-slots", 1,
                      {{"start_time", "9点"}, {"end_time", "10:00"}}))["detail"],
            "时间格式必须是 HH:MM");
  // As text, 9:00 sorts after 10:00 because '9' is greater than '1', so acceptance here shows that
  // the order is judged on times. The false for enabled is ignored on creation, whereas the PUT
  // below does apply it.
  auto created =
      call("POST", "/time-slots", 1,
           {{"weekday", 0}, {"start_time", "9:00"}, {"end_time", "10:00"}, {"enabled", false}});
  ASSERT_EQ(created.status, 200) << created.body;
  const Json slot = body(created);
  EXPECT_EQ(slot["start_time"], "09:00");
  EXPECT_EQ(slot["enabled"], true);
  const std::string path = "/time-slots/" + std::to_string(json_int(slot, "id"));
  // An update obeys the same start-before-end rule as a creation.
  EXPECT_EQ(call("PUT", path, 1, {{"start_time", "09:00"}, {"end_time", "09:00"}}).status, 400);
  EXPECT_EQ(
      call("PUT", path, 1, {{"start_time", "9:30"}, {"end_time", "11:00"}, {"enabled", false}})
          .status,
      200);
  const Json items = body(call("GET", "/time-slots", 1))["items"];
  // Exactly one slot, since the refused bodies stored nothing. ASSERT stops the test before
  // items[0] could index an empty list.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["start_time"], "09:30");
  EXPECT_EQ(items[0]["enabled"], false);
  EXPECT_EQ(call("DELETE", "/time-slots/99999", 1).status, 404);
}

// The steps share s1 and depend on their order: it goes from waiting_reply to human_takeover, is
// released, and then has its transcript replaced for the dry run.
TEST_F(AutoInviteApiTest, SessionsFollowCandidateVisibility) {
  const Json bot_last = Json::array({Json{{"role", "bot"}, {"text", "您好"}, {"ts", "x"}}});
  const int64_t s1 = session("c1", "waiting_reply", bot_last);
  const int64_t s2 = session("c2", "failed", bot_last);
  const auto ids = [&](int64_t as) {
    std::vector<int64_t> out;
    auto r = call("GET", "/sessions", as);
    EXPECT_EQ(r.status, 200) << r.body;
    // The parsed reply needs a name: looping over body(r)["items"] directly could leave the loop
    // with a reference into a destroyed temporary.
    const Json list = body(r);
    for (const Json& s : list["items"]) out.push_back(s["id"]);
    return out;
  };
  EXPECT_EQ(ids(1), std::vector<int64_t>{s1});
  // The administrator sees both sessions, the later created one first.
  EXPECT_EQ(ids(5), (std::vector<int64_t>{s2, s1}));
  // A session of someone else's candidate answers 404, just as if it did not exist, unlike rules,
  // where the answer is 403.
  EXPECT_EQ(call("GET", "/sessions/" + std::to_string(s2), 1).status, 404);
  EXPECT_EQ(call("POST", "/sessions/" + std::to_string(s2) + "/takeover", 1).status, 404);

  const Json detail = body(call("GET", "/sessions/" + std::to_string(s1), 1));
  EXPECT_EQ(detail["candidate_name"], "候选人c1");
  EXPECT_EQ(detail["candidate_phone"], "13911112222");
  EXPECT_EQ(detail["ai_call_count"], 0);
  EXPECT_TRUE(detail["interview_match_code"].is_null());

  // Release: refused for an ended session, allowed for a taken-over one.
  EXPECT_EQ(body(call("POST", "/sessions/" + std::to_string(s2) + "/release-ai", 5))["detail"],
            "session 状态 failed 不能放行");
  EXPECT_EQ(body(call("POST", "/sessions/" + std::to_string(s1) + "/takeover", 1)),
            (Json{{"ok", true}}));
  EXPECT_EQ(repo::get_invite_session(s1, "coA")->value("status", Json()), "human_takeover");
  auto released = call("POST", "/sessions/" + std::to_string(s1) + "/release-ai", 1);
  EXPECT_EQ(body(released), (Json{{"ok", true}, {"msg", "已放行，AI cron 30s 内将处理"}}));
  // A set compares which event types occurred, not their order or number. The refused calls on s2
  // concern c2 and so fall outside this query.
  std::set<std::string> types;
  for (const Json& e : repo::list_events({.data_id = "c1"}, "coA"))
    types.insert(json_str(e, "event_type"));
  EXPECT_EQ(types, (std::set<std::string>{"hr_takeover", "hr_release_ai"}));

  // Dry run: no LLM call unless the candidate spoke last.
  EXPECT_EQ(body(call("POST", "/sessions/" + std::to_string(s1) + "/dry-run", 1)),
            (Json{{"ok", false}, {"msg", "transcript 末尾不是候选人，无新消息可解析"}}));
  EXPECT_EQ(intent_calls_, 0);
  repo::update_invite_session(
      s1, {{"transcript", Json::array({Json{{"role", "candidate"}, {"text", "周二可以"}}})}},
      "coA");
  // The stub returns the last transcript text as ai_reasoning, so finding the candidate's words
  // here proves that the stored transcript reached the engine.
  const Json preview = body(call("POST", "/sessions/" + std::to_string(s1) + "/dry-run", 1));
  EXPECT_EQ(preview["ok"], true);
  EXPECT_EQ(preview["intent"], "confirm_time");
  EXPECT_EQ(preview["ai_reasoning"], "周二可以");
  EXPECT_EQ(intent_calls_, 1);
  // No engine for the tick: a safe no-op.
  EXPECT_EQ(body(call("POST", "/sessions/" + std::to_string(s1) + "/tick", 1))["action"], "no_op");
}

// Both sessions must be left alone, for different reasons. The first has no candidate message to
// answer. The second does have one, so only the takeover status can explain its no_op.
TEST_F(AutoInviteApiTest, DialogueEngineAnswersTheTickRoute) {
  // The first server runs app_ with the stub engine, so it is stopped and replaced by one serving
  // dialogue_app_. TearDown later stops whichever server is held in server_.
  server_->stop(1s);
  dialogue_app_.use(test_identity::from_header());
  dialogue_app_.mount(auto_invite_router(dialogue_auto_invite_engine()));
  server_ = std::make_unique<http::Server>(dialogue_app_);
  server_->start();
  const Json bot_last = Json::array({Json{{"role", "bot"}, {"text", "您好"}}});
  const Json cand_last = Json::array(
      {Json{{"role", "bot"}, {"text", "您好"}}, Json{{"role", "candidate"}, {"text", "在"}}});
  struct Case {
    std::string status;
    Json transcript;
    std::string key;
    std::string text;
  };
  for (const Case& c : {Case{"waiting_reply", bot_last, "error", "无候选人新消息"},
                        Case{"human_takeover", cand_last, "error", "session 已被 HR 接管"}}) {
    SCOPED_TRACE(c.status);
    const int64_t id = session("c1", c.status, c.transcript);
    const Json r = body(call("POST", "/sessions/" + std::to_string(id) + "/tick", 1));
    EXPECT_EQ(r["action"], "no_op");
    EXPECT_EQ(r[c.key], c.text) << r.dump();
  }
}

// Repeats the same POST while the session advances: no interview linked, an interview with status
// sent, then one with status prepared. Each step removes the cause of the previous refusal, and
// only the last request queues anything.
TEST_F(AutoInviteApiTest, ConfirmPreparedNeedsAPreparedCard) {
  const int64_t s = session("c1", "time_confirmed", Json::array());
  const std::string path = "/sessions/" + std::to_string(s) + "/confirm-prepared";
  EXPECT_EQ(body(call("POST", path, 1))["detail"],
            "session 没有关联的 InterviewRecord（还未到时间确认阶段）");
  Json ir = repo::create_interview("c1",
                                   {{"round", 1},
                                    {"match_code", repo::generate_match_code(12, "coA")},
                                    {"invitation_status", "sent"}},
                                   "coA");
  // Creating the interview is not enough; the route finds it through the session's interview_id.
  repo::update_invite_session(s, {{"interview_id", ir["id"]}}, "coA");
  EXPECT_EQ(body(call("POST", path, 1))["detail"], "邀请状态不是 prepared（当前 sent），无需确认");
  repo::update_interview(json_int(ir, "id"), {{"invitation_status", "prepared"}}, "coA");
  const Json queued = body(call("POST", path, 1));
  EXPECT_EQ(queued["status"], "queued");
  // Follows the returned action_id to the stored row, which must name the confirming user. The
  // test covers the queued record, not its execution.
  auto action = storage::select_one(domains::hr::pending_action_table(),
                                    storage::Where().eq("id", queued["action_id"]));
  EXPECT_EQ((*action)["requested_by"], "hr_confirm:user1");
  EXPECT_EQ((*action)["action_type"], "confirm_prepared_invite_rpa");
}

TEST_F(AutoInviteApiTest, TestSendIsRateLimitedAndAudited) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(body(call("POST", "/test-send", 1,
                        {{"data_id", "c1"}, {"text", "测试" + std::to_string(i)}}))["status"],
              "queued");
  }
  // The fourth send by the same user to the same candidate exceeds the limit of three.
  const Json limited = body(call("POST", "/test-send", 1, {{"data_id", "c1"}, {"text", "第四条"}}));
  EXPECT_EQ(limited["status"], "rate_limited");
  const auto events = repo::list_events({.data_id = "c1", .event_type = "hr_test_send"}, "coA");
  // Four events for three queued sends: the refused attempt is audited as well, and it comes first
  // because the newest event leads the list.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(
      events[0]["payload"],
      (Json{{"by_user_id", 1}, {"text_preview", "第四条"}, {"result_status", "rate_limited"}}));
  // Another HR's candidate.
  EXPECT_EQ(call("POST", "/test-send", 1, {{"data_id", "c2"}, {"text", "你好"}}).status, 403);
  // User 1 has already hit the limit on c1, yet an unknown candidate is still reported as not
  // found and not as rate limited.
  EXPECT_EQ(body(call("POST", "/test-send", 1, {{"data_id", "ghost"}, {"text", "你好"}}))["status"],
            "candidate_not_found");
}

}  // namespace
}  // namespace korvana::webapp
