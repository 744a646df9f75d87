// Protocol extraction over a real trace store and analysis against a fake
// LLM provider on loopback.
#include "src/trace/protocol.hpp"

#include <gtest/gtest.h>

#include "src/ai/llm_client.hpp"
#include "src/storage/db.hpp"
#include "src/trace/trace_store.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_llm_provider.hpp"

namespace korvana::trace {
namespace {

using korvana::testing::FakeLlmReply;

// `llm_` is declared first because SetUp needs its base URL for the configuration. The other
// members depend on each other in order: the store lives in the data root of `iso_`, so TearDown
// releases them in reverse.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iso_.emplace(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"},
                                                    {"DEEPSEEK_API_KEY", "sk-test"},
                                                    {"DEEPSEEK_BASE_URL", llm_.base_url()}});
    // Comes after the settings are in place, so that no client state from an earlier test is
    // carried over.
    ai::reset_llm_state_for_tests();
    store_.emplace(iso_->data_root() / "traffic");
    sid_ = store_->start_session();
  }
  void TearDown() override {
    store_.reset();
    storage::reset_connections_for_tests();
    iso_.reset();
  }
  // Records one HTTP exchange, as "error" from status 400 up and as "api" below. Each carries a
  // cookie next to a trace id, so the analysis test can check that one is dropped and the other
  // kept. A nullopt tag means the call belongs to no action.
  int64_t call(int64_t ts, const std::string& method, const std::string& url, int status,
               std::optional<std::string> tag, const std::string& req_body = "",
               const std::string& resp_body = "") {
    Json payload = {{"request", {{"method", method}, {"url", url}, {"body", req_body},
                                 {"zp", {{"cookie", "wt2=secret"}, {"traceid", "t-1"}}}}},
                    {"response", {{"status_code", status}, {"body", resp_body}}},
                    {"duration_ms", 12}};
    EventMeta meta;
    meta.action_tag = tag;
    meta.url = url;
    meta.method = method;
    meta.status_code = status;
    meta.ts_ms = ts;
    return *store_->record(sid_, status >= 400 ? "error" : "api", payload, meta);
  }

  korvana::testing::FakeLlmProvider llm_;
  std::optional<korvana::testing::IsolatedConfig> iso_;
  std::optional<TraceStore> store_;
  std::string sid_;
};

TEST(ProtocolNoise, StaticFilesTelemetryAndPreflightAreNoise) {
  korvana::testing::EnvGuard env;
  env.set("TRACE_NOISE_HOSTS", "log.zhipin.com");
  struct Case {
    const char* method;
    const char* url;
    bool noise;
  };
  // File endings and path markers match in any case. Hosts match on whole labels: "a.log." is a
  // subdomain of the configured host, while "blog." merely ends in the same letters and is kept.
  for (const auto& c : std::vector<Case>{{"GET", "https://www.zhipin.com/a/logo.PNG", true},
                                         {"OPTIONS", "https://www.zhipin.com/wapi/x", true},
                                         {"GET", "https://www.zhipin.com/x/QSTRACK/y", true},
                                         {"GET", "https://www.zhipin.com/x/qstrack/y", true},
                                         {"POST", "https://a.log.zhipin.com/p", true},
                                         {"POST", "https://blog.zhipin.com/p", false},
                                         {"POST", "https://www.zhipin.com/wapi/zpchat/send", false}}) {
    EXPECT_EQ(is_noise_call(c.method, c.url), c.noise) << c.method << " " << c.url;
  }
  // Exactly 600 characters pass unchanged; the 601st causes the cut, and the note gives the full
  // size. Surrounding blanks are trimmed.
  EXPECT_EQ(shorten_body(std::string(600, 'a')), std::string(600, 'a'));
  EXPECT_EQ(shorten_body(std::string(601, 'a')), std::string(600, 'a') + "... (601B total)");
  EXPECT_EQ(shorten_body("  x  "), "x");
}

