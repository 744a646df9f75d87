/*
 * These tests drive device registration against a fake HTTP server and check how a refusal becomes
 * a timed hold, a reported problem and a log line, and what ends the hold. The fixture answers 409
 * by default and moves wall time and steady time from one manual clock, so a test passes minutes
 * without waiting. Link state and device caches live outside the fixture and are reset around each
 * of its tests. A separate table test gives single replies to read_server_reply and checks the
 * meaning it returns, first with no server id known, then after a registration that supplies one.
 */
#include "src/link/link_state.hpp"

#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/link/device.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::link {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

// A device whose uuid the server has registered to another company.
class LinkStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both resets come before any call to the client: a hold or a cached device id left by an
    // earlier test would keep the first registration from being sent, and the request counts would
    // be wrong.
    reset_device_caches_for_tests();
    reset_link_state_for_tests();
    // The default answer is a refusal. A test that needs another one calls on() again for the same
    // method and path, and the newer answer then replaces this one.
    server_.on("POST", "/api/sync/device-register",
               FakeAnswer::json({{"detail", "device_uuid 已在其他公司注册"}}, 409));
    cfg_.env().set("SYNC_SERVER_URL", server_.base_url());
    cfg_.env().set("AGENT_TOKEN", "agt_moved");
  }
  void TearDown() override {
    reset_device_caches_for_tests();
    reset_link_state_for_tests();
  }
  // Counts the requests that reached the server. A call answered from a running hold leaves the
  // number unchanged, and this is how the tests tell a held call from a real one.
  size_t registrations() { return server_.count("POST", "/api/sync/device-register"); }

  testing::FakeHttpServer server_;
  testing::IsolatedConfig cfg_;
  // The clock is declared before clock_override_ and steady_, which both read it. Members are
  // built in order and destroyed in reverse, so the clock exists for as long as either of them can
  // ask for the time.
  core::ManualClock clock_{core::make_timestamp(2026, 12, 14, 8, 0)};
  core::ClockOverride clock_override_{[this] { return clock_.now(); }};
  // The holds run on the steady clock; here it moves with the test clock.
  struct SteadyFollows {
    core::ManualClock& clock;
    explicit SteadyFollows(core::ManualClock& c) : clock(c) {
      // The hook captures this object and reads the clock through its reference member, so it must
      // not stay installed longer than the object lives.
      set_link_steady_clock_for_tests([this] {
        // Reuses the test clock's time since its epoch as a steady time. The absolute value means
        // nothing; only differences count, and advance(30s) moves both clocks by the same 30 s.
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                clock.now().time_since_epoch()));
      });
    }
    // Removes the hook before the object it captured is gone.
    ~SteadyFollows() { set_link_steady_clock_for_tests(nullptr); }
  } steady_{clock_};
};

