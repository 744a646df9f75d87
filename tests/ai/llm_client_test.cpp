/*
 * Runs the LLM client against local fake servers and checks both of its transports: direct calls
 * to a provider, and calls through the sync server's proxy. Each test sets up an isolated
 * configuration, scripts the replies, makes a call, and then looks at the recorded requests, the
 * returned value or exception, and the recorded retry waits. Later tests cover the shared
 * concurrency slots, timeouts, cancellation and environment proxies. The client has global state,
 * so servers and configuration come before ClientState, which resets that state on both ends of a
 * test.
 */
#include "src/ai/llm_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/fake_llm_provider.hpp"

namespace korvana::ai {
namespace {

using std::chrono::milliseconds;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::FakeLlmProvider;
using testing::FakeLlmReply;
using testing::IsolatedConfig;

const Json kMessages = Json::array({{{"role", "user"}, {"content", "你好"}}});
// Several tests compare the number of tools sent with 3, so adding or removing an entry here means
// changing those checks as well.
const Json kTools = Json::parse(R"([
  {"type":"function","function":{"name":"jobs__list","parameters":{"type":"object"}}},
  {"type":"function","function":{"name":"memory__get","parameters":{"type":"object"}}},
  {"type":"function","function":{"name":"memory__put","parameters":{"type":"object"}}}])");

// Records retry waits instead of sleeping; resets the client's state.
class ClientState {
 public:
  // Declare it after IsolatedConfig: it is then built while the test's configuration is in place
  // and destroyed before that configuration goes away.
  ClientState() {
    reset_llm_state_for_tests();
    // The hook captures this, so the object must outlive every call that may retry.
    set_retry_sleep_for_tests(
        [this](milliseconds d, const core::CancelToken&) { waits.push_back(d.count()); });
  }
  ~ClientState() {
    // The hook has to go before waits is destroyed, or a later retry would write into a dead
    // object.
    set_retry_sleep_for_tests(nullptr);
    reset_llm_state_for_tests();
  }
  // Milliseconds, in order. There is no lock, so tests with threads read it only after the call's
  // future has been collected.
  std::vector<long long> waits;
};

std::map<std::string, std::string> direct_env(const FakeLlmProvider& llm,
                                              std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"DEPLOY_MODE", "remote"},
                                            {"DEEPSEEK_API_KEY", "sk-deepseek"},
                                            {"DEEPSEEK_BASE_URL", llm.base_url()}};
  // Assignment instead of insert lets extra replace a default with the same key, not just add new
  // ones.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// DEPLOY_MODE is trimmed and compared without regard to case; "remote" alone selects the direct
// transport. Otherwise direct needs both LOCAL_AI_ENABLED and a provider key, and everything else
// goes through the proxy. The rows "local AI without keys" and "key without switch" each leave out
// one half of that condition.
TEST(Transport, ChosenFromModeSwitchAndKeys) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    LlmTransport expected;
  };
  const std::vector<Case> cases = {
      {"remote in capitals with blanks", {{"DEPLOY_MODE", "  REMOTE "}}, LlmTransport::kDirect},
      {"local default", {{"DEPLOY_MODE", "local"}}, LlmTransport::kProxy},
      {"other mode word", {{"DEPLOY_MODE", "server"}}, LlmTransport::kProxy},
      {"local AI with OpenRouter key",
       {{"LOCAL_AI_ENABLED", "yes"}, {"OPENROUTER_API_KEY", "or-key"}},
       LlmTransport::kDirect},
      {"local AI with DeepSeek key",
       {{"LOCAL_AI_ENABLED", "ON"}, {"DEEPSEEK_API_KEY", "k"}},
       LlmTransport::kDirect},
      {"local AI without keys", {{"LOCAL_AI_ENABLED", "yes"}}, LlmTransport::kProxy},
      {"key without switch",
       {{"LOCAL_AI_ENABLED", "false"}, {"DEEPSEEK_API_KEY", "k"}},
       LlmTransport::kProxy},
  };
  for (const auto& c : cases) {
    IsolatedConfig iso(c.env);
    EXPECT_EQ(resolve_transport(), c.expected) << c.name;
  }
}

// A missing, empty or listed model name becomes "deepseek-v4-flash", whichever provider it names.
// Other names pass unchanged, as "deepseek-chat" shows.
TEST(ProxyAlias, MapsRetiredIdsToTheFastModel) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "deepseek-v4-flash"},
      {"", "deepseek-v4-flash"},
      {"deepseek/deepseek-v4", "deepseek-v4-flash"},
      {"deepseek-v4", "deepseek-v4-flash"},
      {"anthropic/claude-opus-4-7", "deepseek-v4-flash"},
      {"anthropic/claude-haiku-4-5", "deepseek-v4-flash"},
      {"deepseek-chat", "deepseek-chat"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(proxy_model_alias(in), out) << in.value_or("null");
}

