/*
 * Carries out one dispatched action on the recruiting site, or refuses it, and answers with a JSON
 * object holding `success` and `error`. `execute_action` looks the type up in a table of job-level
 * actions and sends the rest down the candidate path. Actions that drive the page themselves
 * settle whose account acts, borrow a session through `with_site`, make that owner's login
 * current, bring up the chat page and only then do the work. The two candidate-processing actions
 * hand their target jobs to `boss_poll` instead. These outside steps go through hooks, kept in
 * shared state under one mutex and copied before use.
 */
#include "src/scheduler/action_executor.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <typeinfo>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/session/browser_session.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/browser/takeover/chrome_takeover.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/link/event_pusher.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"

namespace korvana::scheduler {
namespace {

namespace exec_repo = domains::hr::repo;

auto executor_log() { return core::logger("src.sync.action_poller"); }
auto publish_log() { return core::logger("src.sync.action_poller.publish"); }

// Used wherever no owner can be settled, so that the dispatcher reads the same text from each
// action. The one exception is the case of several possible owners, which has a text of its own in
// `resolve_action_owner`.
const char* const kExecutorNoOwnerError =
    "无法确定 BOSS 账号 owner（派单未指定 boss_account_owner_user_id，且无法从本机数据推导），"
    "已拒绝执行以防用错账号。";

// Guards both the installed hooks and the default candidate handler. The three are function-local
// statics, built on first use, so code that registers a handler during static initialization finds
// them ready.
std::mutex& executor_hooks_mu() {
  static std::mutex m;
  return m;
}
ExecutorHooks& executor_installed_hooks() {
  static ExecutorHooks h;
  return h;
}
// Kept apart from the installed hooks: replacing or resetting those leaves this handler in place,
// and `executor_hooks` falls back to it when no `candidate_handler` is installed.
CandidateHandler& executor_default_candidate_handler() {
  static CandidateHandler h;
  return h;
}

// The site over a held browser session.
class SessionSite : public ExecutorSite {
 public:
  // Session, page and hooks are held by reference, so the site must not outlive them. The default
  // `with_site` declares all of them before the site, which is therefore destroyed first.
  SessionSite(browser::BrowserSession& session, const browser::cdp::Page& page,
              const ExecutorHooks& hooks, std::string cdp_url)
      : session_(session), page_(page), hooks_(hooks), cdp_url_(std::move(cdp_url)) {}
  browser::InjectResult ensure_account(int64_t owner, bool force_swap) override {
    return session_.ensure_account(owner, force_swap);
  }
  void ensure_boss_chat() override { browser::ensure_boss_chat(page_); }
  void check_login_redirect() override { browser::check_for_bticket_redirect(page_); }
  Json publish_job(const Json& job, bool dry_run, int64_t owner) override {
    return hooks_.publisher(page_, job, dry_run, owner, cdp_url_);
  }
  Json edit_published_job(const std::string& site_job_id, const Json& updates, int64_t owner) override {
    return hooks_.editor(page_, site_job_id, updates, owner, cdp_url_);
  }
  // Gives an empty string when the page cannot be asked. The caller searches the text for login
  // paths, so a page that does not answer counts as no sign of a lost login.
  std::string current_url() override {
    try {
      return page_.url();
    } catch (...) {
      return "";
    }
  }
  const browser::cdp::Page* page() const override { return &page_; }
  std::string cdp_url() const override { return cdp_url_; }

