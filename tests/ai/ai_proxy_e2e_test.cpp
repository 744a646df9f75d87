// A client in proxy mode talking to this program's own LLM proxy routes on
// loopback, which answer through the direct transport against the fake
// provider.
#include <gtest/gtest.h>

#include <future>

#include "src/ai/llm_client.hpp"
#include "src/auth/security.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "src/http/http.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_llm_provider.hpp"
#include "tests/support/wait.hpp"
#include "webapp/routers/ai_proxy_api.hpp"

namespace korvana::webapp {
namespace {

using std::chrono::milliseconds;
using testing::FakeLlmProvider;
using testing::FakeLlmReply;

// Shared prompt for the chat calls. The non-ASCII text lets the provider-side comparison in the
// first test also prove that UTF-8 content arrives unchanged after both hops.
const Json kMessages = Json::array({{{"role", "user"}, {"content", "帮我看看这份简历"}}});

// Runs both ends in one process: the test body is the client, server_ hosts the proxy routes and
// llm_ plays the provider. Client and server therefore read the same configuration, so a setting
// changed through iso_ reaches both sides. Each test scripts llm_, makes a call, then checks the
// client's result against what the provider received.
class ProxyEndToEnd : public ::testing::Test {
 protected:
  // The order matters: the server must be running before its base URL can go into SYNC_SERVER_URL,
  // and the configuration must be in place before the LLM state is reset and the database is
  // opened.
  ProxyEndToEnd() {
    app_.mount(ai_proxy_router());
    server_.start();
    // Held by pointer because it can only be built once the server's URL is known. The same map
    // holds the client's credential (AGENT_TOKEN) and the server's provider key, which the first
    // test expects to see in the provider's Authorization header.
    iso_ = std::make_unique<testing::IsolatedConfig>(
        std::map<std::string, std::string>{{"DEPLOY_MODE", "local"},
                                           {"LOCAL_AI_ENABLED", "false"},
                                           {"SYNC_SERVER_URL", server_.base_url()},
                                           {"AGENT_TOKEN", token_.plain},
                                           {"SYNC_TOKEN", "legacy-secret"},
                                           {"DEEPSEEK_API_KEY", "sk-server"},
                                           {"DEEPSEEK_BASE_URL", llm_.base_url()}});
    ai::reset_llm_state_for_tests();
    // Replaces the real pause between retries, so tests that exhaust three attempts finish without
    // backing off. The hook can run on the test thread or on a server thread, hence the lock.
    ai::set_retry_sleep_for_tests([this](milliseconds d, const core::CancelToken&) {
      std::lock_guard lock(mu_);
      waits_.push_back(d.count());
    });
    // The server's credential store holds this client's agent token.
    storage::init_database();
    storage::insert(storage::users_table(),
                    Json{{"id", 7}, {"company_id", "acme"}, {"password_hash", "x"}});
    // Only the token's hash and display prefix are stored; the plain value exists solely in the
    // client's configuration. The row's user and company match the user inserted above.
    storage::insert(storage::agent_tokens_table(),
                    Json{{"company_id", "acme"}, {"user_id", 7}, {"token_hash", token_.token_hash},
                         {"token_prefix", token_.display_prefix}});
  }
  // The sleep hook captures this, so it is removed before the members it writes to are destroyed.
  ~ProxyEndToEnd() override {
    ai::set_retry_sleep_for_tests(nullptr);
    ai::reset_llm_state_for_tests();
    server_.stop();
  }

  // Bypasses the ai client, letting a test choose its own credential headers and see the proxy's
  // raw status and body. Content-Type is appended here, so callers pass only the other headers.
  core::HttpResponse post(const std::string& route, const Json& body, core::Headers headers) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = server_.base_url() + kAiProxyPrefix + route;
    req.headers = std::move(headers);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_http(body);
    return core::http_request(req);
  }

