// The HR API's settings, Feishu binding, runner and maintenance routes
// against the real route table on loopback and the fake Feishu platform.
#include <functional>

#include "src/auth/authz.hpp"
#include "src/config/config_io.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/mail/orphan_merge.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/domains/hr/mail/transport.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/feishu/oauth.hpp"
#include "src/feishu/open_api.hpp"
#include "src/http/http.hpp"
#include "src/scheduler/runner.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/tenant_config.hpp"
#include "tests/domains/exam/exam_fixture.hpp"
#include "tests/support/fake_feishu.hpp"
#include "tests/support/mail_servers.hpp"
#include "webapp/routers/hr_api.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::kExamTenant;
namespace progress = domains::hr::ops_progress;

// The body is null when the reply is not JSON, as with the callback's HTML page; raw keeps the
// text for such pages and for failure output.
struct SettingsReply {
  int status = 0;
  Json body;
  std::string raw;
};

// Serves the real HR routes on loopback, with the user taken from a header and the company fixed
// to the exam tenant. Work the routes would hand to a background thread runs inline, so once
// call() returns, its progress record can be read without waiting. Settings live in three places
// the tests compare: the installation's files under a temporary project root, the company's
// configuration, and its sealed secrets. Feishu caches, login states, progress and run state
// outlive a test object, so SetUp resets them before the server starts.
class HrSettingsTest : public testing::ExamDbTest {
 protected:
  void SetUp() override {
    ExamDbTest::SetUp();
    auth::clear_authz_cache();
    auto& env = iso_->env();
    env.set("AI_KORVANA_PROJECT_ROOT", project_.path().string());
    // The trailing slash is deliberate input: the redirect address built from it is expected with
    // a single slash before "api".
    env.set("CLOUD_WEB_ORIGIN", "https://hr.example.com/");
    env.set("FEISHU_OPEN_BASE_URL", feishu_.base_url());
    env.set("FEISHU_WEB_BASE_URL", "https://x.feishu.cn");
    // Each test starts unbound and without a mailbox, whatever the environment of the run holds.
    for (const char* k :
         {"FEISHU_APP_ID", "FEISHU_APP_SECRET", "FEISHU_BITABLE_APP_TOKEN",
          "FEISHU_WIKI_NODE_TOKEN", "FEISHU_CANDIDATE_TABLE_ID", "FEISHU_BITABLE_APP_URL",
          "FEISHU_SYNC_ENABLED", "SPEED_PROFILE_LOCAL_OVERRIDE", "DAILY_SEND_MESSAGE_LIMIT",
          "JOB_CITY", "IMAP_USER", "IMAP_PASSWORD", "LOCAL_BROWSER_AVAILABLE",
          "AUTO_START_SCHEDULER", "DRY_RUN", "SERVER_PUBLIC_HOST", "LOCAL_WEB_ADDRESS"})
      env.unset(k);
    // The key is to come from the variable set next, so a key file is ruled out. The reset has to
    // follow both changes, or a key read earlier would stay in use.
    env.unset("APP_MASTER_KEY_FILE");
    env.set("APP_MASTER_KEY", std::string(43, 'A') + "=");
    storage::reset_master_key_for_tests();
    // The result is dropped: the call is made for its effect, so that the secrets table is known
    // before create_all makes the tables.
    storage::tenant_secrets_table();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    feishu::reset_caches_for_tests();
    feishu::reset_oauth_states_for_tests();
    // Progress is kept by task name; a "done" left from another test would satisfy a check here
    // without any work having run.
    progress::clear("sync_now");
    progress::clear("screening_backfill");
    progress::clear("repair_orphans");
    scheduler::reset_run_state_for_tests();
    // The header reads "<user id>:<role>", so "7:admin" gives user 7 as an administrator. Without
    // the header no user is set, which is how the tests make a request that is not logged in.
    app_.use([](http::Request& req, const http::Next& next) {
      const std::string who = req.header("X-Test-User");
      if (!who.empty()) {
        const auto colon = who.find(':');
        Json v = viewer(std::stoll(who.substr(0, colon)), who.substr(colon + 1));
        req.context().current_user = v;
        req.context().current_company_id = kExamTenant;
      }
      // The scope has to live until next() returns, because the handler runs inside that call. It
      // is opened for requests without a user too.
      context::TenantScope scope(kExamTenant);
      return next(req);
    });
    HrApiDeps deps;
    deps.enqueue = [](std::string_view, std::string, Json) { return std::string("t"); };
    // Running the work in place makes the outcome certain: when the reply arrives, the work has
    // ended or failed.
    deps.settings.spawn = [](std::function<void()> fn) { fn(); };
    deps.runner.submit = [](std::function<void()> fn) { fn(); };
    // No browser can be started here. The message comes back in the error of the orphan repair's
    // progress record.
    deps.runner.ensure_chrome = [] { return Json{{"ok", false}, {"msg", "没有浏览器"}}; };
    // Stands for a browser that cannot be reached; the resume backfill has to turn this exception
    // into a 500 reply.
    deps.runner.resume_pages = [](const std::vector<Json>&) -> Json {
      throw std::runtime_error("CDP 连接失败");
    };
    app_.mount(hr_api_router(deps));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
    add_user(7, "admin");
  }
  void TearDown() override {
    server_.reset();
    auth::clear_authz_cache();
    feishu::reset_caches_for_tests();
    // The tests change the master key's variable, so a key still held in memory must not reach the
    // next test.
    storage::reset_master_key_for_tests();
    scheduler::reset_run_state_for_tests();
    ExamDbTest::TearDown();
  }
  // Acts as a super administrator unless told otherwise; an empty "who" sends no user header. A
  // null body sends neither body nor content type, which differs from Json::object(), sent as
  // "{}".
  SettingsReply call(const std::string& method, const std::string& target,
                     const Json& body = nullptr, const std::string& who = "1:super_admin") {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + target;
    if (!who.empty()) req.headers.emplace_back("X-Test-User", who);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    core::HttpResponse res = core::http_request(req);
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr), res.body};
  }
  // Puts the app's id and secret into the settings files, not the environment, as a save on the
  // settings page would. The routes that need the app answer with a message until this is done.
  void bind_app() {
    config::config_io::save(
        {{"FEISHU_APP_ID", feishu_.app_id()}, {"FEISHU_APP_SECRET", feishu_.app_secret()}});
  }
  // Both sides have to know the token: the fake platform must accept "u-1", and the stored copy
  // must not look expired. It is given 7200 seconds, two hours from now.
  void store_user_token() {
    feishu_.accept_user_token("u-1");
    feishu::save_tokens({{"app_id", feishu_.app_id()},
                         {"access_token", "u-1"},
                         {"expires_at", core::epoch_seconds() + 7200}});
  }

  testing::TempDir project_;
  testing::FakeFeishu feishu_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

