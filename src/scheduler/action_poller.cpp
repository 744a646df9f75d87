#include "src/scheduler/action_poller.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "src/browser/cookies/lost_lock_watcher.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/whole_file.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/link/device.hpp"
#include "src/link/event_pusher.hpp"
#include "src/link/link_state.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/link/server_auth.hpp"
#include "src/scheduler/action_executor.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"
#include "src/scheduler/watchdog.hpp"

namespace korvana::scheduler {
namespace {

namespace hr_repo = domains::hr::repo;

auto poller_log() { return core::logger("src.sync.action_poller"); }
auto poller_job_log() { return core::logger("src.scheduler.action_poll"); }

std::mutex& poller_hooks_mu() {
  static std::mutex m;
  return m;
}
ActionPollHooks& poller_installed_hooks() {
  static ActionPollHooks h;
  return h;
}

ActionPollHooks poller_hooks() {
  ActionPollHooks h;
  {
    std::lock_guard g(poller_hooks_mu());
    h = poller_installed_hooks();
  }
  if (!h.execute) h.execute = execute_action;
  if (!h.time_limit)
    h.time_limit = [](std::string_view t) {
      return std::chrono::milliseconds(action_time_limit(t));
    };
  if (!h.sleep) h.sleep = core::real_sleep();
  if (!h.poll_lost_locks) h.poll_lost_locks = [] { return browser::poll_lost_locks(); };
  if (!h.handle_lost_locks) h.handle_lost_locks = [](const Json& n) { browser::handle_lost_locks(n); };
  return h;
}

// A positive integer from a number or numeric text; nothing otherwise.
std::optional<int64_t> poller_positive_id(const Json& v) {
  try {
    if (v.is_number_integer() && v.get<int64_t>() != 0) return v.get<int64_t>();
    if (v.is_number_float() && v.get<double>() != 0) return static_cast<int64_t>(v.get<double>());
    if (v.is_string() && !v.get<std::string>().empty()) {
      size_t pos = 0;
      const std::string& s = v.get_ref<const std::string&>();
      long long n = std::stoll(s, &pos);
      if (pos == s.size() && n != 0) return n;
    }
  } catch (...) {
    // Not a number: no id.
  }
  return std::nullopt;
}

Json poller_skip(std::string reason) { return Json{{"skipped", true}, {"reason", std::move(reason)}}; }

core::HttpRequest poller_request(const link::ServerAuth& auth, std::string method, std::string path,
                                 std::chrono::seconds limit) {
  core::HttpRequest r;
  r.method = std::move(method);
  r.url = auth.base_url + path;
  r.headers = auth.headers;
  r.timeout = limit;
  r.use_env_proxy = false;
  return r;
}

// Runs `fn` on a thread of its own under the caller's tenant; when `limit`
// passes first, cancels it and waits for it to unwind (so the session it
// holds is released before the next action starts). Answers whether the
// limit passed.
bool poller_run_limited(std::chrono::milliseconds limit,
                        const std::function<void(const core::CancelToken&)>& fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  core::CancelToken token;
  std::thread worker = context::spawn([shared, token, &fn] {
    try {
      fn(token);
    } catch (...) {
      // `fn` turns its own failures into the action's result.
    }
    std::lock_guard g(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  });
  bool timed_out = false;
  {
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
      timed_out = true;
      token.cancel();
    }
  }
  worker.join();
  return timed_out;
}

struct PollCounters {
  std::mutex mu;
  int executed = 0;
  int errors = 0;
  Json actions = Json::array();
  void delivered(const Json& id, const std::string& type, const std::string& data_id,
                 const Json& success) {
    std::lock_guard g(mu);
    ++executed;
    actions.push_back(
        Json{{"id", id}, {"type", type}, {"data_id", data_id}, {"success", success}});
  }
};

// ---- Results the server has not taken yet ----
//
// An executed action's result is written to `action_results_pending.json`
// in the user data root before it is sent, and leaves the file when the
// server answers 2xx (taken), 404 (the action is gone) or 409 (already
// finished, or claimed by another device). Whatever is left (the server was
// down, restarting or refusing for longer than the three attempts) is sent
// again at the start of every poll, before the pending list (whose stale
// sweep would hand the action out again), also after a restart; an action
// whose result waits is never claimed again.

std::mutex& poller_outbox_mu() {
  static std::mutex m;
  return m;
}

std::filesystem::path poller_outbox_path() {
  return config::user_data_root() / "action_results_pending.json";
}

// Entries {id, type, data_id, report}; an unreadable file counts as empty.
Json poller_outbox_read_locked() {
  std::error_code ec;
  if (!std::filesystem::exists(poller_outbox_path(), ec)) return Json::array();
  try {
    std::ifstream in(poller_outbox_path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    Json list = parse_json_or(ss.str(), nullptr);
    if (list.is_array()) return list;
  } catch (const std::exception&) {
  }
  poller_log()->warn("[action_poller] 待补报结果文件无法读取，已忽略: {}",
                     poller_outbox_path().string());
  return Json::array();
}

void poller_outbox_write_locked(const Json& list) {
  try {
    if (list.empty()) {
      std::error_code ec;
      std::filesystem::remove(poller_outbox_path(), ec);
      return;
    }
    core::write_file_whole(poller_outbox_path(), list.dump(2));
  } catch (const std::exception& e) {
    poller_log()->warn("[action_poller] 写待补报结果失败: {}", e.what());
  }
}

Json poller_outbox() {
  std::lock_guard g(poller_outbox_mu());
  return poller_outbox_read_locked();
}

void poller_outbox_put(const Json& entry) {
  std::lock_guard g(poller_outbox_mu());
  Json list = poller_outbox_read_locked();
  Json kept = Json::array();
  for (const Json& e : list)
    if (e.value("id", Json()) != entry["id"]) kept.push_back(e);
  kept.push_back(entry);
  poller_outbox_write_locked(kept);
}

void poller_outbox_remove(const Json& id) {
  std::lock_guard g(poller_outbox_mu());
  Json list = poller_outbox_read_locked();
  Json kept = Json::array();
  for (const Json& e : list)
    if (e.value("id", Json()) != id) kept.push_back(e);
  if (kept.size() != list.size()) poller_outbox_write_locked(kept);
}

bool poller_outbox_holds(const Json& id) {
  for (const Json& e : poller_outbox())
    if (e.value("id", Json()) == id) return true;
  return false;
}

enum class ReportOutcome { kTaken, kRefused, kRetry };

// One attempt to hand a result to the server: taken (2xx), refused for
// good (404, 409: nothing to report on any more) or to be tried again.
ReportOutcome poller_post_report(const link::ServerAuth& auth, const std::string& id,
                                 const Json& report, std::string& error) {
  try {
    auto req = poller_request(auth, "POST", "/api/action-queue/" + id + "/result",
                              link::DEFAULT_TIMEOUT);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_http(report);
    auto res = core::http_request(req);
    if (res.ok()) return ReportOutcome::kTaken;
    error = "HTTP " + std::to_string(res.status);
    if (res.status == 404 || res.status == 409) return ReportOutcome::kRefused;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return ReportOutcome::kRetry;
}

// Sends every waiting result once, in the order they were kept; the first
// one that still fails ends the round (the server is not there yet).
void poller_resend_results(const link::ServerAuth& auth, PollCounters& counters) {
  for (const Json& entry : poller_outbox()) {
    if (!entry.is_object() || !entry.contains("id")) continue;
    const std::string id = entry["id"].dump();
    const Json report = entry.value("report", Json::object());
    std::string error;
    const ReportOutcome outcome = poller_post_report(auth, id, report, error);
    if (outcome == ReportOutcome::kRetry) {
      poller_log()->warn("[action_poller] 补报 report {} 仍失败（下一轮再试）: {}", id, error);
      return;
    }
    poller_outbox_remove(entry["id"]);
    if (outcome == ReportOutcome::kRefused) {
      poller_log()->warn("[action_poller] 补报 report {} 被服务器拒收（{}），不再重发", id, error);
      continue;
    }
    poller_log()->info("[action_poller] 补报 report {} 已送达", id);
    counters.delivered(entry["id"], json_str(entry, "type"), json_str(entry, "data_id"),
                       report.value("success", Json(false)));
  }
}

Json poller_execute_one(const ActionPollHooks& hooks, const std::string& id, const std::string& type,
                        const std::string& data_id, const Json& payload) {
  const auto limit = hooks.time_limit(type);
  Json result;
  std::string failure;
  bool evaluate_timeout = false;
  std::string timeout_label;
  double timeout_s = 0;
  const bool timed_out = poller_run_limited(limit, [&](const core::CancelToken& cancel) {
    try {
      result = hooks.execute(type, data_id, payload, cancel);
    } catch (const browser::RpaEvaluateTimeout& e) {
      evaluate_timeout = true;
      timeout_label = e.label();
      timeout_s = e.timeout();
    } catch (const core::Cancelled&) {
      failure = "cancelled";
    } catch (const std::exception& e) {
      failure = e.what();
      if (!cancel.cancelled())
        poller_log()->error("[action_poller] action {} 异常: {}", id, e.what());
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (evaluate_timeout && !timed_out) {
    poller_log()->error(
        "[action_poller] action {} ({}) RPA 单步超时 {}(>{:.0f}s) — 疑似 CDP 半挂，强制失败让队列继续",
        id, type, timeout_label, timeout_s);
    return Json{{"success", false},
                {"error", "rpa_evaluate_timeout_" + timeout_label + " (" + type + ")"}};
  }
  if (timed_out) {
    const long long secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    poller_log()->error("[action_poller] action {} ({}) 超时 {}s — 强制失败让队列继续", id, type,
                        secs);
    return Json{{"success", false},
                {"error", "execution timeout " + std::to_string(secs) + "s (" + type + ")"}};
  }
  if (!failure.empty() || !result.is_object())
    return Json{{"success", false},
                {"error", "execution exception: " + (failure.empty() ? std::string("no result") : failure)}};
  return result;
}

void poller_run_group(const ActionPollHooks& hooks, const link::ServerAuth& auth,
                      const std::vector<Json>& items, PollCounters& counters) {
  for (const Json& item : items) {
    const std::string id = item.value("id", Json()).dump();
    const std::string type = json_str(item, "action_type");
    const std::string data_id = item.contains("data_id") && item["data_id"].is_string()
                                    ? item["data_id"].get<std::string>()
                                    : std::string();
    Json payload = item.contains("payload") && item["payload"].is_object() ? item["payload"]
                                                                           : Json::object();
    // Its result from an earlier run still waits to be taken: running it
    // again would act twice on the site.
    if (poller_outbox_holds(item.value("id", Json()))) {
      poller_log()->info("[action_poller] action {} 的结果仍待补报，本轮不再领取", id);
      continue;
    }
    // Claim.
    try {
      auto res = core::http_request(poller_request(auth, "POST", "/api/action-queue/" + id + "/claim",
                                                   link::DEFAULT_TIMEOUT));
      if (res.status == 409) continue;
      if (res.status == 403) {
        poller_log()->info(
            "[action_poller] claim {} 被拒(403 not_lock_holder)：本设备无该 BOSS 号活跃锁，跳过让持锁设备执行",
            id);
        continue;
      }
      if (!res.ok()) throw std::runtime_error("HTTP " + std::to_string(res.status));
    } catch (const std::exception& e) {
      poller_log()->warn("[action_poller] claim {} 失败: {}", id, e.what());
      std::lock_guard g(counters.mu);
      ++counters.errors;
      continue;
    }
    poller_log()->info("[action_poller] 执行 action id={} type={} data_id={}", id, type, data_id);
    const Json result = poller_execute_one(hooks, id, type, data_id, payload);
    const Json report = action_result_report(type, result);
    // Kept before the first attempt: a client that stops now still reports.
    poller_outbox_put(
        Json{{"id", item.value("id", Json())}, {"type", type}, {"data_id", data_id}, {"report", report}});
    ReportOutcome outcome = ReportOutcome::kRetry;
    std::string last_error;
    for (int attempt = 1; attempt <= 3 && outcome == ReportOutcome::kRetry; ++attempt) {
      outcome = poller_post_report(auth, id, report, last_error);
      if (outcome == ReportOutcome::kTaken) break;
      poller_log()->warn("[action_poller] report {} 第 {}/3 次失败: {}", id, attempt, last_error);
      if (outcome == ReportOutcome::kRetry && attempt < 3)
        hooks.sleep(std::chrono::milliseconds(1500 * attempt), core::CancelToken::none());
    }
    if (outcome != ReportOutcome::kRetry) poller_outbox_remove(item.value("id", Json()));
    if (outcome != ReportOutcome::kTaken) {
      poller_log()->error("[action_poller] report {} 最终失败: {}{}", id, last_error,
                          outcome == ReportOutcome::kRetry ? "（结果已保存，之后每轮补报）" : "");
      std::lock_guard g(counters.mu);
      ++counters.errors;
      continue;
    }
    counters.delivered(item.value("id", Json()), type, data_id, report["success"]);
  }
}

}  // namespace

std::chrono::seconds action_time_limit(std::string_view t) {
  if (t == "process_candidates") return std::chrono::seconds(1800);
  if (t == "process_one_candidate") return std::chrono::seconds(360);
  if (t == "publish_job" || t == "edit_published_job") return std::chrono::seconds(300);
  if (t == "scan_state_bundle") return std::chrono::seconds(240);
  return std::chrono::seconds(120);
}

Json action_result_report(std::string_view action_type, const Json& result) {
  const bool ok = result.is_object() && result.contains("success") && !result["success"].is_null() &&
                  (result["success"].is_boolean() ? result["success"].get<bool>()
                   : result["success"].is_number() ? result["success"].get<double>() != 0
                   : result["success"].is_string() ? !result["success"].get<std::string>().empty()
                                                   : !result["success"].empty());
  Json body{{"success", ok},
            {"error", result.is_object() && result.contains("error") ? result["error"] : Json()},
            {"details", result.is_object() && result.contains("details") && result["details"].is_object()
                            ? result["details"]
                            : Json::object()}};
  if (action_type == "publish_job") {
    auto pick = [&](const char* key, Json def) {
      return result.is_object() && result.contains(key) && !result[key].is_null() ? result[key] : def;
    };
    body["boss_job_url"] = pick("boss_job_url", "");
    body["boss_part_time_job_id"] = pick("boss_part_time_job_id", "");
    body["needs_payment"] = json_bool(result, "needs_payment", false);
    body["dry_run"] = json_bool(result, "dry_run", false);
    body["errors"] = pick("errors", Json::array());
  }
  return body;
}

int64_t action_group_owner(const Json& payload, const std::string& data_id) {
  if (payload.is_object() && payload.contains("boss_account_owner_user_id"))
    if (auto o = poller_positive_id(payload["boss_account_owner_user_id"])) return *o;
  try {
    auto cand = hr_repo::get_candidate(data_id);
    if (!cand) return 1;
    auto job_id = poller_positive_id(cand->value("job_id", Json()));
    if (!job_id) return 1;
    auto job = hr_repo::get_job(*job_id);
    if (!job) return 1;
    if (auto owner = poller_positive_id(job->value("owner_user_id", Json()))) return *owner;
  } catch (const std::exception&) {
  }
  return 1;
}

void set_action_poll_hooks(ActionPollHooks hooks) {
  std::lock_guard g(poller_hooks_mu());
  poller_installed_hooks() = std::move(hooks);
}
void reset_action_poll_hooks_for_tests() { set_action_poll_hooks({}); }

Json poll_actions_once() {
  const ActionPollHooks hooks = poller_hooks();
  const link::ServerAuth auth = link::server_auth();
  if (auth.base_url.empty() || auth.headers.empty()) return poller_skip("env not set");
  // A refused credential is asked again only after its back-off (a new
  // token goes at once).
  if (auto wait = link::link_backoff(link::LinkProblem::kTokenRevoked)) {
    Json skip = poller_skip("token_revoked");
    skip["retry_in_seconds"] = wait->count();
    return skip;
  }

  // A token or address written anew registers this device at once, before
  // anything is claimed or reported with it.
  const bool registered = link::register_if_link_changed();

  // Results that earlier polls could not hand over go first, before the
  // pending list's stale sweep could hand their actions out again.
  PollCounters counters;
  if (registered) poller_resend_results(auth, counters);

  // Pause handshake.
  bool paused = false;
  try {
    paused = link::is_paused();
  } catch (...) {
    paused = false;
  }
  if (paused) {
    Json remaining;
    try {
      if (auto info = link::pause_info(); info && info->contains("remaining_seconds"))
        remaining = (*info)["remaining_seconds"];
    } catch (...) {
      // The remaining time is shown when known.
    }
    Json skip = poller_skip("rpa_paused");
    skip["remaining_seconds"] = remaining;
    bool signal = false;
    try {
      auto res = core::http_request(poller_request(auth, "GET", "/api/sync/should-resume",
                                                   link::SHORT_TIMEOUT));
      if (res.status == 200) {
        Json body = Json::parse(res.body);
        signal = body.is_object() && json_bool(body, "should_resume", false);
      }
    } catch (const std::exception& e) {
      poller_log()->warn("[rpa_pause] 检查 should-resume 失败: {}", e.what());
      return skip;
    }
    if (!signal) return skip;
    poller_log()->info("[rpa_pause] 服务器下发 resume 信号，解除本地 pause");
    link::resume();
    std::string ack_error;
    bool acked = false;
    for (int attempt = 0; attempt < 3 && !acked; ++attempt) {
      try {
        core::http_request(poller_request(auth, "POST", "/api/sync/resume-ack", link::SHORT_TIMEOUT));
        acked = true;
      } catch (const std::exception& e) {
        ack_error = e.what();
      }
    }
    if (!acked)
      poller_log()->warn("[rpa_pause] resume-ack 上报失败（已本地恢复，不影响）: {}", ack_error);
  }

  // Lost locks.
  try {
    Json notices = hooks.poll_lost_locks();
    if (notices.is_array() && !notices.empty()) {
      hooks.handle_lost_locks(notices);
      poller_log()->warn("[action_poller] 本轮检测到 {} 个被主管强制接管的 BOSS 锁", notices.size());
    }
  } catch (const std::exception& e) {
    poller_log()->warn("[action_poller] lock_watcher tick 异常（不致命）: {}", e.what());
  }

  // Fetch.
  Json items;
  try {
    auto req = poller_request(auth, "GET",
                              "/api/action-queue/pending?limit=" + std::to_string(kActionPollLimit),
                              link::DEFAULT_TIMEOUT);
    auto res = core::http_request(req);
    if (res.status == 401) link::note_link_refused(link::LinkProblem::kTokenRevoked);
    if (!res.ok()) throw std::runtime_error("HTTP " + std::to_string(res.status));
    link::note_link_ok(link::LinkProblem::kTokenRevoked);
    Json body = Json::parse(res.body);
    items = body.is_object() && body.contains("items") && body["items"].is_array() ? body["items"]
                                                                                   : Json::array();
    if (!body.is_object()) throw std::runtime_error("unreadable reply");
  } catch (const std::exception& e) {
    poller_log()->warn("[action_poller] 拉取失败: {}", e.what());
    return poller_skip(std::string("fetch failed: ") + e.what());
  }
  auto finish = [&](Json record) {
    record["executed"] = counters.executed;
    record["errors"] = counters.errors;
    record["actions"] = counters.actions;
    const size_t waiting = poller_outbox().size();
    if (waiting > 0) record["results_waiting"] = waiting;
    return record;
  };
  Json record{{"fetched", items.size()}, {"executed", 0}, {"errors", 0}, {"actions", Json::array()}};
  if (items.empty()) return finish(record);

  // Group by owner, in order of first appearance.
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<Json>> groups;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    const Json payload = item.contains("payload") && item["payload"].is_object() ? item["payload"]
                                                                                 : Json::object();
    const int64_t owner = action_group_owner(payload, json_str(item, "data_id"));
    if (!groups.count(owner)) order.push_back(owner);
    groups[owner].push_back(item);
  }
  if (order.size() > 1) {
    Json sizes = Json::object();
    for (int64_t o : order) sizes[std::to_string(o)] = groups[o].size();
    poller_log()->info("[action_poller] {} 个 PA 按 owner 分组并行：{}", items.size(), dump_http(sizes));
  }

  if (order.size() == 1) {
    poller_run_group(hooks, auth, groups[order.front()], counters);
  } else {
    std::vector<std::thread> threads;
    for (int64_t o : order)
      threads.push_back(context::spawn([&, o] { poller_run_group(hooks, auth, groups[o], counters); }));
    for (auto& t : threads) t.join();
  }
  try {
    update_rpa_progress(Json());
  } catch (...) {
    // The progress record is a display; the next pass rewrites it.
  }
  return finish(record);
}

}  // namespace korvana::scheduler

namespace korvana::scheduler {

Json run_action_poll_once() {
  try {
    mark_tick("action_poll");
  } catch (...) {
    // A missed tick only delays the watchdog's view of this job.
  }
  const auto tenant = enter_tenant_context();
  Json result;
  try {
    try {
      // A refused token waits for its back-off here too (see poll_actions_once).
      if (!current_task() && !link::link_backoff(link::LinkProblem::kTokenRevoked)) {
        if (link::check_should_stop() && !current_task()) {
          poller_job_log()->info("[action_poll] server 标 should_stop 但本机已空闲 → 主动 ack 清 flag");
          link::ack_stop();
        }
      }
    } catch (...) {
      // The stop flag is checked again on the next poll.
    }
    Json stats = poll_actions_once();
    result = Json{{"ok", true}, {"ts", core::epoch_seconds()}, {"stats", stats}};
    if (json_int(stats, "executed") > 0 || json_int(stats, "errors") > 0)
      poller_job_log()->info("[action_poll] {}", dump_http(stats));
  } catch (const std::exception& e) {
    poller_job_log()->error("action_poll 失败: {}", e.what());
    result = Json{{"ok", false}, {"error", e.what()}, {"ts", core::epoch_seconds()}};
  }
  exit_tenant_context(tenant);
  try {
    record_run("action_poll", result);
  } catch (...) {
    poller_job_log()->warn("[action_poll] 记录本轮结果失败");
  }
  return result;
}

}  // namespace korvana::scheduler
