/*
 * Tests the settings by making real calls with them and turns each outcome into an ok flag and a
 * message for the operator. The HTTP checks build their requests through checks_request, while the
 * mail checks fill a MailLogin and hand it to mail_login. Mail runs in two steps:
 * local_mail_account gathers the saved values, then the account functions apply fallbacks and log
 * in, so a caller holding its own MailAccount can start at the second step. Missing credentials
 * are reported before any network traffic. Errors thrown during a probe are caught in the check
 * itself and become its message.
 */
#include "webapp/setup_checks.hpp"

#include <filesystem>

#include "src/browser/cdp/transport/discovery.hpp"
#include "src/config/config.hpp"
#include "src/config/config_io.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/mail/login.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/feishu/open_api.hpp"

namespace korvana::webapp::setup_checks {
namespace fs = std::filesystem;
namespace mail = domains::hr::mail;

namespace {

// What a failed mail login shows: a fixed text per kind of failure, never
// the library's own message (it goes to the log), so a check does not
// describe the server's network to whoever runs it.
std::string checks_mail_failure(const char* side, const std::string& host, int port,
                                const mail::MailLoginError& e) {
  core::logger("webapp.setup_checks")
      ->warn("[setup_checks] {} 登录失败 {}:{}: {}", side, host, port, e.what());
  using Kind = mail::MailLoginError::Kind;
  // There is no default label: kConnect leaves the switch for the general text below, which also
  // serves a kind not listed here.
  switch (e.kind()) {
    case Kind::kTls:
      return "TLS 握手失败";
    case Kind::kLogin:
      return "账号或授权码被拒绝";
    case Kind::kTimeout:
      return "连接超时";
    case Kind::kRefusedHost:
      return mail::internal_host_refusal(host);
    case Kind::kConnect:
      break;
  }
  return "无法连接邮件服务器";
}

// A saved key equal to this sample text is treated like an empty one, so no request is sent with
// it.
constexpr const char* kDeepseekPlaceholder = "sk-xxx";
constexpr const char* kDefaultCdpUrl = "http://localhost:9222";
constexpr const char* kDefaultCookieFile = "./cookie.md";
// Smallest size accepted for a cookie file: 99 bytes is reported as probably empty, 100 passes.
// The content is not examined.
constexpr long kMinCookieBytes = 100;

// Callers append a path that begins with "/", so every trailing slash is removed first:
// "host/v1//" becomes "host/v1", and an empty string stays empty.
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The schema default of `key` ("" when it has none).
std::string schema_default(std::string_view key) {
  const config::config_io::SchemaEntry* e = config::config_io::find_entry(key);
  // An unknown key and an entry without a default both end as "".
  return e && e->default_value ? *e->default_value : "";
}

// A port from the configuration; `def` when empty or not a whole number.
int port_or(const std::string& text, int def) {
  // The bounds are inclusive, so "0" is kept as port 0, while "-1" and "70000" give `def`. The
  // check comes before the narrowing cast to int.
  auto n = core::parse_int(text);
  if (!n || *n < 0 || *n > 65535) return def;
  return static_cast<int>(*n);
}

// One limit is used both for connecting and for the request, so a single target value governs
// both. Headers and body are left for the caller to fill in.
core::HttpRequest checks_request(std::string method, std::string url,
                                 std::chrono::milliseconds timeout) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = timeout;
  req.connect_timeout = timeout;
  return req;
}

// The body of a Feishu open-platform reply; throws when it is not a JSON
// object.
Json feishu_reply(const core::HttpResponse& res) {
  // Unparsable text becomes null and so fails the same object test as a JSON array or number. The
  // HTTP status is not judged here: an error status with a JSON object still passes, which lets
  // the caller show the "msg" it carries.
  Json body = parse_json_or(res.body, nullptr);
  if (!body.is_object())
    throw std::runtime_error("HTTP " + std::to_string(res.status) + ": 回应不是 JSON 对象");
  return body;
}

// Success needs an integer "code" equal to 0. A missing code, or the string "0", counts as
// failure, so an unrelated JSON object is not taken for a good reply.
bool feishu_ok(const Json& body) {
  auto it = body.find("code");
  return it != body.end() && it->is_number_integer() && it->get<long long>() == 0;
}

// The CAs the mail probes trust: the target's file, else the standard
// SSL_CERT_FILE / SSL_CERT_DIR, else the library's own store ("").
std::string checks_mail_trust(const CheckTargets& targets) {
  // A file named by the target is returned without looking at the disk, whereas the environment's
  // paths below are used only if they exist.
  if (!targets.mail_ca_file.empty()) return targets.mail_ca_file;
  std::error_code ec;
  const std::string file(core::trim(env::get_or("SSL_CERT_FILE")));
  // The error_code overload makes an unreadable path count as absent instead of throwing, so the
  // search moves on to the next source.
  if (!file.empty() && fs::is_regular_file(file, ec)) return file;
  // Only the first existing directory of the colon-separated list is returned: with
  // "/missing:/certs" the result is "/certs" if that directory exists. The result may therefore be
  // a directory, although callers store it in `ca_file`.
  for (const std::string& entry : core::split(env::get_or("SSL_CERT_DIR"), ":")) {
    const std::string dir(core::trim(entry));
    if (!dir.empty() && fs::is_directory(dir, ec)) return dir;
  }
  return "";
}

}  // namespace