// A company administrator is refused on each listed route. The routes include ones that change
// nothing, since the settings and the logs belong to the whole installation.
TEST_F(HrSettingsTest, SettingsAndBindingRoutesAreForSuperAdminsOnly) {
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/config/schema"},
                                                        {"GET", "/api/config"},
                                                        {"POST", "/api/config"},
                                                        {"POST", "/api/feishu/auth/start"},
                                                        {"GET", "/api/feishu/bitable-info"},
                                                        {"POST", "/api/feishu/sync-now"},
                                                        {"GET", "/api/feishu/status"},
                                                        {"POST", "/api/feishu/revoke"},
                                                        {"POST", "/api/feishu/parse-url"},
                                                        {"POST", "/api/scheduler/stop"},
                                                        {"GET", "/api/logs"}}) {
    EXPECT_EQ(call(method, path, Json::object(), "7:admin").status, 403) << path;
  }
  // The same path answers a super administrator, so the 403 above came from the role and not from
  // the route.
  EXPECT_EQ(call("GET", "/api/config/schema").status, 200);
  // The callback's check is its one-time state, not a login.
  EXPECT_EQ(call("GET", "/api/feishu/callback?code=c&state=s", nullptr, "").status, 200);
  // Shows that the callback is an exception: an ordinary route without a login is refused.
  EXPECT_EQ(call("GET", "/api/status", nullptr, "").status, 401);
}

TEST_F(HrSettingsTest, ConfigSaveDropsMaskedAndCloudManagedValuesAndRefusesBadInput) {
  // Stored directly, so that the masked value sent below has a real one it could overwrite.
  config::config_io::save({{"DEEPSEEK_API_KEY", "secret"}});
  // Three keys with three outcomes: the mask means "unchanged" and is dropped, the city is saved,
  // and the daily limit is reported back as managed elsewhere.
  SettingsReply r = call("POST", "/api/config",
                         {{"updates",
                           {{"DEEPSEEK_API_KEY", "***FILLED***"},
                            {"JOB_CITY", "上海"},
                            {"DAILY_SEND_MESSAGE_LIMIT", "80"}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["saved_keys"], Json::array({"JOB_CITY"}));
  EXPECT_EQ(r.body["dropped_cloud_managed"], Json::array({"DAILY_SEND_MESSAGE_LIMIT"}));
  const Json files = config::config_io::load();
  EXPECT_EQ(json_str(files, "DEEPSEEK_API_KEY"), "secret");
  EXPECT_EQ(json_str(files, "JOB_CITY"), "上海");
  // Reading gives the mask in place of the stored key. A form that sends back what it was given
  // therefore changes nothing.
  EXPECT_EQ(call("GET", "/api/config").body["config"]["DEEPSEEK_API_KEY"], "***FILLED***");

  EXPECT_EQ(call("POST", "/api/config", {{"updates", {{"NOT_A_SETTING", "x"}}}}).status, 422);
  // Written out as it stands, this value would carry a second line, "EVIL=1", into the settings.
  // The check below looks for that key after the refusals.
  EXPECT_EQ(call("POST", "/api/config", {{"updates", {{"JOB_CITY", "上海\nEVIL=1"}}}}).status, 422);
  EXPECT_EQ(call("POST", "/api/config", {{"updates", {{"JOB_CITY", 3}}}}).status, 422);
  EXPECT_FALSE(config::config_io::load().contains("EVIL"));

  SettingsReply unknown = call("POST", "/api/config/test/pop3");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "unknown test: pop3");
  EXPECT_EQ(call("GET", "/api/cookie/status").status, 503);
}

// Starts with a working mailbox in the installation's settings and none for the company, then
// saves one for the company and checks where each value went and who can read it.
TEST_F(HrSettingsTest, TheMailboxIsTheCompanysOwn) {
  // The server's own files and environment hold a mailbox: no company reads it.
  testing::DovecotImap imap(std::vector<std::pair<std::string, std::string>>{
      {"a@corp.cn", "pa"}, {"shared@corp.cn", "ps"}});
  // These credentials would really log in. If the company's settings fell back to them, the probes
  // below would succeed where they are expected to report a missing account.
  config::config_io::save({{"IMAP_HOST", "127.0.0.1"},
                           {"IMAP_PORT", std::to_string(imap.port())},
                           {"IMAP_USER", "shared@corp.cn"},
                           {"IMAP_PASSWORD", "ps"}});
  // The probes trust the standard SSL_CERT_FILE; the test mailbox is on
  // loopback.
  iso_->env().set("SSL_CERT_FILE", imap.ca_file());
  iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");
  const std::string admin = "7:admin";
  SettingsReply before = call("GET", "/api/config/mailbox", nullptr, admin);
  ASSERT_EQ(before.status, 200) << before.raw;
  EXPECT_EQ(before.body["config"]["IMAP_USER"], "");
  EXPECT_EQ(before.body["config"]["IMAP_PASSWORD"], "");
  // The super administrator's settings page shows the mailbox of the current company, which is
  // still empty, and not the one in the files.
  EXPECT_EQ(call("GET", "/api/config").body["config"]["IMAP_USER"], "");
  EXPECT_EQ(call("POST", "/api/config/mailbox/test/imap", nullptr, admin).body,
            (Json{{"ok", false}, {"msg", "IMAP 账号/授权码未配置"}}));
  // Without an own SMTP password the IMAP one would be used; as both are missing, the message
  // points to the IMAP mailbox.
  EXPECT_EQ(call("POST", "/api/config/mailbox/test/smtp", nullptr, admin).body["msg"],
            "发件账号/授权码未配置（复用 IMAP 邮箱即可）");

  // A company administrator sets the company's mailbox.
  SettingsReply saved = call("POST", "/api/config/mailbox",
                             {{"updates",
                               {{"IMAP_HOST", "127.0.0.1"},
                                {"IMAP_PORT", std::to_string(imap.port())},
                                {"IMAP_USER", "a@corp.cn"},
                                {"IMAP_PASSWORD", "pa"}}}},
                             admin);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["saved_keys"],
            Json::array({"IMAP_HOST", "IMAP_PORT", "IMAP_USER", "IMAP_PASSWORD"}));
  // The account is plain company configuration, while the password is kept as a secret of the same
  // tenant; each is read back from its own store.
  EXPECT_EQ(storage::get_config("IMAP_USER", nullptr, "str", kExamTenant), "a@corp.cn");
  EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", kExamTenant), "pa");
  EXPECT_EQ(json_str(config::config_io::load(), "IMAP_USER"), "shared@corp.cn");  // files untouched
  SettingsReply shown = call("GET", "/api/config/mailbox", nullptr, admin);
  EXPECT_EQ(shown.body["config"]["IMAP_USER"], "a@corp.cn");
  EXPECT_EQ(shown.body["config"]["IMAP_PASSWORD"], "***FILLED***");
  EXPECT_EQ(call("GET", "/api/config").body["config"]["IMAP_USER"], "a@corp.cn");

  // A real login with the stored values, so it also shows that the password was unsealed to what
  // was entered.
  SettingsReply test = call("POST", "/api/config/mailbox/test/imap", nullptr, admin);
  EXPECT_EQ(test.body["ok"], true) << test.raw;
  // The settings page's own test reads the same company values.
  EXPECT_EQ(call("POST", "/api/config/test/imap").body["ok"], true);

  // An untouched password stays; the settings page saves into the company too.
  SettingsReply page = call("POST", "/api/config",
                            {{"updates", {{"IMAP_PASSWORD", "***FILLED***"}, {"IMAP_FOLDER", "INBOX"}}}});
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["saved_keys"], Json::array({"IMAP_FOLDER"}));
  EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", kExamTenant), "pa");
  EXPECT_EQ(storage::get_config("IMAP_FOLDER", nullptr, "str", kExamTenant), "INBOX");
  EXPECT_FALSE(config::config_io::load().contains("IMAP_FOLDER"));

  // An update that has to be refused, with the status expected for it.
  struct Bad {
    Json updates;
    int status;
  };
  // A port above 65535, a line break inside the account, and a key that the settings page accepts
  // but that is no mailbox setting.
  for (const Bad& b : {Bad{{{"IMAP_PORT", "99999"}}, 422},
                       Bad{{{"IMAP_USER", "a@corp.cn\nX=1"}}, 422},
                       Bad{{{"JOB_CITY", "上海"}}, 422}}) {
    SCOPED_TRACE(b.updates.dump());
    EXPECT_EQ(call("POST", "/api/config/mailbox", {{"updates", b.updates}}, admin).status,
              b.status);
  }
  // The refused port has not replaced the one saved before.
  EXPECT_EQ(storage::get_config("IMAP_PORT", nullptr, "str", kExamTenant),
            std::to_string(imap.port()));
  // The hr role may not even read the mailbox settings; the route needs an administrator.
  EXPECT_EQ(call("GET", "/api/config/mailbox", nullptr, "8:hr").status, 403);
}