// Fixes the body sent to DeepSeek when no model is given: the default model and temperature are
// filled in, and thinking is switched off in two fields at once. Fields that belong to the
// OpenRouter form or to tool calls must be left out, not sent as null.
TEST(DirectMode, DeepSeekRequestShape) {
  FakeLlmProvider llm;
  IsolatedConfig iso(direct_env(llm));
  ClientState state;
  llm.script(FakeLlmReply::text("{\"ok\":true}"));
  ChatOptions o;
  o.json_mode = true;
  o.max_tokens = 64;
  EXPECT_EQ(chat(kMessages, o), "{\"ok\":true}");
  ASSERT_EQ(llm.count(), 1u);
  auto req = llm.requests()[0];
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-deepseek");
  EXPECT_EQ(req.header("X-Title"), "");
  Json body = req.json();
  EXPECT_EQ(body["model"], "deepseek-v4-flash");
  EXPECT_EQ(body["messages"], kMessages);
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["enable_thinking"], false);
  EXPECT_EQ(body["thinking"], (Json{{"type", "disabled"}}));
  EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_FALSE(body.contains("reasoning"));
  EXPECT_FALSE(body.contains("tools"));
}

// OpenRouter needs a vendor prefix, so "deepseek-v4-flash" becomes "deepseek/deepseek-v4-flash",
// while an id that already has one is kept. DeepSeek gets the id as given. The two also differ in
// how thinking is switched on: a "reasoning" object for one, "enable_thinking" plus "thinking" for
// the other.
TEST(DirectMode, ModelIdsPerProvider) {
  struct Case {
    bool openrouter;
    std::string model;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {true, "deepseek-v4-flash", "deepseek/deepseek-v4-flash"},
      {true, "anthropic/claude-haiku-4-5", "anthropic/claude-haiku-4-5"},
      {false, "deepseek-v4-flash", "deepseek-v4-flash"},
      {false, "anthropic/claude-haiku-4-5", "anthropic/claude-haiku-4-5"},
  };
  for (const auto& c : cases) {
    FakeLlmProvider llm;
    auto env = direct_env(llm);
    if (c.openrouter) {
      // Replaces the whole map instead of adding to it, so no DeepSeek key is left that could
      // influence the choice of provider. The blanks around the key must be gone from the
      // Authorization header.
      env = {{"DEPLOY_MODE", "remote"},
             {"OPENROUTER_API_KEY", " or-key "},
             {"OPENROUTER_BASE_URL", llm.base_url()},
             {"OPENROUTER_REFERER", "https://korvana.example"}};
    }
    IsolatedConfig iso(env);
    ClientState state;
    llm.script(FakeLlmReply::tool_calls({{{"id", "c1"}, {"name", "jobs__list"}}}));
    ToolChatOptions o;
    o.model = c.model;
    o.enable_thinking = true;
    chat_with_tools(kMessages, Json::array(), o);
    auto req = llm.requests().at(0);
    Json body = req.json();
    EXPECT_EQ(body["model"], c.sent) << c.model;
    EXPECT_EQ(body["tools"], Json::array()) << "tools are sent even when empty";
    EXPECT_EQ(body["tool_choice"], "auto");
    if (c.openrouter) {
      EXPECT_EQ(req.header("Authorization"), "Bearer or-key");
      EXPECT_EQ(req.header("HTTP-Referer"), "https://korvana.example");
      EXPECT_EQ(req.header("X-Title"), "AI Korvana");
      EXPECT_EQ(body["reasoning"], (Json{{"enabled", true}}));
      EXPECT_FALSE(body.contains("thinking"));
    } else {
      EXPECT_EQ(body["enable_thinking"], true);
      EXPECT_EQ(body["thinking"], (Json{{"type", "enabled"}}));
    }
  }
}

// Shows how incomplete replies are filled in: chat() returns the reasoning text as its answer, and
// a tool call without an id gets "tc_unknown". The arguments "[1]" are valid JSON but not an
// object, so they are wrapped as {"_value": [1]}; callers can rely on an object.
TEST(DirectMode, ReplyConversion) {
  FakeLlmProvider llm;
  IsolatedConfig iso(direct_env(llm));
  ClientState state;
  llm.script({FakeLlmReply::reasoning("thought it through"),
              FakeLlmReply::tool_calls({{{"name", "memory__get"}, {"arguments", "[1]"}}}, "hm")});
  EXPECT_EQ(chat(kMessages), "thought it through");
  auto r = chat_with_tools(kMessages, kTools);
  EXPECT_EQ(r.content, "hm");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "tc_unknown");
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"_value", Json::array({1})}}));
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.model, "deepseek-v4-flash");
  EXPECT_EQ(r.usage["total_tokens"], 18);
}

