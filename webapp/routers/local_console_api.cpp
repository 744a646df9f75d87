#include "webapp/routers/local_console_api.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "src/agent_service/agent_switches.hpp"
#include "src/ai/llm_client.hpp"
#include "src/browser/accounts/account_ops.hpp"
#include "src/browser/accounts/cloud_accounts.hpp"
#include "src/browser/accounts/controlled_chrome.hpp"
#include "src/browser/accounts/cookie_capture.hpp"
#include "src/browser/accounts/cookie_health.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/pool/chrome_pool.hpp"
#include "src/browser/recommend/recommend_feed.hpp"
#include "src/browser/session/browser_session.hpp"
#include "src/browser/trace/trace_runner.hpp"
#include "src/client_sync/push.hpp"
#include "src/config/config.hpp"
#include "src/config/config_io.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/http/response.hpp"
#include "src/link/link_state.hpp"
#include "src/link/server_auth.hpp"
#include "src/notify/local_alert_phone.hpp"
#include "src/scheduler/action_poller.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"
#include "src/site_pipeline/pass_browser.hpp"
#include "src/site_pipeline/sourcing_runs.hpp"
#include "src/update/update_client.hpp"
#include "webapp/local_env_file.hpp"
#include "webapp/request_guards.hpp"
#include "webapp/routers/hr_runner_api.hpp"
#include "webapp/routers/jobs_api.hpp"