// A stored password is the one entered for its server and account: a save
// that moves either drops it, or is refused when it sends the masked value.
TEST_F(HrSettingsTest, AMailboxPasswordStaysWithItsServer) {
  iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");  // the names below do not resolve
  const std::string admin = "7:admin";
  auto save = [&](const Json& updates) {
    return call("POST", "/api/config/mailbox", {{"updates", updates}}, admin);
  };
  // A secret that is not stored reads as an empty string, which is how the table below writes a
  // dropped password.
  auto secret = [](const char* key) {
    return storage::read_secret(key, kExamTenant).value_or("");
  };
  // The start of the refusal; each case adds the name of the password to enter again and the
  // closing bracket.
  const std::string reenter = "修改邮箱服务器、端口或账号后，请重新输入授权码（";
  // No SMTP_HOST is given, so at first the SMTP server depends on the IMAP host, and both
  // passwords are tied to that host.
  ASSERT_EQ(save({{"IMAP_HOST", "imap.a.example"},
                  {"IMAP_USER", "hr@a.example"},
                  {"IMAP_PASSWORD", "pw-secret-A-123"},
                  {"SMTP_PASSWORD", "pw-smtp"}})
                .status,
            200);

  // The cases run in order on one mailbox, and each starts from what the one before it left. The
  // last three fields are the state after the case, so adding, removing or moving one changes what
  // the later ones must expect.
  struct Case {
    const char* label;
    Json updates;
    int status;
    std::string detail;  // the refusal's text, at the field of its `loc`
    std::string imap_pw, smtp_pw, imap_host;  // stored afterwards
  };
  // The refused field: the password to enter again, or the host given.
  auto field_of = [](const std::string& text) {
    // A refusal about the form of the host names neither password, so it falls through to
    // IMAP_HOST.
    return text.find("SMTP_PASSWORD") != std::string::npos   ? "SMTP_PASSWORD"
           : text.find("IMAP_PASSWORD") != std::string::npos ? "IMAP_PASSWORD"
                                                              : "IMAP_HOST";
  };
  // Shows the two outcomes of a move. A new IMAP host or port sent without a password is saved and
  // the old password dropped: port 994 leaves IMAP_PASSWORD empty. The same kind of move with the
  // mask is refused, since the mask claims the old password still applies. Repeating the stored
  // host is no move, so there the mask is accepted.
  const std::vector<Case> cases = {
      {"masked password with a new host", {{"IMAP_HOST", "imap.evil.example"},
                                           {"IMAP_PASSWORD", "***FILLED***"}},
       422, reenter + "IMAP_PASSWORD）", "pw-secret-A-123", "pw-smtp", "imap.a.example"},
      {"masked password with a new user", {{"IMAP_USER", "x@evil.example"},
                                           {"IMAP_PASSWORD", "***FILLED***"}},
       422, reenter + "IMAP_PASSWORD）", "pw-secret-A-123", "pw-smtp", "imap.a.example"},
      {"the same values with the masked password", {{"IMAP_HOST", "imap.a.example"},
                                                   {"IMAP_PASSWORD", "***FILLED***"}},
       200, "", "pw-secret-A-123", "pw-smtp", "imap.a.example"},
      // SMTP follows the IMAP host while SMTP_HOST is empty.
      {"new host without a password", {{"IMAP_HOST", "imap.b.example"}},
       200, "", "", "", "imap.b.example"},
      {"a new password with the host", {{"IMAP_HOST", "imap.c.example"},
                                        {"IMAP_PASSWORD", "pw-c"},
                                        {"SMTP_HOST", "smtp.c.example"},
                                        {"SMTP_PASSWORD", "pw-smtp-c"}},
       200, "", "pw-c", "pw-smtp-c", "imap.c.example"},
      {"another port", {{"IMAP_PORT", "994"}}, 200, "", "", "pw-smtp-c", "imap.c.example"},
      // An own SMTP_HOST keeps the SMTP password when only IMAP moves.
      {"SMTP password restored", {{"IMAP_PASSWORD", "pw-c2"}}, 200, "", "pw-c2", "pw-smtp-c",
       "imap.c.example"},
      // Without its own password SMTP would log in with the IMAP one there.
      {"another SMTP host without a password", {{"SMTP_HOST", "smtp.evil.example"}}, 422,
       reenter + "SMTP_PASSWORD）", "pw-c2", "pw-smtp-c", "imap.c.example"},
      {"masked SMTP password with another SMTP user", {{"SMTP_USER", "x@evil.example"},
                                                       {"SMTP_PASSWORD", "***FILLED***"}},
       422, reenter + "SMTP_PASSWORD）", "pw-c2", "pw-smtp-c", "imap.c.example"},
      {"another SMTP host with its password", {{"SMTP_HOST", "smtp.d.example"},
                                               {"SMTP_PASSWORD", "pw-d"}},
       200, "", "pw-c2", "pw-d", "imap.c.example"},
      {"an over-long host", {{"IMAP_HOST", std::string(254, 'a')}}, 422,
       "IMAP_HOST 必须是不超过 253 个字符的主机名或 IP 地址", "pw-c2", "pw-d", "imap.c.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SettingsReply r = save(c.updates);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // An empty detail marks a case that is saved; the others have to answer with exactly one
    // refusal.
    if (!c.detail.empty()) {
      ASSERT_EQ(r.body["detail"].size(), 1u) << r.raw;
      const Json& item = r.body["detail"][0];
      EXPECT_EQ(json_str(item, "msg"), c.detail);
      EXPECT_EQ(item["loc"], Json::array({"body", "updates", field_of(c.detail)}));
    }
    // Checked after refusals as well: a refused save must leave both passwords and the host as
    // they were.
    EXPECT_EQ(secret("IMAP_PASSWORD"), c.imap_pw);
    EXPECT_EQ(secret("SMTP_PASSWORD"), c.smtp_pw);
    EXPECT_EQ(domains::hr::mail::company_mailbox(kExamTenant, "")["IMAP_HOST"], c.imap_host);
  }
}

// Every refusal of a mailbox save carries the key it refuses, so a form
// shows it at that field: the validation list of the other routes, with
// the refusal's own text and a fixed word for its rule.
TEST_F(HrSettingsTest, EachMailboxRefusalNamesTheFieldItRefuses) {
  iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");  // the names below do not resolve
  const std::string admin = "7:admin";
  auto save = [&](const Json& updates) {
    return call("POST", "/api/config/mailbox", {{"updates", updates}}, admin);
  };
  // SMTP gets a host of its own but no password, so it borrows the IMAP one. The three borrowing
  // cases below depend on this.
  ASSERT_EQ(save({{"IMAP_HOST", "imap.a.example"},
                  {"IMAP_USER", "hr@a.example"},
                  {"IMAP_PASSWORD", "pw-a"},
                  {"SMTP_HOST", "smtp.a.example"}})
                .status,
            200);
  // Each case is refused and stores nothing, so they all start from the mailbox saved above and
  // their order does not matter.
  struct Case {
    const char* label;
    Json updates;
    const char* key;
    const char* type;
    std::string msg;
  };
  const std::string reenter = "修改邮箱服务器、端口或账号后，请重新输入授权码（";
  // Ports 0 and 65536 lie just outside the allowed 1 to 65535, and "smtp.example.com/x" carries a
  // path that no host name has. In the borrowing cases the update moves SMTP alone, so the refusal
  // names SMTP_PASSWORD although none is stored.
  const std::vector<Case> cases = {
      {"IMAP port", {{"IMAP_PORT", "0"}}, "IMAP_PORT", "value_error.mailbox.port",
       "IMAP_PORT 必须是 1-65535 的端口号"},
      {"SMTP port", {{"SMTP_PORT", "65536"}}, "SMTP_PORT", "value_error.mailbox.port",
       "SMTP_PORT 必须是 1-65535 的端口号"},
      {"host form", {{"SMTP_HOST", "smtp.example.com/x"}}, "SMTP_HOST", "value_error.mailbox.host",
       "SMTP_HOST 必须是不超过 253 个字符的主机名或 IP 地址"},
      {"line break", {{"IMAP_FOLDER", "INBOX\r\nX"}}, "IMAP_FOLDER",
       "value_error.mailbox.line_break", "IMAP_FOLDER 不能包含换行"},
      {"IMAP host, code left", {{"IMAP_HOST", "imap.b.example"}, {"IMAP_PASSWORD", "***FILLED***"}},
       "IMAP_PASSWORD", "value_error.mailbox.reenter_password", reenter + "IMAP_PASSWORD）"},
      {"IMAP port, code left", {{"IMAP_PORT", "143"}, {"IMAP_PASSWORD", "***FILLED***"}},
       "IMAP_PASSWORD", "value_error.mailbox.reenter_password", reenter + "IMAP_PASSWORD）"},
      {"IMAP user, code left", {{"IMAP_USER", "x@a.example"}, {"IMAP_PASSWORD", "***FILLED***"}},
       "IMAP_PASSWORD", "value_error.mailbox.reenter_password", reenter + "IMAP_PASSWORD）"},
      // SMTP would log in with the IMAP code at a server it was not entered for.
      {"SMTP host, borrowing", {{"SMTP_HOST", "smtp.b.example"}}, "SMTP_PASSWORD",
       "value_error.mailbox.reenter_password", reenter + "SMTP_PASSWORD）"},
      {"SMTP port, borrowing", {{"SMTP_PORT", "587"}}, "SMTP_PASSWORD",
       "value_error.mailbox.reenter_password", reenter + "SMTP_PASSWORD）"},
      {"SMTP user, borrowing", {{"SMTP_USER", "send@a.example"}}, "SMTP_PASSWORD",
       "value_error.mailbox.reenter_password", reenter + "SMTP_PASSWORD）"},
  };
  // The installation's settings page saves the same mailbox through its own
  // route: refused alike, never saved with the code dropped.
  auto save_as_super_admin = [&](const Json& updates) {
    return call("POST", "/api/config", {{"updates", updates}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The two lambdas have different types, so both are wrapped in std::function to share one
    // loop.
    for (const auto& route : {std::function<SettingsReply(const Json&)>(save),
                              std::function<SettingsReply(const Json&)>(save_as_super_admin)}) {
      SettingsReply r = route(c.updates);
      EXPECT_EQ(r.status, 422) << r.raw;
      // The whole list is compared, so a second refusal or an extra field in the reply would fail
      // as well.
      EXPECT_EQ(
          r.body["detail"],
          Json::array({{{"loc", {"body", "updates", c.key}}, {"msg", c.msg}, {"type", c.type}}}))
          << r.raw;
    }
  }
  // A refused mailbox change takes the installation's settings of the same
  // save with it: none of it is stored.
  SettingsReply mixed = save_as_super_admin(
      {{"JOB_CITY", "杭州"}, {"IMAP_HOST", "imap.b.example"}, {"IMAP_PASSWORD", "***FILLED***"}});
  EXPECT_EQ(mixed.status, 422) << mixed.raw;
  // The city would go to the files and the mailbox to the database, so one database transaction
  // could not undo both.
  EXPECT_NE(json_str(config::config_io::load(), "JOB_CITY"), "杭州")
      << config::config_io::load().dump();
  // Nothing of them was stored.
  EXPECT_EQ(domains::hr::mail::company_mailbox(kExamTenant, "")["IMAP_HOST"], "imap.a.example");
  EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", kExamTenant), "pw-a");

  // A code the server cannot seal is refused at the code's field.
  iso_->env().unset("APP_MASTER_KEY");
  storage::reset_master_key_for_tests();
  ASSERT_FALSE(storage::is_master_key_configured());
  SettingsReply sealed = save({{"SMTP_PASSWORD", "pw-s"}});
  EXPECT_EQ(sealed.status, 422) << sealed.raw;
  EXPECT_EQ(sealed.body["detail"][0]["loc"], Json::array({"body", "updates", "SMTP_PASSWORD"}));
  EXPECT_EQ(sealed.body["detail"][0]["type"], "value_error.mailbox.no_master_key");
  // The saves below carry passwords again, so the key has to be back before them.
  iso_->env().set("APP_MASTER_KEY", std::string(43, 'A') + "=");
  storage::reset_master_key_for_tests();

  // A host refused by the server's rule is told at the field that set it:
  // the SMTP server that follows the IMAP host is the IMAP host's.
  auto refuse_smtp = [](const std::string& host) {
    if (host.rfind("smtp.", 0) == 0)
      throw domains::hr::mail::MailboxRefusal(domains::hr::mail::internal_host_refusal(host),
                                              "", "value_error.mailbox.internal_host", host);
  };
  // Emptying SMTP_HOST makes SMTP follow the IMAP host again. The password is sent along because
  // the server moves with it.
  ASSERT_EQ(save({{"SMTP_HOST", ""}, {"SMTP_PASSWORD", "pw-s"}}).status, 200);
  // Both updates end at the host "smtp.c.example". In the first it is derived from
  // "imap.c.example", so the refusal belongs to IMAP_HOST; in the second it was entered directly
  // and belongs to SMTP_HOST.
  for (const auto& [updates, key] :
       {std::pair{Json{{"IMAP_HOST", "imap.c.example"}, {"IMAP_PASSWORD", "pw-c"}}, "IMAP_HOST"},
        std::pair{Json{{"SMTP_HOST", "smtp.c.example"}, {"SMTP_PASSWORD", "pw-c"}}, "SMTP_HOST"}}) {
    SCOPED_TRACE(key);
    try {
      domains::hr::mail::save_company_mailbox(kExamTenant, updates, "***FILLED***", "7",
                                              refuse_smtp);
      ADD_FAILURE() << "not refused";
    } catch (const domains::hr::mail::MailboxRefusal& e) {
      // The key has to be the setting the user changed, while the host stays the one that was
      // refused.
      EXPECT_EQ(e.key, key);
      EXPECT_EQ(e.host, "smtp.c.example");
    }
  }
}

// On the server a company's mail host may not lead into the server's own
// network, at save and again at connect time, unless the installation
// allows it.
TEST_F(HrSettingsTest, PrivateMailHostsAreRefusedUnlessAllowed) {
  // A mailbox that really answers on loopback, so that the host rule alone decides between success
  // and refusal further down.
  testing::DovecotImap imap(std::vector<std::pair<std::string, std::string>>{{"a@corp.cn", "pa"}});
  iso_->env().set("SSL_CERT_FILE", imap.ca_file());
  // The rule is tested as on a server: remote deployment, with the permission for private hosts
  // taken away.
  iso_->env().set("DEPLOY_MODE", "remote");
  iso_->env().unset("MAIL_ALLOW_PRIVATE_HOSTS");
  const std::string admin = "7:admin";
  for (const char* host : {"127.0.0.1", "localhost", "10.1.2.3", "172.16.0.9", "192.168.1.1",
                           "169.254.169.254", "0.0.0.0", "::1", "fe80::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    SettingsReply r = call("POST", "/api/config/mailbox",
                           {{"updates", {{"IMAP_HOST", host}, {"IMAP_USER", "a@corp.cn"},
                                         {"IMAP_PASSWORD", "pa"}}}},
                           admin);
    EXPECT_EQ(r.status, 422) << r.raw;
    // Unlike the other refusals, this one also carries the refused host in "ctx", so a form can
    // show it apart from the text.
    EXPECT_EQ(r.body["detail"],
              Json::array({{{"loc", {"body", "updates", "IMAP_HOST"}},
                            {"msg", domains::hr::mail::internal_host_refusal(host)},
                            {"type", "value_error.mailbox.internal_host"},
                            {"ctx", {{"host", host}}}}}));
    // Checked after each host, so no refused address stays behind for the next round.
    EXPECT_EQ(domains::hr::mail::company_mailbox(kExamTenant, "")["IMAP_HOST"], "");
  }
  // The SMTP host in use is checked too, at its own field.
  SettingsReply smtp = call("POST", "/api/config/mailbox",
                            {{"updates", {{"SMTP_HOST", "127.0.0.2"}, {"SMTP_PASSWORD", "x"}}}},
                            admin);
  EXPECT_EQ(smtp.status, 422);
  EXPECT_EQ(smtp.body["detail"][0]["loc"], Json::array({"body", "updates", "SMTP_HOST"}));

  // Allowed by the installation (as for this loopback mailbox): stored and
  // reached.
  iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");
  // The same address that was refused above is accepted once the variable is set; nothing else
  // about the deployment has changed.
  SettingsReply saved = call("POST", "/api/config/mailbox",
                             {{"updates",
                               {{"IMAP_HOST", "127.0.0.1"},
                                {"IMAP_PORT", std::to_string(imap.port())},
                                {"IMAP_USER", "a@corp.cn"},
                                {"IMAP_PASSWORD", "pa"}}}},
                             admin);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(call("POST", "/api/config/mailbox/test/imap", nullptr, admin).body["ok"], true);

  // Withdrawn again: the stored host is refused when connecting, before any
  // socket is opened, and the answer names the rule, not the network.
  iso_->env().unset("MAIL_ALLOW_PRIVATE_HOSTS");
  SettingsReply refused = call("POST", "/api/config/mailbox/test/imap", nullptr, admin);
  EXPECT_EQ(refused.body["ok"], false);
  EXPECT_EQ(json_str(refused.body, "msg"),
            "邮箱登录失败: " + domains::hr::mail::internal_host_refusal("127.0.0.1") +
                "（如是 QQ 邮箱，确认用「授权码」不是登录密码）");
  // The mail sync's connection is refused the same way.
  domains::hr::mail::set_mail_ca_file(imap.ca_file());
  context::TenantScope scope(kExamTenant);
  EXPECT_THROW(domains::hr::mail::open_imap({"127.0.0.1", imap.port(), "a@corp.cn", "pa",
                                             imap.ca_file(), 10, true},
                                            "INBOX"),
               std::exception);
  iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");
  // The same arguments connect once the permission is back. This shows that the exception above
  // came from the host rule and not from the account or the certificate.
  EXPECT_NE(domains::hr::mail::open_imap(
                {"127.0.0.1", imap.port(), "a@corp.cn", "pa", imap.ca_file(), 10, true}, "INBOX"),
            nullptr);
  // The certificate path is not part of the fixture, so it is put back by hand for the tests that
  // follow.
  domains::hr::mail::set_mail_ca_file("");
}

// Follows one authorisation from start to revoke: the start route issues a state, the callback
// trades the code for a token and creates the bitable, and the status route then reports the
// binding.
TEST_F(HrSettingsTest, AuthorisationRoundTripStoresTheTokenAndCreatesTheBitable) {
  // Nothing is bound yet, so no state is issued and the message says which values are missing.
  EXPECT_EQ(call("POST", "/api/feishu/auth/start", Json::object()).body["msg"],
            "App ID 或 App Secret 缺失，请先填写并保存配置");
  bind_app();
  SettingsReply start = call("POST", "/api/feishu/auth/start", Json::object());
  ASSERT_TRUE(json_bool(start.body, "ok")) << start.raw;
  EXPECT_EQ(start.body["redirect_uri"], "https://hr.example.com/api/feishu/callback");
  // The state ties the callback to this start and works once; the second call with it below has to
  // fail.
  const std::string state = start.body["state"];

  // The fake platform gives "u-1" for "code1", valid for 7200 seconds. The page has to show this
  // as 2h, which is 7200 / 3600.
  feishu_.set_oauth_code("code1", {{"access_token", "u-1"}, {"expires_in", 7200}});
  // No user header is sent, as the browser arrives here from Feishu's site.
  SettingsReply page = call("GET", "/api/feishu/callback?code=code1&state=" + state, nullptr, "");
  EXPECT_NE(page.raw.find("授权成功 · 已自动建多维表"), std::string::npos) << page.raw;
  EXPECT_NE(page.raw.find("2h 后需重新授权"), std::string::npos);
  const Json files = config::config_io::load();
  // Both ids come from the callback itself; no separate bootstrap call has been made.
  EXPECT_FALSE(json_str(files, "FEISHU_BITABLE_APP_TOKEN").empty());
  EXPECT_FALSE(json_str(files, "FEISHU_CANDIDATE_TABLE_ID").empty());
  Json st = call("GET", "/api/feishu/status").body;
  EXPECT_TRUE(json_bool(st, "authorized"));
  // The whole status reply is searched, so the token must not appear under any field.
  EXPECT_EQ(st.dump().find("u-1"), std::string::npos);

  // A used state, and markup in the platform's error, are shown safely.
  EXPECT_NE(call("GET", "/api/feishu/callback?code=code1&state=" + state, nullptr, "")
                .raw.find("state 已过期或无效，请重新授权"),
            std::string::npos);
  SettingsReply evil =
      call("GET", "/api/feishu/callback?error=%3Cscript%3Ex%3C/script%3E", nullptr, "");
  EXPECT_EQ(evil.raw.find("<script>x"), std::string::npos);
  EXPECT_NE(evil.raw.find("&lt;script&gt;x"), std::string::npos);

  EXPECT_EQ(call("POST", "/api/feishu/revoke").body["msg"], "已清除授权");
  EXPECT_FALSE(json_bool(call("GET", "/api/feishu/status").body, "authorized"));
}

// Takes the binding through its stages: a pasted address, a missing app, a missing token, and then
// a bitable of its own. Each missing piece has its own message, so the order of the calls matters.
TEST_F(HrSettingsTest, PastedAddressesViewsCleanupAndBootstrapFollowTheBinding) {
  // A wiki address holds a node and not an app token: "wikQ" goes to the node setting and "tblQ"
  // to the table, and the app token stays empty.
  SettingsReply parsed = call("POST", "/api/feishu/parse-url",
                              {{"url", "https://x.feishu.cn/wiki/wikQ?table=tblQ&view=v"}});
  EXPECT_TRUE(json_bool(parsed.body, "ok"));
  Json files = config::config_io::load();
  EXPECT_EQ(json_str(files, "FEISHU_WIKI_NODE_TOKEN"), "wikQ");
  EXPECT_EQ(json_str(files, "FEISHU_BITABLE_APP_TOKEN"), "");
  EXPECT_EQ(json_str(files, "FEISHU_CANDIDATE_TABLE_ID"), "tblQ");
  EXPECT_FALSE(
      json_bool(call("POST", "/api/feishu/parse-url", {{"url", "nothing here"}}).body, "ok"));

  // The pasted address has set a node and a table, yet the view setup still asks for a bitable, as
  // no app token is stored.
  EXPECT_EQ(call("POST", "/api/feishu/configure-views").body["msg"], "还没建多维表");
  EXPECT_EQ(call("POST", "/api/feishu/bootstrap").body["msg"], "请先完成 OAuth 授权");
  bind_app();
  // The app is known now, so the refusal moves on to the user's token.
  EXPECT_EQ(call("POST", "/api/feishu/bootstrap").body["msg"],
            "user_access_token 无效，请重新授权");
  store_user_token();
  SettingsReply made = call("POST", "/api/feishu/bootstrap");
  ASSERT_TRUE(json_bool(made.body, "ok")) << made.raw;
  files = config::config_io::load();
  // The new bitable replaces the pasted address. A node token left behind would take precedence
  // over the new app token and lead reads elsewhere.
  EXPECT_EQ(json_str(files, "FEISHU_WIKI_NODE_TOKEN"), "");
  EXPECT_TRUE(json_bool(call("POST", "/api/feishu/configure-views").body, "ok"));
  EXPECT_TRUE(json_bool(call("POST", "/api/feishu/cleanup-schema").body, "ok"));

  // With the stored address gone, the info route has to build it from the web base, the app token
  // and the table id, and then save it again.
  config::config_io::save({{"FEISHU_BITABLE_APP_URL", ""}});
  Json info = call("GET", "/api/feishu/bitable-info").body;
  EXPECT_EQ(info["url"], "https://x.feishu.cn/base/" + json_str(made.body, "app_token") +
                             "?table=" + json_str(made.body, "table_id"));
  EXPECT_EQ(json_str(config::config_io::load(), "FEISHU_BITABLE_APP_URL"), info["url"]);
}

// Sets a bitable that people have edited against a database with newer scores. The resync has to
// keep what they entered, fill in the scores and leave foreign rows alone.
TEST_F(HrSettingsTest, ResyncPullsDecisionsFirstUpdatesInPlaceAndDeletesNothing) {
  EXPECT_EQ(call("POST", "/api/feishu/sync-now").body["msg"], "请先完成飞书 OAuth + 建表");
  bind_app();
  feishu_.add_wiki_node("wik_unused", "app1");
  const std::string table =
      feishu_.add_table("app1", "候选人", {"姓名", "BOSS_DATA_ID", "匹配度", "HR最终决定", "租户"});
  config::config_io::save({{"FEISHU_BITABLE_APP_TOKEN", "app1"},
                           {"FEISHU_CANDIDATE_TABLE_ID", table},
                           {"FEISHU_SYNC_ENABLED", "true"}});
  const int64_t job = add_job("Java");
  // The job uses the same table as the default, so the records from both settings meet in one
  // place.
  storage::update(domains::hr::jobs_table(), {{"feishu_table_id", table}},
                  storage::Where().eq("id", job));
  add_candidate("c1", {{"name", "张三"}});
  add_candidate("c2", {{"name", "李四"}});
  // Three scored interactions for two candidates; "mail:none" has no candidate row.
  for (const auto& [id, score] :
       std::vector<std::pair<std::string, double>>{{"c1", 60}, {"c2", 90}, {"mail:none", 70}})
    storage::insert(domains::hr::interactions_table(), {{"tenant_id", kExamTenant},
                                                        {"data_id", id},
                                                        {"job_id", job},
                                                        {"ai_score", score},
                                                        {"ai_profile_json", {{"summary", "s"}}}});
  // The decision exists in Feishu alone at this point. A push that came before the pull could lose
  // it.
  const std::string kept = feishu_.add_record(
      "app1", table, {{"姓名", "张三"}, {"BOSS_DATA_ID", "c1"}, {"HR最终决定", "已录用"}});
  // A row added by hand, without an id that ties it to a candidate; it has to survive.
  const std::string other = feishu_.add_record("app1", table, {{"姓名", "手工行"}});

  SettingsReply r = call("POST", "/api/feishu/sync-now");
  ASSERT_TRUE(json_bool(r.body, "ok")) << r.raw;
  const Json done = progress::status("sync_now");
  // The sync runs inside the request here, so its record is already final and needs no polling.
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["result"]["pushed"], 2);
  EXPECT_EQ(done["result"]["skipped"], 1);  // "mail:none" has no name
  EXPECT_EQ(done["result"]["deleted_before_resync"], 0);
  // 90 goes before 60, so "李四" is pushed first although "张三" was added first.
  EXPECT_EQ(done["result"]["details"]["pushed"][0]["name"], "李四");  // highest score first

  auto recs = feishu_.records("app1", table);
  // The kept record, the manual row and the new one for c2 make three. Deleting and writing anew
  // would have changed the record id compared next.
  ASSERT_EQ(recs.size(), 3u);  // nothing deleted: c1 updated in place, c2 added
  EXPECT_EQ(json_str(recs[0], "record_id"), kept);
  EXPECT_EQ(recs[0]["fields"]["HR最终决定"], "已录用");
  EXPECT_EQ(recs[0]["fields"]["匹配度"], 60);
  EXPECT_EQ(json_str(recs[1], "record_id"), other);
  // The pulled "已录用" is stored as "hire", so the decision reached the database in its internal
  // form.
  EXPECT_EQ(json_str(*domains::hr::repo::get_interaction("c1", kExamTenant), "hr_final_decision"),
            "hire");
}

// Checks the routes that depend on the machine they run on, then the maintenance workers in their
// three endings: nothing to do, a failed start, and a slot held by another task.
TEST_F(HrSettingsTest, RunnerRoutesAnswerForThisDeployment) {
  EXPECT_EQ(call("GET", "/api/status", nullptr, "7:admin").body["scheduler_running"], false);
  // The refusal names the host taken from CLOUD_WEB_ORIGIN, without scheme or slash.
  SettingsReply run = call("POST", "/api/run/boss-once");
  EXPECT_EQ(run.status, 503);
  EXPECT_EQ(json_str(run.body, "detail")
                .rfind("此操作需要本机 BOSS 浏览器。当前是远程部署（hr.example.com）", 0),
            0u);

  iso_->env().set("LOCAL_BROWSER_AVAILABLE", "False");
  iso_->env().set("AUTO_START_SCHEDULER", "true");
  // Read without a login, as is the sleep state below.
  Json info = call("GET", "/api/system/info", nullptr, "").body;
  EXPECT_EQ(info["is_remote_deploy"], true);
  EXPECT_EQ(info["deploy_label"], "服务器（kelm）");
  EXPECT_EQ(info["platform"], "Linux");
  EXPECT_EQ(call("POST", "/api/system/prevent-sleep/enable").body["msg"], "仅支持 macOS");
  EXPECT_EQ(call("GET", "/api/system/prevent-sleep", nullptr, "").body["supported"], false);

  const Json logs = call("GET", "/api/logs?after=100000").body;
  EXPECT_EQ(logs["items"], Json::array());
  // With after=-1 the route returns at most one entry: none if the log is empty, one if its total
  // is, say, 50. The minimum covers both, since the test does not control how much was logged.
  EXPECT_EQ(call("GET", "/api/logs?after=-1").body["items"].size(),
            std::min<size_t>(1, logs["total"].get<size_t>()));

  // Maintenance workers: nothing to do ends at once; otherwise the missing
  // browser fails the record; a held slot refuses.
  EXPECT_TRUE(json_bool(call("POST", "/api/screening/backfill").body, "ok"));
  EXPECT_EQ(progress::status("screening_backfill")["result"]["total"], 0);
  // An interaction with no candidate row gives the repair something to do, so it gets as far as
  // starting the browser.
  storage::insert(domains::hr::interactions_table(),
                  {{"tenant_id", kExamTenant}, {"data_id", "orphan1"}});
  // The reply is not checked, because the failure is reported in the progress record.
  call("POST", "/api/candidates/repair-orphans");
  EXPECT_EQ(progress::status("repair_orphans")["status"], "failed");
  EXPECT_EQ(progress::status("repair_orphans")["error"], "启动 Chrome 失败: 没有浏览器");
  // Holds the slot as a running task would; the refusal has to name that task.
  auto ticket = scheduler::try_take_current_task("repair_orphans");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(call("POST", "/api/screening/backfill").body["msg"],
            "有其他任务在跑: repair_orphans，先停掉");
  // The slot is given back, or the requests after this would meet a task that never ends.
  scheduler::release_current_task(*ticket);

  EXPECT_EQ(call("POST", "/api/admin/backfill-resumes?limit=0").body["msg"],
            "没有需要补拉的候选人");
  // With a candidate row and the status "greeted", the row now needs its résumé fetched. The route
  // goes on to the chat pages, where the stub throws.
  add_candidate("orphan1");
  storage::update(domains::hr::interactions_table(), {{"status", "greeted"}},
                  storage::Where().eq("data_id", "orphan1"));
  EXPECT_EQ(call("POST", "/api/admin/backfill-resumes").status, 500);  // no chat page to reach
}

// Sets up four mail rows: one matches a single name, one a phone number, one two people of the
// same name, and one a person of another company. The first two are merged and the last two stay.
TEST_F(HrSettingsTest, MailRowsMergeOnlyOnStrongKeysOrOneExactName) {
  namespace mr = domains::hr::mail;
  auto inter = [](const std::string& id, Json fields, const std::string& tenant = kExamTenant) {
    fields["tenant_id"] = tenant;
    fields["data_id"] = id;
    storage::insert(domains::hr::interactions_table(), fields);
  };
  add_candidate("s1", {{"name", "张三"}});
  // A site score of 0 counts as not scored, so the merge may take the mail row's 77.5.
  inter("s1", {{"ai_score", 0}});
  inter("mail:张三",
        {{"ai_score", 77.5}, {"ai_summary", "邮件画像"}, {"feishu_record_id", "recM"}});
  // Two candidates share this name, so the mail row cannot be given to either without guessing.
  add_candidate("s2", {{"name", "王五"}});
  add_candidate("s3", {{"name", "王五"}});
  inter("s2", Json::object());
  inter("mail:王五", {{"ai_score", 50}});
  add_candidate("s4", {{"name", "赵六"}, {"phone", "13800000000"}});
  inter("s4", Json::object());
  // The name matches nobody, but the phone number is the one of s4, and that is enough for a
  // merge.
  add_candidate("mail:u42", {{"name", "mail:u42"}, {"phone", "13800000000"}});
  inter("mail:u42", {{"ai_summary", "按电话"}});
  // The name is unique, but it belongs to the other tenant, while the mail row is the exam
  // tenant's.
  add_candidate("x1", {{"name", "孙七"}}, "other");
  inter("mail:孙七", {{"ai_score", 10}});

  std::vector<std::string> deleted, pushed;
  // The first hook receives the Feishu record of a mail row that was merged away, the second the
  // id of the row that took its values over.
  mr::MailMergeHooks hooks{[&](const std::string& r) { deleted.push_back(r); },
                           [&](const std::string& id) { pushed.push_back(id); }};
  iso_->env().set("DRY_RUN", "true");
  // The dry run must not call the hooks either. Both lists are shared with the real run, so a call
  // here would show up as an extra entry at the end.
  Json dry = mr::merge_mail_orphans(hooks);
  EXPECT_EQ(dry["merged"], 0);
  EXPECT_TRUE(domains::hr::repo::get_interaction("mail:张三", kExamTenant).has_value());
  iso_->env().set("DRY_RUN", "false");

  Json r = mr::merge_mail_orphans(hooks);
  EXPECT_EQ(r["merged"], 2) << r.dump();
  EXPECT_EQ(r["skipped"], 2);
  Json s1 = *domains::hr::repo::get_interaction("s1", kExamTenant);
  EXPECT_EQ(s1["ai_score"], 77.5);  // a site score of 0 takes the mail row's
  EXPECT_EQ(s1["ai_summary"], "邮件画像");
  EXPECT_FALSE(domains::hr::repo::get_interaction("mail:张三", kExamTenant).has_value());
  EXPECT_EQ(json_str(*domains::hr::repo::get_interaction("s4", kExamTenant), "ai_summary"),
            "按电话");
  EXPECT_TRUE(
      domains::hr::repo::get_interaction("mail:王五", kExamTenant).has_value());  // two 王五
  EXPECT_TRUE(
      domains::hr::repo::get_interaction("mail:孙七", kExamTenant).has_value());  // other company
  // One entry for two merges: the row "mail:u42" had no Feishu record to delete.
  EXPECT_EQ(deleted, std::vector<std::string>{"recM"});
  EXPECT_EQ(pushed, (std::vector<std::string>{"s1", "s4"}));
}

}  // namespace
}  // namespace korvana::webapp