TEST_F(ProtocolTest, ActionsAndTheirCallChains) {
  call(1000, "GET", "https://www.zhipin.com/wapi/list", 200, "send_message");
  call(2000, "POST", "https://www.zhipin.com/wapi/send", 200, "send_message", "m=1", "{\"code\":0}");
  call(2500, "GET", "https://www.zhipin.com/logo.png", 200, "send_message");
  call(2600, "OPTIONS", "https://www.zhipin.com/wapi/send", 204, "send_message");
  call(3000, "GET", "https://www.zhipin.com/wapi/me", 404, std::nullopt);
  // Recorded directly, since a socket message has no request or response part. It is stored last
  // with time 2100, between the POST and the picture.
  store_->record(sid_, "api", {{"type", "ws-message"}, {"direction", "out"}},
                 {.action_tag = "send_message", .url = "wss://ws.zhipin.com/chat", .method = "WS-OUT",
                  .ts_ms = 2100});

  Json actions = list_actions(*store_, sid_);
  // Two groups: the tagged calls, and the single 404 without a tag, which is listed under a null
  // tag.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(actions[0]["action_tag"].is_null());
  EXPECT_EQ(actions[0]["error_calls"], 1);
  EXPECT_EQ(actions[1]["action_tag"], "send_message");
  // Noise is counted here: list, send, picture, OPTIONS and the socket message.
  EXPECT_EQ(actions[1]["total_calls"], 5);

  Json calls = extract_action_calls(*store_, {.session_id = sid_, .action_tag = "send_message"});
  // The picture and OPTIONS drop out, which leaves list, send and the socket message, ordered by
  // time and not by insertion.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["path"], "/wapi/send");
  EXPECT_EQ(calls[1]["classify"], "write");
  EXPECT_EQ(calls[1]["req_body"], "m=1");
  EXPECT_EQ(calls[1]["duration_ms"], 12);
  EXPECT_EQ(calls[2]["classify"], "ws");
  // Without a request part the body is an empty string, not null.
  EXPECT_EQ(calls[2]["req_body"], "");
  Json noisy = extract_action_calls(
      *store_, {.session_id = sid_, .action_tag = "send_message", .include_noise = true});
  EXPECT_EQ(noisy.size(), 4u);  // the picture stays, OPTIONS never does
  // kManualTag selects the events stored without a tag.
  Json manual = extract_action_calls(*store_, {.session_id = sid_, .action_tag = kManualTag});
  ASSERT_EQ(manual.size(), 1u);
  EXPECT_EQ(manual[0]["path"], "/wapi/me");
}

TEST_F(ProtocolTest, AnalysisIsCachedPerChainAndSendsNoCookies) {
  call(1000, "POST", "https://www.zhipin.com/wapi/send", 200, "send_message");
  Json calls = extract_action_calls(*store_, {.session_id = sid_, .action_tag = "send_message"});
  // The reply is wrapped in a code fence, which analyze() has to strip before parsing.
  llm_.script({FakeLlmReply::text("```json\n{\"summary\": \"发消息\", \"warnings\": []}\n```")});
  Json r = analyze("send_message", calls);
  ASSERT_FALSE(r["analysis"].is_null()) << r.dump();
  EXPECT_EQ(r["analysis"]["summary"], "发消息");
  // Not part of the scripted reply: analyze() adds this block itself.
  EXPECT_EQ(r["analysis"]["__meta__"]["calls_count"], 1);
  EXPECT_FALSE(json_bool(r, "cached"));
  const std::string sent = llm_.requests().at(0).body;
  // Cookie and trace id sat in the same object, so the cookie is removed on its own instead of the
  // whole object being dropped.
  EXPECT_EQ(sent.find("wt2"), std::string::npos);
  EXPECT_NE(sent.find("traceid"), std::string::npos);
  EXPECT_NE(json_str(r, "cache_path").find("/protocol/send_message/"), std::string::npos);

  Json again = analyze("send_message", calls);
  EXPECT_TRUE(json_bool(again, "cached"));
  // Still one request: the second answer came from the cache file.
  EXPECT_EQ(llm_.requests().size(), 1u);

  // One more call changes the chain's key: the LLM is asked again.
  call(2000, "GET", "https://www.zhipin.com/wapi/after", 200, "send_message");
  Json longer = extract_action_calls(*store_, {.session_id = sid_, .action_tag = "send_message"});
  llm_.script({FakeLlmReply::text("not json at all")});
  Json bad = analyze("send_message", longer);
  EXPECT_TRUE(bad["analysis"].is_null());
  // Checks only the start of the text, since the parser's own message follows. The raw reply is
  // handed back with the error.
  EXPECT_EQ(json_str(bad, "error").rfind("DeepSeek 输出非合法 JSON: ", 0), 0u);
  EXPECT_EQ(bad["raw_text"], "not json at all");
  // An empty chain is reported as an error text, not thrown.
  EXPECT_EQ(analyze("x", Json::array())["error"], "无可分析的 call（先抓包 / 跑一次 RPA 让事件入库）");
}

TEST_F(ProtocolTest, CacheFoldersUseSafeNamesOnly) {
  // A null status, as for a call that has none, must not break the key.
  Json calls = Json::array({{{"method", "GET"}, {"path", "/a"}, {"status_code", nullptr}}});
  auto p = analysis_cache_path("../../etc/x y", calls);
  // Slashes and blanks become "_" while dots stay, so the whole tag is a single folder name and
  // cannot climb out of the protocol folder.
  EXPECT_EQ(p.parent_path().filename(), ".._.._etc_x_y");
  EXPECT_EQ(p.parent_path().parent_path(), iso_->data_root() / "protocol");
  // On its own ".." would mean the parent folder, so it is replaced entirely; an empty tag falls
  // back to "manual".
  EXPECT_EQ(analysis_cache_path("..", calls).parent_path().filename(), "_");
  EXPECT_EQ(analysis_cache_path("", calls).parent_path().filename(), "manual");
  EXPECT_EQ(p.filename().string().size(), 16u + 5u);
}

}  // namespace
}  // namespace korvana::trace