namespace korvana::webapp {
namespace {

using http::HttpException;
using http::Request;
using http::Response;

auto local_console_log() { return core::logger("webapp.routers.local_console_api"); }

const std::vector<std::string>& local_console_shown_keys() {
  static const std::vector<std::string> keys = {
      "WEB_HOST",          "WEB_PORT",           "SYNC_TOKEN",          "AGENT_TOKEN",
      "DEPLOY_MODE",       "EXA_API_KEY",        "FEISHU_APP_ID",       "TUNNEL_ENABLED",
      "SYNC_SERVER_URL",   "DEEPSEEK_API_KEY",   "FEISHU_APP_SECRET",   "BOSS_POLL_INTERVAL",
      "SYNC_PUSH_INTERVAL", "FEISHU_SYNC_ENABLED", "ACTION_POLL_INTERVAL"};
  return keys;
}

bool local_console_masked(const std::string& key) {
  static const std::vector<std::string> keys = {
      "JWT_SECRET",     "SYNC_TOKEN",       "AGENT_TOKEN",      "EXA_API_KEY",      "EMAIL_PASSWORD",
      "DEEPSEEK_API_KEY", "FEISHU_APP_TOKEN", "OUTLOOK_PASSWORD", "FEISHU_APP_SECRET"};
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool local_console_hidden(const std::string& key) { return key == "OPENAI_API_KEY"; }

// Where a business job's interval is kept.
std::optional<std::string> local_console_interval_key(const std::string& job) {
  if (job == "boss_poll") return "BOSS_POLL_INTERVAL";
  if (job == "mail_poll") return "IMAP_POLL_INTERVAL";
  return std::nullopt;
}

[[noreturn]] void local_console_missing(const char* what) {
  throw HttpException(501, std::string(what) + " 未接入本程序");
}

int64_t local_console_required_int(const Request& req, const char* name) {
  req.require_query(name);
  return req.query_int(name, 0);
}

// The persisted interval of an enabled or disabled business job.
void local_console_persist_interval(const std::string& job, const std::string& value) {
  auto key = local_console_interval_key(job);
  if (!key) return;
  try {
    local_env::update(config::config_io::config_env_path(), {{*key, value}});
    env::set(*key, value);
  } catch (const std::exception& e) {
    local_console_log()->error("[business-jobs] 持久化 {} 失败: {}", job, e.what());
  }
}

Json local_console_status() {
  Json out = {{"deploy_mode", "local"},
              {"server_time", core::to_iso(core::now_utc())},
              {"config_env_path", config::config_io::config_env_path().string()},
              {"user_data_root", config::user_data_root().string()}};
  try {
    Json s = scheduler::status();
    out["scheduler"] = {{"running", s.value("scheduler_running", Json(false))},
                        {"current_task", s.value("current_task", Json())},
                        {"last_run", s.value("last_run", Json::object())},
                        {"last_result", s.value("last_result", Json::object())},
                        {"rpa_progress", s.value("rpa_progress", Json())},
                        {"one_off", s.value("one_off", Json())}};
  } catch (const std::exception& e) {
    out["scheduler"] = {{"error", e.what()}};
  }
  try {
    auto today = core::civil(core::now_utc());
    const auto counts =
        domains::hr::repo::record_counts(core::make_timestamp(today.year, today.month, today.day));
    out["data"] = {{"candidates_total", counts.candidates_total},
                   {"candidates_today", counts.candidates_since},
                   {"interactions_with_pdf", counts.interactions_with_pdf}};
  } catch (const std::exception& e) {
    out["data"] = {{"error", e.what()}};
  }
  // A revoked token or a device registered to another company, with what
  // to do about it; the changes the server refused for this credential's
  // user (read back from the push's state after a start).
  try {
    client_sync::load_refused_rows();
  } catch (const std::exception& e) {
    local_console_log()->warn("[status] 读取未同步改动失败: {}", e.what());
  }
  // Results waiting for the server, read from their record: shown at once
  // after a restart, before the first poll.
  try {
    scheduler::show_results_waiting();
  } catch (const std::exception& e) {
    local_console_log()->warn("[status] 读取待补报结果失败: {}", e.what());
  }
  out["link_problems"] = link::link_problems();
  // Chromes whose login is not proved to be their owner's: nothing is sent
  // there until it is.
  out["unverified_logins"] = browser::unverified_logins();
  return out;
}

Json local_console_read_config() {
  const auto path = config::config_io::config_env_path();
  Json file = local_env::read(path);
  Json file_view = Json::object();
  Json live_view = Json::object();
  for (const auto& key : local_console_shown_keys()) {
    if (local_console_hidden(key)) continue;
    std::optional<std::string> in_file;
    if (file.contains(key)) in_file = file[key].get<std::string>();
    std::optional<std::string> live = env::get(key);
    if (local_console_masked(key)) {
      file_view[key] = local_env::mask(in_file);
      live_view[key] = local_env::mask(live);
    } else {
      file_view[key] = in_file ? Json(*in_file) : Json();
      live_view[key] = live ? Json(*live) : Json();
    }
  }
  std::error_code ec;
  return {{"config_env", file_view},
          {"live_env", live_view},
          {"config_file_exists", std::filesystem::exists(path, ec)},
          {"agent_token_configured", !core::trim(env::get_or("AGENT_TOKEN")).empty()},
          {"sync_server_configured", !core::trim(env::get_or("SYNC_SERVER_URL")).empty()}};
}

Json local_console_write_config(const Json& body) {
  std::vector<std::pair<std::string, std::string>> updates;
  for (const char* key : {"SYNC_SERVER_URL", "AGENT_TOKEN", "SYNC_TOKEN"}) {
    if (!body.is_object() || !body.contains(key) || body[key].is_null()) continue;
    if (!body[key].is_string()) throw HttpException(422, std::string(key) + " 必须是文本");
    std::string value = body[key].get<std::string>();
    if (value.size() > 2048) throw HttpException(422, std::string(key) + " 过长");
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      throw HttpException(422, std::string(key) + " 的值不能含换行或 NUL");
    if (std::string(key) == "SYNC_SERVER_URL" && !value.empty()) {
      if (!core::starts_with_ci(value, "http://") && !core::starts_with_ci(value, "https://"))
        throw HttpException(422, "SYNC_SERVER_URL 必须是 http(s) 地址");
      const size_t rest = value.find("//") + 2;
      const size_t host_end = value.find_first_of("/?#", rest);
      if ((host_end == std::string::npos ? value.size() : host_end) == rest ||
          value.find_first_of(" \t") != std::string::npos)
        throw HttpException(400, "SYNC_SERVER_URL 必须是带主机名的 http(s) 地址");
    }
    updates.emplace_back(key, std::move(value));
  }
  if (updates.empty()) throw HttpException(400, "无可写字段");
  const auto path = config::config_io::config_env_path();
  local_env::update(path, updates);
  Json written = Json::array();
  for (const auto& [key, value] : updates) {
    if (value.empty())
      env::unset(key);
    else
      env::set(key, value);
    written.push_back(key);
  }
  return {{"ok", true}, {"written", written}, {"config_path", path.string()}};
}

Json local_console_rpa_mode() {
  std::string raw = core::lower(core::trim(env::get_or("RPA_FAST_MODE", "false")));
  const bool fast = raw == "true" || raw == "1" || raw == "yes" || raw == "on";
  return {{"mode", fast ? "fast" : "normal"},
          {"fast", fast},
          {"desc", fast ? "快速模式：长文本走粘贴（≥30字）+ 缩短拟人停顿，~2-3s/条"
                        : "普通模式：逐字 type + 完整真人停顿，~7-10s/条"}};
}

Json local_console_shutdown(const LocalConsoleDeps& deps) {
  Json killed = Json::array();
  try {
    for (const auto& e : browser::list_active()) {
      if (e.sid == 0) continue;
      try {
        auto r = browser::kill_chrome_for_account(e.sid);
        killed.push_back({{"sid", e.sid}, {"label", e.entry.label}, {"killed", r.killed}});
      } catch (const std::exception& ex) {
        local_console_log()->warn("[shutdown] sid={} 关闭失败: {}", e.sid, ex.what());
      }
    }
  } catch (const std::exception& e) {
    local_console_log()->warn("[shutdown] chrome_pool kill 异常: {}", e.what());
  }
  auto stop_trace = deps.stop_trace_recorder;
  auto exit_process = deps.exit_process;
  auto delay = deps.shutdown_delay;
  std::thread([stop_trace, exit_process, delay] {
    const auto start = std::chrono::steady_clock::now();
    if (stop_trace) {
      try {
        stop_trace(delay);
      } catch (const std::exception& e) {
        local_console_log()->warn("[shutdown] 停止抓包失败: {}", e.what());
      }
    }
    auto left = delay - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start);
    if (left.count() > 0) std::this_thread::sleep_for(left);
    if (exit_process) exit_process();
  }).detach();
  return {{"ok", true},
          {"killed_chrome", killed},
          {"msg", "已关闭 " + std::to_string(killed.size()) + " 个 Chrome 实例，1.5s 后 webapp 自退出"},
          {"hint", "退出后可正常删除/覆盖项目文件。下次使用双击 start.bat 重启。"}};
}

Json local_console_trigger(const LocalConsoleDeps& deps, const std::string& task,
                           const Request& req) {
  if (task != "boss_poll" && task != "sync_push" && task != "mailbox_poll")
    throw HttpException(400, "task 非法，允许: ['boss_poll', 'mailbox_poll', 'sync_push']");
  try {
    if (task == "boss_poll") {
      std::optional<std::string> data_id = req.query_opt("data_id");
      if (data_id && data_id->empty()) data_id.reset();
      std::optional<int64_t> owner;
      if (req.query_opt("owner_user_id")) owner = req.query_int("owner_user_id", 0);
      // A Chrome that does not answer would hold the slot through the
      // take-over's connection retries (minutes) while every other trigger
      // is refused: the run is refused at once instead, naming the address.
      if (auto running = scheduler::current_task())
        throw scheduler::TaskBusyError("已有任务在跑: " + *running);
      if (deps.boss_poll_preflight) {
        // A run for one candidate without an owner works owner 1.
        auto refusal = deps.boss_poll_preflight(data_id && !owner ? std::optional<int64_t>(1) : owner);
        if (refusal) {
          local_console_log()->warn("[trigger] boss_poll 未启动: {}", *refusal);
          throw HttpException(503, *refusal);
        }
      }
      scheduler::trigger_boss_once(data_id, owner);
    } else if (task == "mailbox_poll") {
      scheduler::trigger_mail_once();
    } else {
      if (auto running = scheduler::current_task())
        throw scheduler::TaskBusyError("已有任务在跑: " + *running);
      auto push = deps.sync_push ? deps.sync_push : [] { return scheduler::run_sync_push_once(); };
      scheduler::run_async([push](const core::CancelToken&) { push(); });
    }
  } catch (const scheduler::TaskBusyError& e) {
    throw HttpException(409, e.what());
  } catch (const HttpException&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpException(500, std::string("触发失败: ") + e.what());
  }
  return {{"ok", true}, {"task", task}, {"msg", "已入队（看 /api/local/status 查进度）"}};
}


// A text field of a JSON body: nothing when absent or null, 422 when not
// text or longer than `max_len` characters.
std::optional<std::string> local_console_text(const Json& body, const char* key, size_t max_len) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_string()) throw HttpException(422, std::string(key) + " 必须是文本");
  std::string v = body[key].get<std::string>();
  if (core::utf8_length(v) > max_len) throw HttpException(422, std::string(key) + " 过长");
  return v;
}