TEST(DirectMode, MissingKeyFailsEveryCallWithoutRetry) {
  IsolatedConfig iso(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  ClientState state;
  // The second round uses the same client state, so a failure in the first call must not change
  // what the next one reports.
  for (int i = 0; i < 2; ++i) {
    try {
      chat(kMessages);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("DEEPSEEK_API_KEY 未配置。", 0), 0u);
    }
  }
  EXPECT_TRUE(state.waits.empty());
}

// A call makes at most three attempts, with waits of 1000 and 2000 ms. Server errors, 429 and
// dropped connections are tried again; other 4xx codes and a reply that is not JSON fail at once.
// An empty reply is repeated when its finish reason is "length" or null, but returned as it is for
// "stop", where the model ended on purpose.
TEST(Retry, TransientAndPermanentFailures) {
  struct Case {
    const char* name;
    std::vector<FakeLlmReply> script;
    bool tools;
    // Total requests seen by the provider, the first one included, so it is one more than the
    // number of waits.
    size_t requests;
    std::vector<long long> waits;
    std::string error;  // "" : success; else a prefix of the failure text
  };
  const std::vector<Case> cases = {
      {"5xx then success",
       {FakeLlmReply::status(503), FakeLlmReply::text("fine")},
       false,
       2,
       {1000},
       ""},
      {"4xx not retried", {FakeLlmReply::status(400)}, false, 1, {}, "HTTP 400"},
      {"403 not retried", {FakeLlmReply::status(403)}, true, 1, {}, "HTTP 403"},
      {"429 retried to the end", {FakeLlmReply::status(429)}, false, 3, {1000, 2000}, "HTTP 429"},
      {"dropped connection retried",
       {FakeLlmReply::drop(), FakeLlmReply::text("back")},
       false,
       2,
       {1000},
       ""},
      {"reply not JSON is permanent",
       {FakeLlmReply::raw("<html>")},
       false,
       1,
       {},
       "LLM provider reply is not a JSON object"},
      {"empty reply retried then raised",
       {FakeLlmReply::empty("length")},
       true,
       3,
       {1000, 2000},
       "empty LLM response: finish=length usage="},
      {"empty reply with null finish",
       {FakeLlmReply::empty(nullptr), FakeLlmReply::text("x")},
       true,
       2,
       {1000},
       ""},
      {"empty reply with stop is returned", {FakeLlmReply::empty("stop")}, true, 1, {}, ""},
  };
  for (const auto& c : cases) {
    FakeLlmProvider llm;
    IsolatedConfig iso(direct_env(llm));
    ClientState state;
    // The last scripted reply keeps being served: the 429 row lists one reply and still expects
    // three failed requests.
    llm.script(c.script);
    std::string error;
    try {
      if (c.tools)
        chat_with_tools(kMessages, kTools);
      else
        chat(kMessages);
    } catch (const EmptyLLMResponseError& e) {
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    // For a success row the expected prefix is empty and this comparison holds for any text, so
    // the check below must also demand that no error occurred.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    }
    EXPECT_EQ(llm.count(), c.requests) << c.name;
    EXPECT_EQ(state.waits, c.waits) << c.name;
  }
}

// Tool call pieces are joined by their index, not by arrival. Index 1 arrives first but ends up
// second, and for index 0 the parts {"lim and it": 2} are joined before parsing into {"limit": 2}.
// Only text pieces reach the consumer as they arrive; tool calls appear only in the final event,
// which makes four events from eight chunks.
TEST(Stream, MergesPiecesByIndexAndYieldsDeltas) {
  FakeLlmProvider llm;
  IsolatedConfig iso(direct_env(llm));
  ClientState state;
  using R = FakeLlmReply;
  llm.script(R::stream({
      R::chunk({{"content", "第一"}}),
      R::chunk({{"content", "第二"}}),
      R::chunk({{"tool_calls", Json::array({R::tool_piece(1, "call_b", "memory__get", "")})}}),
      R::chunk({{"tool_calls", Json::array({R::tool_piece(0, "call_a", "jobs__list", "{\"lim")})}}),
      R::chunk({{"content", "第三"}}),
      R::chunk({{"tool_calls", Json::array({R::tool_piece(0, "", "", "it\": 2}")})}}),
      R::chunk(Json::object(), "tool_calls", "deepseek-v4-flash-0425"),
      Json{{"choices", Json::array()},
           {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 3}, {"total_tokens", 12}}}},
  }));
  std::vector<StreamEvent> events;
  chat_with_tools_stream(kMessages, kTools, {}, [&](const StreamEvent& e) { events.push_back(e); });
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].content, "第一");
  EXPECT_EQ(events[2].content, "第三");
  ASSERT_EQ(events[3].type, "final");
  // A reference into events, so the vector must not change while r is in use.
  const LLMResponse& r = *events[3].response;
  EXPECT_EQ(r.content, "第一第二第三");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "call_a");
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"limit", 2}}));
  EXPECT_EQ(r.tool_calls[1].name, "memory__get");
  // Empty argument text becomes an empty object, not a parse failure.
  EXPECT_EQ(r.tool_calls[1].arguments, Json::object());
  EXPECT_EQ(r.finish_reason, "tool_calls");
  // The name reported by the stream replaces the requested one, and the token usage comes from a
  // last chunk that has no choices.
  EXPECT_EQ(r.model, "deepseek-v4-flash-0425");
  EXPECT_EQ(r.usage["total_tokens"], 12);
  Json body = llm.bodies().at(0);
  EXPECT_EQ(body["stream"], true);
  // Asks the provider for the usage chunk at the end of the stream, from which the final event
  // takes its token counts.
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(body["tools"].size(), 3u);
}

