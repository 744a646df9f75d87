/*
 * Serves the settings pages: reading and saving configuration, testing connections, and binding a
 * Feishu app and its table. Mailbox keys belong to the current company and are split from the rest
 * of an update, which goes to the server's configuration files. Feishu setup runs in two requests
 * joined by a state value: the start builds the authorization link, and the callback exchanges the
 * code, stores the tokens and creates a table if none is bound. The later table operations read
 * that saved binding again on each request, so they see changes at once.
 */
#include "webapp/routers/hr_settings_api.hpp"

#include <thread>

#include "src/auth/rbac.hpp"
#include "src/config/config_io.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/feishu/feishu_resync.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/feishu/bitable_admin.hpp"
#include "src/feishu/oauth.hpp"
#include "src/http/http.hpp"
#include "webapp/deploy_guard.hpp"
#include "webapp/middleware.hpp"

namespace korvana::webapp {
namespace {

using http::Field;
using http::Request;
using http::Response;

auto& settings_log() {
  static auto l = core::logger("webapp.routers.hr_settings_api");
  return l;
}

// Bounds on one settings update. The value limit is compared with the string's size, so it counts
// bytes; a Chinese character takes three in UTF-8.
constexpr size_t kSettingsMaxKeys = 100;
constexpr size_t kSettingsMaxValue = 8192;

// Trimming makes a value of nothing but spaces read as empty, so the "is it configured" tests
// below treat it as missing.
std::string settings_value(const Json& files, const char* key) {
  return std::string(core::trim(json_str(files, key)));
}

// Makes text fit to stand inside HTML. It works in one pass over the input, so the ampersands it
// writes are not escaped again: "<b>" becomes "&lt;b&gt;".
std::string settings_html_escape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

// Builds the page the browser shows at the end of the authorization. The message must be escaped
// because it can contain the `error` query parameter or an exception's text; the icon and colour
// come from fixed choices and go in as they are. The page tries to close itself after three
// seconds.
Response settings_callback_page(bool ok, const std::string& message) {
  const std::string icon = ok ? "✓" : "✗";
  const std::string color = ok ? "#10b981" : "#ef4444";
  return Response::html(
      "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>飞书授权</title>"
      "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:"
      "center;"
      "background:#f3f4f6;font-family:-apple-system,BlinkMacSystemFont,'PingFang SC',sans-serif}"
      ".card{background:#fff;border-radius:12px;padding:40px 48px;text-align:center;"
      "box-shadow:0 4px 24px rgba(0,0,0,.08);max-width:480px}"
      ".icon{font-size:56px;color:" +
      color +
      "}.msg{margin:16px 0 24px;color:#374151;line-height:1.6}"
      "button{border:0;border-radius:8px;padding:10px "
      "20px;background:#111827;color:#fff;cursor:pointer}"
      "</style></head><body><div class=\"card\"><div class=\"icon\">" +
      icon + "</div><div class=\"msg\">" + settings_html_escape(message) +
      "</div><button onclick=\"window.close()\">关闭此窗口</button></div>"
      "<script>setTimeout(function(){window.close()},3000)</script></body></html>");
}

// Saves the program's own binding keys (not a person's input).
void settings_save(const Json& values) { config::config_io::save(values); }

// The four keys of a created bitable.
void settings_save_bitable(const Json& made) {
  // The wiki token is emptied in the same save, so that the new table does not stay bound beside
  // an older wiki link.
  settings_save({{"FEISHU_BITABLE_APP_TOKEN", json_str(made, "app_token")},
                 {"FEISHU_CANDIDATE_TABLE_ID", json_str(made, "table_id")},
                 {"FEISHU_BITABLE_APP_URL", json_str(made, "url")},
                 {"FEISHU_WIKI_NODE_TOKEN", ""}});
}

// Checks the whole update before a caller saves any of it, so a bad entry cannot leave half of the
// request stored. A body without `updates` gives an empty object, which passes and changes
// nothing.
Json settings_checked_updates(const Json& body) {
  const Json updates = body.value("updates", Json::object());
  if (!updates.is_object())
    throw http::validation_error({"body", "updates"}, "value is not a valid dict",
                                 "type_error.dict");
  if (updates.size() > kSettingsMaxKeys)
    throw http::validation_error({"body", "updates"}, "too many keys", "value_error.too_many");
  for (const auto& [key, value] : updates.items()) {
    // The type test has to come before the length test, because the string reference taken there
    // requires a string value.
    if (!value.is_string())
      throw http::validation_error({"body", "updates", key}, "str type expected", "type_error.str");
    if (value.get_ref<const std::string&>().size() > kSettingsMaxValue)
      throw http::validation_error({"body", "updates", key},
                                   "ensure this value has at most 8192 characters",
                                   "value_error.any_str.max_length");
  }
  return updates;
}

// ---- The company's own mailbox (per tenant on the server) ----

namespace mailbox = domains::hr::mail;

std::string settings_user(const Request& req) {
  auto id = auth::viewer_user_id(req.context().current_user);
  // No user id gives an empty string, not an error; the role guards on the routes decide who gets
  // this far.
  return id ? std::to_string(*id) : "";
}

// Shows the current company's mailbox values in a config object.
void settings_overlay_mailbox(Json& config) {
  // Existing entries with the same keys are overwritten, so the company's values win over those
  // loaded from the server's files.
  for (const auto& [key, value] :
       mailbox::company_mailbox(context::current_tenant(), config::config_io::kMasked))
    config[key] = value;
}

// A refused mailbox save as a refusal of its field: 422 with the list of
// {loc, msg, type} every form reads, loc naming the key
// (["body", "updates", key]), msg the refusal's own text, and for a refused
// host `ctx` {host}.
http::HttpException settings_mailbox_refused(const mailbox::MailboxFieldRefused& where,
                                             const std::string& text) {
  // With a key the location is, for example, body, updates, SMTP_HOST, which points a form at one
  // field. Without a key it stops at updates and refers to the whole set.
  Json loc = Json::array({"body", "updates"});
  if (!where.key.empty()) loc.push_back(where.key);
  Json item = {{"loc", loc}, {"msg", text}, {"type", where.type}};
  if (!where.host.empty()) item["ctx"] = {{"host", where.host}};
  return http::HttpException(422, Json::array({item}));
}

// Saves the mailbox keys of `updates` for the current company and removes
// them from `updates`; returns the keys saved.
std::vector<std::string> settings_save_mailbox(const Request& req, Json& updates) {
  // Mailbox keys are moved, not copied. What stays in `updates` is meant for the server's files,
  // and a key left behind would be written there too.
  Json mine = Json::object();
  for (const std::string& key : mailbox::MAILBOX_KEYS)
    if (updates.contains(key)) {
      mine[key] = updates[key];
      updates.erase(key);
    }
  // An update without mailbox keys ends here and does not touch the company's store.
  if (mine.empty()) return {};
  // On the server a company's mail hosts may not lead into the server's
  // own network.
  mailbox::MailHostCheck check;
  if (mailbox::mail_refuses_internal_hosts()) check = mailbox::refuse_internal_host;
  // Both kinds of refusal carry the same field details, so they become the same 422 answer.
  try {
    return mailbox::save_company_mailbox(context::current_tenant(), mine,
                                         config::config_io::kMasked, settings_user(req), check);
  } catch (const mailbox::MailboxInputError& e) {
    throw settings_mailbox_refused(e, e.what());
  } catch (const mailbox::MailboxRefusal& e) {
    throw settings_mailbox_refused(e, e.what());
  }
}

// The company's own values for the connection tests: nothing of the
// process environment or of another company.
setup_checks::MailAccount settings_company_account() {
  // The empty second argument takes the place of the mask that the display code passes. The map is
  // a local, non-const copy because operator[] adds an empty entry for a key that is not set.
  auto v = mailbox::company_mailbox(context::current_tenant(), "");
  setup_checks::MailAccount a;
  a.imap_host = v["IMAP_HOST"];
  a.imap_port = v["IMAP_PORT"];
  a.imap_user = v["IMAP_USER"];
  a.imap_password = v["IMAP_PASSWORD"];
  a.smtp_host = v["SMTP_HOST"];
  a.smtp_port = v["SMTP_PORT"];
  a.smtp_user = v["SMTP_USER"];
  a.smtp_password = v["SMTP_PASSWORD"];
  // The IMAP host, user and password are passed a second time in the SMTP part, so the SMTP test
  // has them from this company's values as well.
  a.smtp_imap_host = v["IMAP_HOST"];
  a.smtp_imap_user = v["IMAP_USER"];
  a.smtp_imap_password = v["IMAP_PASSWORD"];
  a.refuse_internal_hosts = mailbox::mail_refuses_internal_hosts();
  return a;
}

}  // namespace

// The address Feishu sends the browser back to. All trailing slashes of the origin are removed
// first, so one ending in two slashes still gives a single slash before the path. The path has to
// match the callback route registered below.
std::string feishu_redirect_uri() {
  std::string base = env::get_nonempty("CLOUD_WEB_ORIGIN", kDefaultCloudWebOrigin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/feishu/callback";
}

void register_hr_settings_routes(http::Router& router, HrSettingsDeps deps) {
  namespace progress = domains::hr::ops_progress;
  // By default the work runs on a detached thread, so nobody waits for it. The function is wrapped
  // by context::carry on the requesting thread, before the new one starts, because a new thread
  // does not inherit thread-local values.
  auto spawn = deps.spawn ? deps.spawn : [](std::function<void()> fn) {
    std::thread(context::carry(std::move(fn))).detach();
  };
  // A copy, which the test handlers capture by value, because they run after this function has
  // returned.
  const setup_checks::CheckTargets targets = deps.check_targets;

  // The mailbox keys of the settings page are the current company's own
  // (tenant settings and secrets); the other keys are the server's files.
  auto schema = [](Request&) {
    Json items = config::config_io::schema();
    const auto mine =
        mailbox::company_mailbox(context::current_tenant(), config::config_io::kMasked);
    // Only items whose key the company's mailbox knows are changed. Both `value` and `filled` must
    // be replaced together, or an item could show the company's value with the server's filled
    // mark.
    for (Json& item : items) {
      auto it = mine.find(json_str(item, "key"));
      if (it == mine.end()) continue;
      item["value"] = it->second;
      item["filled"] = !it->second.empty();
    }
    return Response::json({{"items", items}});
  };
  auto get_config = [](Request&) {
    Json config = config::config_io::load_masked();
    settings_overlay_mailbox(config);
    return Response::json({{"config", config}});
  };
  auto post_config = [](Request& req) {
    static const http::Schema body_schema = {Field::object("updates")};
    Json updates = settings_checked_updates(http::validated_body(req, body_schema));
    // Copied before the next call removes the mailbox keys, since the reply has to report on
    // everything that was asked.
    const Json asked = updates;
    // This must run before the general save. It takes the mailbox keys out of `updates`, which
    // keeps one company's mailbox from being written into files shared by the server.
    const std::vector<std::string> mine = settings_save_mailbox(req, updates);
    std::vector<std::string> dropped;
    try {
      dropped = config::config_io::save_from_request(updates);
    } catch (const config::config_io::ConfigInputError& e) {
      throw http::HttpException(422, e.what());
    }
    Json saved = Json::array();
    // Reports only what was really stored. A value equal to the mask is a placeholder sent back
    // unchanged, a dropped key was declined by the general save, and a mailbox key counts only if
    // the mailbox save returned it. If IMAP_PASSWORD arrives as the mask, IMAP_HOST is stored and
    // a third key is dropped, the list holds IMAP_HOST alone.
    for (const auto& [key, value] : asked.items()) {
      if (value == config::config_io::kMasked) continue;
      if (std::find(dropped.begin(), dropped.end(), key) != dropped.end()) continue;
      if (mailbox::is_mailbox_key(key) && std::find(mine.begin(), mine.end(), key) == mine.end())
        continue;
      saved.push_back(key);
    }
    return Response::json(
        {{"ok", true}, {"saved_keys", saved}, {"dropped_cloud_managed", dropped}});
  };
  auto test_all = [targets](Request&) {
    Json all = setup_checks::test_all(targets);
    // The general run also fills in mail results, so the two entries are replaced here with tests
    // of the current company's own account.
    const setup_checks::MailAccount mine = settings_company_account();
    all["imap"] = setup_checks::test_imap_account(mine, targets).to_json();
    all["smtp"] = setup_checks::test_smtp_account(mine, targets).to_json();
    return Response::json(all);
  };
  // The mail tests use the company's account, as in the combined run, while the others work from
  // the server's targets. An unknown name is a 404, so a new test needs a branch here.
  auto test_one = [targets](Request& req) {
    const std::string which = req.path_param("which");
    setup_checks::CheckResult r;
    if (which == "deepseek")
      r = setup_checks::test_deepseek(targets);
    else if (which == "imap")
      r = setup_checks::test_imap_account(settings_company_account(), targets);
    else if (which == "smtp")
      r = setup_checks::test_smtp_account(settings_company_account(), targets);
    else if (which == "feishu")
      r = setup_checks::test_feishu(targets);
    else if (which == "cookie")
      r = setup_checks::test_cookie(targets);
    else
      throw http::HttpException(404, "unknown test: " + which);
    return Response::json(r.to_json());
  };
  auto cookie = [](Request&) -> Response {
    throw http::HttpException(503, local_deployment_detail());
  };

  auto auth_start = [](Request& req) {
    static const http::Schema body_schema = {Field::text("app_id").optional("").max_len(128),
                                             Field::text("app_secret").optional("").max_len(256)};
    const Json body = http::validated_body(req, body_schema);
    // Each typed value wins over the saved one separately. If only the app id is typed, it is
    // paired with the saved secret. Nothing is saved here; the callback stores the pair once
    // Feishu has accepted it.
    const Json files = config::config_io::load();
    std::string app_id(core::trim(json_str(body, "app_id")));
    std::string app_secret(core::trim(json_str(body, "app_secret")));
    if (app_id.empty()) app_id = settings_value(files, "FEISHU_APP_ID");
    if (app_secret.empty()) app_secret = settings_value(files, "FEISHU_APP_SECRET");
    if (app_id.empty() || app_secret.empty())
      return Response::json(
          {{"ok", false}, {"msg", "App ID 或 App Secret 缺失，请先填写并保存配置"}});
    const std::string redirect = feishu_redirect_uri();
    // The state links this request to the callback, which uses it to get back the app id, secret
    // and redirect address. They therefore need not travel through the browser's return request.
    auto [url, state] = feishu::build_auth_url(app_id, app_secret, redirect);
    return Response::json(
        {{"ok", true}, {"auth_url", url}, {"state", state}, {"redirect_uri", redirect}});
  };

  // The browser arrives here by redirect from Feishu, so the route has no role guard; the state
  // ties the visit to an earlier start. Every outcome, including failure, is shown as a page
  // because a person is looking at the window.
  auto callback = [](Request& req) {
    const std::string error = req.query("error");
    const std::string code = req.query("code");
    const std::string state = req.query("state");
    // Tested before the code, because a refused authorization comes back with an error and need
    // not carry a code.
    if (!error.empty()) return settings_callback_page(false, "飞书授权失败: " + error);
    if (code.empty() || state.empty()) return settings_callback_page(false, "缺少 code 或 state");
    // The state is looked up before the code is exchanged, so a visit with an unknown or expired
    // one makes no token request.
    auto remembered = feishu::consume_state(state);
    if (!remembered) return settings_callback_page(false, "state 已过期或无效，请重新授权");
    try {
      const std::string app_id = json_str(*remembered, "app_id");
      const std::string app_secret = json_str(*remembered, "app_secret");
      // The remembered redirect address is used, not a newly built one, because OAuth expects the
      // exchange to name the same address as the authorization request.
      const Json t =
          feishu::exchange_code(app_id, app_secret, code, json_str(*remembered, "redirect_uri"));
      // Lifetimes arrive as seconds from now and are stored as absolute times. If `expires_in` is
      // missing, 7200 is assumed, so at time 1000 the token expires at 8200. Without a refresh
      // token its expiry is stored as 0; otherwise the fallback is 2592000 seconds, which is 30
      // days.
      const double now = core::epoch_seconds();
      const std::string refresh = json_str(t, "refresh_token");
      feishu::save_tokens(
          {{"app_id", app_id},
           {"access_token", json_str(t, "access_token")},
           {"refresh_token", refresh},
           {"expires_at", now + static_cast<double>(json_int(t, "expires_in", 7200))},
           {"refresh_expires_at",
            refresh.empty()
                ? 0.0
                : now + static_cast<double>(json_int(t, "refresh_token_expires_in", 2592000))},
           {"scope", json_str(t, "scope")}});
      // Saved only after the exchange has succeeded, so a mistyped id or secret does not replace a
      // working pair.
      settings_save({{"FEISHU_APP_ID", app_id}, {"FEISHU_APP_SECRET", app_secret}});
      std::string tip = "授权成功";
      const Json files = config::config_io::load();
      // A table is created only if neither kind of binding is present. Authorizing again therefore
      // keeps the existing table.
      if (settings_value(files, "FEISHU_BITABLE_APP_TOKEN").empty() &&
          settings_value(files, "FEISHU_WIKI_NODE_TOKEN").empty()) {
        // The tokens are already stored, so a failed table creation must not turn the result into
        // a failed authorization. The inner catch adds the reason to the message and the success
        // page is still shown.
        try {
          const Json made = feishu::bootstrap_bitable(json_str(t, "access_token"));
          if (json_bool(made, "ok")) {
            settings_save_bitable(made);
            tip += " · " + json_str(made, "msg");
          } else {
            tip += " · 建表失败（可稍后手动重试）: " + json_str(made, "msg");
          }
        } catch (const std::exception& e) {
          tip += std::string(" · 建表异常: ") + e.what();
        }
      }
      // Authorization works without a refresh token but ends with the access token, so the success
      // page says this and names the scope to enable.
      if (refresh.empty())
        tip +=
            "（注意：没拿到 refresh_token，2h 后需重新授权 — 请到飞书后台开通 offline_access "
            "scope）";
      return settings_callback_page(true, tip + "，可关闭此页面");
    } catch (const std::exception& e) {
      settings_log()->warn("[feishu_oauth] 回调失败: {}", e.what());
      return settings_callback_page(false, std::string("换 token 失败: ") + e.what());
    }
  };

  auto bitable_info = [](Request&) {
    const Json files = config::config_io::load();
    const std::string app = settings_value(files, "FEISHU_BITABLE_APP_TOKEN");
    const std::string table = settings_value(files, "FEISHU_CANDIDATE_TABLE_ID");
    std::string url = settings_value(files, "FEISHU_BITABLE_APP_URL");
    // The link is fetched only when a table is bound and no link is stored. A result is saved, so
    // later requests answer from the files; an empty result is not saved and is tried again next
    // time.
    if (!app.empty() && url.empty()) {
      url = feishu::fetch_bitable_url("", app, table);
      if (!url.empty()) settings_save({{"FEISHU_BITABLE_APP_URL", url}});
    }
    return Response::json({{"app_token", app}, {"table_id", table}, {"url", url}});
  };

  auto sync_now = [spawn](Request&) {
    if (progress::is_running(domains::hr::feishu::kResyncTask))
      return Response::json({{"ok", false}, {"msg", "已有同步任务在跑"}});
    const Json files = config::config_io::load();
    // Either binding is enough to start; the request is refused only when both are empty.
    if (settings_value(files, "FEISHU_BITABLE_APP_TOKEN").empty() &&
        settings_value(files, "FEISHU_WIKI_NODE_TOKEN").empty())
      return Response::json({{"ok", false}, {"msg", "请先完成飞书 OAuth + 建表"}});
    // Progress is started here, before the worker is spawned. If the worker did it, a second
    // request arriving before the thread ran would find nothing running and start another sync.
    // The total is not known yet, so it is 0.
    progress::start(domains::hr::feishu::kResyncTask, 0, "飞书全量重推（28 字段）");
    spawn([] { domains::hr::feishu::run_feishu_resync(); });
    return Response::json(
        {{"ok", true}, {"task", domains::hr::feishu::kResyncTask}, {"msg", "同步任务已启动"}});
  };

  // The bound table and a user token, or the answer that refuses.
  struct SettingsBound {
    // The token may be used only when `refusal` is empty, so callers test that first and return it
    // unchanged.
    std::string app, table, token;
    std::optional<Json> refusal;
  };
  auto bound = [](const std::string& token_msg) {
    const Json files = config::config_io::load();
    SettingsBound b{settings_value(files, "FEISHU_BITABLE_APP_TOKEN"),
                    settings_value(files, "FEISHU_CANDIDATE_TABLE_ID"), "", std::nullopt};
    // The table is checked before the token, so an unbound setup is refused without asking for a
    // token. Both the app token and the table id are needed.
    if (b.app.empty() || b.table.empty()) {
      b.refusal = Json{{"ok", false}, {"msg", "还没建多维表"}};
      return b;
    }
    // The token is obtained for each request and not kept by the handlers. An empty one means
    // authorization is needed, and the caller supplies the wording for that.
    b.token = feishu::get_valid_user_access_token(settings_value(files, "FEISHU_APP_ID"),
                                                  settings_value(files, "FEISHU_APP_SECRET"));
    if (b.token.empty()) b.refusal = Json{{"ok", false}, {"msg", token_msg}};
    return b;
  };
  auto configure_views = [bound](Request&) {
    SettingsBound b = bound("user_access_token 无效");
    if (b.refusal) return Response::json(*b.refusal);
    return Response::json(feishu::configure_views(b.token, b.app, b.table));
  };
  auto cleanup_schema = [bound](Request&) {
    SettingsBound b = bound("user_access_token 无效，请重新授权");
    if (b.refusal) return Response::json(*b.refusal);
    // The title of the first active job of the current tenant is passed to the cleanup. With no
    // active job it is an empty string.
    const auto jobs =
        domains::hr::repo::list_jobs({.only_active = true}, context::current_tenant());
    const std::string target = jobs.empty() ? "" : json_str(jobs.front(), "title");
    return Response::json(feishu::cleanup_default_fields(b.token, b.app, b.table, target));
  };
  auto bootstrap = [](Request&) {
    const Json files = config::config_io::load();
    const std::string app_id = settings_value(files, "FEISHU_APP_ID");
    const std::string app_secret = settings_value(files, "FEISHU_APP_SECRET");
    if (app_id.empty() || app_secret.empty())
      return Response::json({{"ok", false}, {"msg", "请先完成 OAuth 授权"}});
    const std::string token = feishu::get_valid_user_access_token(app_id, app_secret);
    if (token.empty())
      return Response::json({{"ok", false}, {"msg", "user_access_token 无效，请重新授权"}});
    // Unlike the callback, this does not look for an existing binding, so a successful call
    // replaces the saved one. On failure the saved values stay, and the answer from Feishu's side
    // is returned either way.
    const Json made = feishu::bootstrap_bitable(token);
    if (json_bool(made, "ok")) settings_save_bitable(made);
    return Response::json(made);
  };
  auto status = [](Request&) { return Response::json(feishu::status()); };
  auto revoke = [](Request&) {
    // Clears the tokens only; this handler leaves the saved app id, secret and table binding
    // alone, so authorization can start again without typing them.
    feishu::clear_tokens();
    return Response::json({{"ok", true}, {"msg", "已清除授权"}});
  };
  auto parse_url = [](Request& req) {
    static const http::Schema body_schema = {Field::text("url").max_len(2048)};
    const Json body = http::validated_body(req, body_schema);
    const Json parsed = feishu::parse_bitable_url(json_str(body, "url"));
    Json updates = Json::object();
    // A wiki token takes precedence over an app token, and each branch empties the other key so
    // that only one binding remains. A link giving wiki token w1 and table t1 stores w1, an empty
    // app token and t1.
    if (const std::string wiki = json_str(parsed, "wiki_node_token"); !wiki.empty()) {
      updates["FEISHU_WIKI_NODE_TOKEN"] = wiki;
      updates["FEISHU_BITABLE_APP_TOKEN"] = "";
    } else if (const std::string app = json_str(parsed, "app_token"); !app.empty()) {
      updates["FEISHU_BITABLE_APP_TOKEN"] = app;
      updates["FEISHU_WIKI_NODE_TOKEN"] = "";
    }
    // A table id is stored only along with a binding found in the same link. Alone it would be
    // combined with whatever app was bound before.
    if (!updates.empty())
      if (const std::string table = json_str(parsed, "table_id"); !table.empty())
        updates["FEISHU_CANDIDATE_TABLE_ID"] = table;
    // The list also names the key that was emptied, since that is a change too. If the link held
    // no binding, nothing is written and `ok` is false.
    Json saved = Json::array();
    if (!updates.empty()) {
      settings_save(updates);
      for (const auto& [key, _] : updates.items()) saved.push_back(key);
    }
    return Response::json({{"ok", !saved.empty()}, {"parsed", parsed}, {"saved", saved}});
  };

  // A company administrator manages the company's own mailbox.
  auto get_mailbox = [](Request&) {
    // Starts from an empty object instead of the loaded configuration, so a company administrator
    // receives mailbox keys and none of the server's.
    Json config = Json::object();
    settings_overlay_mailbox(config);
    return Response::json({{"config", config}});
  };
  auto post_mailbox = [](Request& req) {
    static const http::Schema body_schema = {Field::object("updates")};
    Json updates = settings_checked_updates(http::validated_body(req, body_schema));
    // One foreign key refuses the whole request before anything is saved. This keeps company
    // administrators from reaching server settings through this route.
    for (const auto& [key, _] : updates.items())
      if (!mailbox::is_mailbox_key(key))
        throw http::HttpException(422, "不是邮箱设置: " + key);
    Json saved = Json::array();
    // The reply lists the keys the save returned, which need not be all those sent.
    for (const std::string& key : settings_save_mailbox(req, updates)) saved.push_back(key);
    return Response::json({{"ok", true}, {"saved_keys", saved}});
  };
  // Offers only the two mail tests, both on the company's own account. The server's other tests
  // answer 404 here and need the super administrator's route.
  auto test_mailbox = [targets](Request& req) {
    const std::string which = req.path_param("which");
    if (which == "imap")
      return Response::json(
          setup_checks::test_imap_account(settings_company_account(), targets).to_json());
    if (which == "smtp")
      return Response::json(
          setup_checks::test_smtp_account(settings_company_account(), targets).to_json());
    throw http::HttpException(404, "unknown test: " + which);
  };

  // Two roles divide the routes: server-wide settings and Feishu need the super administrator,
  // while the mailbox routes are open to company administrators. A new route that writes the
  // server's files belongs with the first group.
  auto super_admin = auth::require_role(auth::SUPER_ADMIN_ROLES);
  auto company_admin = auth::require_role(auth::COMPANY_ADMIN_ROLES);
  // clang-format off
  router.get( "/config/schema",            schema).guard(super_admin);
  router.get( "/config",                   get_config).guard(super_admin);
  router.post("/config",                   post_config).guard(super_admin).slow();
  router.post("/config/test",              test_all).guard(super_admin).slow();
  router.post("/config/test/{which}",      test_one).guard(super_admin).slow();
  router.get( "/config/mailbox",           get_mailbox).guard(company_admin);
  router.post("/config/mailbox",           post_mailbox).guard(company_admin).slow();
  router.post("/config/mailbox/test/{which}", test_mailbox).guard(company_admin).slow();
  // The cookie routes have no role guard; the handler they share only throws the 503.
  router.get( "/cookie/status",            cookie);
  router.post("/cookie/open-login",        cookie);
  router.post("/cookie/save",              cookie);
  router.post("/feishu/auth/start",        auth_start).guard(super_admin);
  router.get( "/feishu/callback",          callback).slow();
  router.get( "/feishu/bitable-info",      bitable_info).guard(super_admin);
  router.post("/feishu/sync-now",          sync_now).guard(super_admin);
  router.post("/feishu/configure-views",   configure_views).guard(super_admin).slow();
  router.post("/feishu/cleanup-schema",    cleanup_schema).guard(super_admin).slow();
  router.post("/feishu/bootstrap",         bootstrap).guard(super_admin).slow();
  router.get( "/feishu/status",            status).guard(super_admin);
  router.post("/feishu/revoke",            revoke).guard(super_admin);
  router.post("/feishu/parse-url",         parse_url).guard(super_admin);
  // clang-format on
}

}  // namespace korvana::webapp