// An integer field: nothing when absent or null, 422 when not an integer.
std::optional<int64_t> local_console_int(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_number_integer()) throw HttpException(422, std::string(key) + " 必须是整数");
  return body[key].get<int64_t>();
}

Json local_console_body(const Request& req) { return req.body().empty() ? Json::object() : req.json(); }

Json local_console_users_for_picker() {
  link::ServerAuth auth = link::server_auth();
  if (auth.base_url.empty() || auth.headers.empty())
    return {{"items", Json::array()}, {"error", "AGENT_TOKEN / SYNC_SERVER_URL 未配置"}};
  try {
    core::HttpRequest req;
    req.url = auth.base_url + "/api/sync/boss-accounts/users-for-picker";
    req.headers = auth.headers;
    req.timeout = std::chrono::seconds(10);
    auto resp = core::http_request(req);
    if (resp.status >= 400)
      return {{"items", Json::array()},
              {"error", "server HTTP " + std::to_string(resp.status) + ": " +
                            core::utf8_prefix(resp.body, 200)}};
    return Json::parse(resp.body);
  } catch (const std::exception& e) {
    return {{"items", Json::array()}, {"error", e.what()}};
  }
}

void local_console_account_routes(http::Router& r) {
  r.get("/cookie/status", [](Request&) { return Response::json(browser::cookie_status()); }).slow();
  r.post("/cookie/open-login", [](Request&) { return Response::json(browser::open_login_page()); })
      .slow();
  r.post("/cookie/dismiss-overlays", [](Request&) {
     return Response::json(browser::inject_overlay_killer_to_all_zhipin_tabs());
   }).slow();
  r.post("/cookie/reset-overlay-killer", [](Request&) {
     return Response::json(browser::reset_overlay_killer());
   }).slow();
  r.post("/cookie/save", [](Request&) { return Response::json(browser::save_cookies()); }).slow();
  r.post("/cookie/import", [](Request& req) {
     const Json& body = req.json();
     Json content = body.is_object() ? body.value("content", Json()) : Json();
     if (content.is_string() && content.get<std::string>().size() > (2u << 20))
       throw HttpException(413, "content 过大");
     return Response::json(browser::import_cookies_from_json(content.is_null() ? Json("") : content));
   }).slow();
  r.get("/boss-accounts", [](Request&) {
     try {
       Json out = browser::list_accounts();
       out["scheduler_running"] = scheduler::scheduler_running();
       Json running = Json::array();
       Json jobs = scheduler::list_business_jobs();
       if (jobs.is_object()) {
         for (const auto& [name, info] : jobs.items()) {
           if (json_bool(info, "running")) running.push_back(name);
         }
       }
       out["business_jobs_running"] = running;
       return Response::json(out);
     } catch (const std::exception& e) {
       local_console_log()->error("[boss-accounts] list 失败: {}", e.what());
       throw HttpException(
           500, Json{{"code", "boss_accounts_list_failed"},
                     {"error", std::string("RuntimeError: ") + e.what()},
                     {"hint", "首次启动？先去「装机绑定」贴 HR 给的安装链接；本机 cmd 黑窗口里有完整 log"}});
     }
   }).slow();
  r.post("/boss-accounts", [](Request& req) {
     Json body = local_console_body(req);
     auto label = local_console_text(body, "label", 64);
     const int64_t given = local_console_int(body, "owner_user_id").value_or(0);
     const int64_t owner = given != 0 ? given : browser::default_owner_user_id();
     return Response::json(browser::add_account_from_current_chrome(owner, label));
   }).slow();
  r.get("/boss-accounts/users-for-picker", [](Request&) {
     return Response::json(local_console_users_for_picker());
   }).slow();
  r.post("/boss-accounts/prepare-new-login", [](Request&) {
     return Response::json(browser::prepare_new_login());
   }).slow();
  r.post("/boss-accounts/sync-mine", [](Request&) {
     return Response::json(browser::sync_my_cloud_accounts(true));
   }).slow();
  r.post("/boss-accounts/{account_id:int}/prepare-login", [](Request& req) {
     return Response::json(browser::prepare_account_login(req.path_int("account_id")));
   }).slow();
  r.put("/boss-accounts/stop", [](Request&) {
     return Response::json(browser::stop_active_account());
   }).slow();
  r.put("/boss-accounts/{account_id:int}/activate", [](Request& req) {
     return Response::json(browser::activate_account(req.path_int("account_id")));
   }).slow();
  r.put("/boss-accounts/{account_id:int}/restore-session", [](Request& req) {
     return Response::json(browser::restore_account_session(req.path_int("account_id")));
   }).slow();
  r.put("/boss-accounts/{account_id:int}/reactivate", [](Request& req) {
     return Response::json(browser::activate_account(req.path_int("account_id"), std::nullopt, true));
   }).slow();
  r.put("/boss-accounts/{account_id:int}/phone", [](Request& req) {
    Json body = local_console_body(req);
    auto phone = local_console_text(body, "phone", 32);
    return Response::json(browser::set_account_phone(req.path_int("account_id"), phone.value_or("")));
  });
  r.put("/boss-accounts/{account_id:int}/refresh-phone", [](Request& req) {
     return Response::json(browser::refresh_account_phone(req.path_int("account_id")));
   }).slow();
  r.put("/boss-accounts/{account_id:int}/refresh-cookies", [](Request& req) {
     return Response::json(browser::refresh_account_cookies(req.path_int("account_id")));
   }).slow();
  r.put("/boss-accounts/{account_id:int}/clear-status", [](Request& req) {
    return Response::json(browser::clear_account_status(req.path_int("account_id")));
  });
  r.put("/boss-accounts/{account_id:int}/mark-expired", [](Request& req) {
    return Response::json(browser::mark_account_expired(req.path_int("account_id")));
  });
  r.put("/boss-accounts/{account_id:int}", [](Request& req) {
    Json body = local_console_body(req);
    auto phone = local_console_text(body, "phone", 32);
    auto label = local_console_text(body, "label", 64);
    return Response::json(browser::update_account_info(req.path_int("account_id"), phone, label));
  });
  r.del("/boss-accounts/{account_id:int}", [](Request& req) {
     return Response::json(browser::delete_account(req.path_int("account_id")));
   }).slow();
  r.get("/chrome-pool", [](Request&) {
     Json items = Json::array();
     for (const auto& e : browser::list_active()) items.push_back(e.to_json());
     return Response::json({{"items", items}, {"base_port", browser::BASE_PORT}});
   }).slow();
  r.post("/chrome-pool/launch", [](Request& req) {
     Json body = local_console_body(req);
     auto sid = local_console_int(body, "server_account_id");
     auto label = local_console_text(body, "label", 64);
     if (!sid || *sid == 0) throw HttpException(400, "server_account_id 必填");
     try {
       auto info = browser::ensure_chrome_for_account(*sid, label.value_or(""));
       return Response::json({{"ok", true}, {"info", info.to_json()}});
     } catch (const std::exception& e) {
       throw HttpException(500, std::string("启动失败: ") + e.what());
     }
   }).slow();
  r.post("/chrome-pool/kill/{server_account_id:int}", [](Request& req) {
     const int64_t sid = req.path_int("server_account_id");
     auto killed = browser::kill_chrome_for_account(sid);
     try {
       std::thread([sid] {
         try {
           browser::session_pool().close_for_account(sid);
         } catch (const std::exception& e) {
           local_console_log()->warn("[chrome-pool kill] session_pool 清理异常: {}", e.what());
         }
       }).detach();
     } catch (const std::exception& e) {
       local_console_log()->warn("[chrome-pool kill] session_pool 清理异常: {}", e.what());
     }
     return Response::json({{"killed", killed.killed}, {"reason", killed.reason}});
   }).slow();
  r.post("/chrome-pool/cleanup", [](Request&) {
     return Response::json({{"ok", true}, {"removed_count", browser::cleanup_dead()}});
   }).slow();
}

}  // namespace

