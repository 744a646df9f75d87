// main: address, banner, and the whole shell served on loopback per mode.
#include "src/http/server.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>

#include "src/ai/prompts.hpp"
#include "src/auth/sms.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/product/startup.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/notify/sms_notify.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_sms.hpp"
#include "webapp/deploy_guard.hpp"
#include "webapp/server.hpp"

namespace korvana::webapp {
namespace {

using testing::EnvGuard;
using testing::IsolatedConfig;

TEST(ServeAddressTest, HostAndPort) {
  struct Case {
    std::optional<std::string> host, port;
    std::string want_host;
    int want_port;  // -1: refused
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "0.0.0.0", 8765},
      {"127.0.0.1", "9000", "127.0.0.1", 9000},
      {std::nullopt, " 8766 ", "0.0.0.0", 8766},
      {std::nullopt, "abc", "", -1},
      {std::nullopt, "70000", "", -1},
  };
  EnvGuard env;
  for (const Case& c : cases) {
    c.host ? env.set("WEB_HOST", *c.host) : env.unset("WEB_HOST");
    c.port ? env.set("WEB_PORT", *c.port) : env.unset("WEB_PORT");
    if (c.want_port < 0) {
      EXPECT_THROW(serve_address(), std::invalid_argument);
      continue;
    }
    ServeAddress a = serve_address();
    EXPECT_EQ(a.host, c.want_host);
    EXPECT_EQ(a.port, c.want_port);
    EXPECT_EQ(a.local_url, "http://127.0.0.1:" + std::to_string(c.want_port));
  }
}

// Where the address comes from: config.env, then the process environment,
// then the project .env, then the defaults (`make run` exports WEB_HOST).
TEST(ServeAddressTest, SettingsFilesCountWithTheirPrecedence) {
  struct Case {
    const char* what;
    const char* config_env;   // lines of ~/.ai-korvana/config.env ("" : no file)
    const char* project_env;  // lines of the project .env
    std::optional<std::string> process_host;
    std::string want_host;
    int want_port;
  };
  const std::vector<Case> cases = {
      {"nothing set", "", "", std::nullopt, "0.0.0.0", 8765},
      {"config.env", "WEB_HOST=127.0.0.1\nWEB_PORT=9100\n", "", std::nullopt, "127.0.0.1", 9100},
      {"project .env", "", "WEB_HOST=127.0.0.1\nWEB_PORT=9200\n", std::nullopt, "127.0.0.1", 9200},
      {"environment over project .env", "", "WEB_HOST=10.0.0.5\n", "127.0.0.1", "127.0.0.1", 8765},
      {"config.env over environment", "WEB_HOST=127.0.0.1\n", "", "0.0.0.0", "127.0.0.1", 8765},
      {"make run: its export over project .env", "", "WEB_HOST=0.0.0.0\n", "127.0.0.1",
       "127.0.0.1", 8765},
      {"make run: config.env still wins", "WEB_HOST=10.0.0.7\n", "WEB_HOST=0.0.0.0\n", "127.0.0.1",
       "10.0.0.7", 8765},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsolatedConfig cfg;
    testing::TempDir project;
    cfg.env().set("AI_KORVANA_PROJECT_ROOT", project.path().string());
    cfg.env().unset("WEB_PORT");
    c.process_host ? cfg.env().set("WEB_HOST", *c.process_host) : cfg.env().unset("WEB_HOST");
    if (*c.config_env) testing::write_file(cfg.home() / ".ai-korvana" / "config.env", c.config_env);
    if (*c.project_env) testing::write_file(project.path() / ".env", c.project_env);
    config::load_environment_files();
    ServeAddress a = serve_address();
    EXPECT_EQ(a.host, c.want_host);
    EXPECT_EQ(a.port, c.want_port);
  }
}

TEST(BannerTest, BoxedLinesAlignedToWidth) {
  std::string text = banner("http://127.0.0.1:8765", "https://cloud.example");
  EXPECT_EQ(text.substr(0, 1), "\n");
  EXPECT_EQ(text.substr(text.size() - 1), "\n");
  for (const char* part : {"║  AI Korvana - 本机后台进程", "日常监控/操作: https://cloud.example",
                           "本机仅在配置时访问: http://127.0.0.1:8765",
                           "· BOSS 账号扫码：http://127.0.0.1:8765/console",
                           "· 首次装机/激活：http://127.0.0.1:8765/setup", "关闭：此窗口 Ctrl+C"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  // "╔" + 46 × "═" + "╗"; the title line pads to the same 46 columns
  // (each CJK character takes two).
  std::string top = "╔";
  for (int i = 0; i < 46; ++i) top += "═";
  EXPECT_NE(text.find(top + "╗"), std::string::npos);
  const std::string title = "║  AI Korvana - 本机后台进程";
  size_t at = text.find(title) + title.size();
  EXPECT_EQ(text.substr(at, text.find("║", at) - at), std::string(46 - 2 - 13 - 6 * 2, ' '));
}

struct ServedShell {
  int status = 0;
  std::string location;
  std::string api_status;
  std::string api_body;
  std::string output;
};

// Runs main on an ephemeral loopback port; `probe` runs while it serves.
ServedShell serve_once(IsolatedConfig& cfg, const std::string& probe_path,
                       const std::string& probe_body = "{}") {
  cfg.env().set("WEB_HOST", "127.0.0.1");
  cfg.env().set("WEB_PORT", "0");
  cfg.env().set("TUNNEL_ENABLED", "false");
  cfg.env().set("AUTO_START_SCHEDULER", "false");
  cfg.env().unset("AGENT_TOKEN");
  cfg.env().unset("WEB_OPEN_BROWSER");
  cfg.env().set("https_proxy", "http://proxy.invalid:3128");
  ServedShell out;
  MainOptions o;
  o.packaged = false;
  std::string base;
  o.on_ready = [&](http::Server& s) { base = s.base_url(); };
  o.wait_for_stop = [&] {
    core::HttpRequest root;
    root.url = base + "/";
    root.follow_redirects = false;
    auto r = core::http_request(root);
    out.status = r.status;
    out.location = r.header("location");
    core::HttpRequest api;
    api.method = "POST";
    api.url = base + probe_path;
    api.body = probe_body;
    api.headers.emplace_back("Content-Type", "application/json");
    auto answer = core::http_request(api);
    out.api_status = std::to_string(answer.status);
    out.api_body = answer.body;
  };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_main(o), 0);
  out.output = ::testing::internal::GetCapturedStdout();
  return out;
}

TEST(RunMainTest, LocalShellServesPagesAndNoBusinessRouters) {
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"}});
  ServedShell s = serve_once(cfg, "/api/ai/llm/chat");
  EXPECT_EQ(s.status, 307);
  EXPECT_EQ(s.location, "/setup");
  EXPECT_EQ(s.api_status, "405");  // only the page routes' GET catch-all matches
  EXPECT_NE(
      s.output.find("[server] DEPLOY_MODE=local — 业务 API router 已禁用（请去服务器 web 操作）"),
      std::string::npos);
  EXPECT_NE(s.output.find("本机仅在配置时访问: http://127.0.0.1:0"), std::string::npos);
  EXPECT_FALSE(env::is_set("https_proxy"));  // loopback and DevTools calls bypass proxies
}

// main listens where config.env says, not where the environment said
// before the settings files were read.
TEST(RunMainTest, ListensWhereConfigEnvSays) {
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"}});
  testing::write_file(cfg.home() / ".ai-korvana" / "config.env",
                      "WEB_HOST=127.0.0.1\nWEB_PORT=0\n");
  cfg.env().set("WEB_HOST", "203.0.113.1");  // not an address of this machine
  cfg.env().set("WEB_PORT", "1");
  cfg.env().set("TUNNEL_ENABLED", "false");
  cfg.env().set("AUTO_START_SCHEDULER", "false");
  cfg.env().unset("AGENT_TOKEN");
  cfg.env().unset("WEB_OPEN_BROWSER");
  MainOptions o;
  o.packaged = false;
  std::string base;
  o.on_ready = [&](http::Server& s) { base = s.base_url(); };
  o.wait_for_stop = [] {};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_main(o), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
}

TEST(RunMainTest, RemoteShellMountsBusinessRouters) {
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  cfg.env().unset("SYNC_TOKEN");
  ServedShell s = serve_once(cfg, "/api/ai/llm/chat");
  EXPECT_EQ(s.status, 307);
  EXPECT_EQ(s.location, "/app");
  EXPECT_EQ(env::get_or("https_proxy"), "http://proxy.invalid:3128");
  EXPECT_NE(s.api_status, "404");
  EXPECT_NE(s.api_status, "405");
  EXPECT_EQ(s.output.find("业务 API router 已禁用"), std::string::npos);
  for (const char* line :
       {"[product-routers] ✓ 各 product web router 挂载: {'hr': 0}",
        "[agent-tools] ✓ hr.* 工具已注册",
        "[startup] ✓ product startup hooks: {'hr': ", "[startup] ✓ task queue worker pool",
        // "qln" lies outside this program: degraded at every start.
        "[init_db] ⚠️ product 入口加载降级, 以下 product 的 ORM 表可能未建(将丢表): "
        "[('src.domains.qln.product:QlnProduct', \"No module named 'src.domains.qln.product'\")]"}) {
    EXPECT_NE(s.output.find(line), std::string::npos) << line;
  }
  // The HR product's agent tools are in the registry.
  EXPECT_EQ(s.output.find("工具已注册（registry 共 0 个）"), std::string::npos);
}

// A start with thousands of old runs whose list columns are to be filled,
// and runs an earlier process left "running", listens as one with none:
// the passes over them start only once the server listens, and the
// server's stop joins them. The sweep fails only the runs left running
// before the start, never one this process runs.
TEST(RunMainTest, TheServerListensBeforeAnyPassOverStoredRows) {
  namespace repo = domains::hr::repo;
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  cfg.env().unset("SYNC_TOKEN");
  cfg.env().set("WEB_HOST", "127.0.0.1");
  cfg.env().set("WEB_PORT", "0");
  cfg.env().set("TUNNEL_ENABLED", "false");
  cfg.env().set("AUTO_START_SCHEDULER", "false");
  cfg.env().unset("AGENT_TOKEN");
  cfg.env().unset("WEB_OPEN_BROWSER");
  std::atomic<bool> listening{false};
  std::mutex mu;
  std::vector<bool> listening_at_batch;
  std::vector<bool> listening_at_sweep;
  repo::set_agent_run_list_backfill_hook([&](int64_t, const core::CancelToken&) {
    std::lock_guard lock(mu);
    listening_at_batch.push_back(listening.load());
  });
  domains::hr::product::set_orphaned_agent_run_sweep_hook([&](int) {
    std::lock_guard lock(mu);
    listening_at_sweep.push_back(listening.load());
  });
  auto run_row = [](const std::string& id, const char* status) {
    return Json{{"id", id},
                {"tenant_id", "acme"},
                {"trigger", "hr_adhoc"},
                {"status", status},
                {"started_at", "2020-01-01 00:00:00.000000"},
                {"final_response", "好"},
                {"turns_json", Json::array()}};
  };
  auto serve = [&](const std::function<void()>& meanwhile,
                   const std::function<void()>& at_listen = {}) {
    listening = false;
    MainOptions o;
    o.packaged = false;
    o.on_ready = [&](http::Server&) {
      listening = true;
      if (at_listen) at_listen();
    };
    o.wait_for_stop = [&] {
      repo::wait_agent_run_list_backfill();
      domains::hr::product::wait_orphaned_agent_run_sweep();
      meanwhile();
    };
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_main(o), 0);
    ::testing::internal::GetCapturedStdout();
  };
  // The first start has nothing to fill; 3,000 rows written before the
  // list columns existed appear meanwhile, 450 of them left running and
  // one queued.
  serve([&] {
    storage::db().transaction([&](storage::Connection& c) {
      for (int i = 0; i < 2999; ++i)
        storage::insert(c, domains::hr::agent_runs_table(),
                        run_row("old" + std::to_string(10000 + i), i < 450 ? "running" : "done"));
      storage::insert(c, domains::hr::agent_runs_table(), run_row("mine", "queued"));
    });
  });
  EXPECT_EQ(listening_at_batch, std::vector<bool>{true});
  EXPECT_EQ(listening_at_sweep, std::vector<bool>{true});
  listening_at_batch.clear();
  listening_at_sweep.clear();
  // A run this process starts as it listens, on a row older than its start
  // (a batch run taken up from the queue).
  serve([] {}, [] {
    storage::db().transaction([](storage::Connection& c) {
      c.exec("UPDATE agent_runs SET status = 'running' WHERE id = 'mine'");
    });
  });
  repo::set_agent_run_list_backfill_hook({});
  domains::hr::product::set_orphaned_agent_run_sweep_hook({});
  // Ten full batches of 300, then the one that finds nothing left; the
  // sweep's three batches of 200 and the end.
  EXPECT_EQ(listening_at_batch, std::vector<bool>(11, true));
  EXPECT_EQ(listening_at_sweep, std::vector<bool>(4, true));
  EXPECT_EQ(storage::db().read([](storage::Connection& c) {
    return c.query_value("SELECT COUNT(*) FROM agent_runs WHERE status = 'failed'");
  }),
            Json(450));
  EXPECT_EQ(repo::agent_run_status("mine"), "running");
  EXPECT_EQ(storage::db().read([](storage::Connection& c) {
    return c.query_value("SELECT COUNT(*) FROM agent_runs WHERE named_data_ids IS NULL");
  }),
            Json(0));
}

TEST(DeployGuardTest, BrowserBoundOperationsAreRefusedOnTheCloudServer) {
  {
    IsolatedConfig cfg(std::map<std::string, std::string>{
        {"DEPLOY_MODE", "remote"}, {"CLOUD_WEB_URL", "https://hr.example.com/app"}, {"WEB_PORT", "8766"}});
    EXPECT_TRUE(is_remote_deployment());
    http::App app;
    http::Router router("/api/action");
    router.guard(require_local_deployment_guard);
    router.post("/run", [](http::Request&) { return http::Response::json({{"ok", true}}); });
    app.mount(router);
    http::Request req("POST", "/api/action/run", {}, "");
    http::Response res = app.handle(req);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(json_str(parse_json_or(res.body, nullptr), "detail"),
              "此操作需要本机 BOSS 浏览器。当前是远程部署（hr.example.com）。请在本机 webapp"
              "（http://127.0.0.1:8766）上完成。");
  }
  IsolatedConfig local(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"}});
  EXPECT_FALSE(is_remote_deployment());
  EXPECT_NO_THROW(require_local_deployment());
}

TEST(RunMainTest, RemoteShellRefusesMalformedAgentSettings) {
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  cfg.env().set("WEB_HOST", "127.0.0.1");
  cfg.env().set("WEB_PORT", "0");
  cfg.env().set("TUNNEL_ENABLED", "false");
  cfg.env().set("AUTO_START_SCHEDULER", "false");
  cfg.env().set("AGENT_SPAWN_CONCURRENCY_PER_OWNER", "2.5");
  MainOptions o;
  bool served = false;
  o.on_ready = [&](http::Server&) { served = true; };
  o.wait_for_stop = [] {};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_main(o), 2);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(served);
  EXPECT_NE(output.find("AGENT_SPAWN_CONCURRENCY_PER_OWNER must be a whole number, got '2.5'"),
            std::string::npos)
      << output;
}

// Mock SMS codes on a server others can reach let anyone sign in as
// anyone with a phone number: the cloud server refuses to listen anywhere
// but loopback then, unless the operator says it means it.
TEST(RunMainTest, RemoteShellWithMockCodesListensOnlyOnLoopback) {
  struct Case {
    const char* label;
    bool remote;
    const char* mock;  // SMS_MOCK; nullptr: unset
    const char* host;
    const char* allow_public;  // SMS_MOCK_ALLOW_PUBLIC; nullptr: unset
    bool refused;
  };
  for (const Case& c : {Case{"every address", true, "true", "0.0.0.0", nullptr, true},
                        Case{"every IPv6 address", true, "on", "::", nullptr, true},
                        Case{"a private address", true, "1", "10.0.0.5", nullptr, true},
                        Case{"a host name", true, "true", "hr.example.com", nullptr, true},
                        Case{"allowed by the operator", true, "true", "0.0.0.0", "true", false},
                        Case{"allow set to no", true, "true", "0.0.0.0", "false", true},
                        Case{"IPv4 loopback", true, "true", "127.0.0.1", nullptr, false},
                        Case{"IPv6 loopback", true, "true", "::1", nullptr, false},
                        Case{"localhost", true, "true", "localhost", nullptr, false},
                        Case{"codes sent by SMS", true, "false", "0.0.0.0", nullptr, false},
                        Case{"SMS_MOCK unset", true, nullptr, "0.0.0.0", nullptr, false},
                        Case{"the desktop client", false, "true", "0.0.0.0", nullptr, false}}) {
    korvana::testing::EnvGuard env;
    c.mock ? env.set("SMS_MOCK", c.mock) : env.unset("SMS_MOCK");
    c.allow_public ? env.set("SMS_MOCK_ALLOW_PUBLIC", c.allow_public)
                   : env.unset("SMS_MOCK_ALLOW_PUBLIC");
    const auto refusal = public_mock_sms_refusal(c.remote, c.host);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.label;
    if (refusal) {
      EXPECT_NE(refusal->find("SMS_MOCK"), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find(std::string("WEB_HOST=") + c.host), std::string::npos) << *refusal;
    }
  }

  // The program itself: it ends with status 2 before listening.
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  cfg.env().set("WEB_HOST", "0.0.0.0");
  cfg.env().set("WEB_PORT", "0");
  cfg.env().set("TUNNEL_ENABLED", "false");
  cfg.env().set("AUTO_START_SCHEDULER", "false");
  cfg.env().set("SMS_MOCK", "true");
  cfg.env().unset("SMS_MOCK_ALLOW_PUBLIC");
  MainOptions o;
  bool served = false;
  o.on_ready = [&](http::Server&) { served = true; };
  o.wait_for_stop = [] {};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_main(o), 2);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(served);
  EXPECT_NE(output.find("SMS_MOCK_ALLOW_PUBLIC=true"), std::string::npos) << output;
}