// Whether the provider or the consumer fails, the error reaches the caller and no final event is
// sent. Even a 500, which a plain call may repeat, ends a stream after one request, since deltas
// already handed out cannot be taken back.
TEST(Stream, FailuresReachTheConsumerWithoutFinal) {
  struct Case {
    const char* name;
    FakeLlmReply reply;
    bool consumer_throws;
    std::string error;
    size_t events_before;
  };
  using R = FakeLlmReply;
  const std::vector<Case> cases = {
      {"empty stream cut by length", R::stream({R::chunk(Json::object(), "length")}), false,
       "empty streamed LLM response: finish=length", 0},
      {"status", R::status(500), false, "HTTP 500", 0},
      {"consumer failure", R::stream_text({"a", "b"}), true, "consumer gave up", 1},
  };
  for (const auto& c : cases) {
    FakeLlmProvider llm;
    IsolatedConfig iso(direct_env(llm));
    ClientState state;
    llm.script(c.reply);
    std::vector<std::string> types;
    std::string error;
    try {
      chat_with_tools_stream(kMessages, Json::array(), {}, [&](const StreamEvent& e) {
        // Recorded before the throw, so the consumer failure row counts one event, and the second
        // piece must not be delivered.
        types.push_back(e.type);
        if (c.consumer_throws) throw std::runtime_error("consumer gave up");
      });
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    EXPECT_EQ(types.size(), c.events_before) << c.name;
    EXPECT_EQ(llm.count(), 1u) << c.name << ": a stream is never retried";
    // The slot has to come back on each failure path, an exception from the consumer included; a
    // leak would shrink the capacity for later calls.
    EXPECT_EQ(llm_semaphore().available(), llm_semaphore().capacity()) << c.name;
  }
}

}  // namespace
}  // namespace korvana::ai

namespace korvana::ai {
namespace {

// The proxy side of the client against a scripted server.
class ProxyClient : public ::testing::Test {
 protected:
  // The trailing slash and the blanks around the token are deliberate: the routes must still match
  // and the header must carry the trimmed token. SYNC_TOKEN is set as well, to show that the agent
  // token is the one used.
  ProxyClient()
      : iso_({{"DEPLOY_MODE", "local"},
              {"SYNC_SERVER_URL", server_.base_url() + "/"},
              {"AGENT_TOKEN", " agt_token "},
              {"SYNC_TOKEN", "legacy"}}) {}
  // at() throws when fewer requests arrived than expected, so the test fails clearly instead of
  // reading past the end.
  Json body(const std::string& route, size_t i = 0) {
    return server_.requests("POST", "/api/ai/llm/" + route).at(i).json();
  }

  // Members are built in this order, and the order matters: iso_ needs the address of the running
  // server, and state_ must start after the configuration is set and end before it.
  FakeHttpServer server_;
  IsolatedConfig iso_;
  ClientState state_;
};

// Keeps the object's own order, which here is the order of insertion, so comparisons with it check
// the sequence of fields as well as their names.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// Every field of the protocol is present, with null for values the caller did not set; dropping
// such a field would change the body. Unlike chat_with_tools, chat leaves the model null instead
// of filling in a default name.
TEST_F(ProxyClient, ChatSendsTheProtocolBody) {
  server_.on("POST", "/api/ai/llm/chat", FakeAnswer::json({{"text", "来自服务器"}}));
  EXPECT_EQ(chat(kMessages), "来自服务器");
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer agt_token");
  EXPECT_EQ(req.header("X-Sync-Token"), "");
  Json b = req.json();
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"messages", "model", "temperature", "max_tokens",
                                                  "timeout", "enable_thinking", "json_mode"}));
  EXPECT_EQ(b["model"], nullptr);
  EXPECT_EQ(b["timeout"], nullptr);

  // Registering the route again replaces its answer. A reply without "text" gives an empty string
  // and not an error.
  server_.on("POST", "/api/ai/llm/chat", FakeAnswer::json(Json::object()));
  EXPECT_EQ(chat(kMessages), "");
}