LocalConsoleDeps default_local_console_deps() {
  LocalConsoleDeps d;
  d.update_check = [] { return update::check_update(); };
  // The install never restarts by itself: the answer asks for a manual one.
  d.update_apply = [](bool) { return update::apply_update(); };
  d.update_rollback = [] { return update::rollback_update(); };
  d.boss_poll_preflight = [](std::optional<int64_t> owner) {
    return site_pipeline::one_off_chrome_refusal(owner, std::chrono::seconds(3));
  };
  d.scan_recommend = [](int64_t owner) { return browser::recommend::scan_recommend_for_owner(owner); };
  d.publish_job = [](int64_t job_id) { return publish_to_boss(job_id); };
  d.backfill_resumes = [](std::optional<std::string> job_id, int64_t limit) {
    int64_t id = 0;
    if (job_id && !job_id->empty()) {
      try {
        id = std::stoll(*job_id);
      } catch (const std::exception&) {
        throw HttpException(422, "job_id 必须是整数");
      }
    }
    return backfill_missing_resumes(id, limit);
  };
  d.greeting_enabled = [](int64_t owner) {
    return agent_service::active_greeting_enabled({}, owner);
  };
  d.sourcing_dryrun = [](int64_t owner, const std::string& title, std::optional<int64_t> job_id,
                         int64_t max_keep) {
    std::optional<std::string> boss_job_id;
    if (job_id) {
      auto job = domains::hr::repo::get_job(*job_id);
      if (job && !json_str(*job, "boss_part_time_job_id").empty())
        boss_job_id = json_str(*job, "boss_part_time_job_id");
    }
    return site_pipeline::run_recommend_sourcing_dryrun(owner, job_id, title, boss_job_id,
                                                        static_cast<int>(max_keep));
  };
  d.sourcing_greet = [](int64_t owner, int64_t job_id, int64_t limit) {
    auto job = domains::hr::repo::get_job(job_id);
    if (!job) throw HttpException(404, "job_id=" + std::to_string(job_id) + " 不存在");
    const Json& job_owner = (*job)["owner_user_id"];
    if (!job_owner.is_number_integer() || job_owner.get<int64_t>() != owner) {
      throw HttpException(400, "岗位 owner_user_id=" +
                                   (job_owner.is_null() ? std::string("None") : job_owner.dump()) +
                                   " 与入参 owner_user_id=" + std::to_string(owner) + " 不一致");
    }
    const std::string boss_job_id = json_str(*job, "boss_part_time_job_id");
    if (boss_job_id.empty())
      throw HttpException(400, "该岗位缺 boss_part_time_job_id，不能按岗位扫推荐牛人");
    return site_pipeline::run_recommend_sourcing_greet(owner, job_id, json_str(*job, "title"),
                                                       boss_job_id, static_cast<int>(limit));
  };
  d.sync_push = [] { return scheduler::run_sync_push_once(); };
  d.stop_trace_recorder = [](std::chrono::milliseconds limit) {
    browser::trace_runner_stop(static_cast<double>(limit.count()) / 1000.0);
  };
  d.with_site_page = [](const std::function<void(const browser::cdp::Page&)>& fn) {
    auto session = browser::session_pool().get_for_account(std::nullopt);
    auto lease = session->acquire("local_console_recording");
    fn(lease.page());
  };
  d.trace_chat = [](const Json& messages, double temperature, int max_tokens, double timeout_s) {
    ai::ChatOptions o;
    o.temperature = temperature;
    o.max_tokens = max_tokens;
    o.timeout = timeout_s;
    return ai::chat(messages, o);
  };
  d.exit_process = [] {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  };
  return d;
}

