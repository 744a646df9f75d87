// The settings page's connection checks and their texts: DeepSeek and
// Feishu against loopback fakes, IMAP and SMTP against real dovecot and
// aiosmtpd, the DevTools endpoint against a real headless chromium.
#include "webapp/setup_checks.hpp"

#include <gtest/gtest.h>

#include "src/core/env.hpp"
#include "tests/support/chromium_harness.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/mail_servers.hpp"

namespace korvana::webapp::setup_checks {
namespace {
namespace fs = std::filesystem;
using korvana::testing::AiosmtpdServer;
using korvana::testing::DovecotImap;
using korvana::testing::FakeAnswer;
using korvana::testing::FakeHttpServer;
using korvana::testing::write_file;

// Runs each connection check of the settings page against local servers and compares the exact
// texts it returns. The fixture gives every test its own project root and configuration; a test
// writes config.env, points a CheckTargets at its servers, calls the check and looks at the
// CheckResult. Most tests walk a table of cases, so the configuration is rewritten before each
// call and the HTTP fakes are reset too, which keeps one case's requests out of the next one's
// count.
constexpr const char* kUser = "hr@example.com";
constexpr const char* kPassword = "app-pass-1";

// With a start position of 0, rfind can match at index 0 only, so it does not search the rest of
// the string.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}
// The size test comes first because the subtraction is unsigned: a suffix longer than the string
// would wrap round to a huge position and make compare throw.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class SetupChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iso_ = std::make_unique<korvana::testing::IsolatedConfig>(
        std::map<std::string, std::string>{{"AI_KORVANA_PROJECT_ROOT", project_.path().string()}});
    // The checks read mail settings from the environment as well as from config.env, as the case
    // with credentials from the environment shows. Values set on the developer's machine would
    // otherwise turn the "not configured" cases into real logins.
    for (const char* key : {"SMTP_USER", "SMTP_PASSWORD", "SMTP_HOST", "SMTP_PORT", "IMAP_USER",
                            "IMAP_PASSWORD", "IMAP_HOST"})
      iso_->env().unset(key);
  }
  // Releases the isolated configuration while project_, whose path it was given, still exists.
  void TearDown() override { iso_.reset(); }

  // Replaces config.env with these lines.
  void configure(const std::string& lines) {
    // Writes the whole file, so a setting left out of the new lines is absent and not carried over
    // from the previous case.
    write_file(iso_->home() / ".ai-korvana" / "config.env", lines);
  }
  korvana::testing::EnvGuard& env() { return iso_->env(); }
  const fs::path& project() const { return project_.path(); }

  korvana::testing::TempDir project_;
  std::unique_ptr<korvana::testing::IsolatedConfig> iso_;
};

