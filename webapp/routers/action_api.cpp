/*
 * Serves single browser steps over HTTP. A route that works the page checks its body first, then
 * gives action_api_run a callback; that borrows the session through deps.with_agent, times the
 * work, turns the outcome into a JSON reply and writes the same outcome as a trace. The three
 * writes to a candidate (message, résumé request, résumé acceptance) add a hold check inside that
 * callback. The trace, screenshot and listing routes read only stored files or a fixed table and
 * need no browser. The handlers share one ActionApiDeps, whose default version fetches the pool's
 * default session anew on each use.
 */
#include "webapp/routers/action_api.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

#include "src/browser/agent/browser_agent.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/session/browser_session.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/browser/takeover/chrome_takeover.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/services/action_trace.hpp"
#include "src/http/http.hpp"
#include "src/http/validate.hpp"
#include "src/site_pipeline/outbound_gates.hpp"
#include "webapp/deploy_guard.hpp"
#include "webapp/request_guards.hpp"

namespace korvana::webapp {
namespace {

namespace action_trace = domains::hr::trace;
using http::Field;
using http::Request;
using http::Response;

auto& action_api_log() {
  static auto l = core::logger("webapp.routers.action_api");
  return l;
}

// One call's trace: id and start on the monotonic clock.
struct ActionApiCall {
  // Both fields are set at construction, so the object has to exist before the work begins for
  // elapsed_ms to cover it.
  std::string trace_id = action_trace::new_trace_id();
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  long long elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
  }
};

// Runs one browser route: success and failure replies, both traced; a
// failure also takes a screenshot once the session is released.
Response action_api_run(const ActionApiDeps& deps, const char* label, bool log_failure,
                        const std::function<Json(browser::BrowserAgent&)>& work) {
  // Started before with_agent, so the duration also counts any wait for the session.
  ActionApiCall call;
  std::string reason;
  try {
    Json data = deps.with_agent(label, work);
    Json rec{{"success", true}, {"trace_id", call.trace_id}, {"duration_ms", call.elapsed_ms()}};
    // The stored record leaves out a null result, while the reply always has the key: work that
    // returns Json() is traced without "data" and answered with "data": null.
    if (!data.is_null()) rec["data"] = data;
    rec["action"] = "";
    Json reply = rec;
    reply["data"] = data;
    action_trace::write_trace(rec);
    return Response::json(reply);
  } catch (const http::HttpException&) {
    // Rethrown so that the HTTP layer answers with the exception's own status. Caught below, it
    // would become a 200 with success false; as it stands it leaves no trace and no screenshot.
    // Handlers are tried in order, so this one must stay ahead of the std::exception one.
    throw;
  } catch (const std::exception& e) {
    reason = e.what();
    // list_candidates, scan_state and send_message ask for this log line; the other routes leave a
    // failure to the trace and the reply, which carry the reason either way.
    if (log_failure) action_api_log()->error("[action] {} failed: {}", label, reason);
  }
  // Stays null, and so does screenshot_url in the reply, when there is no path for the id, no
  // screenshot function is set, or the capture returns false or throws.
  Json shot = nullptr;
  try {
    // The screenshot function acquires the session for itself. This has to come after the try
    // block above, where unwinding has already destroyed the lease taken by the default
    // with_agent.
    if (auto path = action_trace::screenshot_path(call.trace_id)) {
      std::filesystem::create_directories(path->parent_path());
      if (deps.screenshot && deps.screenshot(path->string()))
        shot = "/api/action/screenshot/" + call.trace_id;
    }
  } catch (const std::exception& e) {
    // A failed capture is only logged, so the caller still receives the reason of the original
    // failure.
    action_api_log()->warn("[action] 截图失败 trace={}: {}", call.trace_id, e.what());
  }
  // The time is read after the capture, so a failure's duration_ms includes the time spent on the
  // screenshot.
  Json rec{{"success", false}, {"trace_id", call.trace_id}, {"duration_ms", call.elapsed_ms()},
           {"reason", reason},  {"screenshot_url", shot},      {"action", ""}};
  action_trace::write_trace(rec);
  return Response::json(rec);
}

// One row of the catalogue that GET /list returns. The pointers are not owned and must refer to
// text that lives as long as the program, as string literals do.
struct ActionApiEntry {
  const char* path;
  const char* method;
  const char* name;
  const char* summary;
};

// Kept by hand beside the registrations in action_api_router: a route added or renamed there shows
// in /list only once its row here is changed too. The /list route itself has no row.
const std::vector<ActionApiEntry>& action_api_entries() {
  static const std::vector<ActionApiEntry> e = {
      {"/session/connect", "POST", "session_connect", "建立持久 BOSS session。Action API 第一次调用前需先连一次。"},
      {"/session/close", "POST", "session_close", ""},
      {"/session/status", "GET", "session_status", ""},
      {"/list_candidates", "POST", "action_list_candidates", "列出当前 tab（默认未读）下所有候选人卡片。"},
      {"/open_candidate", "POST", "action_open_candidate", "点击候选人 + 等对话区切换。"},
      {"/scan_state", "POST", "action_scan_state",
       "全方位扫描当前候选人状态：步骤指纹 + 是否有简历 + 是否有 pending 卡片 + 是否有新消息。"},
      {"/fetch_conversation", "POST", "action_fetch_conversation", "读完整对话记录（含 role 标识）。"},
      {"/send_message", "POST", "action_send_message", "发消息（走完整 4 道防重闸门）。"},
      {"/request_resume", "POST", "action_request_resume", "点求简历 + 确认（走 safe_request_resume 三道闸门）。"},
      {"/accept_encrypted_resume", "POST", "action_accept_encrypted_resume", "同意接收附件简历（含验证 + 重试）。"},
      {"/dismiss_popup", "POST", "action_dismiss_popup",
       "关闭\"标为不合适\"hover 浮层（在点求简历 / 同意按钮被遮挡时用）。"},
      {"/trace/{trace_id}", "GET", "get_trace", "查具体某次 action 的执行轨迹。AI 排错时直接 GET 这个端点拿全部上下文。"},
      {"/screenshot/{trace_id}", "GET", "get_screenshot", "返回失败时的截图 PNG。"},
      {"/traces", "GET", "recent_traces", "最近 N 次 action 调用记录（默认 30）。"},
  };
  return e;
}

// Shared by the routes that need only a candidate: data_id is required, and a missing name becomes
// an empty string.
const http::Schema& action_api_data_id_schema() {
  static const http::Schema s = {Field::text("data_id").max_len(255), Field::text("name").optional("").max_len(255)};
  return s;
}

void action_api_guard(Request& req) {
  require_local_deployment_guard(req);
  local_console_guard(req);
}

// A write route's answer for a held candidate: the route's own key false,
// beside the skip answer every write gives a held candidate. Nothing is
// opened or clicked.
Json action_api_held(const char* key, const domains::hr::repo::WriteHold& hold) {
  // The hold's details are merged into the same object, so for key "sent" the result is {"sent":
  // false, ...details}. action_api_run treats it as ordinary data: the reply has success true, and
  // a client must read the key itself to learn that nothing was sent.
  Json d{{key, false}};
  d.update(domains::hr::repo::held_write_details(hold));
  return d;
}

// A write route's call for a candidate: its hold is read before anything
// is opened (the guard of each click reads it again right before the
// press), and a held candidate, found here or at a press, gets the held
// answer. A failed read fails the call: nothing is clicked.
template <typename Write>
Json action_api_unless_held(const char* key, const std::string& data_id, Write write) {
  if (auto held = domains::hr::repo::find_write_hold({data_id})) return action_api_held(key, *held);
  try {
    // A write that returns false without a hold gives just {key: false}; the added details are
    // what tell a held candidate from that case.
    return Json{{key, write()}};
  } catch (const browser::HeldForReviewError& e) {
    // Caught here because action_api_run would otherwise report the hold as a failure and take a
    // screenshot. The braces fill WriteHold by position, so the order of its fields matters.
    return action_api_held(key, {e.held_data_id, e.held_by});
  }
}

// Opens the candidate's chat when the chat on screen is not theirs.
void action_api_ensure_open(browser::BrowserAgent& agent, const std::string& data_id, const std::string& name) {
  // The name is used only when the chat has to be opened; an empty one is passed on as no name at
  // all.
  if (!agent.assert_on_candidate(data_id))
    agent.open_candidate(data_id, name.empty() ? std::nullopt : std::optional<std::string>(name));
}

}  // namespace

