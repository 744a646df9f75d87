/*
 * Runs batch_post_candidates against a local fake HTTP server and checks how each kind of answer
 * becomes a returned reply or a typed exception. hand_off makes one fixed call and folds its
 * outcome into an error kind plus text, so a table of cases can compare both. The address and
 * token are not arguments of that call, so the environment has to be set before hand_off runs. One
 * test walks many answers through a shared server and then inspects what was sent; the other
 * covers missing settings, a stalled answer and a refused connection.
 */
#include "src/link/agent_handoff.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::link {
namespace {

using testing::FakeAnswer;

// kNone means the call returned and the text is the dumped reply. kValue stands for
// std::invalid_argument. An exception of a type that hand_off does not catch leaves it and fails
// the test.
enum class Raised { kNone, kUnreachable, kAuth, kValue };

// Calls the hand-off and names what came out: the error kind and its text.
std::pair<Raised, std::string> hand_off(double timeout_s = 120.0) {
  Json candidates = Json::array({{{"data_id", "geek_1"}, {"name", "张三"}, {"has_unread", true}}});
  Json jobs = Json::array({{{"id", 3}, {"title", "Java 工程师"}, {"weights", Json::object()}}});
  try {
    Json reply = batch_post_candidates(candidates, jobs, 1, 42, "t1", timeout_s);
    return {Raised::kNone, dump_http(reply)};
  } catch (const ServerUnreachableError& e) {
    return {Raised::kUnreachable, e.what()};
  } catch (const ServerAuthError& e) {
    return {Raised::kAuth, e.what()};
  } catch (const std::invalid_argument& e) {
    return {Raised::kValue, e.what()};
  }
}

TEST(AgentHandoff, OutcomesMapToTypedErrors) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    Raised raised;
    // Compared as a prefix, so the accepted case need not spell out the fields after agent_run_ids
    // and the HTML case leaves the rest of its message open.
    std::string starts_with;
  };
  const std::string long_text(300, 'x');
  const std::vector<Case> cases = {
      {"accepted",
       FakeAnswer::json(
           {{"ok", true}, {"agent_run_ids", {"a1", "b2"}}, {"spawned", 2}, {"skipped", 0}}),
       Raised::kNone, R"({"ok":true,"agent_run_ids":["a1","b2"])"},
      {"empty run list is valid",
       FakeAnswer::json({{"ok", true}, {"agent_run_ids", Json::array()}}), Raised::kNone,
       R"({"ok":true,"agent_run_ids":[])"},
      {"401", FakeAnswer::text("token revoked", 401), Raised::kAuth,
       "server rejected with 401: token revoked"},
      {"403", FakeAnswer::text("forbidden", 403), Raised::kValue,
       "server rejected with 403: forbidden"},
      {"422", FakeAnswer::text("bad batch", 422), Raised::kValue,
       "server rejected with 422: bad batch"},
      {"502 with a long page, cut to 200", FakeAnswer::text(long_text, 502), Raised::kUnreachable,
       "server 5xx (502): " + std::string(200, 'x')},
      {"HTML page", FakeAnswer::text("<html>edge</html>", 200, "text/html"), Raised::kValue,
       "server returned non-JSON body: "},
      {"JSON without run ids", FakeAnswer::json({{"ok", true}}), Raised::kValue,
       R"(server response missing 'agent_run_ids' field: {"ok":true})"},
      {"JSON that is not an object", FakeAnswer::json(Json::array({1})), Raised::kValue,
       "server response missing 'agent_run_ids' field: [1]"},
  };
  testing::FakeHttpServer server;
  testing::EnvGuard env;
  env.set("SYNC_SERVER_URL", server.base_url());
  env.set("AGENT_TOKEN", "agt_batch");
  for (const auto& c : cases) {
    server.on("POST", "/api/agent/process_candidates", c.answer);
    auto [raised, text] = hand_off();
    EXPECT_EQ(raised, c.raised) << c.name << ": " << text;
    // rfind with position 0 can match at the very start and nowhere else, which makes it a
    // starts-with test.
    EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << c.name << ": " << text;
    // A prefix match would also accept an uncut page. Equal sizes prove the cut: 18 characters of
    // lead-in plus 200 of the 300 x's, 218 in all.
    if (std::string(c.name).find("502") != std::string::npos) {
      EXPECT_EQ(text.size(), c.starts_with.size()) << c.name;
    }
  }
  // hand_off sends the same batch for every case, so the first recorded request stands for the
  // rest.
  auto req = server.requests("POST", "/api/agent/process_candidates").at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer agt_batch");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  Json body = req.json();
  EXPECT_EQ(body["candidates"][0]["name"], "张三");
  EXPECT_EQ(body["target_jobs"][0]["title"], "Java 工程师");
  EXPECT_EQ(body["owner_user_id"], 1);
  EXPECT_EQ(body["boss_account_id"], 42);
  EXPECT_EQ(body["tenant_id"], "t1");
}

TEST(AgentHandoff, UnusableServerIsUnreachable) {
  testing::EnvGuard env;
  env.set("AGENT_TOKEN", "agt_batch");
  env.unset("SYNC_TOKEN");
  env.unset("SYNC_SERVER_URL");
  auto [raised, text] = hand_off();
  EXPECT_EQ(raised, Raised::kUnreachable);
  EXPECT_EQ(text, "SYNC_SERVER_URL or AGENT_TOKEN not configured");

  {
    testing::FakeHttpServer server;
    server.on("POST", "/api/agent/process_candidates", FakeAnswer::stalled());
    env.set("SYNC_SERVER_URL", server.base_url());
    // The short limit replaces the 120 s default to keep the test quick, and it must reappear in
    // the message as 1.0s.
    auto [r, t] = hand_off(1.0);
    EXPECT_EQ(r, Raised::kUnreachable);
    EXPECT_EQ(t.rfind("timeout after 1.0s: ", 0), 0u) << t;
    server.release();
  }
  {
    env.set("SYNC_SERVER_URL", "http://127.0.0.1:1");  // nothing listens on port 1
    auto [r, t] = hand_off();
    EXPECT_EQ(r, Raised::kUnreachable);
    EXPECT_EQ(t.rfind("connect error: ", 0), 0u) << t;
  }
}

}  // namespace
}  // namespace korvana::link