  auth::AgentToken token_ = auth::generate_agent_token();
  FakeLlmProvider llm_;
  http::App app_;
  // Built from app_, so it must stay declared after it; reverse destruction then also ends the
  // server first.
  http::Server server_{app_};
  std::unique_ptr<testing::IsolatedConfig> iso_;
  std::mutex mu_;
  std::vector<long long> waits_;
};

TEST_F(ProxyEndToEnd, ChatAndReasonerReachTheProvider) {
  ASSERT_EQ(ai::resolve_transport(), ai::LlmTransport::kProxy);
  llm_.script(FakeLlmReply::text("候选人匹配度较高"));
  ai::ChatOptions o;
  o.model = "deepseek-v4-flash";
  o.json_mode = true;
  EXPECT_EQ(ai::chat(kMessages, o), "候选人匹配度较高");
  Json sent = llm_.bodies().at(0);
  EXPECT_EQ(llm_.requests().at(0).header("Authorization"), "Bearer sk-server");
  EXPECT_EQ(sent["messages"], kMessages);
  EXPECT_EQ(sent["response_format"], (Json{{"type", "json_object"}}));

  llm_.script(FakeLlmReply::text("深思之后的回答"));
  EXPECT_EQ(ai::chat_reasoner(kMessages, 500), "深思之后的回答");
  // Recorded bodies accumulate across script() calls, so the second request is at index 1.
  sent = llm_.bodies().at(1);
  EXPECT_EQ(sent["model"], "deepseek-v4-pro");
  EXPECT_EQ(sent["max_tokens"], 500);
  EXPECT_EQ(sent["thinking"], (Json{{"type", "enabled"}}));
}

TEST_F(ProxyEndToEnd, ToolCallsSurviveBothHops) {
  // The second call lacks an id and its arguments are not a JSON object. The client must still get
  // usable values: the id becomes "tc_unknown" and the text is wrapped as {"_raw": "oops"}.
  llm_.script(FakeLlmReply::tool_calls(
      {{{"id", "call_1"}, {"name", "jobs__list"}, {"arguments", Json{{"limit", 5}}}},
       {{"name", "memory__get"}, {"arguments", "oops"}}}));
  ai::ToolChatOptions o;
  // The requested model is not what the provider is sent: both the forwarded body and the reported
  // result name deepseek-v4-flash.
  o.model = "anthropic/claude-opus-4-7";
  o.tool_choice = "required";
  Json tools = Json::parse(R"([{"type":"function","function":{"name":"jobs__list"}}])");
  auto r = ai::chat_with_tools(kMessages, tools, o);
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "call_1");
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"limit", 5}}));
  EXPECT_EQ(r.tool_calls[1].id, "tc_unknown");
  EXPECT_EQ(r.tool_calls[1].arguments, (Json{{"_raw", "oops"}}));
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.model, "deepseek-v4-flash");
  EXPECT_EQ(r.usage["total_tokens"], 18);
  Json sent = llm_.bodies().at(0);
  EXPECT_EQ(sent["model"], "deepseek-v4-flash");
  EXPECT_EQ(sent["tools"], tools);
  EXPECT_EQ(sent["tool_choice"], "required");
}

// The proxy's chat routes make one provider attempt per client call, so
// the client's retries are the only ones: a persistent failure costs three
// provider calls, not nine.
TEST_F(ProxyEndToEnd, ProviderFailuresMapToStatusesTheClientRetriesCorrectly) {
  struct Case {
    const char* name;
    std::vector<FakeLlmReply> script;
    // The status the client sees, which can differ from the provider's: a 503 from the provider
    // arrives as 502, while 400 and 429 keep their value.
    long client_status;      // 0: success
    size_t provider_calls;
  };
  const std::vector<Case> cases = {
      {"provider 400 is not retried", {FakeLlmReply::status(400)}, 400, 1},
      {"provider 503 retried by the client only", {FakeLlmReply::status(503)}, 502, 3},
      {"provider 429 retried by the client only", {FakeLlmReply::status(429)}, 429, 3},
      {"provider recovers within the client's retries", {FakeLlmReply::status(500), FakeLlmReply::text("ok")}, 0,
       2},
  };
  for (const auto& c : cases) {
    llm_.script(c.script);
    // The provider's count runs on across cases, so each case is judged by the difference.
    size_t before = llm_.count();
    long status = 0;
    testing::LogCapture logs;
    try {
      ai::chat(kMessages);
    } catch (const ai::HttpStatusError& e) {
      status = e.status();
    }
    EXPECT_EQ(status, c.client_status) << c.name;
    // The first attempt logs nothing, so three provider calls give two lines and the unretried 400
    // gives none.
    EXPECT_EQ(llm_.count() - before, c.provider_calls) << c.name;
    // Each retry is logged with its reason (client side only here).
    EXPECT_EQ(logs.count("[llm] attempt "), static_cast<int>(c.provider_calls) - 1) << c.name;
  }
}

TEST_F(ProxyEndToEnd, EmptyToolReplyReachesTheClientAsEmptyReply) {
  llm_.script(FakeLlmReply::empty("length"));
  try {
    ai::chat_with_tools(kMessages, Json::array());
    FAIL();
  } catch (const ai::EmptyLLMResponseError& e) {
    // rfind with position 0 is a prefix test, so further detail may follow the finish reason.
    EXPECT_EQ(std::string(e.what()).rfind("empty LLM response: finish=length", 0), 0u) << e.what();
  }
  EXPECT_EQ(llm_.count(), 3u);  // one server attempt for each of three client attempts
}

// The client posts the reasoner once: the server keeps its retries.
TEST_F(ProxyEndToEnd, TheReasonerKeepsTheServersRetries) {
  llm_.script({FakeLlmReply::status(503)});
  long status = 0;
  try {
    ai::chat_reasoner(kMessages, 500);
  } catch (const ai::HttpStatusError& e) {
    status = e.status();
  }
  // One client post became three server attempts, and the final 503 reached the client as 502. Had
  // the client retried too, the count below would be higher.
  EXPECT_EQ(status, 502);
  EXPECT_EQ(llm_.count(), 3u);
  llm_.script({FakeLlmReply::status(500), FakeLlmReply::text("想好了")});
  EXPECT_EQ(ai::chat_reasoner(kMessages, 500), "想好了");
  // Cumulative: three failed attempts above plus a 500 and the successful retry.
  EXPECT_EQ(llm_.count(), 5u);
}