// The trial as scripts/run_server.sh starts it: mock codes that nobody is
// shown (the script leaves SMS_MOCK_SHOW_CODE alone); each code is in the
// server's log, which the trial prints in its terminal.
TEST(RunMainTest, TheTrialSettingsShowNoCodeAndLogIt) {
  std::ifstream script(std::string(KORVANA_SOURCE_ROOT) + "/scripts/run_server.sh");
  const std::string text((std::istreambuf_iterator<char>(script)),
                         std::istreambuf_iterator<char>());
  ASSERT_NE(text.find("export SMS_MOCK=true"), std::string::npos);
  EXPECT_EQ(text.find("export SMS_MOCK_SHOW_CODE"), std::string::npos);
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  cfg.env().set("SMS_MOCK", "true");
  cfg.env().unset("SMS_MOCK_SHOW_CODE");
  ServedShell s = serve_once(cfg, "/api/auth/send-code", R"({"phone":"13911113333"})");
  EXPECT_EQ(s.api_status, "200") << s.api_body;
  Json reply = parse_json_or(s.api_body, Json::object());
  EXPECT_EQ(reply["mock"], true);
  EXPECT_FALSE(reply.contains("dev_code"));
  EXPECT_NE(s.output.find("[sms] 开发模式验证码 139****3333 : "), std::string::npos) << s.output;
}