http::Router local_console_router(LocalConsoleDeps deps_in) {
  auto deps = std::make_shared<LocalConsoleDeps>(std::move(deps_in));
  http::Router r(kLocalConsolePrefix);
  r.guard(local_console_guard);

  r.get("/status", [](Request&) { return Response::json(local_console_status()); });
  r.get("/config", [](Request&) { return Response::json(local_console_read_config()); });
  r.post("/config", [](Request& req) {
    Json body = req.body().empty() ? Json::object() : req.json();
    return Response::json(local_console_write_config(body));
  });
  r.get("/cdp-alert-phone", [](Request&) {
    return Response::json({{"ok", true}, {"phone", notify::get_alert_phone().value_or("")}});
  });
  r.post("/cdp-alert-phone", [](Request& req) {
    const Json& body = req.json();
    std::string phone = body.is_object() && body.contains("phone") && body["phone"].is_string()
                            ? body["phone"].get<std::string>()
                            : "";
    if (phone.size() > 32) throw HttpException(422, "phone 过长");
    auto r = notify::set_alert_phone(phone);
    if (r.ok) return Response::json({{"ok", true}, {"phone", r.value}});
    return Response::json({{"ok", false}, {"msg", r.value}});
  });
  r.get("/update/check", [deps](Request&) {
    if (!deps->update_check) local_console_missing("客户端更新");
    return Response::json(deps->update_check());
  }).slow();
  r.post("/update/apply", [deps](Request&) {
    if (!deps->update_apply) local_console_missing("客户端更新");
    return Response::json(deps->update_apply(true));
  }).slow();
  r.post("/update/rollback", [deps](Request&) {
    if (!deps->update_rollback) local_console_missing("客户端更新");
    return Response::json(deps->update_rollback());
  });
  r.post("/shutdown", [deps](Request&) { return Response::json(local_console_shutdown(*deps)); });
  r.get("/scheduler/business-jobs", [](Request&) {
    return Response::json({{"ok", true}, {"jobs", scheduler::list_business_jobs()}});
  });
  r.put("/scheduler/business-jobs/{name}", [](Request& req) {
    const std::string name = req.path_param("name");
    Json body = req.body().empty() ? Json::object() : req.json();
    long long interval = 0;
    if (body.is_object() && body.contains("interval_sec") && !body["interval_sec"].is_null()) {
      const Json& v = body["interval_sec"];
      if (v.is_number_integer()) {
        interval = v.get<long long>();
      } else if (v.is_string() && core::trim(v.get<std::string>()).empty()) {
        interval = 0;
      } else if (auto n = v.is_string() ? core::parse_int(v.get<std::string>()) : std::nullopt) {
        interval = *n;
      } else {
        throw HttpException(422, "interval_sec 必须是整数");
      }
    }
    if (interval < 0 || interval > 86400 * 7) throw HttpException(422, "interval_sec 超出范围");
    Json r = scheduler::enable_business_job(name, interval);
    if (json_bool(r, "ok")) local_console_persist_interval(name, std::to_string(interval));
    return Response::json(r);
  });
  r.del("/scheduler/business-jobs/{name}", [](Request& req) {
    const std::string name = req.path_param("name");
    Json r = scheduler::disable_business_job(name);
    if (json_bool(r, "ok")) local_console_persist_interval(name, "-1");
    return Response::json(r);
  });
  r.post("/publish-job/{job_id:int}", [deps](Request& req) {
    if (!deps->publish_job) local_console_missing("岗位发布");
    try {
      return Response::json(deps->publish_job(req.path_int("job_id")));
    } catch (const HttpException&) {
      throw;
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("发布失败: ") + e.what());
    }
  });
  r.post("/scheduler/start", [](Request&) { return Response::json(scheduler::start_scheduler()); });
  r.post("/scheduler/stop", [](Request&) { return Response::json(scheduler::stop_scheduler()); });
  r.get("/rpa-mode", [](Request&) { return Response::json(local_console_rpa_mode()); });
  r.post("/rpa-mode/{mode}", [](Request& req) {
    const std::string mode = req.path_param("mode");
    if (mode != "fast" && mode != "normal")
      throw HttpException(400, "mode 必须是 'fast' 或 'normal'");
    env::set("RPA_FAST_MODE", mode == "fast" ? "true" : "false");
    return Response::json({{"ok", true},
                           {"mode", mode},
                           {"msg", std::string("已切到「") + (mode == "fast" ? "快速" : "普通") +
                                       "模式」（进程内即生效，下次启动恢复 normal）"}});
  });
  // Slow: a polling run first checks that the shared Chrome answers.
  r.post("/trigger/{task}", [deps](Request& req) {
    return Response::json(local_console_trigger(*deps, req.path_param("task"), req));
  }).slow();
  r.post("/debug/scan-recommend", [deps](Request& req) {
    const int64_t owner = local_console_required_int(req, "owner_user_id");
    if (!deps->scan_recommend) local_console_missing("推荐牛人扫描");
    try {
      return Response::json(deps->scan_recommend(owner));
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("扫卡失败: ") + e.what());
    }
  }).slow();
  r.post("/debug/sourcing-dryrun", [deps](Request& req) {
    const int64_t owner = local_console_required_int(req, "owner_user_id");
    const std::string title = req.require_query("job_title");
    if (core::utf8_length(title) > 128) throw HttpException(422, "job_title 过长");
    std::optional<int64_t> job_id;
    if (req.query_opt("job_id")) job_id = req.query_int("job_id", 0);
    const int64_t max_keep = req.query_int("max_keep", 10);
    if (max_keep < 0 || max_keep > 1000) throw HttpException(422, "max_keep 超出范围");
    if (!deps->sourcing_dryrun || !deps->greeting_enabled) local_console_missing("主动外联");
    if (!deps->greeting_enabled(owner)) {
      return Response::json({{"ok", false},
                             {"status", "greeting_disabled"},
                             {"scanned", 0},
                             {"plan", Json::array()},
                             {"msg", "主动外联总开关未开启(工作台「打招呼」节点下方开启后再试)"}});
    }
    try {
      return Response::json(deps->sourcing_dryrun(owner, title, job_id, max_keep));
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("dry-run 失败: ") + e.what());
    }
  }).slow();
  r.post("/debug/sourcing-greet", [deps](Request& req) {
    const int64_t owner = local_console_required_int(req, "owner_user_id");
    const int64_t job_id = local_console_required_int(req, "job_id");
    const int64_t limit = req.query_int("limit", 3);
    if (limit < 0 || limit > 100) throw HttpException(422, "limit 超出范围");
    if (!deps->sourcing_greet) local_console_missing("主动外联");
    try {
      return Response::json(deps->sourcing_greet(owner, job_id, limit));
    } catch (const HttpException&) {
      throw;
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("主动外联打招呼失败: ") + e.what());
    }
  }).slow();
  r.post("/backfill-resumes", [deps](Request& req) {
    std::optional<std::string> job_id = req.query_opt("job_id");
    const int64_t limit = req.query_int("limit", 100);
    if (limit < 0 || limit > 10000) throw HttpException(422, "limit 超出范围");
    if (job_id && job_id->size() > 64) throw HttpException(422, "job_id 过长");
    if (!deps->backfill_resumes) local_console_missing("简历补下载");
    return Response::json(deps->backfill_resumes(job_id, limit));
  }).slow();
  local_console_account_routes(r);
  local_console_trace_routes(r, deps);
  r.get("/logs", [](Request& req) {
    const long long after = req.query_int("after_index", 0);
    try {
      if (after < 0) throw std::invalid_argument("after_index 不能为负");
      Json items = scheduler::logs(static_cast<size_t>(after));
      const auto total = static_cast<long long>(scheduler::log_total());
      return Response::json({{"items", items}, {"total", total}, {"next_index", total}});
    } catch (const std::exception& e) {
      return Response::json(
          {{"items", Json::array()}, {"total", 0}, {"next_index", after}, {"error", e.what()}});
    }
  });
  return r;
}

}  // namespace korvana::webapp