// Tool choice "none", as a word or as an object, empties the tools list but is itself passed on
// unchanged. The object form that names a function keeps all three tools. The model goes through
// the alias table, so an Anthropic id is sent as "deepseek-v4-flash".
TEST_F(ProxyClient, ChatWithToolsBodyAliasAndToolChoiceNone) {
  server_.on("POST", "/api/ai/llm/chat_with_tools", FakeAnswer::json({{"content", "ok"}}));
  struct Case {
    std::optional<std::string> model;
    Json tool_choice;
    std::string sent_model;
    size_t sent_tools;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "auto", "deepseek-v4-flash", 3},
      {"anthropic/claude-opus-4-7", "auto", "deepseek-v4-flash", 3},
      {"deepseek-chat", "none", "deepseek-chat", 0},
      {std::nullopt, Json{{"type", "none"}}, "deepseek-v4-flash", 0},
      {std::nullopt, Json{{"type", "function"}, {"function", {{"name", "jobs__list"}}}},
       "deepseek-v4-flash", 3},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ToolChatOptions o;
    o.model = cases[i].model;
    o.tool_choice = cases[i].tool_choice;
    chat_with_tools(kMessages, kTools, o);
    // The single registered answer serves all rows, and request i belongs to row i, because the
    // server is not reset between them.
    Json b = body("chat_with_tools", i);
    EXPECT_EQ(keys_of(b),
              (std::vector<std::string>{"messages", "tools", "tool_choice", "model", "temperature",
                                        "max_tokens", "timeout", "enable_thinking"}));
    EXPECT_EQ(b["model"], cases[i].sent_model) << i;
    EXPECT_EQ(b["tools"].size(), cases[i].sent_tools) << i;
    EXPECT_EQ(b["tool_choice"], cases[i].tool_choice) << i;
  }
}

// Arguments may come as JSON text or as an object, and callers get an object in both cases. Text
// that does not parse is kept under "_raw", and a parsed value that is not an object goes under
// "_value". A missing finish reason becomes "stop", and a missing model becomes an empty string.
TEST_F(ProxyClient, ToolReplyIsNormalised) {
  server_.on("POST", "/api/ai/llm/chat_with_tools", FakeAnswer::json(Json::parse(R"({
               "content": null,
               "tool_calls": [
                 {"id": "t1", "name": "a", "arguments": "{\"x\": 1}"},
                 {"name": "b", "arguments": "not json"},
                 {"id": "t3", "name": "c", "arguments": "[1, 2]"},
                 {"id": "t4", "name": "d", "arguments": {"y": true}}],
               "usage": {"prompt_tokens": 1}})")));
  auto r = chat_with_tools(kMessages, kTools);
  ASSERT_EQ(r.tool_calls.size(), 4u);
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"x", 1}}));
  EXPECT_EQ(r.tool_calls[1].id, "tc_unknown");
  EXPECT_EQ(r.tool_calls[1].arguments, (Json{{"_raw", "not json"}}));
  EXPECT_EQ(r.tool_calls[2].arguments, (Json{{"_value", Json::array({1, 2})}}));
  EXPECT_EQ(r.tool_calls[3].arguments, (Json{{"y", true}}));
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(r.model, "");
  EXPECT_EQ(r.usage, (Json{{"prompt_tokens", 1}}));
}

TEST_F(ProxyClient, StatusesRetriedOrRaised) {
  const std::vector<std::pair<int, size_t>> cases = {{503, 3}, {403, 1}, {400, 1}, {422, 1}};
  for (const auto& [status, attempts] : cases) {
    // The fixture is shared by the rows, so recorded requests and waits must be cleared before the
    // route is registered and counted again.
    server_.reset();
    state_.waits.clear();
    server_.on("POST", "/api/ai/llm/chat_with_tools", FakeAnswer::status_only(status));
    try {
      chat_with_tools(kMessages, kTools);
      FAIL() << status;
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), status);
    }
    EXPECT_EQ(server_.count("POST", "/api/ai/llm/chat_with_tools"), attempts) << status;
    // One wait between two attempts: 503 with three attempts has two waits, the others none.
    EXPECT_EQ(state_.waits.size(), attempts - 1) << status;
  }
}