// Follows one refused device through the whole growth of its hold, then to recovery by a new uuid.
// The steps build on each other: each hold depends on how many refusals came before it.
TEST_F(LinkStateTest, AMovedDeviceBacksOffSaysWhatToDoAndRecoversAtOnce) {
  // Capturing starts before the first registration, because the single log line checked further
  // down is written at the first refusal.
  testing::LogCapture logs;
  // Many callers ask for the device id; only the first registers now.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get_local_device_id(), std::nullopt);
  EXPECT_EQ(registrations(), 1u);
  // During the hold an explicit registration is not sent either. The caller gets the status of the
  // last refusal, and the count below stays at 1.
  EXPECT_EQ(register_with_server(), (Json{{"ok", false}, {"status", 409}}));
  EXPECT_EQ(registrations(), 1u);

  // The hold doubles with each refusal (30, 60, 120 ... s), up to 600 s.
  const std::vector<std::chrono::seconds> holds = {30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (auto hold : holds) {
    SCOPED_TRACE(hold.count());
    const size_t before = registrations();
    // The hold read here was set by the refusal before it. The first pass sees 30 s from the calls
    // above, and the refusal that ends this pass sets the 60 s which the second pass expects. A
    // wrong value stops the test, since the clock steps below are computed from it.
    ASSERT_EQ(link_backoff(LinkProblem::kDeviceMoved), hold);
    // One second before the end the call is still held; at exactly the full hold the next call
    // goes out. For the first pass that means no request at 29 s and one at 30 s.
    clock_.advance(hold - 1s);
    get_local_device_id();
    EXPECT_EQ(registrations(), before);
    clock_.advance(1s);
    get_local_device_id();
    EXPECT_EQ(registrations(), before + 1);
  }

  // Said once, in the log and on the console, with the remedy.
  const std::string uuid_file = (cfg_.data_root() / "device_uuid").string();
  // Eight refusals have arrived by now, the first one and one for each of the seven passes, yet
  // the message was logged a single time.
  EXPECT_EQ(logs.count("[link] 本机 device_uuid 已在其他公司注册（HTTP 409）"), 1) << logs.text();
  EXPECT_EQ(logs.count("请删除数据目录中的 device_uuid 文件（" + uuid_file + "）并重启客户端"), 1);
  Json problems = link_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0]["code"], "device_moved");
  EXPECT_EQ(problems[0]["message"], link_problem_message(LinkProblem::kDeviceMoved));
  // The problem keeps the time of its first refusal. The passes moved the clock by 30 + 60 + 120 +
  // 240 + 480 + 600 + 600 = 2130 s, so it now reads 08:35:30, and later refusals did not change
  // this field.
  EXPECT_EQ(problems[0]["since"], "2026-12-14T08:00:00Z");
  // The last pass ended with a refusal and no time has passed since, so the full 600 s remain.
  EXPECT_EQ(problems[0]["retry_in_seconds"], 600);
  // The client leaves the file alone.
  EXPECT_TRUE(std::filesystem::exists(uuid_file));

  // The remedy: a new uuid registers at once, and a success ends it all.
  std::filesystem::remove(uuid_file);
  // The clock is not advanced between the last refusal and the next call. With 600 s still to run,
  // it is the removed uuid file that lets the request through, not the end of the hold.
  server_.on("POST", "/api/sync/device-register",
             FakeAnswer::json({{"ok", true}, {"device_id", 77}, {"primary_user_id", 3}}));
  const size_t before = registrations();
  EXPECT_EQ(get_local_device_id(), 77);
  EXPECT_EQ(registrations(), before + 1);
  EXPECT_EQ(link_problems(), Json::array());
  // No hold is reported as nullopt, not as a zero duration.
  EXPECT_EQ(link_backoff(LinkProblem::kDeviceMoved), std::nullopt);
}

// The wall clock stepped (a day ahead while a refusal came, then set right,
// or back): the hold still ends 30 s of real time after the refusal.
TEST_F(LinkStateTest, HoldsAreTimedOnTheSteadyClockNotTheWallClock) {
  auto steady = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // Replaces the fixture's hook, so steady time no longer follows clock_. From here it moves only
  // through the += steps below, while the wall clock can be set to any time.
  set_link_steady_clock_for_tests([&] { return steady; });
  // The refusal is noted with the wall clock a day ahead, a day behind or one second behind. If
  // the hold were computed from wall time, the first case would leave a day and 30 s to wait, and
  // the second would have ended long ago.
  for (auto step : {std::chrono::seconds(24h), -std::chrono::seconds(24h), std::chrono::seconds(-1)}) {
    SCOPED_TRACE(step.count());
    // Each pass must start from no refusals. The hold grows with every refusal even after the one
    // before has run out, so without the reset the second pass would see 60 s instead of 30 s.
    reset_link_state_for_tests();
    clock_.set(core::make_timestamp(2026, 12, 14, 8, 0) + step);
    // Notes the refusal directly, without a request, so the hold starts at the current value of
    // steady.
    note_link_refused(LinkProblem::kDeviceHeld);
    clock_.set(core::make_timestamp(2026, 12, 14, 8, 0));  // set right
    EXPECT_EQ(link_backoff(LinkProblem::kDeviceHeld), 30s);
    EXPECT_EQ(link_problems()[0]["retry_in_seconds"], 30);
    steady += 29s;
    // After 29 s one second is left; one more second brings it to exactly 30 s, where the hold is
    // gone.
    EXPECT_EQ(link_backoff(LinkProblem::kDeviceHeld), 1s);
    steady += 1s;
    EXPECT_EQ(link_backoff(LinkProblem::kDeviceHeld), std::nullopt);
  }
}