// A small chat completion exercises the address, the key and the model name in one request. Only
// status 200 counts as success.
CheckResult test_deepseek(const CheckTargets& targets) {
  std::string key = json_str(config::config_io::load(), "DEEPSEEK_API_KEY");
  if (key.empty() || key == kDeepseekPlaceholder) return {false, "DEEPSEEK_API_KEY 未配置"};
  std::string base = targets.deepseek_base_url.empty() ? config::config().deepseek_base_url
                                                       : targets.deepseek_base_url;
  try {
    core::HttpRequest req =
        checks_request("POST", without_trailing_slash(base) + "/chat/completions", targets.timeout);
    req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    // The reply's text is never read, so five tokens are enough.
    req.body = dump_http({{"model", "deepseek-chat"},
                          {"messages", Json::array({{{"role", "user"}, {"content", "ping"}}})},
                          {"max_tokens", 5}});
    core::HttpResponse res = core::http_request(req);
    if (res.status == 200) return {true, "DeepSeek API 连接正常"};
    // The start of the body is kept because the service's own explanation is there, and cut
    // because an error page can be long.
    return {false, "HTTP " + std::to_string(res.status) + ": " + core::utf8_prefix(res.body, 200)};
  } catch (const std::exception& e) {
    return {false, std::string("连接失败: ") + e.what()};
  }
}

MailAccount local_mail_account() {
  Json cfg = config::config_io::load();
  // The saved value, else the process environment's (SMTP only: the server
  // kept its mail settings there).
  auto value = [&](const char* key) {
    // A key saved as an empty string falls through to the environment just like a missing one.
    std::string v = json_str(cfg, key);
    return v.empty() ? env::get_or(key) : v;
  };
  MailAccount a;
  // A missing key takes the schema default here, while a key saved as empty stays empty.
  // test_imap_account fills in the same default for an empty host, so both end at the same server.
  a.imap_host = cfg.contains("IMAP_HOST") ? json_str(cfg, "IMAP_HOST") : schema_default("IMAP_HOST");
  a.imap_port = json_str(cfg, "IMAP_PORT");
  a.imap_user = json_str(cfg, "IMAP_USER");
  a.imap_password = json_str(cfg, "IMAP_PASSWORD");
  a.smtp_host = value("SMTP_HOST");
  a.smtp_port = value("SMTP_PORT");
  a.smtp_user = value("SMTP_USER");
  a.smtp_password = value("SMTP_PASSWORD");
  // These repeat the IMAP settings but with the environment as fallback, unlike the imap_* fields
  // above. An IMAP_USER set only in the environment thus serves the SMTP check, while the IMAP
  // check still reports a missing account.
  a.smtp_imap_host = value("IMAP_HOST");
  a.smtp_imap_user = value("IMAP_USER");
  a.smtp_imap_password = value("IMAP_PASSWORD");
  return a;
}

CheckResult test_imap(const CheckTargets& targets) {
  return test_imap_account(local_mail_account(), targets);
}

CheckResult test_smtp(const CheckTargets& targets) {
  return test_smtp_account(local_mail_account(), targets);
}