// The proxy path follows the same rule for empty replies as the direct path: a finish reason of
// "length" without text or tool calls is tried three times and then raised.
TEST_F(ProxyClient, EmptyToolReplyIsRetriedThenRaised) {
  server_.on("POST", "/api/ai/llm/chat_with_tools",
             FakeAnswer::json(
                 {{"content", ""}, {"tool_calls", Json::array()}, {"finish_reason", "length"}}));
  EXPECT_THROW(chat_with_tools(kMessages, kTools), EmptyLLMResponseError);
  EXPECT_EQ(server_.count("POST", "/api/ai/llm/chat_with_tools"), 3u);
  EXPECT_EQ(state_.waits, (std::vector<long long>{1000, 2000}));
}

// The proxy has no streaming route, so the client makes one ordinary call and turns the reply into
// events: the whole text as a single delta, then the final event. The second reply has only a tool
// call, so no empty delta is sent before the final.
TEST_F(ProxyClient, StreamIsOneWholeCall) {
  server_.on("POST", "/api/ai/llm/chat_with_tools",
             {FakeAnswer::json({{"content", "整段"}}),
              FakeAnswer::json({{"tool_calls", Json::parse(R"([{"id":"t","name":"a"}])")}})});
  std::vector<StreamEvent> events;
  auto collect = [&](const StreamEvent& e) { events.push_back(e); };
  chat_with_tools_stream(kMessages, kTools, {}, collect);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].content, "整段");
  events.clear();
  chat_with_tools_stream(kMessages, kTools, {}, collect);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "final");
}

// The reasoner makes a single attempt, so even a 503, which the other calls repeat, is raised at
// once. Its body has just two fields.
TEST_F(ProxyClient, ReasonerPostsOnceWithItsOwnBody) {
  server_.on("POST", "/api/ai/llm/chat_reasoner", FakeAnswer::status_only(503));
  EXPECT_THROW(chat_reasoner(kMessages, 321), HttpStatusError);
  EXPECT_EQ(server_.count("POST", "/api/ai/llm/chat_reasoner"), 1u);
  EXPECT_EQ(body("chat_reasoner"), (Json{{"messages", kMessages}, {"max_tokens", 321}}));
}

// Address and agent token are both required, and a SYNC_TOKEN alone does not replace the agent
// token. The error is raised before anything is sent and is not retried. DEPLOY_MODE is left
// unset, which leads to the proxy.
TEST(ProxyConfig, MissingAddressOrAgentTokenFailsBeforeSending) {
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"SYNC_SERVER_URL", "http://127.0.0.1:9"}},
      {{"AGENT_TOKEN", "agt"}},
      {{"SYNC_SERVER_URL", "http://127.0.0.1:9"}, {"SYNC_TOKEN", "legacy-only"}},
  };
  const std::string text =
      "LOCAL_AI_ENABLED=false 但 SYNC_SERVER_URL / AGENT_TOKEN 未配置，无法调用服务器 LLM proxy";
  for (const auto& env : cases) {
    IsolatedConfig iso(env);
    ClientState state;
    try {
      chat(kMessages);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
    try {
      chat_with_tools(kMessages, kTools);
      FAIL();
    } catch (const std::runtime_error& e) {
      // chat_with_tools adds its own name to the common text, so the log shows which call failed.
      EXPECT_EQ(e.what(), text + "(chat_with_tools)");
    }
    EXPECT_TRUE(state.waits.empty());
  }
}