 private:
  browser::BrowserSession& session_;
  const browser::cdp::Page& page_;
  const ExecutorHooks& hooks_;
  std::string cdp_url_;
};

// Returns a copy of the installed hooks with the empty slots checked below filled by defaults. The
// lock covers only the copying, so no hook runs under it and a long action does not block
// `set_executor_hooks`. The order matters in one place: the default `candidate_steps` captures
// `candidate_handler` by value, so the handler must be settled before it.
ExecutorHooks executor_hooks() {
  ExecutorHooks h;
  {
    std::lock_guard g(executor_hooks_mu());
    h = executor_installed_hooks();
  }
  if (!h.publisher)
    h.publisher = [](const browser::cdp::Page& page, const Json& job, bool dry_run, int64_t owner,
                     const std::string& cdp_url) {
      // The dry-run flag travels inside the record, as the agent's `publish_job` is given nothing
      // else; the record is a copy because the caller's job is const.
      Json record = job;
      record["dry_run"] = dry_run;
      browser::site_agent::LocalAgentOptions o;
      o.owner_user_id = owner;
      o.chat.cdp_url = cdp_url;
      browser::site_agent::LocalBrowserAgent agent(page, o);
      return agent.publish_job(record);
    };
  if (!h.editor)
    h.editor = [](const browser::cdp::Page& page, const std::string& site_job_id, const Json& updates,
                  int64_t owner, const std::string& cdp_url) {
      browser::site_agent::LocalAgentOptions o;
      o.owner_user_id = owner;
      o.chat.cdp_url = cdp_url;
      browser::site_agent::LocalBrowserAgent agent(page, o);
      return agent.edit_published_job(site_job_id, updates);
    };
  if (!h.candidate_handler) {
    // The first guard ended with its block above. This second lock would otherwise be taken by a
    // thread that already holds the mutex, which `std::mutex` does not allow.
    std::lock_guard g(executor_hooks_mu());
    h.candidate_handler = executor_default_candidate_handler();
  }
  // With neither an installed nor a default handler, an action that reaches this point fails and
  // names its type in the error, instead of calling an empty function.
  if (!h.candidate_handler)
    h.candidate_handler = [](ExecutorSite&, browser::BrowserAgent&, const std::string& type,
                             const std::string&, const Json&, int64_t, const std::string&,
                             const core::CancelToken&) {
      return Json{{"success", false}, {"error", "不支持的 action_type: " + type}};
    };
  if (!h.candidate_steps)
    h.candidate_steps = [handler = h.candidate_handler](ExecutorSite& site, const std::string& type,
                                                        const std::string& data_id, const Json& payload,
                                                        int64_t owner, const core::CancelToken& cancel) {
      return detail::candidate_action_steps_with(site, type, data_id, payload, owner, cancel, handler);
    };
  if (!h.stop_scheduler) h.stop_scheduler = [] { return stop_scheduler(); };
  if (!h.boss_poll) h.boss_poll = [](const BossPollArgs& a, const core::CancelToken& c) { return job_boss_poll(a, c); };
  if (!h.with_site) {
    h.with_site = [](std::optional<int64_t> sid, const std::string& label, const core::CancelToken& cancel,
                     const std::function<void(ExecutorSite&)>& fn) {
      // The lease is held until this lambda returns, so `fn` has the session for its whole run,
      // early returns and exceptions included. Locals are destroyed in reverse order: the site
      // goes before the lease whose page it refers to.
      auto session = browser::session_pool().get_for_account(sid);
      auto lease = session->acquire(label, cancel);
      // The lambda captures no hooks, so it fetches a full set for the site. This does not recurse
      // without end, because `executor_hooks` only builds the default lambdas and does not call
      // them.
      ExecutorHooks inner = executor_hooks();
      SessionSite site(*session, lease.page(), inner, lease.cdp_url());
      fn(site);
    };
  }
  return h;
}

// Reads an id from a JSON integer or from a string that is one number to its end; 0 stands for no
// id. Both 42 and "42" give 42. For "42x", `stoll` stops at position 2 of 3, so the result is
// nothing, as it is for "", null and 4.2. Text beyond the range of `long long` makes `stoll`
// throw, which is caught below and also means no id.
std::optional<int64_t> executor_id(const Json& v) {
  try {
    if (v.is_number_integer() && v.get<int64_t>() != 0) return v.get<int64_t>();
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

// An absent key and a value that is no usable id look the same to the caller. Publishing, editing
// and `execute_process_candidates` accept no other source for the owner, so for them either case
// ends the action.
std::optional<int64_t> executor_payload_owner(const Json& payload) {
  if (payload.is_object() && payload.contains("boss_account_owner_user_id"))
    return executor_id(payload["boss_account_owner_user_id"]);
  return std::nullopt;
}

// The owner of the candidate's job; nothing when any link is missing.
std::optional<int64_t> executor_candidate_owner(const std::string& data_id) {
  auto cand = exec_repo::get_candidate(data_id);
  if (!cand) return std::nullopt;
  // `value` gives null for an absent key and `executor_id` turns null into nothing, so a candidate
  // without a job needs no test of its own.
  auto job_id = executor_id(cand->value("job_id", Json()));
  if (!job_id) return std::nullopt;
  auto job = exec_repo::get_job(*job_id);
  if (!job) return std::nullopt;
  return executor_id(job->value("owner_user_id", Json()));
}

Json executor_fail(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// Strings come out without quotes, null as the word None and everything else as JSON, so "7" and 7
// both give 7. Because null does not give empty text, a caller that requires a value has to test
// for null as well.
std::string executor_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

// Names an account for messages by its phone, or by its local id when the phone is empty: id 12
// gives #12.
std::string executor_account_name(const Json& account) {
  const std::string phone = json_str(account, "phone");
  return phone.empty() ? "#" + executor_text(account.value("id", Json())) : phone;
}

// Gives error texts a stable class name. The first matching cast wins, and an exception of a kind
// not listed is reported as RuntimeError, whatever its real type.
std::string executor_type_name(const std::exception& e) {
  if (dynamic_cast<const browser::OwnerMismatchError*>(&e)) return "OwnerMismatchError";
  if (dynamic_cast<const browser::OwnerNotEnsured*>(&e)) return "OwnerNotEnsured";
  if (dynamic_cast<const browser::BossCookieExpired*>(&e)) return "BossCookieExpired";
  if (dynamic_cast<const browser::BossRiskTriggered*>(&e)) return "BossRiskTriggered";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "RuntimeError";
}

// Lost login or risk check on the common path: pause 300 s, alert, mark the
// owner's account expired when `mark_expired`.
Json executor_site_failure(int64_t owner, const std::string& data_id, const std::string& scope,
                           const std::string& pause_reason, bool mark_expired, const std::string& title,
                           const std::string& message, const std::string& result_error, bool log_pause_failure) {
  (void)data_id;
  // Pausing, marking the account and alerting each have their own `try`, so a standard exception
  // from one does not keep the next from running, and the caller still gets the error of the
  // action itself.
  try {
    link::pause(link::kDefaultPauseSeconds, pause_reason);
  } catch (const std::exception& e) {
    if (log_pause_failure) executor_log()->warn("[action_poller] rpa_pause 失败: {}", e.what());
  }
  if (mark_expired) {
    try {
      auto acc = exec_repo::get_active_boss_account(owner);
      // An account that is already expired is left as it is, so repeated failures do not write and
      // log the same change again.
      if (acc && json_str(*acc, "status") != "expired") {
        exec_repo::mark_boss_account_status(json_int(*acc, "id"), "expired", owner);
        executor_log()->warn("[action_poller] 标 BossAccount #{} ({}) → expired", json_int(*acc, "id"),
                             json_str(*acc, "label", "?").empty() ? "?" : json_str(*acc, "label", "?"));
      }
    } catch (const std::exception& e) {
      executor_log()->warn("[action_poller] mark BossAccount expired 异常: {}", e.what());
    }
  }
  try {
    // The last argument joins scope and owner: `boss_risk_triggered` for owner 7 gives
    // `boss_risk_triggered_7`. Alerts for another owner or another cause therefore carry a
    // different value.
    link::push_alert("error", title, message, scope, scope + "_" + std::to_string(owner));
  } catch (...) {
    // Alerts are lossy by design; the account state above is what counts.
  }
  return executor_fail(result_error);
}

// The server account id of the owner's active account, when it has one.
std::optional<int64_t> executor_route(int64_t owner, const char* tag) {
  // No active account, no usable server id and a failed lookup all end as no id, and the action
  // goes on. The route does not decide who acts: the caller still has `executor_switch_owner` make
  // the owner's login current in whichever session it gets.
  try {
    auto acc = exec_repo::get_active_boss_account(owner);
    if (acc) {
      auto sid = executor_id(acc->value("server_account_id", Json()));
      if (sid) {
        executor_log()->info("[{}] 路由到 BossAccount #{} (server#{}) 专属 session", tag,
                             json_int(*acc, "id"), *sid);
        return sid;
      }
    }
  } catch (const std::exception& e) {
    executor_log()->warn("[{}] 路由 session 异常（fallback default session）: {}", tag, e.what());
  }
  return std::nullopt;
}

// Makes `owner`'s login the site's, swapping by force after a mismatch or
// an outcome that is not ensured (logged under `tag`); the reason when the
// forced attempt does not ensure it either, or nothing.
std::optional<std::string> executor_switch_owner(ExecutorSite& site, int64_t owner, const char* tag) {
  // The first attempt does not force. A thrown mismatch and a returned outcome that is not ensured
  // are both reduced to text in `first`, so they lead to the same forced attempt.
  std::string first;
  try {
    const browser::InjectResult r = site.ensure_account(owner, false);
    if (browser::owner_ensured(r)) return std::nullopt;
    first = r.action + ": " + r.reason;
  } catch (const std::exception& e) {
    first = e.what();
  }
  publish_log()->warn("[{}] ensure_account(owner={}) mismatch,force_swap 强切：{}", tag, owner,
                      core::utf8_prefix(first, 80));
  try {
    // The sense of the result is inverted: nothing means success and a string means failure.
    // Callers test the optional and not its text, so even an empty message from an exception
    // counts as failure. An outcome without a reason is named by its action instead.
    const browser::InjectResult r = site.ensure_account(owner, true);
    if (browser::owner_ensured(r)) return std::nullopt;
    return r.reason.empty() ? r.action : r.reason;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// The order is fixed: owner, session, login, chat page, redirect check, then the steps. A guard
// that fails fills `result` and returns from the lambda, which also ends the use of the session.
// There is no catch around `with_site`, so an exception that the guards do not name leaves this
// function, unlike in the job actions, which turn standard exceptions into a failed result.
Json executor_candidate_action(const std::string& type, const std::string& data_id, const Json& payload,
                               const core::CancelToken& cancel) {
  ActionOwner who = resolve_action_owner(data_id, payload);
  if (!who.owner) return who.refusal;
  const int64_t owner = *who.owner;
  ExecutorHooks hooks = executor_hooks();
  const auto sid = executor_route(owner, "action_poller");
  Json result;
  executor_log()->info("[trace {}] >> acquire session start", data_id);
  hooks.with_site(sid, "action:" + type + ":" + data_id, cancel, [&](ExecutorSite& site) {
    executor_log()->info("[trace {}] << acquire session done", data_id);
    // Acting on another recruiter's account is worse than not acting: an
    // owner whose login cannot be made sure ends the action.
    if (auto failed = executor_switch_owner(site, owner, "action_poller")) {
      executor_log()->error("[action_poller {}] force_swap 仍失败,中止(拒绝用错账号)：{}", data_id, *failed);
      result = executor_fail(browser::OwnerNotEnsured(owner, *failed).what());
      return;
    }
    // The token is looked at between steps: here before the chat page is opened, and again right
    // before the candidate steps.
    cancel.check();
    const std::string owner_text = std::to_string(owner);
    try {
      site.ensure_boss_chat();
    } catch (const browser::BossCookieExpired& e) {
      const std::string scope = "boss_cookie_expired";
      const std::string title = "BOSS 账号掉登录";
      executor_log()->warn("[action_poller {}] {}: {}", data_id, title, e.what());
      // A lost login passes true for `mark_expired`, since the account needs a new scan; the risk
      // check below passes false and leaves the status alone. The pause reason carries a shortened
      // message, while the result keeps the whole one.
      result = executor_site_failure(
          owner, data_id, scope, scope + ":" + core::utf8_prefix(e.what(), 120), true, title,
          title + " (owner_user_id=" + owner_text + ")。RPA 已全局暂停 5min。" +
              "HR 到本机 /console 重新扫码；扫码后 SPA「✓ 恢复 RPA」。",
          scope + ": " + e.what(), true);
      return;
    } catch (const browser::BossRiskTriggered& e) {
      const std::string scope = "boss_risk_triggered";
      const std::string title = "BOSS 风控人机验证";
      executor_log()->warn("[action_poller {}] {}: {}", data_id, title, e.what());
      result = executor_site_failure(
          owner, data_id, scope, scope + ":" + core::utf8_prefix(e.what(), 120), false, title,
          title + " (owner_user_id=" + owner_text + ")。RPA 已全局暂停 5min。" +
              "HR 在 BOSS App / 网页完成人机验证后 SPA「✓ 恢复 RPA」。",
          scope + ": " + e.what(), true);
      return;
    }
    // The site can move to its login page after `ensure_boss_chat` has returned, so the login is
    // checked once more before any work. This case has its own scope, pause reason and error
    // prefix, which keep it apart from a login already lost on entry.
    try {
      site.check_login_redirect();
    } catch (const browser::BossCookieExpired& e) {
      executor_log()->warn("[action_poller {}] ensure 后检测到 BOSS 登录页: {}", data_id, e.what());
      result = executor_site_failure(
          owner, data_id, "boss_cookie_expired_post_ensure",
          "post_ensure_bticket:" + core::utf8_prefix(e.what(), 120), true, "BOSS 账号掉登录",
          "BOSS 在进入聊天页后跳到登录验证页 (owner_user_id=" + owner_text +
              ")。RPA 已暂停 5min。HR 到本机 /console 重新扫码；扫码后 SPA「恢复 RPA」。",
          std::string("boss_cookie_expired_post_ensure: ") + e.what(), false);
      return;
    }
    cancel.check();
    // Reached only with the owner's login ensured and both page checks passed. The answer of the
    // steps becomes the action's result unchanged.
    result = hooks.candidate_steps(site, type, data_id, payload, owner, cancel);
  });
  return result;
}

}  // namespace

// Replaces the fallback handler. It takes effect the next time `executor_hooks` builds a set; sets
// already built keep the handler they captured.
void set_default_candidate_handler(CandidateHandler handler) {
  std::lock_guard g(executor_hooks_mu());
  executor_default_candidate_handler() = std::move(handler);
}

// Replaces the whole set, so a slot left empty in `hooks` goes back to its default and does not
// keep an earlier hook. An action that already has its copy goes on with it, though the default
// `with_site` fetches the set anew when it runs.
void set_executor_hooks(ExecutorHooks hooks) {
  std::lock_guard g(executor_hooks_mu());
  executor_installed_hooks() = std::move(hooks);
}
void reset_executor_hooks_for_tests() { set_executor_hooks({}); }

// Asks three sources in turn: the payload, the candidate's job and the owners of the accounts
// active on this machine. The last counts only when they agree: accounts owned by 7 and 7 give 7,
// while 7 and 9 give a refusal. The result has either `owner` set or `refusal` filled with the
// answer to return.
ActionOwner resolve_action_owner(const std::string& data_id, const Json& payload) {
  if (auto o = executor_payload_owner(payload)) return {o, Json()};
  // A failed lookup is treated as an unknown owner, and the local accounts are asked next. A
  // failure there refuses the action, as no source is left.
  try {
    if (auto o = executor_candidate_owner(data_id)) return {o, Json()};
  } catch (const std::exception&) {
  }
  // A set, because what counts is the number of different owners and not of accounts. An account
  // without a usable owner id is passed over.
  std::set<int64_t> owners;
  try {
    for (const Json& acc : exec_repo::list_active_boss_accounts())
      if (auto o = executor_id(acc.value("owner_user_id", Json()))) owners.insert(*o);
  } catch (const std::exception& e) {
    executor_log()->warn("[action_poller {}] 枚举活跃账号失败，拒绝执行: {}", data_id, e.what());
    return {std::nullopt, executor_fail(kExecutorNoOwnerError)};
  }
  if (owners.size() == 1) return {*owners.begin(), Json()};
  if (owners.empty()) {
    executor_log()->warn("[action_poller {}] 无活跃 BOSS 账号且 owner 不可推导，拒绝执行防错号", data_id);
    return {std::nullopt, executor_fail(kExecutorNoOwnerError)};
  }
  Json ids = Json::array();
  std::string listed;
  // The set is ordered, so the ids are listed from low to high: 9 and 7 are logged as `7, 9`.
  for (int64_t o : owners) {
    ids.push_back(o);
    listed += (listed.empty() ? "" : ", ") + std::to_string(o);
  }
  executor_log()->warn("[action_poller {}] owner 不可推导且活跃账号 owner 有歧义([{}])，拒绝发送防错号", data_id,
                       listed);
  Json refusal = executor_fail(
      "无法确定 BOSS 账号 owner（候选人无 job_id 且本机有多个不同 HR 的活跃账号），已拒绝发送以防用错账号。"
      "请在派单时显式指定 boss_account_owner_user_id。");
  // The possible owners also travel as data, so the dispatcher can name one in its next payload
  // without parsing the text.
  refusal["details"] = Json{{"degraded", true}, {"ambiguous_owner_ids", ids}};
  return {std::nullopt, refusal};
}

namespace {

using ExecutorJobAction = Json (*)(const std::string& data_id, const Json& payload,
                                   const core::CancelToken& cancel);

// The actions that work without one candidate's chat, by type.
const std::vector<std::pair<std::string, ExecutorJobAction>>& executor_job_actions() {
  // The one place that says which types are job actions: `execute_action` runs from it and
  // `executor_job_action_types` lists it, so an entry added here is both run and reported. A type
  // missing from it is treated as a candidate action.
  static const std::vector<std::pair<std::string, ExecutorJobAction>> table = {
      {"publish_job", &execute_publish_job},
      {"edit_published_job", &execute_edit_published_job},
      {"process_candidates", &execute_process_candidates},
      {"process_one_candidate", &execute_process_one_candidate},
  };
  return table;
}

}  // namespace

std::vector<std::string> executor_job_action_types() {
  std::vector<std::string> out;
  for (const auto& [type, _] : executor_job_actions()) out.push_back(type);
  return out;
}

Json execute_action(const std::string& action_type, const std::string& data_id, const Json& payload_in,
                    const core::CancelToken& cancel) {
  // The actions call `value` on the payload, which throws on JSON that is not an object. An empty
  // object makes such a payload fail their ordinary checks for required fields instead.
  const Json payload = payload_in.is_object() ? payload_in : Json::object();
  for (const auto& [type, run] : executor_job_actions())
    if (type == action_type) return run(data_id, payload, cancel);
  return executor_candidate_action(action_type, data_id, payload, cancel);
}

// Publishes one job under the payload's owner. The payload and the local account are checked
// before a browser is touched; then come login, chat page and publishing. The site's answer is
// sorted into a need for a person, a paywall for the category, an account without quota, a lost
// login or a plain failure. Only the quota and login cases change the account's status and stop
// the scheduler.
Json execute_publish_job(const std::string& data_id, const Json& payload, const core::CancelToken& cancel) {
  (void)data_id;
  const Json job = payload.value("job", Json());
  // The null test is needed beside the empty one, because `executor_text` turns null into the word
  // None, which would pass as a title.
  if (!job.is_object() || !job.contains("title") || executor_text(job["title"]).empty() ||
      job["title"].is_null())
    return executor_fail("payload.job.title 必填（服务器派发数据缺失）");
  const std::string job_id = executor_text(job.value("id", Json()));
  // Unlike `resolve_action_owner`, this does not fall back on the local accounts: a dispatch
  // without an owner fails even when just one account is active.
  const auto owner_opt = executor_payload_owner(payload);
  if (!owner_opt) return executor_fail(kExecutorNoOwnerError);
  const int64_t owner = *owner_opt;
  const std::string owner_text = std::to_string(owner);

  std::optional<Json> account;
  try {
    account = exec_repo::get_active_boss_account(owner);
    if (!account)
      return executor_fail(
          "本机没有激活的 BOSS 账号。请到本机控制台「BOSS 账号」卡片激活一个账号后再发布。");
    // The payload's ids are compared with the server id of the active account, and an absent or
    // unreadable one skips its check. With the account at server#5, a 6 in either field is
    // refused. When the account has no server id, `boss_account_id` is not compared, but a
    // `server_account_id` in the payload is refused, since the right session could not be found.
    const auto acc_sid = executor_id(account->value("server_account_id", Json()));
    const Json p_bid = payload.value("boss_account_id", Json());
    const Json p_sid = payload.value("server_account_id", Json());
    if (auto b = executor_id(p_bid); b && acc_sid && *b != *acc_sid)
      return executor_fail("publish_job 派单 boss_account_id/server_account_id=" + executor_text(p_bid) +
                           " 与本机 owner=" + owner_text + " 当前激活账号 server_account_id=" +
                           std::to_string(*acc_sid) + " 不一致，已拒绝执行以避免用错 BOSS 账号。");
    if (auto s = executor_id(p_sid); s && acc_sid && *s != *acc_sid)
      return executor_fail("publish_job 派单 server_account_id=" + executor_text(p_sid) +
                           " 与本机激活账号 server_account_id=" + std::to_string(*acc_sid) +
                           " 不一致，已拒绝执行以避免串号。");
    if (auto s = executor_id(p_sid); s && !acc_sid)
      return executor_fail("publish_job 派单要求 server_account_id=" + executor_text(p_sid) +
                           "，但本机激活账号缺少 server_account_id，已拒绝执行以避免回退 9222 用错号。");
    if (json_str(*account, "status") == "quota_exhausted")
      return executor_fail("账号 " + executor_account_name(*account) +
                           " 上次发布命中 BOSS 付费弹窗，已暂停发布。请到 BOSS 充值/切换账号，然后到本机控制台点「我已处理」清除该状态后再发布。");
  } catch (const std::exception& e) {
    publish_log()->warn("[publish_job] 检查 BOSS active account 异常（不致命，继续）：{}", e.what());
    // Clearing the account after a failed lookup also clears what depends on it: `sid` stays
    // empty, and no status is marked later. The owner's login is still required by
    // `executor_switch_owner`.
    account.reset();
  }

  const bool dry_run = json_bool(payload, "dry_run", false);
  ExecutorHooks hooks = executor_hooks();
  std::optional<int64_t> sid;
  if (account) {
    sid = executor_id(account->value("server_account_id", Json()));
    if (sid)
      publish_log()->info("[publish_job] 路由到 BossAccount #{} (server#{}) 专属 session",
                          json_int(*account, "id"), *sid);
  }
  Json result;
  // `result` is captured by reference. A return inside the lambda leaves only the lambda, and the
  // value set before it is handed back at the end of the function.
  try {
    hooks.with_site(sid, "publish_job:" + job_id, cancel, [&](ExecutorSite& site) {
      if (auto failed = executor_switch_owner(site, owner, "publish_job")) {
        publish_log()->error("[publish_job] force_swap 仍失败,中止发布(拒绝用错账号发)：{}", *failed);
        result = executor_fail("无法切到指定 BOSS 账号(owner=" + owner_text +
                               "),已中止发布以避免发错号/串号: " + core::utf8_prefix(*failed, 80));
        return;
      }
      try {
        site.ensure_boss_chat();
      } catch (const std::exception& e) {
        publish_log()->error("[publish_job] ensure_boss_chat 失败(登录态可能失效)：{}",
                             core::utf8_prefix(e.what(), 100));
        result = executor_fail("BOSS 登录态未就绪/已失效(owner=" + owner_text +
                               "),请到本机控制台重新扫码后再发布: " + core::utf8_prefix(e.what(), 80));
        return;
      }
      // The last look at the token before the job goes to the site. Once an answer is there, it is
      // worked through to the end, so an account that has to be marked is not skipped by a cancel.
      cancel.check();
      const Json answer = site.publish_job(job, dry_run, owner);
      const std::string error = json_str(answer, "error");
      // Stays empty unless the account itself is at fault. The flags below are tested by
      // precedence and the first that holds wins: an answer with both `needs_human` and
      // `needs_payment` only raises a warning and leaves the account unmarked.
      std::string mark;
      if (json_bool(answer, "needs_human")) {
        publish_log()->warn("[publish_job] ⚠️ 需人工指定职位类型（不冻账号，挂起本任务）：{}", error);
        try {
          link::push_alert("warning", "岗位发布需人工指定职位类型",
                           error.empty() ? "找不到匹配的 BOSS 职位类型，请人工指定类目后重发。" : error,
                           "publish_job", "publish_needs_human_job_" + job_id);
        } catch (...) {
          // Alerts are lossy by design; the task is held either way.
        }
      } else if (json_bool(answer, "category_paywall")) {
        publish_log()->warn("[publish_job] ⚠️ 类目级付费墙（不冻账号，仅本任务失败）：{}", error);
      } else if (json_bool(answer, "needs_payment")) {
        mark = "quota_exhausted";
      } else if (!json_bool(answer, "ok")) {
        // A failure without a flag is judged by two further signs. A browser that ended on a login
        // path means a lost login; otherwise an error text that speaks of paying or buying means
        // no quota. The address goes first, so on a login page the text is not looked at. With
        // neither sign, only this task fails.
        const std::string url = site.current_url();
        if (url.find("/login") != std::string::npos || url.find("/passport") != std::string::npos ||
            url.find("/user/?ka=header-login") != std::string::npos) {
          publish_log()->warn("[publish_job] ⚠️ 兜底检出 cookie 失效（URL={}）→ 标 expired", url);
          mark = "expired";
        } else {
          for (const char* word : {"需付费才能发布", "扫码支付", "二维码有效期", "立即购买", "选择套餐"})
            if (error.find(word) != std::string::npos) {
              publish_log()->warn("[publish_job] ⚠️ 兜底从 error 文本检出付费关键词 → 标 quota_exhausted");
              mark = "quota_exhausted";
              break;
            }
        }
      }
      // Needs both a reason and a known account. Marking, stopping the scheduler and alerting are
      // tried one by one, so a failed status write does not keep the scheduler running.
      if (!mark.empty() && account) {
        const int64_t acc_id = json_int(*account, "id");
        try {
          exec_repo::mark_boss_account_status(acc_id, mark, owner);
          publish_log()->warn("[publish_job] ⚠️ 账号 #{} 标 {}", acc_id, mark);
        } catch (const std::exception& e) {
          publish_log()->warn("[publish_job] 标 status 失败: {}", e.what());
        }
        try {
          Json r = hooks.stop_scheduler();
          publish_log()->warn("[publish_job] ⚠️ 自动停 Scheduler（避免账号异常态被反复操作）: {}",
                              json_str(r, "message"));
        } catch (const std::exception& e) {
          publish_log()->warn("[publish_job] 自动停 Scheduler 失败: {}", e.what());
        }
        const std::string who = executor_account_name(*account);
        try {
          if (mark == "quota_exhausted")
            link::push_alert("error", "BOSS 发布命中付费弹窗",
                             "账号 " + who + " 已暂停。请充值/切换账号后到本机控制台清除状态。", "publish_job",
                             "publish_quota_exhausted_" + std::to_string(acc_id));
          else
            link::push_alert("error", "BOSS 账号 cookie 失效",
                             "账号 " + who + " 已掉登录态。请到本机控制台重新扫码。", "publish_job",
                             "publish_cookie_expired_" + std::to_string(acc_id));
        } catch (...) {
          // Alerts are lossy by design; the account is paused either way.
        }
      }
      // Success needs `ok` without `needs_payment`: an answer that has both is reported as failed.
      const bool needs_payment = json_bool(answer, "needs_payment");
      // A missing key and a null value both give `def`, so these fields keep their type for the
      // receiver. `error` does not go through it and stays null when there is none.
      auto pick = [&](const char* key, Json def) {
        return answer.contains(key) && !answer[key].is_null() ? answer[key] : def;
      };
      result = Json{{"success", json_bool(answer, "ok") && !needs_payment},
                    {"error", answer.contains("error") ? answer["error"] : Json()},
                    {"needs_payment", needs_payment},
                    {"boss_job_url", pick("boss_job_url", "")},
                    {"boss_part_time_job_id", pick("boss_part_time_job_id", "")},
                    {"dry_run", json_bool(answer, "dry_run")},
                    {"errors", pick("errors", Json::array())},
                    {"details", Json{{"job_id", job.value("id", Json())}, {"title", job["title"]}}}};
    });
  } catch (const std::exception& e) {
    // A standard exception from acquiring the session or from the site ends here as a failed
    // result with its type name, so a caller sees it only as an answer.
    publish_log()->error("[publish_job] 执行异常 job_id={}: {}", job_id, e.what());
    return executor_fail("publish_job 异常: " + executor_type_name(e) + ": " + e.what());
  }
  return result;
}

// A shorter course than publishing: payload checks, route, login, chat page, edit. A missing
// active account or a failed lookup only loses the route and does not refuse the action. The post
// to edit is named by the payload's site id; `data_id` serves as the session label and is returned
// as `job_id`.
Json execute_edit_published_job(const std::string& data_id, const Json& payload,
                                const core::CancelToken& cancel) {
  // Computed before the presence test because `value` copes with an absent key. As null becomes
  // the word None here, the test below asks for null separately.
  const std::string site_job_id = executor_text(payload.value("boss_part_time_job_id", Json()));
  if (!payload.contains("boss_part_time_job_id") || payload["boss_part_time_job_id"].is_null() ||
      site_job_id.empty())
    return executor_fail("payload.boss_part_time_job_id 必填");
  const Json updates = payload.value("updates", Json());
  if (!updates.is_object() || updates.empty()) return executor_fail("payload.updates 为空（无差量字段）");
  const auto owner_opt = executor_payload_owner(payload);
  if (!owner_opt) return executor_fail(kExecutorNoOwnerError);
  const int64_t owner = *owner_opt;
  std::optional<int64_t> sid;
  try {
    if (auto acc = exec_repo::get_active_boss_account(owner))
      sid = executor_id(acc->value("server_account_id", Json()));
  } catch (const std::exception& e) {
    publish_log()->warn("[edit_published_job] 查 active account 异常（fallback legacy session）：{}", e.what());
  }
  if (sid) publish_log()->info("[edit_published_job] 路由到 BossAccount (server#{}) 专属 session", *sid);
  ExecutorHooks hooks = executor_hooks();
  Json result;
  try {
    hooks.with_site(sid, "edit_published_job:" + data_id, cancel, [&](ExecutorSite& site) {
      if (auto failed = executor_switch_owner(site, owner, "edit_published_job")) {
        publish_log()->error("[edit_published_job] force_swap 仍失败,中止(拒绝用错账号改)：{}", *failed);
        result = executor_fail("无法切到指定 BOSS 账号(owner=" + std::to_string(owner) +
                               "),已中止修订以避免改错号: " + core::utf8_prefix(*failed, 80));
        return;
      }
      // Not caught on its own, as it is in publishing: an exception goes to the outer catch, and
      // the edit fails without a pause, an alert or a change of the account's status.
      site.ensure_boss_chat();
      cancel.check();
      const Json answer = site.edit_published_job(site_job_id, updates, owner);
      // Only what the editor applied was changed on the site.
      Json keys = Json::array();
      // If `updates` held `title` and `salary` and the editor reports only `title`, `updates_keys`
      // is just `title`. Without an `applied_updates` object the list stays empty, even when the
      // edit succeeded.
      const Json applied = answer.value("applied_updates", Json::object());
      if (applied.is_object())
        for (auto it = applied.begin(); it != applied.end(); ++it) keys.push_back(it.key());
      result = Json{{"success", json_bool(answer, "ok")},
                    {"error", answer.contains("error") ? answer["error"] : Json()},
                    {"details", Json{{"job_id", data_id}, {"updates_keys", keys}}}};
    });
  } catch (const std::exception& e) {
    return executor_fail("edit_published_job 异常: " + executor_type_name(e) + ": " + e.what());
  }
  return result;
}

namespace {

// The pass's outcome as an action result: a pass that found automation
// paused did nothing and must not count as done.
Json executor_pass_result(const Json& pass, Json details) {
  bool paused = false;
  // Read after the pass, so a pause that began while it ran also turns the result into a failure
  // with the error `paused`, and the task does not pass for finished.
  try {
    paused = link::is_paused();
  } catch (...) {
    // An unreadable pause flag reads as not paused.
  }
  if (paused || json_str(pass, "skipped") == "paused")
    return Json{{"success", false}, {"error", "paused"}, {"details", details}};
  if (json_str(pass, "skipped") == "not_built")
    return Json{{"success", false}, {"error", "polling pass not available"}, {"details", details}};
  return Json{{"success", true}, {"error", Json()}, {"details", std::move(details)}};
}

}  // namespace

namespace {

// The job a one-candidate pass works in: the payload's `job_id`, else the
// candidate's own job when its title is the pass's title. Unknown stays
// unknown, so the pass leaves the candidate's job link as it is.
std::optional<int64_t> executor_target_job_id(const std::string& data_id, const Json& payload,
                                              const std::string& job_title) {
  if (auto id = executor_id(payload.value("job_id", Json()))) return id;
  try {
    auto cand = exec_repo::get_candidate(data_id);
    if (!cand) return std::nullopt;
    auto job_id = executor_id(cand->value("job_id", Json()));
    if (!job_id) return std::nullopt;
    auto job = exec_repo::get_job(*job_id);
    // Titles are compared without surrounding blanks, so "Cook " matches "Cook", but any other
    // difference leaves the job unknown.
    if (job && core::trim(json_str(*job, "title")) == core::trim(job_title)) return job_id;
  } catch (const std::exception& e) {
    executor_log()->warn("[process_one_candidate] 读取候选人岗位失败（不带岗位 id）: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace

Json execute_process_one_candidate(const std::string& data_id, const Json& payload,
                                   const core::CancelToken& cancel) {
  // A candidate held for a person is not worked: nothing is opened, and
  // the answer says why.
  try {
    // When this lookup throws, the action ends, because it is then unknown whether the candidate
    // may be worked. The lookups further down only log such a failure and go on.
    if (auto held = exec_repo::find_write_hold({data_id})) {
      Json d = exec_repo::held_write_details(*held);
      d["data_id"] = data_id;
      executor_log()->info("[process_one_candidate] {} 待人工核对，跳过", data_id);
      // Reported as a success, since leaving a held candidate alone is the intended outcome; the
      // hold's details show that nothing was sent.
      return Json{{"success", true}, {"error", Json()}, {"details", d}};
    }
  } catch (const std::exception& e) {
    return executor_fail(std::string("读取候选人是否待人工核对失败: ") + e.what());
  }
  std::string name = json_str(payload, "candidate_name");
  std::string job_title = json_str(payload, "job_title");
  std::optional<int64_t> owner = executor_payload_owner(payload);
  // The database is asked only when the payload left something out, and it fills only the gaps.
  if (name.empty() || job_title.empty() || !owner) {
    try {
      auto cand = exec_repo::get_candidate(data_id);
      if (!cand) return executor_fail("候选人 " + data_id + " 不存在");
      if (name.empty()) name = json_str(*cand, "name");
      if (job_title.empty()) {
        // The title comes from the payload, else from the stored interaction's `boss_job_title`,
        // else from the candidate's own `job`.
        if (auto inter = exec_repo::get_interaction(data_id)) job_title = json_str(*inter, "boss_job_title");
        if (job_title.empty()) job_title = json_str(*cand, "job");
      }
      if (!owner) owner = executor_candidate_owner(data_id);
    } catch (const std::exception& e) {
      executor_log()->warn("[process_one_candidate] 补全 candidate 信息失败: {}", e.what());
    }
  }
  if (name.empty())
    return executor_fail("candidate_name 缺失（data_id=" + data_id + " 在 Candidate 表里 name 为空）");
  if (job_title.empty()) return executor_fail("job_title 缺失（data_id=" + data_id + " 没找到 BOSS 岗位）");
  if (!owner) return executor_fail(kExecutorNoOwnerError);
  executor_log()->info("[process_one_candidate] {} data_id={} job_title={} owner={}", name, data_id, job_title,
                       *owner);
  try {
    // Only the existence of an active account matters here; the pass is given the owner's id and
    // not the account.
    if (!exec_repo::get_active_boss_account(*owner))
      return executor_fail("HR user_id=" + std::to_string(*owner) + " 没有激活的 BOSS 账号");
  } catch (const std::exception& e) {
    executor_log()->warn("[process_one_candidate] active 账号检查异常（继续）: {}", e.what());
  }
  const Json details{{"candidate_name", name}, {"data_id", data_id}, {"job_title", job_title}};
  Json result;
  bool was_paused = false;
  try {
    was_paused = link::is_paused();
  } catch (...) {
    // An unreadable pause flag reads as not paused.
  }
  // The pass left the candidate to a person for a hold it found (here or
  // on the server, before the candidate or at a press).
  std::optional<Json> held_in_pass;
  if (was_paused) {
    // Not returned at once, so that the event at the end is written for a paused run as well.
    result = Json{{"success", false}, {"error", "paused"}, {"details", details}};
  } else {
    try {
      BossPollArgs args;
      args.force = true;
      args.owner_user_id = *owner;
      args.target_data_id = data_id;
      Json target{{"title", job_title}, {"priority", 5}};
      // The key is left out when the job is unknown, so the target does not carry a null id.
      if (auto job_id = executor_target_job_id(data_id, payload, job_title)) target["id"] = *job_id;
      args.target_jobs = std::vector<Json>{target};
      args.include_read = true;
      // The callback writes to a local variable by reference, so it must not be called after this
      // function has returned. What it stores is merged into the details once the pass is over.
      args.on_target_held = [&held_in_pass](const Json& held) { held_in_pass = held; };
      result = executor_pass_result(executor_hooks().boss_poll(args, cancel), details);
    } catch (const std::exception& e) {
      result = executor_fail("process_one_candidate 异常: " + executor_type_name(e) + ": " + e.what());
    }
    // A result made by `executor_fail` has no `details`. Indexing the key then adds a null, which
    // is not an object, so the hold is merged only into the answer of a pass that ended normally.
    if (held_in_pass && result["details"].is_object()) {
      executor_log()->info("[process_one_candidate] {} 待人工核对，本次未发送", data_id);
      result["details"].update(*held_in_pass);
    }
    // Held during the pass (a write that may have reached another chat,
    // or a step that needs a person): the answer says so and why; the
    // reason names both chats where two are concerned.
    try {
      // The stored interaction is asked as well, which finds a hold that was recorded without the
      // callback being called.
      if (auto inter = exec_repo::get_interaction(data_id);
          inter && exec_repo::is_held_status(json_str(*inter, "status")) && result["details"].is_object()) {
        result["details"]["needs_human_review"] = true;
        result["details"]["hold_reason"] = json_str(*inter, "rejection_text");
      }
    } catch (const std::exception& e) {
      executor_log()->warn("[process_one_candidate] 读取候选人是否待人工核对失败: {}", e.what());
    }
  }
  // Records paused, failed and finished runs alike, with the full result. The early returns above
  // write no event, and a failed write does not change the answer.
  try {
    exec_repo::NewEvent ev;
    ev.event_type = "task_notification";
    ev.data_id = data_id;
    ev.payload = Json{{"task", "process_one_candidate"},
                      {"candidate_name", name},
                      {"job_title", job_title},
                      {"boss_owner", *owner},
                      {"result", result}};
    ev.success = json_bool(result, "success");
    if (!ev.success) ev.error = json_str(result, "error");
    exec_repo::write_event(ev);
  } catch (const std::exception& e) {
    executor_log()->warn("[process_one_candidate] write_event(task_notification) 异常（不阻塞）: {}", e.what());
  }
  return result;
}

// Runs one pass over all the given jobs. `job_ids` must be a filled array but is only echoed in
// the details; what the pass works on comes from `jobs` or `job_titles`.
Json execute_process_candidates(const std::string&, const Json& payload, const core::CancelToken& cancel) {
  const Json job_ids = payload.value("job_ids", Json());
  if (!job_ids.is_array() || job_ids.empty()) return executor_fail("payload.job_ids 为空");
  const auto owner_opt = executor_payload_owner(payload);
  if (!owner_opt) return executor_fail(kExecutorNoOwnerError);
  const int64_t owner = *owner_opt;
  try {
    auto acc = exec_repo::get_active_boss_account(owner);
    if (!acc)
      return executor_fail("HR user_id=" + std::to_string(owner) +
                           " 没有激活的 BOSS 账号。请到本机控制台激活后再处理。");
    // `execute_publish_job` sets this status when publishing meets a payment demand, and it stops
    // candidate work for the account too for as long as it stands.
    if (json_str(*acc, "status") == "quota_exhausted")
      return executor_fail("账号 " + executor_account_name(*acc) + "（owner=" + std::to_string(owner) +
                           "）处于「名额不足」状态。请先到控制台清掉标记。");
    executor_log()->info("[process_candidates] 派单 owner={} → BOSS account #{}（{}）", owner,
                         json_int(*acc, "id"), executor_account_name(*acc));
  } catch (const std::exception& e) {
    executor_log()->warn("[process_candidates] 检查 active 账号异常（继续）：{}", e.what());
  }
  std::vector<Json> jobs;
  if (payload.contains("jobs") && payload["jobs"].is_array())
    for (const Json& j : payload["jobs"]) jobs.push_back(j);
  // Titles serve only when `jobs` gave nothing. The title "Cook" becomes a job with that title and
  // priority 5, and without an id.
  if (jobs.empty() && payload.contains("job_titles") && payload["job_titles"].is_array())
    for (const Json& t : payload["job_titles"]) jobs.push_back(Json{{"title", t}, {"priority", 5}});
  if (jobs.empty()) return executor_fail("payload.jobs / job_titles 都为空（服务器派单数据不完整）");
  Json titles = Json::array();
  // A job that is not an object adds a null, so `titles` keeps the length and order of `jobs`.
  for (const Json& j : jobs) titles.push_back(j.is_object() ? j.value("title", Json()) : Json());
  executor_log()->info("[process_candidates] 开始处理 jobs={}（含已读候选人，owner_user_id={}）", dump_http(titles),
                       owner);
  const Json details{{"job_ids", job_ids}, {"job_titles", titles}, {"job_count", jobs.size()}};
  try {
    // Asked before the pass so that a paused machine starts none; `executor_pass_result` asks
    // again afterwards for a pause that came during it.
    if (link::is_paused()) return Json{{"success", false}, {"error", "paused"}, {"details", details}};
  } catch (...) {
    // An unreadable pause flag reads as not paused.
  }
  try {
    BossPollArgs args;
    args.force = true;
    args.owner_user_id = owner;
    args.target_jobs = jobs;
    args.include_read = true;
    Json r = executor_pass_result(executor_hooks().boss_poll(args, cancel), details);
    if (json_bool(r, "success")) executor_log()->info("[process_candidates] 完成");
    return r;
  } catch (const std::exception& e) {
    return executor_fail("process_candidates 异常: " + executor_type_name(e) + ": " + e.what());
  }
}

}  // namespace korvana::scheduler
