/*
 * Runs the auto-invite lookup and the interview-response post against a fake HTTP server, with
 * address and token supplied through guarded environment variables. Both calls report failure as
 * an empty optional instead of an error.
 */
#include "src/client_sync/push_calls.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::client_sync {
namespace {

using testing::FakeAnswer;

TEST(InviteCalls, ActiveSessionAnswers) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool found;
  };
  // A null session_id, a 500 and an HTML body with status 200 all end as "no session", so a caller
  // cannot tell them apart.
  const std::vector<Case> cases = {
      {"active", FakeAnswer::json({{"session_id", 7}, {"status", "waiting_reply"}, {"rule_id", 2}}),
       true},
      {"none", FakeAnswer::json({{"session_id", nullptr}}), false},
      {"server error", FakeAnswer::text("boom", 500), false},
      {"not JSON", FakeAnswer::text("<html>", 200, "text/html"), false},
  };
  testing::FakeHttpServer server;
  testing::EnvGuard env;
  env.set("SYNC_SERVER_URL", server.base_url());
  env.set("AGENT_TOKEN", "agt_x");
  for (const auto& c : cases) {
    // The cases share one route on one server, so the loop relies on each new answer replacing the
    // one before.
    server.on("GET", "/api/sync/auto-invite/active-session", c.answer);
    auto s = get_active_invite_session("geek 1");
    EXPECT_EQ(s.has_value(), c.found) << c.name;
    if (s) {
      EXPECT_EQ((*s)["session_id"], 7);
    }
  }
  // The id holds a space, so this also checks that it survives query encoding.
  auto req = server.requests("GET", "/api/sync/auto-invite/active-session").at(0);
  EXPECT_EQ(req.query_param("data_id"), "geek 1");
  EXPECT_EQ(req.header("Authorization"), "Bearer agt_x");
}

TEST(InviteCalls, InterviewResponsePosted) {
  testing::FakeHttpServer server;
  testing::EnvGuard env;
  env.set("SYNC_SERVER_URL", server.base_url());
  env.set("AGENT_TOKEN", "agt_x");
  server.on("POST", "/api/sync/auto-invite/interview-response",
            FakeAnswer::json({{"ok", true}, {"status", "declined"}}));
  auto r = push_interview_response("c1", "declined", "拒绝了面试邀请");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ(server.requests("POST", "/api/sync/auto-invite/interview-response").at(0).json(),
            (Json{{"data_id", "c1"}, {"response", "declined"}, {"text", "拒绝了面试邀请"}}));

  env.unset("SYNC_SERVER_URL");  // nothing to ask: no call, no answer
  EXPECT_FALSE(push_interview_response("c1", "declined", "x"));
  // The one request counted is the post made earlier; a second would mean the call without an
  // address still went out.
  EXPECT_EQ(server.requests("POST", "/api/sync/auto-invite/interview-response").size(), 1u);
}

}  // namespace
}  // namespace korvana::client_sync