ActionApiDeps default_action_api_deps() {
  ActionApiDeps d;
  d.with_agent = [](const std::string& label, const std::function<Json(browser::BrowserAgent&)>& fn) {
    auto session = browser::session_pool().get_for_account(std::nullopt);
    // The lease is a local declared before the agent, so on return or exception the agent is
    // destroyed first and the session released after it. Nothing `fn` returns may refer to the
    // agent or its page.
    auto lease = session->acquire(label);
    browser::site_agent::LocalBrowserAgent agent(lease.page());
    return fn(agent);
  };
  d.connect = [] {
    auto session = browser::session_pool().get_for_account(std::nullopt);
    auto lease = session->acquire("action_api.connect");
    // Comes before the login test, so that the test looks at the chat page and not at whatever
    // page was open.
    browser::ensure_boss_chat(lease.page());
    const bool logged_in = browser::is_logged_in(lease.page());
    std::string url;
    try {
      url = lease.page().url();
    } catch (const std::exception&) {
      url.clear();  // an unreadable address is reported empty
    }
    return Json{{"logged_in", logged_in}, {"url", url}};
  };
  d.close_session = [] { browser::session_pool().get_for_account(std::nullopt)->close(); };
  d.session_active = [] { return browser::session_pool().get_for_account(std::nullopt)->is_active(); };
  d.screenshot = [](const std::string& path) {
    auto session = browser::session_pool().get_for_account(std::nullopt);
    // Checked before acquiring, so a failure with no active session takes no lease here and is
    // answered without a picture.
    if (!session->is_active()) return false;
    auto lease = session->acquire("action_api.screenshot");
    browser::site_agent::LocalBrowserAgent agent(lease.page());
    return agent.take_screenshot(path, false, 5000);
  };
  return d;
}