// A hold can end early when its cause changes. Here the cause is the token, so the test changes
// the token and leaves the clock alone.
TEST_F(LinkStateTest, ARevokedTokenHoldsRegistrationUntilANewTokenIsWritten) {
  server_.on("POST", "/api/sync/device-register",
             FakeAnswer::json({{"detail", "invalid or revoked agent token"}}, 401));
  testing::LogCapture logs;
  EXPECT_EQ(register_with_server(), (Json{{"ok", false}, {"status", 401}}));
  // The second call gets the same answer from the running hold; the count of 1 below shows that no
  // request was sent for it.
  EXPECT_EQ(register_with_server(), (Json{{"ok", false}, {"status", 401}}));
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(link_problems()[0]["code"], "token_revoked");
  EXPECT_EQ(logs.count("[link] 本设备的令牌被服务器拒绝（HTTP 401）"), 1);
  EXPECT_NE(logs.text().find("/setup"), std::string::npos);

  // A token written anew (console or setup page) is tried without waiting.
  server_.on("POST", "/api/sync/device-register",
             FakeAnswer::json({{"ok", true}, {"device_id", 5}}));
  // No time passes here, so the 30 s hold would still be running for the old token. The second
  // request goes out because the token now differs from the refused one.
  cfg_.env().set("AGENT_TOKEN", "agt_reinstalled");
  EXPECT_EQ(register_with_server()["device_id"], 5);
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(link_problems(), Json::array());
}

TEST_F(LinkStateTest, ADeviceHeldByAnotherUsersTokenIsReportedOnceWithItsRemedy) {
  server_.on("POST", "/api/sync/device-register",
             FakeAnswer::json({{"detail", "device_uuid 已绑定其他用户的有效凭证，请先撤销该设备的凭证"}},
                              403));
  testing::LogCapture logs;
  EXPECT_EQ(register_with_server(), (Json{{"ok", false}, {"status", 403}}));
  EXPECT_EQ(register_with_server(), (Json{{"ok", false}, {"status", 403}}));
  EXPECT_EQ(registrations(), 1u);
  const std::string uuid_file = (cfg_.data_root() / "device_uuid").string();
  EXPECT_EQ(logs.count("[link] 本机 device_uuid 已绑定其他用户的有效凭证（HTTP 403）"), 1)
      << logs.text();
  // The path of the uuid file is part of the remedy, so it too must appear once, although two
  // calls were refused.
  EXPECT_EQ(logs.count(uuid_file), 1);
  Json problems = link_problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0]["code"], "device_held");
  // Only one refusal reached the server, as the second call was held, so the hold is still the
  // first step of 30 s and has not doubled.
  EXPECT_EQ(problems[0]["retry_in_seconds"], 30);

  // Revoked on the server: the next registration after the hold succeeds.
  server_.on("POST", "/api/sync/device-register",
             FakeAnswer::json({{"ok", true}, {"device_id", 8}}));
  // Unlike a new token or a new uuid, a change made on the server can't be seen by the client. The
  // hold has to run out first, so the clock moves by the full 30 s.
  clock_.advance(30s);
  EXPECT_EQ(register_with_server()["device_id"], 8);
  EXPECT_EQ(link_problems(), Json::array());
}

}  // namespace
}  // namespace korvana::link