TEST_F(SetupChecksTest, DeepSeekKeyCheck) {
  FakeHttpServer fake;
  CheckTargets targets;
  // The trailing slash is deliberate: the fake answers at /v1/chat/completions, so the check has
  // to join base and path without doubling the slash.
  targets.deepseek_base_url = fake.base_url() + "/v1/";
  std::string long_reply(300, 'e');
  struct Case {
    std::string file;
    // No answer means that the check must stop before sending anything; the request count in the
    // loop verifies it.
    std::optional<FakeAnswer> answer;
    bool ok;
    std::string msg;  // exact, or a prefix when ending in "…"
  };
  // The placeholder key sk-xxx counts as no key. The error body is cut at 200: of the 300 letters,
  // 200 remain. The mixed body has 150 letters and four Chinese characters of three bytes, 162
  // bytes in all, so it must come through whole.
  const std::vector<Case> cases = {
      {"", std::nullopt, false, "DEEPSEEK_API_KEY 未配置"},
      {"DEEPSEEK_API_KEY=sk-xxx\n", std::nullopt, false, "DEEPSEEK_API_KEY 未配置"},
      {"DEEPSEEK_API_KEY=sk-live\n", FakeAnswer::json({{"choices", Json::array()}}), true,
       "DeepSeek API 连接正常"},
      {"DEEPSEEK_API_KEY=sk-live\n", FakeAnswer::text(long_reply, 401), false,
       "HTTP 401: " + long_reply.substr(0, 200)},
      {"DEEPSEEK_API_KEY=sk-live\n", FakeAnswer::text(std::string(150, 'x') + "中文尾巴", 500),
       false, "HTTP 500: " + std::string(150, 'x') + "中文尾巴"},
      {"DEEPSEEK_API_KEY=sk-live\n", FakeAnswer::dropped(), false, "连接失败: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + c.msg);
    configure(c.file);
    fake.reset();
    if (c.answer) fake.on("POST", "/v1/chat/completions", *c.answer);
    CheckResult r = test_deepseek(targets);
    EXPECT_EQ(r.ok, c.ok);
    if (ends_with(c.msg, "…")) {
      // The ellipsis takes three bytes in UTF-8, so dropping three bytes leaves the fixed prefix.
      // What follows it is the cause of the failure, which is not compared.
      EXPECT_TRUE(starts_with(r.msg, c.msg.substr(0, c.msg.size() - 3))) << r.msg;
    } else {
      EXPECT_EQ(r.msg, c.msg);
    }
    // The dropped connection counts as one request as well, so a silent retry would fail here.
    EXPECT_EQ(fake.requests().size(), c.answer ? 1u : 0u);
  }
  configure("DEEPSEEK_API_KEY=sk-live\n");
  fake.reset();
  // An empty JSON object is enough for success: the check does not need a choices field in the
  // reply.
  fake.on("POST", "/v1/chat/completions", FakeAnswer::json(Json::object()));
  ASSERT_TRUE(test_deepseek(targets).ok);
  auto sent = fake.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-live");
  // The whole body is compared, so an added or renamed field fails the test, not only a wrong
  // value.
  EXPECT_EQ(sent.json(), (Json{{"model", "deepseek-chat"},
                               {"messages", Json::array({{{"role", "user"}, {"content", "ping"}}})},
                               {"max_tokens", 5}}));
}

TEST_F(SetupChecksTest, MailboxAndSenderChecksAgainstRealServers) {
  DovecotImap imap(kUser, kPassword);
  AiosmtpdServer smtps(AiosmtpdServer::Mode::kImplicitTls, kUser, kPassword);
  AiosmtpdServer starttls(AiosmtpdServer::Mode::kStartTls, kUser, kPassword);
  std::string imap_port = std::to_string(imap.port());
  std::string smtps_port = std::to_string(smtps.port());
  std::string starttls_port = std::to_string(starttls.port());
  const std::string imap_hint = "（如是 QQ 邮箱，确认用「授权码」不是登录密码）";
  const std::string smtp_hint = "（QQ/163 用「授权码」）";
  // Only the IMAP names are set, yet SMTP cases use these lines too: with no SMTP account given,
  // the sender check falls back to the mailbox account.
  std::string creds = std::string("IMAP_USER=") + kUser + "\nIMAP_PASSWORD=" + kPassword + "\n";

  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> environment;
    bool smtp;
    std::string ca;  // CA of the server asked
    bool ok;
    std::string msg;                    // exact; for failures the kind between prefix and hint
    std::vector<std::string> contains;  // for failures: pieces of the cause, in the log only
  };
  const std::vector<Case> cases = {
      {"imap not configured",
       "IMAP_USER=" + std::string(kUser) + "\n",
       {},
       false,
       "",
       false,
       "IMAP 账号/授权码未配置",
       {}},
      {"imap ok",
       creds + "IMAP_HOST=127.0.0.1\nIMAP_PORT=" + imap_port + "\n",
       {},
       false,
       imap.ca_file(),
       true,
       "邮箱登录成功（127.0.0.1:" + imap_port + "）",
       {}},
      {"imap wrong password",
       "IMAP_USER=" + std::string(kUser) +
           "\nIMAP_PASSWORD=nope\nIMAP_HOST=127.0.0.1\nIMAP_PORT=" + imap_port + "\n",
       {},
       false,
       imap.ca_file(),
       false,
       "账号或授权码被拒绝",
       {"AUTHENTICATIONFAILED"}},
      {"imap port written empty uses 993",
       creds + "IMAP_HOST=127.0.0.1\nIMAP_PORT=\n",
       {},
       false,
       imap.ca_file(),
       false,
       "无法连接邮件服务器",
       {"port 993"}},
      {"smtp not configured",
       "SMTP_HOST=127.0.0.1\n",
       {},
       true,
       "",
       false,
       "发件账号/授权码未配置（复用 IMAP 邮箱即可）",
       {}},
      {"smtp STARTTLS on another port",
       creds + "SMTP_HOST=127.0.0.1\nSMTP_PORT=" + starttls_port + "\n",
       {},
       true,
       starttls.ca_file(),
       true,
       "发件登录成功（127.0.0.1:" + starttls_port + "）",
       {}},
      {"smtp implicit TLS on the TLS port",
       creds + "SMTP_HOST=127.0.0.1\nSMTP_PORT=" + smtps_port + "\n",
       {},
       true,
       smtps.ca_file(),
       true,
       "发件登录成功（127.0.0.1:" + smtps_port + "）",
       {}},
      {"smtp host from an IMAP host without imap.",
       creds + "IMAP_HOST=127.0.0.1\nSMTP_PORT=" + starttls_port + "\n",
       {},
       true,
       starttls.ca_file(),
       true,
       "发件登录成功（127.0.0.1:" + starttls_port + "）",
       {}},
      {"smtp host derived from imap.",
       creds + "IMAP_HOST=imap.nowhere.invalid\nSMTP_PORT=25\n",
       {},
       true,
       "",
       false,
       "",
       {"smtp.nowhere.invalid"}},
      {"smtp credentials from the environment",
       "SMTP_PORT=" + starttls_port + "\n",
       {{"SMTP_USER", kUser}, {"IMAP_PASSWORD", kPassword}, {"SMTP_HOST", "127.0.0.1"}},
       true,
       starttls.ca_file(),
       true,
       "发件登录成功（127.0.0.1:" + starttls_port + "）",
       {}},
      {"smtp wrong password",
       "IMAP_USER=" + std::string(kUser) +
           "\nIMAP_PASSWORD=nope\nSMTP_HOST=127.0.0.1\nSMTP_PORT=" + starttls_port + "\n",
       {},
       true,
       starttls.ca_file(),
       false,
       "账号或授权码被拒绝",
       {"535"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.file);
    // Declared inside the loop, so each case has a guard of its own for its variables, apart from
    // the fixture's.
    korvana::testing::EnvGuard case_env;
    for (const auto& [k, v] : c.environment) case_env.set(k, v);
    CheckTargets targets;
    targets.mail_ca_file = c.ca;
    // The check picks implicit TLS by port number. Naming the test server's port here makes that
    // one port count as the TLS port, and the other server is then reached through STARTTLS.
    targets.smtp_implicit_tls_port = smtps.port();
    // The loopback servers answer however loaded the machine is: their
    // cases wait long enough for that. A name that cannot resolve keeps the
    // short limit, since some resolvers let such a query time out.
    targets.timeout = c.file.find(".invalid") != std::string::npos ? std::chrono::seconds(5)
                                                                    : std::chrono::seconds(120);
    // Has to exist before the check runs, since the cause of a failure is looked up in what was
    // logged during the call.
    korvana::testing::LogCapture log;
    CheckResult r = c.smtp ? test_smtp(targets) : test_imap(targets);
    EXPECT_EQ(r.ok, c.ok) << r.msg;
    // An empty list marks the cases whose text is compared in full. That covers the successes and
    // also the "not configured" failures, which carry neither prefix nor hint.
    if (c.contains.empty()) {
      EXPECT_EQ(r.msg, c.msg);
      continue;
    }
    // The answer names the kind of failure only; the library's text, with
    // the host and port tried, is in the log.
    const std::string prefix = c.smtp ? "发件登录失败: " : "邮箱登录失败: ";
    const std::string hint = c.smtp ? smtp_hint : imap_hint;
    // Only the unresolvable host leaves the kind empty: depending on the resolver it ends as a
    // failed connection or as a timeout, so both texts are accepted.
    if (!c.msg.empty()) {
      EXPECT_EQ(r.msg, prefix + c.msg + hint);
    } else {
      EXPECT_TRUE(r.msg == prefix + "无法连接邮件服务器" + hint ||
                  r.msg == prefix + "连接超时" + hint)
          << r.msg;
    }
    const std::string logged = log.text();
    // The library's details must stay out of the answer: for a wrong password the user sees the
    // kind of failure, but not the server's 535.
    for (const auto& piece : c.contains) EXPECT_EQ(r.msg.find(piece), std::string::npos) << r.msg;
    // A resolver that lets a query for a reserved name time out (sandboxes
    // do) names no host in curl's text; the failure itself is still checked.
    if (logged.find("Resolving timed out") != std::string::npos &&
        c.contains == std::vector<std::string>{"smtp.nowhere.invalid"})
      continue;
    for (const auto& piece : c.contains) EXPECT_NE(logged.find(piece), std::string::npos) << logged;
  }
}

TEST_F(SetupChecksTest, FeishuCheckWalksTokenWikiAndTable) {
  FakeHttpServer fake;
  CheckTargets targets;
  targets.feishu_base_url = fake.base_url();
  const std::string token_path = "/open-apis/auth/v3/tenant_access_token/internal";
  const std::string node_path = "/open-apis/wiki/v2/spaces/get_node";
  // The braces stand for path segments that vary, so one entry serves both the directly configured
  // app token and the one found through the wiki.
  const std::string records_path = "/open-apis/bitable/v1/apps/{app}/tables/{table}/records";
  const FakeAnswer token_ok = FakeAnswer::json({{"code", 0}, {"tenant_access_token", "t-123"}});
  // The obj_token of this node is what the check must use as the app token; it reappears in the
  // records path asserted after the loop.
  const FakeAnswer node_ok =
      FakeAnswer::json({{"code", 0}, {"data", {{"node", {{"obj_token", "bascnFromWiki"}}}}}});
  const std::string creds = "FEISHU_APP_ID=cli_1\nFEISHU_APP_SECRET=sec\n";
  const std::string long_msg(150, 'm');
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::pair<std::string, FakeAnswer>> answers;  // path → answer
    bool ok;
    std::string msg;
  };
  // Each case ends the walk at another step. A missing table is still a success, because the token
  // worked, whereas a refusal at any step is a failure with Feishu's own msg. The 150-letter msg
  // is cut to 100. The whole chain must stay last: the assertions after the loop read the requests
  // it left in the fake.
  const std::vector<Case> cases = {
      {"no app", "FEISHU_APP_ID=cli_1\n", {}, false, "飞书 APP_ID/SECRET 未配置"},
      {"token refused",
       creds,
       {{token_path, FakeAnswer::json({{"code", 10014}, {"msg", "app secret invalid"}})}},
       false,
       "飞书 token 获取失败: app secret invalid"},
      {"no table configured",
       creds,
       {{token_path, token_ok}},
       true,
       "飞书 token OK，但未配置多维表"},
      {"wiki refused",
       creds + "FEISHU_WIKI_NODE_TOKEN=wik1\n",
       {{token_path, token_ok},
        {node_path, FakeAnswer::json({{"code", 131005}, {"msg", "not found"}})}},
       false,
       "Wiki 节点解析失败: not found"},
      {"wiki without table id",
       creds + "FEISHU_WIKI_NODE_TOKEN=wik1\n",
       {{token_path, token_ok}, {node_path, node_ok}},
       true,
       "飞书 + 多维表 token OK，但未配置 TABLE_ID"},
      {"records refused",
       creds + "FEISHU_BITABLE_APP_TOKEN=bascnA\nFEISHU_CANDIDATE_TABLE_ID=tbl1\n",
       {{token_path, token_ok},
        {records_path, FakeAnswer::json({{"code", 91403}, {"msg", long_msg}})}},
       false,
       "多维表读取失败: " + long_msg.substr(0, 100)},
      {"not JSON",
       creds,
       {{token_path, FakeAnswer::text("bad gateway", 502)}},
       false,
       "飞书测试失败: HTTP 502: 回应不是 JSON 对象"},
      {"whole chain",
       creds + "FEISHU_WIKI_NODE_TOKEN=wik1\nFEISHU_CANDIDATE_TABLE_ID=tbl1\n",
       {{token_path, token_ok},
        {node_path, node_ok},
        {records_path, FakeAnswer::json({{"code", 0}, {"data", {{"items", Json::array()}}}})}},
       true,
       "飞书全链路 OK（含多维表读权限）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.file);
    fake.reset();
    for (const auto& [path, answer] : c.answers)
      fake.on(path == token_path ? "POST" : "GET", path, answer);
    CheckResult r = test_feishu(targets);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.msg, c.msg);
    // Each case lists exactly the answers that should be used, so this proves that the check stops
    // at the first refusal and asks nothing further.
    EXPECT_EQ(fake.requests().size(), c.answers.size());
  }
  // What the whole chain sent.
  auto token = fake.requests("POST", token_path).at(0);
  EXPECT_EQ(token.json(), (Json{{"app_id", "cli_1"}, {"app_secret", "sec"}}));
  auto node = fake.requests("GET", node_path).at(0);
  EXPECT_EQ(node.query_param("token"), "wik1");
  EXPECT_EQ(node.query_param("obj_type"), "wiki");
  EXPECT_EQ(node.header("Authorization"), "Bearer t-123");
  // The records request is the last of the three, so back() finds it without spelling out its
  // filled-in path.
  auto records = fake.requests().back();
  EXPECT_EQ(records.path, "/open-apis/bitable/v1/apps/bascnFromWiki/tables/tbl1/records");
  EXPECT_EQ(records.query_param("page_size"), "1");
  EXPECT_EQ(records.header("Authorization"), "Bearer t-123");

  // Without an address of its own the check goes where every other Feishu
  // call goes: FEISHU_OPEN_BASE_URL.
  configure(creds);
  fake.reset();
  fake.on("POST", token_path, token_ok);
  // The slash at the end again tests the joining: the request must still arrive at token_path.
  env().set("FEISHU_OPEN_BASE_URL", fake.base_url() + "/");
  CheckResult own = test_feishu(CheckTargets{});
  EXPECT_EQ(own.msg, "飞书 token OK，但未配置多维表");
  EXPECT_EQ(fake.requests("POST", token_path).size(), 1u);
}