// With a cap of one, a second call starts only after the first has given
// its slot back; a direct stream holds its slot while the consumer works.
TEST(ConcurrencyCap, SecondCallWaitsForTheStreamToEnd) {
  FakeLlmProvider llm;
  IsolatedConfig iso(direct_env(llm, {{"LLM_CONCURRENCY", "1"}}));
  ClientState state;
  // Guards order, which is written from the server's handler and from the consumer's thread.
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  llm.script({FakeLlmReply::stream_text({"a", "b"}), FakeLlmReply::text("second")});
  // The handler tells the two calls apart by the "stream" field, which only the streaming request
  // carries, and notes their arrival.
  llm.server().on("POST", "/v1/chat/completions", [&](const testing::RecordedRequest& req) {
    note(req.json().contains("stream") ? "stream request" : "second request");
    return req.json().contains("stream")
               ? FakeAnswer::sse({dump_http(FakeLlmReply::chunk({{"content", "a"}})), "[DONE]"})
               : FakeAnswer::json({{"choices", Json::parse(R"([{"message":{"content":"2"}}])")}});
  });

  // Counted down once for each delta, so the stream may carry only one text piece; a second would
  // take the latch below zero, which is undefined behaviour.
  std::latch in_consumer(1);
  std::promise<void> let_go;
  auto go = let_go.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    chat_with_tools_stream(kMessages, Json::array(), {}, [&](const StreamEvent& e) {
      if (e.type != "delta") return;
      in_consumer.count_down();
      go.wait();
      // Noted while the callback is still running and the slot still held, so it must come before
      // the second request in order.
      note("consumer done");
    });
  });
  // Without this wait the second call could start first and take the only slot.
  in_consumer.wait();
  EXPECT_EQ(llm_semaphore().available(), 0u);
  auto second = std::async(std::launch::async, [&] { return chat(kMessages); });
  // The second call must not reach the provider while the stream holds the
  // only slot.
  EXPECT_FALSE(llm.wait_for(2, milliseconds(300)));
  // Everything above ran with the consumer blocked; from here the stream can finish and give its
  // slot to the waiting call.
  let_go.set_value();
  first.get();
  EXPECT_EQ(second.get(), "2");
  EXPECT_EQ(order, (std::vector<std::string>{"stream request", "consumer done", "second request"}));
  EXPECT_EQ(llm_semaphore().available(), 1u);
}

// Work outside requests (agent runs, scheduled jobs) holds at most
// LLM_CONCURRENCY - 1 slots: a request (a client's call on the LLM proxy)
// still finds one while background calls queue for theirs.
TEST(ConcurrencyCap, WorkOutsideRequestsLeavesASlotForRequests) {
  FakeLlmProvider llm;
  // With a cap of 2 background work may hold one slot. The slot wait is generous, so that a slow
  // machine does not turn the request's short wait into an overload error.
  IsolatedConfig iso(direct_env(llm, {{"LLM_CONCURRENCY", "2"}, {"LLM_SLOT_WAIT", "30"}}));
  ClientState state;
  // Background calls are held until released; the request's is answered.
  std::atomic<bool> hold{true};
  llm.server().on("POST", "/v1/chat/completions", [&](const testing::RecordedRequest& req) {
    FakeAnswer a =
        FakeAnswer::json({{"choices", Json::parse(R"([{"message":{"content":"ok"}}])")}});
    // Looks for the word in the message text, so only the background calls are held back and the
    // request is answered at once.
    a.stall = hold && req.json().dump().find("background") != std::string::npos;
    return a;
  });
  auto ask = [](const char* who) {
    return chat(Json::array({Json{{"role", "user"}, {"content", who}}}));
  };
  auto first = std::async(std::launch::async, ask, "background 1");
  // The first background call must have its slot before the second starts; otherwise it would be
  // open which of them is left queuing.
  ASSERT_TRUE(llm.wait_for(1));
  auto second = std::async(std::launch::async, ask, "background 2");
  auto served = std::async(std::launch::async, [&] {
    // Marks the work in this scope as part of a request, which lets the call use the slot kept
    // back from background work.
    core::ServingRequest serving;
    return ask("request");
  });
  EXPECT_EQ(served.get(), "ok");
  const auto seen = llm.requests();
  // Two requests at this point: the first background call and the request. The second background
  // call has not reached the provider although one slot was free for requests.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].body.find("request"), std::string::npos);
  // Cleared before the release, so the second background call, which reaches the provider only
  // afterwards, is answered instead of being held as well.
  hold = false;
  llm.release();
  EXPECT_EQ(first.get(), "ok");
  EXPECT_EQ(second.get(), "ok");
  EXPECT_EQ(llm_semaphore().available(), 2u);
}