namespace korvana::link {
namespace {

// One table for every route the client reads: only the server's own JSON of
// the route's shape is an answer; anything else, 2xx included, is transient.
TEST(ServerReplyTable, OnlyTheServersOwnAnswerCounts) {
  using M = ReplyMeaning;
  using R = ReplyRoute;
  const std::string json = "application/json", html = "text/html; charset=utf-8";
  struct Case {
    R route;
    long status;
    std::string type;
    std::string body;
    M meaning;
    // The expected code is compared on each row, so an empty one means that none may be reported.
    // A transient reply can still have a code, as the 409 with "busy" shows, while a reply that
    // lacks the known server's id reports none even when its body says action_unknown.
    std::string code = "";
    // The answer's server id header; `id_known`: this client registered
    // with a server that gave its id ("srv-1").
    std::string mark = "";
    // Splits the table into two passes. The known id is shared state and not an argument of
    // read_server_reply, so rows with false must run before the registration below and rows with
    // true after it.
    bool id_known = false;
  };
  // The same body is used on several routes because the route decides as well as the shape: with
  // status 422 it is a refusal for kResult and kClaim but transient for kPending.
  const std::string vlist = R"j({"detail":[{"loc":["body","success"],"msg":"field required","type":"value_error.missing"}]})j";
  // Each row is read as the answer to a request about id "12". A 2xx body naming 13, 99 or "other"
  // is therefore no answer to it, and a message about 123 must not match just because it begins
  // with 12. Content type counts too: the right JSON sent as HTML is transient. An empty 200 is
  // enough for kCall but not for kResult. When adding a row, check the route, status, type and
  // wording together, since a change in one of them can change the meaning.
  const std::vector<Case> cases = {
      // 2xx: taken only when it names what was sent.
      {R::kResult, 200, json, R"j({"ok":true,"id":12,"status":"done"})j", M::kTaken},
      {R::kResult, 200, json, R"j({"ok":true,"id":13,"status":"done"})j", M::kTransient},
      {R::kResult, 200, json, R"j({"status":"ok"})j", M::kTransient},
      {R::kResult, 200, json, "", M::kTransient},
      {R::kResult, 200, html, "<html>ok</html>", M::kTransient},
      {R::kResult, 200, html, R"j({"ok":true,"id":12})j", M::kTransient},
      {R::kClaim, 200, json, R"j({"ok":true,"id":12,"data_id":"d","action_type":"t","payload":{}})j", M::kTaken},
      {R::kClaim, 200, json, R"j({"ok":true,"id":99})j", M::kTransient},
      {R::kClaim, 204, "", "", M::kTransient},
      {R::kPushRow, 200, json, R"j({"ok":true,"data_id":"12","created":true})j", M::kTaken},
      {R::kPushRow, 200, json, R"j({"ok":true,"data_id":"other"})j", M::kTransient},
      {R::kPushRow, 200, html, "<html></html>", M::kTransient},
      {R::kRegistration, 200, json, R"j({"ok":true,"device_id":5,"company_id":"coA"})j", M::kTaken},
      {R::kRegistration, 200, json, R"j({"ok":true})j", M::kTransient},
      {R::kRegistration, 200, html, "<html>portal</html>", M::kTransient},
      {R::kRegistration, 200, json, R"j({"ok":true,"device_id":"x"})j", M::kTransient},
      {R::kPending, 200, json, R"j({"items":[]})j", M::kTaken},
      {R::kPending, 200, json, R"j({"ok":true})j", M::kTransient},
      {R::kPending, 200, html, "<html>portal</html>", M::kTransient},
      {R::kCall, 200, json, R"j({"candidates":3})j", M::kTaken},
      {R::kCall, 200, json, "", M::kTaken},
      {R::kCall, 200, html, "<html>portal</html>", M::kTransient},
      // Refusals in the server's error shape.
      {R::kResult, 400, json, vlist, M::kRefused},
      {R::kResult, 413, json, R"j({"detail":"Request Entity Too Large"})j", M::kRefused},
      {R::kResult, 422, json, R"j({"detail":[{"loc":["body"],"msg":"x","type":"t"}]})j", M::kRefused},
      {R::kClaim, 422, json, vlist, M::kRefused},
      {R::kPushRow, 422, json, R"j({"detail":"data_id too long (max 64)"})j", M::kRefused},
      {R::kPushRow, 404, json, R"j({"detail":"candidate 12 not found"})j", M::kRefused},
      {R::kPushRow, 404, json, R"j({"detail":"Not Found"})j", M::kTransient},
      {R::kPushRow, 404, json, R"j({"detail":"candidate 123 not found"})j", M::kTransient},
      {R::kPushRow, 405, json, R"j({"detail":"Method Not Allowed"})j", M::kTransient},
      {R::kRegistration, 409, json, R"j({"detail":"device_uuid 已在其他公司注册"})j", M::kRefused},
      {R::kResult, 401, json, R"j({"detail":"invalid sync token"})j", M::kRights},
      {R::kPending, 401, json, R"j({"detail":"invalid or revoked agent token"})j", M::kRights},
      {R::kClaim, 401, json, R"j({"detail":"invalid or revoked agent token"})j", M::kRights},
      {R::kCall, 401, json, R"j({"detail":"未登录或 token 无效"})j", M::kRights},
      {R::kRegistration, 401, json, R"j({"detail":"invalid or revoked agent token"})j", M::kRights},
      {R::kPushRow, 403, json, R"j({"detail":"你没有权限操作该候选人"})j", M::kRights},
      {R::kRegistration, 403, json, R"j({"detail":"device_uuid 已绑定其他用户的有效凭证"})j", M::kRights},
      {R::kClaim, 403, json, R"j({"detail":{"code":"not_lock_holder","message":"m"}})j", M::kRights, "not_lock_holder"},
      // The action's end.
      {R::kResult, 404, json, R"j({"detail":"action 12 不存在","code":"action_unknown"})j", M::kEnded, "action_unknown"},
      {R::kResult, 409, json, R"j({"detail":"action 12 已结束","code":"action_finished"})j", M::kEnded, "action_finished"},
      {R::kResult, 409, json, R"j({"detail":"action 12 未被本设备领取","code":"action_not_claimed_here"})j", M::kEnded, "action_not_claimed_here"},
      {R::kResult, 409, json, R"j({"detail":"action 12 已被其他设备领取"})j", M::kEnded},
      {R::kResult, 404, json, R"j({"detail":"action 123 不存在"})j", M::kTransient},
      {R::kResult, 404, json, R"j({"detail":"Not Found"})j", M::kTransient},
      {R::kResult, 409, json, R"j({"detail":"x","code":"busy"})j", M::kTransient, "busy"},
      {R::kClaim, 409, json, R"j({"detail":"action 不在 pending 状态"})j", M::kEnded},
      {R::kClaim, 409, json, R"j({"detail":{"code":"action_finished","message":"候选人已被接管"}})j", M::kEnded, "action_finished"},
      // Anything else: pages, empty bodies, other shapes, the server's load.
      {R::kResult, 403, html, "<html>Forbidden</html>", M::kTransient},
      {R::kResult, 401, html, "<html>401</html>", M::kTransient},
      {R::kResult, 422, html, "<html>422</html>", M::kTransient},
      {R::kClaim, 409, html, "<html>409</html>", M::kTransient},
      {R::kClaim, 403, json, R"j({"error":"forbidden"})j", M::kTransient},
      {R::kPushRow, 404, html, "<html>Not Found</html>", M::kTransient},
      {R::kPushRow, 400, "", "", M::kTransient},
      {R::kPushRow, 401, json, R"j({"detail":"invalid or revoked agent token"})j", M::kRights},
      // Refusals of another shape or in other words than the server's.
      {R::kResult, 400, json, R"j({"detail":"bad"})j", M::kTransient},
      {R::kResult, 422, json, R"j({"detail":"bad"})j", M::kTransient},
      {R::kResult, 422, json, R"j({"detail":[]})j", M::kTransient},
      {R::kResult, 413, json, R"j({"detail":"too large"})j", M::kTransient},
      {R::kClaim, 400, json, R"j({"detail":"bad"})j", M::kTransient},
      {R::kPending, 401, html, "<html><body><h1>401</h1>proxy page</body></html>", M::kTransient},
      {R::kPending, 401, json, R"j({"error":"unauthorized"})j", M::kTransient},
      {R::kPending, 401, json, R"j({"detail":"Unauthorized"})j", M::kTransient},
      {R::kPending, 422, json, vlist, M::kTransient},
      {R::kPushRow, 401, json, R"j({"detail":"invalid"})j", M::kTransient},
      {R::kCall, 401, html, "<html>401</html>", M::kTransient},
      {R::kCall, 401, json, R"j({"error":"unauthorized"})j", M::kTransient},
      {R::kRegistration, 404, html, "<html>404</html>", M::kTransient},
      {R::kRegistration, 409, json, R"j({"detail":"conflict"})j", M::kTransient},
      {R::kRegistration, 403, json, R"j({"detail":"Forbidden"})j", M::kTransient},
      {R::kRegistration, 401, json, R"j({"error":"unauthorized"})j", M::kTransient},
      {R::kPushRow, 429, json, R"j({"detail":"slow down"})j", M::kTransient},
      {R::kRegistration, 403, html, "<html>403</html>", M::kTransient},
      {R::kRegistration, 404, json, R"j({"detail":"Not Found"})j", M::kTransient},
      {R::kResult, 500, json, R"j({"detail":"boom"})j", M::kTransient},
      {R::kClaim, 503, json, R"j({"detail":"busy"})j", M::kTransient},
      {R::kResult, 0, "", "", M::kTransient},
      // Once the server's id is known, only answers carrying it are its own:
      // a forged refusal in the server's exact words is not.
      {R::kResult, 404, json, R"j({"detail":"x","code":"action_unknown"})j", M::kEnded, "action_unknown", "srv-1", true},
      {R::kResult, 404, json, R"j({"detail":"x","code":"action_unknown"})j", M::kTransient, "", "", true},
      {R::kResult, 404, json, R"j({"detail":"x","code":"action_unknown"})j", M::kTransient, "", "srv-2", true},
      {R::kResult, 200, json, R"j({"ok":true,"id":12})j", M::kTaken, "", "srv-1", true},
      {R::kResult, 200, json, R"j({"ok":true,"id":12})j", M::kTransient, "", "", true},
      {R::kResult, 422, json, vlist, M::kRefused, "", "srv-1", true},
      {R::kResult, 422, json, vlist, M::kTransient, "", "", true},
      {R::kPending, 401, json, R"j({"detail":"invalid or revoked agent token"})j", M::kRights, "", "srv-1", true},
      {R::kPending, 401, json, R"j({"detail":"invalid or revoked agent token"})j", M::kTransient, "", "", true},
      {R::kPending, 200, json, R"j({"items":[]})j", M::kTransient, "", "", true},
      {R::kClaim, 200, json, R"j({"ok":true,"id":12})j", M::kTaken, "", "srv-1", true},
      {R::kPushRow, 200, json, R"j({"ok":true,"data_id":"12"})j", M::kTransient, "", "", true},
      {R::kCall, 401, json, R"j({"detail":"未登录或 token 无效"})j", M::kTransient, "", "srv-2", true},
      {R::kRegistration, 200, json, R"j({"ok":true,"device_id":5,"server_id":"srv-1"})j", M::kTaken, "", "srv-1", true},
      {R::kRegistration, 200, json, R"j({"ok":true,"device_id":5,"server_id":"srv-1"})j", M::kTaken, "", "", true},
      {R::kRegistration, 200, json, R"j({"ok":true,"device_id":5,"server_id":"srv-1"})j", M::kTransient, "", "srv-2", true},
  };
  // Uses EXPECT, so one wrong row doesn't hide the others, and prints the route number, status and
  // body to identify the row that failed.
  auto check = [](const Case& c) {
    // In the second pass a missing or different mark makes a reply transient. Registration differs
    // in one case: its body can name the server itself, so "srv-1" in the body is taken without a
    // mark, but not with the mark "srv-2".
    const ServerReply r = read_server_reply(c.route, "12", c.status, c.type, c.body, c.mark);
    EXPECT_EQ(r.meaning, c.meaning) << static_cast<int>(c.route) << " " << c.status << " " << c.body
                                    << " [" << c.mark << "]";
    EXPECT_EQ(r.code, c.code) << static_cast<int>(c.route) << " " << c.status << " " << c.body;
  };
  // This test has no fixture, so it drops any server id that an earlier registration left behind.
  // Otherwise the rows without a mark would be read as if an id were known.
  reset_device_caches_for_tests();
  for (const Case& c : cases)
    if (!c.id_known) check(c);
  // Registered with a server that gives its id.
  testing::FakeHttpServer server;
  testing::IsolatedConfig cfg;
  server.on("POST", "/api/sync/device-register",
            FakeAnswer::json({{"ok", true}, {"device_id", 5}, {"server_id", "srv-1"}}));
  cfg.env().set("SYNC_SERVER_URL", server.base_url());
  cfg.env().set("AGENT_TOKEN", "agt_marked");
  // Clears any hold as well, so the registration below is really sent.
  reset_link_state_for_tests();
  // Both checks stop the test on failure: without "srv-1" as the known id, the rows of the second
  // pass would be judged by the rules of the first.
  ASSERT_TRUE(register_if_link_changed());
  ASSERT_EQ(registered_server_id(), "srv-1");
  for (const Case& c : cases)
    if (c.id_known) check(c);
  // Forgets "srv-1" again. A later test in this process that does no reset of its own would
  // otherwise have its unmarked replies read as transient.
  reset_device_caches_for_tests();
  reset_link_state_for_tests();
}

}  // namespace
}  // namespace korvana::link