TEST_F(SetupChecksTest, CookieCheckAgainstChromium) {
  auto& chrome = korvana::testing::Chromium::shared();
  FakeHttpServer not_chrome;
  // Nothing listens on this port, which gives a refused connection, unlike not_chrome, which
  // accepts but does not speak DevTools.
  std::string closed = "http://127.0.0.1:" + std::to_string(korvana::testing::free_loopback_port());
  fs::path absolute = project() / "elsewhere" / "boss.json";
  write_file(absolute, std::string(150, 'c'));
  std::string cdp = "CHROME_CDP_URL=" + chrome.endpoint() + "\n";
  struct Case {
    std::string name;
    std::string file;
    std::string root_cookie;  // cookie.md in the project root; "" : none
    bool ok;
    std::string msg;
  };
  // Sizes pin the limit from both sides: 99 bytes are refused, 120 accepted. Without
  // BOSS_COOKIE_FILE the check reads cookie.md in the project root, and a relative path is
  // resolved against that root too. The last case has no cookie file either, yet reports Chrome,
  // so the endpoint is checked before the file.
  const std::vector<Case> cases = {
      {"absolute path", cdp + "BOSS_COOKIE_FILE=" + absolute.string() + "\n", "", true,
       "Chrome CDP 在线 + cookie 文件已就绪 (150字节)"},
      {"default file in the project root", cdp, std::string(120, 'c'), true,
       "Chrome CDP 在线 + cookie 文件已就绪 (120字节)"},
      {"missing file", cdp + "BOSS_COOKIE_FILE=./cookie.md\n", "", false,
       "cookie 文件不存在: " + (project() / "cookie.md").string()},
      {"file too small", cdp, std::string(99, 'c'), false, "cookie 文件过小，疑似空文件"},
      {"endpoint not DevTools", "CHROME_CDP_URL=" + not_chrome.base_url() + "\n", "", false,
       "Chrome CDP 未启动（" + not_chrome.base_url() + "），请先运行 launch_chrome.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.file);
    // Removes the file an earlier case may have written; fs::remove just returns false when there
    // is none.
    fs::remove(project() / "cookie.md");
    if (!c.root_cookie.empty()) write_file(project() / "cookie.md", c.root_cookie);
    // Chromium answers however loaded the machine is; the limit only has to
    // outlast that.
    CheckTargets targets;
    targets.cdp_timeout = std::chrono::seconds(120);
    CheckResult r = test_cookie(targets);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.msg, c.msg);
  }
  configure("CHROME_CDP_URL=" + closed + "\n");
  CheckResult down = test_cookie();
  EXPECT_FALSE(down.ok);
  // Only the prefix is fixed, as the rest is the cause of the failed connection.
  EXPECT_TRUE(starts_with(down.msg, "Chrome CDP 不可访问: ")) << down.msg;
}

TEST_F(SetupChecksTest, AllChecksInOrder) {
  std::string closed = "http://127.0.0.1:" + std::to_string(korvana::testing::free_loopback_port());
  // No accounts are configured, and the closed port keeps the cookie check from finding a Chrome
  // that happens to run on the machine, so all five checks must fail.
  configure("CHROME_CDP_URL=" + closed + "\n");
  Json all = test_all();
  std::vector<std::string> keys;
  for (const auto& [key, value] : all.items()) {
    keys.push_back(key);
    EXPECT_EQ(value["ok"], false) << key;
  }
  // This order is not alphabetical, so it holds only while the JSON object keeps its keys in the
  // order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"deepseek", "imap", "smtp", "feishu", "cookie"}));
  EXPECT_EQ(all["deepseek"], (Json{{"ok", false}, {"msg", "DEEPSEEK_API_KEY 未配置"}}));
  EXPECT_EQ(all["feishu"]["msg"], "飞书 APP_ID/SECRET 未配置");
}

}  // namespace
}  // namespace korvana::webapp::setup_checks