TEST_F(ProxyEndToEnd, CredentialsAreChecked) {
  struct Case {
    const char* name;
    core::Headers headers;
    std::string sync_token;
    long status;
  };
  // The wrong legacy token differs only in the case of its last letter, so the comparison must be
  // exact. An empty SYNC_TOKEN gives 503 instead of 401, separating an unconfigured server from a
  // bad credential.
  const std::vector<Case> cases = {
      {"agent token", {{"Authorization", "Bearer " + token_.plain}}, "legacy-secret", 200},
      {"unknown agent token", {{"Authorization", "Bearer kva_other"}}, "legacy-secret", 401},
      {"legacy token", {{"X-Sync-Token", "legacy-secret"}}, "legacy-secret", 200},
      {"wrong legacy token", {{"X-Sync-Token", "legacy-secreT"}}, "legacy-secret", 401},
      {"no credential", {}, "legacy-secret", 401},
      {"server without sync token", {{"X-Sync-Token", "x"}}, "", 503},
  };
  llm_.script(FakeLlmReply::text("fine"));
  for (const auto& c : cases) {
    // Changed while the server is running, so the route has to use the current value for each
    // request.
    iso_->env().set("SYNC_TOKEN", c.sync_token);
    auto resp = post("/chat", Json{{"messages", kMessages}}, c.headers);
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body;
    if (c.status == 503) {
      EXPECT_EQ(resp.body, R"({"detail":"server SYNC_TOKEN not configured"})");
    }
    if (c.status == 200) {
      EXPECT_EQ(resp.body, R"({"text":"fine"})");
    }
  }
  // A valid credential with the messages field left out, so the refusal is about the body: 422,
  // not 401.
  auto bad = post("/chat_with_tools", Json{{"tools", Json::array()}},
                  {{"Authorization", "Bearer " + token_.plain}});
  EXPECT_EQ(bad.status, 422);
}

TEST_F(ProxyEndToEnd, CallsBeyondTheCapGet503WhileFastRoutesStillAnswer) {
  iso_->env().set("LLM_CONCURRENCY", "2");
  iso_->env().set("LLM_SLOT_WAIT", "0.2");
  // Repeated after the two settings change, since the fixture's reset ran under the earlier
  // configuration.
  ai::reset_llm_state_for_tests();
  llm_.script(FakeLlmReply::stall());
  // A separate app, so that an ordinary fast route can be mounted beside the proxy routes before
  // the server starts.
  http::App app;
  app.mount(ai_proxy_router());
  http::Router fast("/api/auth");
  fast.get("/me", [](http::Request&) { return http::Response::json({{"ok", true}}); });
  app.mount(fast);
  http::Server server(app);
  server.start();
  for (const char* route : {"/chat", "/chat_with_tools", "/chat_reasoner"})
    EXPECT_TRUE(app.is_slow("POST", std::string(kAiProxyPrefix) + route)) << route;
  auto call = [&](const std::string& method, const std::string& path) {
    core::HttpRequest req;
    req.method = method;
    req.url = server.base_url() + path;
    if (method == "POST") {
      req.headers = {{"Authorization", "Bearer " + token_.plain},
                     {"Content-Type", "application/json"}};
      req.body = dump_http(Json{{"messages", kMessages}});
    }
    return core::http_request(req);
  };

  // Declared after server and call, which the running tasks use by reference: a future from
  // std::async blocks in its destructor until its task ends.
  std::vector<std::future<core::HttpResponse>> calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(std::async(std::launch::async, call, "POST", "/api/ai/llm/chat"));
  // Waits until two calls are stalled at the provider, so both slots are taken when the fast route
  // is tried.
  ASSERT_TRUE(llm_.wait_for(2));
  EXPECT_EQ(call("GET", "/api/auth/me").status, 200);

  // The three without a slot give up after their bounded wait.
  int busy = 0;
  korvana::testing::wait_until([&] {
    for (auto& f : calls) {
      // A zero wait only polls. get() leaves a future invalid, so a response already counted is
      // skipped on the next pass.
      if (!f.valid() || f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        continue;
      auto res = f.get();
      EXPECT_EQ(res.status, 503) << res.body;
      EXPECT_EQ(res.body, R"({"detail":"LLM busy, retry later"})");
      EXPECT_EQ(res.header("retry-after"), "5");
      ++busy;
    }
    return busy >= 3;
  });
  // Five calls less two slots leaves three refusals, and the provider count below shows that none
  // of those three got through.
  EXPECT_EQ(busy, 3);
  EXPECT_EQ(llm_.count(), 2u);
  // Must come before the loop below, where get() would otherwise block on the two stalled calls.
  // Those are the only futures still valid, and they must not end as busy.
  llm_.release();
  for (auto& f : calls) {
    if (f.valid()) {
      EXPECT_NE(f.get().status, 503);
    }
  }
  server.stop();
}

}  // namespace
}  // namespace korvana::webapp