// Host and port have fallbacks, the user and password have none: if either is empty the check ends
// before any connection.
CheckResult test_imap_account(const MailAccount& a, const CheckTargets& targets) {
  const std::string& user = a.imap_user;
  const std::string& password = a.imap_password;
  const std::string host = a.imap_host.empty() ? schema_default("IMAP_HOST") : a.imap_host;
  int port = port_or(a.imap_port, 993);
  if (user.empty() || password.empty()) return {false, "IMAP 账号/授权码未配置"};
  try {
    mail::MailLogin probe;
    probe.protocol = mail::MailProtocol::kImap;
    probe.host = host;
    probe.port = port;
    // TLS starts with the connection whatever the port, so a server that offers only STARTTLS
    // fails this check even when its port is right.
    probe.tls = mail::MailTls::kImplicit;
    probe.user = user;
    probe.password = password;
    probe.timeout = targets.timeout;
    probe.ca_file = checks_mail_trust(targets);
    probe.refuse_internal_hosts = a.refuse_internal_hosts;
    mail::mail_login(probe);
    return {true, "邮箱登录成功（" + host + ":" + std::to_string(port) + "）"};
  } catch (const mail::MailLoginError& e) {
    return {false, "邮箱登录失败: " + checks_mail_failure("IMAP", host, port, e) +
                       "（如是 QQ 邮箱，确认用「授权码」不是登录密码）"};
  } catch (const std::exception& e) {
    // Any other exception is wrapped in a MailLoginError built from its text, so it is logged and
    // worded by the same function. Its kind is the one that constructor sets.
    return {false, "邮箱登录失败: " +
                       checks_mail_failure("IMAP", host, port, mail::MailLoginError(e.what())) +
                       "（如是 QQ 邮箱，确认用「授权码」不是登录密码）"};
  }
}

CheckResult test_smtp_account(const MailAccount& a, const CheckTargets& targets) {
  auto first = [](std::string x, std::string y) { return x.empty() ? y : x; };
  // User and password fall back separately. An account with its own smtp_user but no smtp_password
  // is tried with that user and the IMAP password.
  std::string user = first(a.smtp_user, a.smtp_imap_user);
  std::string password = first(a.smtp_password, a.smtp_imap_password);
  std::string host = a.smtp_host;
  if (host.empty()) {
    host = first(a.smtp_imap_host, schema_default("IMAP_HOST"));
    // Only a host borrowed from the IMAP side is rewritten: "imap.example.com" loses its first 5
    // characters and becomes "smtp.example.com". A name without that prefix is used unchanged, and
    // an explicit smtp_host never gets here.
    if (host.rfind("imap.", 0) == 0) host = "smtp." + host.substr(5);
  }
  int port = port_or(a.smtp_port, 465);
  if (user.empty() || password.empty())
    return {false, "发件账号/授权码未配置（复用 IMAP 邮箱即可）"};
  try {
    mail::MailLogin probe;
    probe.protocol = mail::MailProtocol::kSmtp;
    probe.host = host;
    probe.port = port;
    // With the default target, port 465 uses TLS from the start and 587 uses STARTTLS. The port is
    // compared with the target's value, so a test peer on another port can speak implicit TLS too.
    probe.tls = port == targets.smtp_implicit_tls_port ? mail::MailTls::kImplicit
                                                       : mail::MailTls::kStartTls;
    probe.user = user;
    probe.password = password;
    probe.timeout = targets.timeout;
    probe.ca_file = checks_mail_trust(targets);
    probe.refuse_internal_hosts = a.refuse_internal_hosts;
    mail::mail_login(probe);
    return {true, "发件登录成功（" + host + ":" + std::to_string(port) + "）"};
  } catch (const mail::MailLoginError& e) {
    return {false, "发件登录失败: " + checks_mail_failure("SMTP", host, port, e) +
                       "（QQ/163 用「授权码」）"};
  } catch (const std::exception& e) {
    return {false, "发件登录失败: " +
                       checks_mail_failure("SMTP", host, port, mail::MailLoginError(e.what())) +
                       "（QQ/163 用「授权码」）"};
  }
}

