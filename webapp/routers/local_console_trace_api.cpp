// The local console's traffic trace routes: the recorder's start, stop and
// state, the recorded sessions, events and incidents, the per-action call
// chains and their analysis, API versus page-automation metrics, and the
// recordings of a person's own input on the site with their analysis.
#include <algorithm>
#include <cmath>

#include "src/browser/session/browser_session.hpp"
#include "src/browser/trace/page_recorder.hpp"
#include "src/browser/trace/trace_runner.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/http/response.hpp"
#include "src/trace/protocol.hpp"
#include "src/trace/trace_store.hpp"
#include "webapp/routers/local_console_api.hpp"

namespace korvana::webapp {
namespace {

using http::HttpException;
using http::Request;
using http::Response;

auto local_console_trace_log() { return core::logger("webapp.routers.local_console_api"); }

// Integer query within [lo, hi]; 422 beyond.
int64_t local_console_trace_int(const Request& req, const char* name, int64_t def, int64_t lo,
                                int64_t hi) {
  const int64_t v = req.query_int(name, def);
  if (v < lo || v > hi)
    throw HttpException(422, Json::array({{{"loc", {"query", name}},
                                           {"msg", "value out of range"},
                                           {"type", "value_error.number"}}}));
  return v;
}

std::optional<int64_t> local_console_trace_opt_int(const Request& req, const char* name) {
  if (!req.query_opt(name)) return std::nullopt;
  return req.query_int(name, 0);
}

// Text query with a bound on its length.
std::string local_console_trace_text(const Request& req, const char* name, size_t max_len = 256) {
  std::string v = req.query(name);
  if (core::utf8_length(v) > max_len)
    throw HttpException(422, Json::array({{{"loc", {"query", name}},
                                           {"msg", "ensure this value has at most " +
                                                       std::to_string(max_len) + " characters"},
                                           {"type", "value_error.any_str.max_length"}}}));
  return v;
}

std::vector<std::string> local_console_trace_list(const std::string& joined) {
  std::vector<std::string> out;
  for (const auto& part : core::split(joined, ",")) {
    std::string t(core::trim(part));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

Json local_console_trace_slot(bool with_fallback) {
  Json s = {{"n", 0}, {"ok", 0}, {"avg_lat", 0}};
  if (with_fallback) s["fallback"] = 0;
  return s;
}

int64_t local_console_trace_num(const Json& row, const char* key) {
  if (!row.contains(key) || row[key].is_null()) return 0;
  if (row[key].is_number_float()) return static_cast<int64_t>(std::llround(row[key].get<double>()));
  if (row[key].is_number()) return row[key].get<int64_t>();
  return 0;
}

// Groups the store's per-method, per-path rows.
Json local_console_trace_metrics(const Json& rows) {
  Json groups = Json::array();
  std::map<std::string, size_t> at;
  for (const auto& row : rows) {
    const std::string method = row.value("method", "");
    auto it = at.find(method);
    if (it == at.end()) {
      groups.push_back({{"method", method},
                        {"total", 0},
                        {"api", local_console_trace_slot(true)},
                        {"rpa", local_console_trace_slot(false)},
                        {"api_then_rpa", local_console_trace_slot(true)}});
      it = at.emplace(method, groups.size() - 1).first;
    }
    Json& g = groups[it->second];
    const int64_t n = local_console_trace_num(row, "n");
    g["total"] = g["total"].get<int64_t>() + n;
    const std::string path = row.value("path_taken", "");
    if (path != "api" && path != "rpa" && path != "api_then_rpa") continue;
    Json& slot = g[path];
    slot["n"] = n;
    slot["ok"] = local_console_trace_num(row, "ok_n");
    slot["avg_lat"] = local_console_trace_num(row, "avg_lat");
    if (path != "rpa") slot["fallback"] = local_console_trace_num(row, "fallback_n");
  }
  return groups;
}

Json local_console_trace_recording_events(trace::TraceStore& store, const Json& rec,
                                          int64_t max_events) {
  trace::IndexQuery q;
  q.session_id = rec.value("session_id", "");
  q.kinds = {"input", "api", "error"};
  q.since_ms = rec.value("started_at_ms", int64_t{0});
  q.until_ms = rec["ended_at_ms"].is_null() ? trace::now_ms() : rec["ended_at_ms"].get<int64_t>();
  q.limit = max_events;
  q.order = "ASC";
  return store.query_index(q);
}

constexpr const char* kRecordingSystemPrompt =
    "你是招聘网站协议的逆向工程师。你会收到一个人在该网站上一次手动操作的时间线"
    "（页面输入事件与 API 调用，按时间排序）。请只输出严格的 JSON（不要代码块标记），包含四个字段：\n"
    "- summary: 这个人做了什么（中文，一两句话）\n"
    "- key_apis: 触发的核心站点 API 路径列表\n"
    "- code_draft: 一段 Python 异步函数草稿，用 BossApiClient 的 fetch 操作重放这个流程\n"
    "- warnings: 需要注意的问题（文本列表）";

// The model's answer as a record: fenced or plain JSON, else the fallback.
Json local_console_trace_parse_answer(const std::string& answer) {
  std::string text(core::trim(answer));
  if (text.rfind("```", 0) == 0) {
    auto nl = text.find('\n');
    text = nl == std::string::npos ? "" : text.substr(nl + 1);
    auto end = text.rfind("```");
    if (end != std::string::npos) text = text.substr(0, end);
    text = std::string(core::trim(text));
  }
  Json parsed = parse_json_or(text, Json());
  if (!parsed.is_discarded() && !parsed.is_null() && (parsed.is_object() || parsed.is_array()))
    return parsed;
  return {{"summary", core::utf8_prefix(answer, 500)}, {"raw_text", core::utf8_prefix(answer, 1000)}};
}

[[noreturn]] void local_console_trace_fail(const char* prefix, const std::exception& e) {
  local_console_trace_log()->error("{}{}", prefix, e.what());
  throw HttpException(500, std::string(prefix) + e.what());
}

}  // namespace

void local_console_trace_routes(http::Router& r, std::shared_ptr<LocalConsoleDeps> deps) {
  r.get("/trace/status", [](Request&) {
    try {
      return Response::json(
          {{"proxy", browser::trace_runner_status()}, {"ca", browser::proxy_ca_status()}});
    } catch (const std::exception& e) {
      return Response::json({{"proxy", {{"running", false}}}, {"ca", nullptr}, {"error", e.what()}});
    }
  });
  r.post("/trace/start", [](Request& req) {
    const std::string note = local_console_trace_text(req, "note");
    try {
      auto spki = browser::ensure_spki_file();
      const long long port = std::stoll(env::get_nonempty("TRACE_PROXY_PORT", "8080"));
      Json st = browser::trace_runner_start(
          {.port = static_cast<int>(port), .note = note.empty() ? "console-start" : note});
      return Response::json({{"ok", true}, {"spki", spki ? Json(*spki) : Json(nullptr)}, {"status", st}});
    } catch (const browser::TraceRunnerError& e) {
      local_console_trace_log()->error("[trace/start] {}", e.what());
      throw HttpException(409, e.what());
    } catch (const std::exception& e) {
      local_console_trace_fail("抓包启动失败: ", e);
    }
  }).slow();
  r.post("/trace/stop", [](Request&) {
    try {
      return Response::json({{"ok", true}, {"stop", browser::trace_runner_stop()}});
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("抓包停止失败: ") + e.what());
    }
  }).slow();
  r.get("/trace/sessions", [](Request& req) {
    const int64_t limit = local_console_trace_int(req, "limit", 50, 1, 1000);
    try {
      return Response::json({{"items", trace::trace_store().list_sessions(limit)}});
    } catch (const std::exception& e) {
      return Response::json({{"items", Json::array()}, {"error", e.what()}});
    }
  });
  r.get("/trace/events", [](Request& req) {
    trace::IndexQuery q;
    q.session_id = local_console_trace_text(req, "session_id", 64);
    q.kinds = local_console_trace_list(local_console_trace_text(req, "kind"));
    q.since_ms = local_console_trace_opt_int(req, "since_ms");
    q.until_ms = local_console_trace_opt_int(req, "until_ms");
    q.action_tag = local_console_trace_text(req, "action_tag");
    q.status_code = local_console_trace_opt_int(req, "status_code");
    q.limit = local_console_trace_int(req, "limit", 200, 1, 5000);
    q.order = core::lower(req.query("order", "DESC")) == "desc" ? "DESC" : "ASC";
    try {
      Json items = trace::trace_store().query_index(q);
      const auto n = items.size();
      return Response::json({{"items", std::move(items)}, {"count", n}});
    } catch (const std::exception& e) {
      return Response::json({{"items", Json::array()}, {"count", 0}, {"error", e.what()}});
    }
  });
  r.get("/trace/event/{event_id:int}", [](Request& req) {
    std::optional<Json> ev;
    try {
      ev = trace::trace_store().get_payload(req.path_int("event_id"));
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("读取事件失败: ") + e.what());
    }
    if (!ev) throw HttpException(404, "事件不存在或 jsonl 已被清理");
    return Response::json(*ev);
  });
  r.get("/trace/incidents", [](Request& req) {
    trace::IncidentQuery q;
    q.session_id = local_console_trace_text(req, "session_id", 64);
    q.types = local_console_trace_list(local_console_trace_text(req, "type"));
    q.severity = local_console_trace_text(req, "severity", 32);
    q.since_ms = local_console_trace_opt_int(req, "since_ms");
    q.limit = local_console_trace_int(req, "limit", 100, 1, 5000);
    try {
      Json items = trace::trace_store().list_incidents(q);
      const auto n = items.size();
      return Response::json({{"items", std::move(items)}, {"count", n}});
    } catch (const std::exception& e) {
      return Response::json({{"items", Json::array()}, {"count", 0}, {"error", e.what()}});
    }
  });
  r.get("/trace/incident/{incident_id:int}", [](Request& req) {
    const int64_t context_size = local_console_trace_int(req, "context_size", 30, 0, 1000);
    auto& store = trace::trace_store();
    std::optional<Json> inc;
    try {
      inc = store.get_incident(req.path_int("incident_id"));
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("读取 incident 失败: ") + e.what());
    }
    if (!inc) throw HttpException(404, "incident 不存在");
    try {
      const std::string sid = inc->value("session_id", "");
      Json evidence = Json::array();
      if ((*inc)["evidence_ids"].is_array()) {
        for (const auto& id : (*inc)["evidence_ids"]) {
          if (!id.is_number_integer()) continue;
          if (auto row = store.get_index_row(id.get<int64_t>())) evidence.push_back(*row);
        }
      }
      const int64_t at = (*inc)["detected_at_ms"].is_number_integer()
                             ? (*inc)["detected_at_ms"].get<int64_t>()
                             : 0;
      Json context = Json::array();
      if (context_size > 0) {
        Json before = store.query_index(
            {.session_id = sid, .until_ms = at, .limit = context_size, .order = "DESC"});
        for (auto it = before.rbegin(); it != before.rend(); ++it) context.push_back(*it);
        Json after = store.query_index(
            {.session_id = sid, .since_ms = at + 1, .limit = context_size, .order = "ASC"});
        for (auto& row : after) context.push_back(row);
      }
      return Response::json(
          {{"incident", *inc}, {"evidence_events", evidence}, {"context_events", context}});
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("读取 incident 失败: ") + e.what());
    }
  });
  r.get("/protocol/actions", [](Request& req) {
    const std::string sid = local_console_trace_text(req, "session_id", 64);
    auto since = local_console_trace_opt_int(req, "since_ms");
    try {
      Json items = trace::list_actions(trace::trace_store(), sid, since);
      const auto n = items.size();
      return Response::json({{"items", std::move(items)}, {"count", n}});
    } catch (const std::exception& e) {
      return Response::json({{"items", Json::array()}, {"count", 0}, {"error", e.what()}});
    }
  });
  auto action_filter = [](Request& req, bool noise, int64_t def_limit) {
    trace::ActionFilter f;
    f.action_tag = req.path_param("action_tag");
    f.session_id = local_console_trace_text(req, "session_id", 64);
    f.since_ms = local_console_trace_opt_int(req, "since_ms");
    f.until_ms = local_console_trace_opt_int(req, "until_ms");
    f.include_noise = noise;
    f.limit_events = local_console_trace_int(req, "limit", def_limit, 1, 5000);
    if (core::utf8_length(*f.action_tag) > 128) throw HttpException(422, "action_tag 过长");
    return f;
  };
  r.get("/protocol/action/{action_tag}", [action_filter](Request& req) {
    const std::string noise = core::lower(req.query("include_noise", "false"));
    auto f = action_filter(req, noise == "true" || noise == "1" || noise == "yes" || noise == "on", 500);
    try {
      Json calls = trace::extract_action_calls(trace::trace_store(), f);
      const auto n = calls.size();
      return Response::json({{"action_tag", *f.action_tag}, {"count", n}, {"calls", calls}});
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("提取失败: ") + e.what());
    }
  });
  r.post("/protocol/action/{action_tag}/analyze", [deps, action_filter](Request& req) {
    auto f = action_filter(req, false, 200);
    const std::string cache = core::lower(req.query("use_cache", "true"));
    const bool use_cache = !(cache == "false" || cache == "0" || cache == "no" || cache == "off");
    try {
      Json calls = trace::extract_action_calls(trace::trace_store(), f);
      trace::ProtocolChat chat;
      if (deps->trace_chat) chat = deps->trace_chat;
      return Response::json(trace::analyze(*f.action_tag, calls, use_cache, chat));
    } catch (const std::exception& e) {
      local_console_trace_fail("分析失败: ", e);
    }
  }).slow();
  r.get("/protocol/api-metrics", [](Request& req) {
    const int64_t hours = local_console_trace_int(req, "since_hours", 24, 0, 24 * 3650);
    const std::string method = local_console_trace_text(req, "method", 128);
    try {
      Json rows = trace::trace_store().api_metrics_summary(trace::now_ms() - hours * 3600 * 1000,
                                                          method);
      return Response::json({{"items", local_console_trace_metrics(rows)}, {"since_hours", hours}});
    } catch (const std::exception& e) {
      return Response::json({{"items", Json::array()}, {"error", e.what()}});
    }
  });
  r.post("/recording/start", [deps](Request& req) {
    const std::string name = local_console_trace_text(req, "name");
    Json st;
    try {
      st = browser::trace_runner_status();
    } catch (const std::exception& e) {
      local_console_trace_fail("录制启动失败: ", e);
    }
    if (!st.value("running", false) || !st["session_id"].is_string())
      throw HttpException(409, "请先开启抓包（控制台「📡 抓包模式」），录制需要写入抓包 session");
    const std::string sid = st["session_id"].get<std::string>();
    try {
      if (!deps->with_site_page) throw std::runtime_error("no browser session");
      int64_t id = 0;
      deps->with_site_page(
          [&](const browser::cdp::Page& page) { id = browser::start_input_recording(page, sid, name); });
      return Response::json({{"ok", true}, {"recording_id", id}, {"session_id", sid}});
    } catch (const std::exception& e) {
      local_console_trace_fail("录制启动失败: ", e);
    }
  }).slow();
  r.post("/recording/stop/{recording_id:int}", [deps](Request& req) {
    const int64_t id = req.path_int("recording_id");
    const std::string notes = local_console_trace_text(req, "notes", 20000);
    try {
      if (!deps->with_site_page) throw std::runtime_error("no browser session");
      deps->with_site_page(
          [&](const browser::cdp::Page& page) { browser::stop_input_recording(page, id, notes); });
      return Response::json({{"ok", true}, {"recording_id", id}});
    } catch (const std::exception& e) {
      local_console_trace_fail("录制停止失败: ", e);
    }
  }).slow();
  r.get("/recording/list", [](Request& req) {
    const int64_t limit = local_console_trace_int(req, "limit", 30, 1, 1000);
    try {
      return Response::json({{"items", trace::trace_store().list_recordings(limit)}});
    } catch (const std::exception& e) {
      return Response::json({{"items", Json::array()}, {"error", e.what()}});
    }
  });
  r.get("/recording/{recording_id:int}", [](Request& req) {
    const int64_t max_events = local_console_trace_int(req, "max_events", 500, 1, 5000);
    auto& store = trace::trace_store();
    std::optional<Json> rec;
    try {
      rec = store.get_recording(req.path_int("recording_id"));
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("读取录制失败: ") + e.what());
    }
    if (!rec) throw HttpException(404, "recording 不存在");
    try {
      Json events = local_console_trace_recording_events(store, *rec, max_events);
      const auto n = events.size();
      return Response::json({{"recording", *rec}, {"events", events}, {"event_count", n}});
    } catch (const std::exception& e) {
      throw HttpException(500, std::string("读取录制失败: ") + e.what());
    }
  });
  r.post("/recording/{recording_id:int}/analyze", [deps](Request& req) {
    const int64_t id = req.path_int("recording_id");
    auto& store = trace::trace_store();
    std::optional<Json> rec;
    try {
      rec = store.get_recording(id);
    } catch (const std::exception& e) {
      local_console_trace_fail("分析失败: ", e);
    }
    if (!rec) throw HttpException(404, "recording 不存在");
    try {
      Json events = local_console_trace_recording_events(store, *rec, 600);
      Json timeline = Json::array();
      for (const auto& ev : events) {
        const std::string kind = ev.value("kind", "");
        const std::string summary = ev["summary"].is_string() ? ev["summary"].get<std::string>() : "";
        if (kind == "input") {
          if (summary.empty()) continue;
          const std::string first = summary.substr(0, summary.find(' '));
          if (first != "click" && first != "key" && first != "input") continue;
        }
        if (timeline.size() >= 200) break;
        timeline.push_back({{"ts_ms", ev["ts_ms"]},
                            {"kind", kind},
                            {"summary", ev["summary"]},
                            {"url", ev["url"]},
                            {"method", ev["method"]},
                            {"status", ev["status_code"]}});
      }
      const int64_t start = rec->value("started_at_ms", int64_t{0});
      const int64_t end =
          (*rec)["ended_at_ms"].is_number_integer() ? (*rec)["ended_at_ms"].get<int64_t>() : trace::now_ms();
      const std::string name =
          (*rec)["name"].is_string() && !(*rec)["name"].get<std::string>().empty()
              ? (*rec)["name"].get<std::string>()
              : "(无名)";
      const std::string user = "录制名称: " + name + "\n时长: " + std::to_string((end - start) / 1000) +
                               " 秒\n时间线条数: " + std::to_string(timeline.size()) + "\n\n" +
                               timeline.dump(2, ' ', false);
      Json messages = Json::array({{{"role", "system"}, {"content", kRecordingSystemPrompt}},
                                   {{"role", "user"}, {"content", user}}});
      if (!deps->trace_chat) throw std::runtime_error("no LLM client");
      const std::string answer = deps->trace_chat(messages, 0.2, 2000, 60.0);
      Json analysis = local_console_trace_parse_answer(answer);
      store.update_recording_notes(id, dump_stored(analysis));
      return Response::json(
          {{"recording_id", id}, {"analysis", analysis}, {"timeline_count", timeline.size()}});
    } catch (const std::exception& e) {
      local_console_trace_fail("分析失败: ", e);
    }
  }).slow();
}

}  // namespace korvana::webapp