// While a request is served, a call waits for a slot only so long
// (longer for the single-attempt reasoner) and then reports overload; work
// outside requests waits on.
TEST(ConcurrencyCap, SlotWaitIsBoundedOnlyWhileServingARequest) {
  FakeLlmProvider llm;
  // The long wait is far beyond any step of the test: it must not fire here.
  IsolatedConfig iso(direct_env(
      llm, {{"LLM_CONCURRENCY", "1"}, {"LLM_SLOT_WAIT", "0.05"}, {"LLM_SLOT_WAIT_LONG", "600"}}));
  ClientState state;
  llm.script(FakeLlmReply::text("done"));
  struct Case {
    const char* what;
    bool serving;
    bool reasoner;
    bool overloaded;  // else: served once the slot comes back
  };
  const std::vector<Case> cases = {
      {"chat in a request", true, false, true},
      {"reasoner in a request", true, true, false},
      {"chat outside requests", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The test itself holds the slot, so each call has to queue without a second call being needed
    // to block it.
    llm_semaphore().acquire();  // the only slot is taken
    auto call = std::async(std::launch::async, [&] {
      // Built inside the new thread and kept until the call returns, so the whole wait for a slot
      // counts as serving a request.
      std::optional<core::ServingRequest> serving;
      if (c.serving) serving.emplace();
      return c.reasoner ? chat_reasoner(kMessages, 100) : chat(kMessages);
    });
    if (c.overloaded) {
      // The slot is still held when the exception arrives, so the wait itself ended the call. It
      // is released afterwards so that the next row starts with a free slot.
      EXPECT_THROW(call.get(), core::Overloaded);
      llm_semaphore().release();
      continue;
    }
    // Still waiting well past LLM_SLOT_WAIT.
    EXPECT_EQ(call.wait_for(milliseconds(200)), std::future_status::timeout);
    llm_semaphore().release();
    EXPECT_EQ(call.get(), "done");
  }
  // Overload is reported directly and not treated as a failure to retry.
  EXPECT_TRUE(state.waits.empty());
}

}  // namespace
}  // namespace korvana::ai

namespace korvana::ai {
namespace {

TEST(Waits, StalledProviderTimesOutAndIsRetried) {
  FakeLlmProvider llm;
  IsolatedConfig iso(direct_env(llm));
  ClientState state;
  // The first attempt never gets an answer and ends by timeout, which counts as transient, so the
  // second scripted reply is reached after one wait of 1000 ms.
  llm.script({FakeLlmReply::stall(), FakeLlmReply::text("after the stall")});
  ChatOptions o;
  // Seconds, for this call only: the stalled attempt runs into it by
  // construction, and the retry's loopback answer must come within it (so
  // not a fraction of a second, which a loaded machine can spend).
  o.timeout = 3;
  EXPECT_EQ(chat(kMessages, o), "after the stall");
  EXPECT_EQ(llm.count(), 2u);
  EXPECT_EQ(state.waits, (std::vector<long long>{1000}));
}

TEST(Waits, CancelStopsACallInFlightWithoutRetry) {
  FakeLlmProvider llm;
  IsolatedConfig iso(direct_env(llm));
  ClientState state;
  llm.script(FakeLlmReply::stall());
  core::CancelToken cancel;
  ToolChatOptions o;
  // The options hold a copy of the token, and cancelling the original below must still reach the
  // call, so copies share one state.
  o.cancel = cancel;
  auto call = std::async(std::launch::async, [&] { return chat_with_tools(kMessages, kTools, o); });
  // Cancelling before the request arrived would test only the check ahead of sending, not a call
  // in flight.
  ASSERT_TRUE(llm.wait_for(1));
  cancel.cancel();
  EXPECT_THROW(call.get(), core::Cancelled);
  EXPECT_EQ(llm.count(), 1u);
  EXPECT_TRUE(state.waits.empty());
  // A cancelled call has to give back its slot, just like one that ends normally or fails.
  EXPECT_EQ(llm_semaphore().available(), llm_semaphore().capacity());
}

}  // namespace
}  // namespace korvana::ai

namespace korvana::ai {
namespace {

// An empty value and "0" leave the environment's proxies unused; " 1 " is trimmed and turns them
// on. The fake proxy answers 502 to every path, so a trusted call never reaches the provider, and
// which server saw a request shows the way it took.
TEST(EnvProxies, UsedOnlyWhenTrusted) {
  for (const char* trust : {"", "0", " 1 "}) {
    FakeLlmProvider llm;
    FakeHttpServer machine_proxy;
    machine_proxy.on("*", "/{rest:path}", FakeAnswer::status_only(502));
    // Both spellings of the proxy variables are set, and the exclusion lists are emptied, because
    // a list inherited from the machine could exempt the local address and hide the proxy.
    IsolatedConfig iso(direct_env(llm, {{"LLM_TRUST_ENV", trust},
                                        {"http_proxy", machine_proxy.base_url()},
                                        {"HTTP_PROXY", machine_proxy.base_url()},
                                        {"no_proxy", ""},
                                        {"NO_PROXY", ""}}));
    ClientState state;
    bool trusted = std::string(trust) == " 1 ";
    try {
      chat(kMessages);
    } catch (const HttpStatusError&) {
    }
    EXPECT_EQ(llm.count(), trusted ? 0u : 1u) << "LLM_TRUST_ENV=" << trust;
    // Checks only whether the proxy saw anything, since a 502 may be retried and arrive more than
    // once.
    EXPECT_EQ(machine_proxy.requests().empty(), !trusted) << "LLM_TRUST_ENV=" << trust;
  }
}

}  // namespace
}  // namespace korvana::ai