http::Router action_api_router(ActionApiDeps deps_in) {
  // Handlers outlive this call, so they hold the dependencies through a shared pointer, not a
  // reference to the parameter.
  auto deps = std::make_shared<ActionApiDeps>(std::move(deps_in));
  http::Router r(kActionApiPrefix);
  r.guard(action_api_guard);

  r.post("/session/connect", [deps](Request&) {
     // Connecting reuses the timing, tracing and failure reply of action_api_run by swapping
     // with_agent in a copy. The replacement ignores the label and the callback, so the empty
     // callback below never runs. connect() takes its own lease, and calling it inside the real
     // with_agent would acquire the session a second time while it is held.
     ActionApiDeps d = *deps;
     d.with_agent = [deps](const std::string&, const std::function<Json(browser::BrowserAgent&)>&) {
       return deps->connect();
     };
     return action_api_run(d, "session_connect", false, [](browser::BrowserAgent&) { return Json(); });
   }).slow();
  // Close and status answer directly, not through action_api_run: they write no trace, and an
  // exception goes on to the HTTP layer.
  r.post("/session/close", [deps](Request&) {
     deps->close_session();
     return Response::json({{"success", true}, {"data", {{"closed", true}}}});
   }).slow();
  r.get("/session/status", [deps](Request&) { return Response::json({{"active", deps->session_active()}}); });
  r.post("/list_candidates", [deps](Request& req) {
     // Validation runs before action_api_run, here and in the routes below, so a bad body is
     // refused without taking the session.
     const Json body = http::validated_body(req, {Field::text("filter").optional("未读").max_len(16)});
     const std::string filter = json_str(body, "filter", "未读");
     // The callback captures locals by reference, which holds only while with_agent runs it before
     // returning. An implementation that queued the work for later would leave these references
     // dangling.
     return action_api_run(*deps, "list_candidates", true, [&](browser::BrowserAgent& a) {
       // The filter must be switched first, because fetch_unread_list is not told which one is
       // wanted.
       a.switch_chat_filter(filter);
       Json rows = Json::array();
       for (const auto& it : a.fetch_unread_list())
         rows.push_back(Json{{"data_id", it.data_id}, {"name", it.name}, {"job", it.job}, {"time", it.time},
                             {"preview", it.preview}});
       return Json{{"count", rows.size()}, {"candidates", rows}};
     });
   }).slow();
  r.post("/open_candidate", [deps](Request& req) {
     const Json body = http::validated_body(
         req, {Field::text("data_id").max_len(255), Field::text("name").optional().allow_null().max_len(255)});
     const std::string id = json_str(body, "data_id");
     const std::string name = json_str(body, "name");
     return action_api_run(*deps, "open_candidate", false, [&](browser::BrowserAgent& a) {
       // Opens the chat without first asking whether it is already on screen, unlike
       // action_api_ensure_open. The check that follows is reported as on_target, so a miss is
       // still a reply with success true.
       a.open_candidate(id, name.empty() ? std::nullopt : std::optional<std::string>(name));
       return Json{{"on_target", a.assert_on_candidate(id)}};
     });
   }).slow();
  r.post("/scan_state", [deps](Request& req) {
     const Json body = http::validated_body(req, action_api_data_id_schema());
     const std::string id = json_str(body, "data_id"), name = json_str(body, "name");
     return action_api_run(*deps, "scan_state", true, [&](browser::BrowserAgent& a) {
       // The readings below take no candidate id and describe the chat on screen; without this
       // step they could report another candidate's state under this data_id.
       action_api_ensure_open(a, id, name);
       const Json steps = a.detect_steps_done();
       const auto last = a.get_last_candidate_message();
       return Json{{"data_id", id},
                   {"steps_done", steps},
                   {"has_resume_attached", a.candidate_has_sent_resume()},
                   {"has_pending_encrypted_resume", a.has_pending_encrypted_resume()},
                   {"has_new_msg_after_me", a.candidate_has_new_msg_after_me()},
                   {"last_candidate_msg", last ? Json(*last) : Json(nullptr)}};
     });
   }).slow();
  r.post("/fetch_conversation", [deps](Request& req) {
     const Json body = http::validated_body(req, action_api_data_id_schema());
     const std::string id = json_str(body, "data_id"), name = json_str(body, "name");
     return action_api_run(*deps, "fetch_conversation", false, [&](browser::BrowserAgent& a) {
       // The messages are read from the open chat, so the right one has to be on screen first.
       action_api_ensure_open(a, id, name);
       Json msgs = Json::array();
       for (const auto& m : a.fetch_conversation())
         msgs.push_back(Json{{"text", m.text}, {"role", m.role}, {"isSelf", m.is_self}, {"isSystem", m.is_system}});
       return Json{{"messages", msgs}, {"count", msgs.size()}};
     });
   }).slow();
  r.post("/send_message", [deps](Request& req) {
     const Json body = http::validated_body(
         req, {Field::text("data_id").max_len(255), Field::text("text").max_len(4000),
               Field::text("step").optional().allow_null().max_len(32),
               Field::text("dedup_key").optional().allow_null().max_len(64),
               Field::text("name").optional("").max_len(255)});
     const std::string id = json_str(body, "data_id"), text = json_str(body, "text"), name = json_str(body, "name");
     // Both are optional; an empty value is passed on as std::nullopt, not as an empty step or
     // key.
     const std::string step = json_str(body, "step"), key = json_str(body, "dedup_key");
     return action_api_run(*deps, "send_message", true, [&](browser::BrowserAgent& a) {
       // action_api_ensure_open is not called in the three write routes: it would open the chat
       // before the hold is read. The site_pipeline functions receive the id and name themselves.
       return action_api_unless_held("sent", id, [&] {
         return site_pipeline::safe_send_message(a, id, name, text,
                                                 step.empty() ? std::nullopt : std::optional<std::string>(step),
                                                 key.empty() ? std::nullopt : std::optional<std::string>(key))
             .sent;
       });
     });
   }).slow();
  r.post("/request_resume", [deps](Request& req) {
     const Json body = http::validated_body(req, action_api_data_id_schema());
     const std::string id = json_str(body, "data_id"), name = json_str(body, "name");
     return action_api_run(*deps, "request_resume", false, [&](browser::BrowserAgent& a) {
       return action_api_unless_held("requested", id,
                                     [&] { return site_pipeline::safe_request_resume(a, id, name).sent; });
     });
   }).slow();
  r.post("/accept_encrypted_resume", [deps](Request& req) {
     const Json body = http::validated_body(req, action_api_data_id_schema());
     const std::string id = json_str(body, "data_id"), name = json_str(body, "name");
     return action_api_run(*deps, "accept_encrypted_resume", false, [&](browser::BrowserAgent& a) {
       return action_api_unless_held("accepted", id,
                                     [&] { return site_pipeline::safe_accept_encrypted_resume(a, id, name).sent; });
     });
   }).slow();
  // No candidate is named, so there is no hold to look up; the agent acts on the page as it
  // stands.
  r.post("/dismiss_popup", [deps](Request&) {
     return action_api_run(*deps, "dismiss_popup", false,
                           [](browser::BrowserAgent& a) { return Json{{"dismissed", a.dismiss_not_fit_popup()}}; });
   }).slow();
  r.get("/trace/{trace_id}", [](Request& req) {
    const std::string id = req.path_param("trace_id");
    // An id of the wrong form never reaches the store and gets the same 404 as an unknown one.
    Json rec = action_trace::is_trace_id(id) ? action_trace::find_trace(id) : Json(nullptr);
    if (rec.is_null()) throw http::HttpException(404, "trace " + id + " 未找到（仅保留近 7 天）");
    return Response::json(rec);
  });
  r.get("/screenshot/{trace_id}", [](Request& req) {
    auto path = action_trace::screenshot_path(req.path_param("trace_id"));
    std::error_code ec;
    // The error_code overload makes a file system error count as "no such file", so it ends in the
    // 404 instead of an exception.
    if (!path || !std::filesystem::is_regular_file(*path, ec))
      throw http::HttpException(404, "截图未找到（仅失败 action 才会截）");
    return Response::file(*path, "image/png");
  });
  r.get("/traces", [](Request& req) {
    // The query value arrives as text, default "30", and validation yields the integer read below.
    // The upper bound of 10000 also keeps the cast to int lossless; 0 is accepted.
    const Json q = http::validate(Json{{"limit", req.query("limit", "30")}},
                                  {Field::integer("limit").min(0).max(10000)}, "query");
    const int limit = static_cast<int>(q["limit"].get<long long>());
    Json rows = Json::array();
    for (auto& t : action_trace::list_recent_traces(limit)) rows.push_back(std::move(t));
    // "limit" repeats the number asked for, not the number of rows found.
    return Response::json({{"traces", rows}, {"limit", limit}});
  });
  r.get("/list", [](Request&) {
    Json actions = Json::array();
    // Table paths are relative to the prefix: "/traces" is listed as "/api/action/traces".
    for (const auto& e : action_api_entries())
      actions.push_back(Json{{"path", std::string(kActionApiPrefix) + e.path},
                             {"methods", Json::array({e.method})},
                             {"name", e.name},
                             {"summary", e.summary}});
    return Response::json({{"actions", actions}, {"count", actions.size()}});
  });
  return r;
}

}  // namespace korvana::webapp