// A TRUSTED_PROXIES entry the server cannot honour (a range, a name) stops
// the start with a message rather than being ignored.
TEST(RunMainTest, AnUnusableTrustedProxyStopsTheStart) {
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  cfg.env().set("WEB_HOST", "127.0.0.1");
  cfg.env().set("WEB_PORT", "0");
  cfg.env().set("TUNNEL_ENABLED", "false");
  cfg.env().set("AUTO_START_SCHEDULER", "false");
  cfg.env().set("SMS_MOCK", "false");
  cfg.env().set("TRUSTED_PROXIES", "10.0.0.9, 10.0.0.0/8");
  MainOptions o;
  bool served = false;
  o.on_ready = [&](http::Server&) { served = true; };
  o.wait_for_stop = [] {};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_main(o), 2);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(served);
  EXPECT_NE(output.find("TRUSTED_PROXIES 的「10.0.0.0/8」"), std::string::npos) << output;
}

// Outside mock mode the shell sends sign-up codes through the SMS service,
// and it prepares the user prompt folder before anything reads a prompt.
TEST(RunMainTest, RemoteShellSendsCodesThroughTheSmsServiceAndPreparesPrompts) {
  IsolatedConfig cfg(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  cfg.env().unset("SYNC_TOKEN");
  korvana::testing::FakeSms sms("sms-secret");
  cfg.env().set("SMS_MOCK", "false");
  cfg.env().set("SMS_ENDPOINT", sms.endpoint());
  cfg.env().set("SMS_ACCESS_KEY_ID", "key-1");
  cfg.env().set("SMS_ACCESS_KEY_SECRET", "sms-secret");
  cfg.env().set("SMS_VERIFY_TEMPLATE_CODE", "SMS_77");
  notify::reload_sms_settings_for_tests();
  ai::prompts::reset_library_for_tests();
  const auto prompts = config::user_data_root() / "config" / "prompts";
  ASSERT_FALSE(std::filesystem::exists(prompts / "extract.system.md"));

  ServedShell s = serve_once(cfg, "/api/auth/send-code", R"({"phone":"13911112222"})");
  EXPECT_EQ(s.api_status, "200") << s.api_body;
  Json reply = parse_json_or(s.api_body, Json::object());
  EXPECT_EQ(json_str(reply, "msg"), "验证码已发送");
  EXPECT_FALSE(reply.contains("dev_code"));
  auto sends = sms.sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].signature_ok);
  EXPECT_EQ(sends[0].phone, "13911112222");
  EXPECT_EQ(sends[0].template_code, "SMS_77");
  EXPECT_TRUE(std::filesystem::exists(prompts / "extract.system.md"));
  auth::set_sms_sender(nullptr);
  ai::prompts::reset_library_for_tests();
}

}  // namespace
}  // namespace korvana::webapp