// Follows the path a real read takes: app credentials give a tenant token, the wiki node, if
// configured, gives the table app's token, and that opens one record. A missing table setting ends
// the check early with ok set, since the steps so far worked; the message names what is not
// configured.
CheckResult test_feishu(const CheckTargets& targets) {
  Json cfg = config::config_io::load();
  std::string app_id = json_str(cfg, "FEISHU_APP_ID");
  std::string app_secret = json_str(cfg, "FEISHU_APP_SECRET");
  if (app_id.empty() || app_secret.empty()) return {false, "飞书 APP_ID/SECRET 未配置"};
  std::string base = without_trailing_slash(
      targets.feishu_base_url.empty() ? feishu::open_base() : targets.feishu_base_url);
  try {
    core::HttpRequest token_req = checks_request(
        "POST", base + "/open-apis/auth/v3/tenant_access_token/internal", targets.timeout);
    token_req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    token_req.body = dump_http({{"app_id", app_id}, {"app_secret", app_secret}});
    Json token_reply = feishu_reply(core::http_request(token_req));
    if (!feishu_ok(token_reply))
      return {false, "飞书 token 获取失败: " + json_str(token_reply, "msg")};
    std::string bearer = "Bearer " + json_str(token_reply, "tenant_access_token");

    std::string wiki_token = json_str(cfg, "FEISHU_WIKI_NODE_TOKEN");
    std::string app_token;
    // The wiki node takes precedence: when it is set, FEISHU_BITABLE_APP_TOKEN is not read, even
    // if resolving the node fails.
    if (!wiki_token.empty()) {
      core::HttpRequest node_req =
          checks_request("GET",
                         base + "/open-apis/wiki/v2/spaces/get_node?" +
                             core::url_query({{"token", wiki_token}, {"obj_type", "wiki"}}),
                         targets.timeout);
      node_req.headers = {{"Authorization", bearer}};
      Json node_reply = feishu_reply(core::http_request(node_req));
      if (!feishu_ok(node_reply))
        return {false, "Wiki 节点解析失败: " + json_str(node_reply, "msg")};
      // The conditional yields a temporary, which the const reference keeps alive. A reply without
      // "data" gives null here, then an empty app_token, and the throw below turns that into a
      // failed result.
      const Json& data = node_reply.contains("data") ? node_reply["data"] : Json();
      app_token =
          data.is_object() && data.contains("node") ? json_str(data["node"], "obj_token") : "";
      if (app_token.empty()) throw std::runtime_error("Wiki 节点回应缺少 obj_token");
    } else {
      app_token = json_str(cfg, "FEISHU_BITABLE_APP_TOKEN");
      if (app_token.empty()) return {true, "飞书 token OK，但未配置多维表"};
    }

    std::string table_id = json_str(cfg, "FEISHU_CANDIDATE_TABLE_ID");
    if (table_id.empty()) return {true, "飞书 + 多维表 token OK，但未配置 TABLE_ID"};
    // Asking for one record is enough to prove read permission on the table without fetching its
    // contents.
    core::HttpRequest records_req =
        checks_request("GET",
                       base + "/open-apis/bitable/v1/apps/" + core::url_encode(app_token) +
                           "/tables/" + core::url_encode(table_id) + "/records?page_size=1",
                       targets.timeout);
    records_req.headers = {{"Authorization", bearer}};
    Json records_reply = feishu_reply(core::http_request(records_req));
    if (!feishu_ok(records_reply))
      return {false, "多维表读取失败: " + core::utf8_prefix(json_str(records_reply, "msg"), 100)};
    return {true, "飞书全链路 OK（含多维表读权限）"};
  } catch (const std::exception& e) {
    return {false, std::string("飞书测试失败: ") + e.what()};
  }
}

// Chrome is asked first, so a cookie file problem is reported only once the DevTools endpoint has
// answered with 200.
CheckResult test_cookie(const CheckTargets& targets) {
  Json cfg = config::config_io::load();
  std::string cdp = cfg.contains("CHROME_CDP_URL") ? json_str(cfg, "CHROME_CDP_URL")
                                                   : std::string(kDefaultCdpUrl);
  try {
    auto version =
        browser::cdp::read_devtools_version(cdp, core::Deadline::after(targets.cdp_timeout));
    if (version.status != 200)
      return {false, "Chrome CDP 未启动（" + cdp + "），请先运行 launch_chrome.sh"};

    std::string raw = cfg.contains("BOSS_COOKIE_FILE") ? json_str(cfg, "BOSS_COOKIE_FILE")
                                                       : std::string(kDefaultCookieFile);
    if (raw.rfind("./", 0) == 0) raw = raw.substr(2);
    fs::path file(raw);
    // A relative path is resolved against the project root, not the working directory, so the
    // result does not depend on where the server was started.
    if (!file.is_absolute()) file = config::find_project_root() / file;
    if (!fs::exists(file)) return {false, "cookie 文件不存在: " + file.string()};
    auto size = fs::file_size(file);
    if (size < static_cast<std::uintmax_t>(kMinCookieBytes))
      return {false, "cookie 文件过小，疑似空文件"};
    return {true, "Chrome CDP 在线 + cookie 文件已就绪 (" + std::to_string(size) + "字节)"};
  } catch (const std::exception& e) {
    return {false, std::string("Chrome CDP 不可访问: ") + e.what()};
  }
}

// A check that reports failure does not stop the later ones. Their waits add up, and the Feishu
// check alone can make three requests, each with its own limit.
Json test_all(const CheckTargets& targets) {
  Json out = Json::object();
  out["deepseek"] = test_deepseek(targets).to_json();
  out["imap"] = test_imap(targets).to_json();
  out["smtp"] = test_smtp(targets).to_json();
  out["feishu"] = test_feishu(targets).to_json();
  out["cookie"] = test_cookie(targets).to_json();
  return out;
}

}  // namespace korvana::webapp::setup_checks
