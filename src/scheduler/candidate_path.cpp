// The part of a candidate action that works the chat page once the owner's
// login stands: browser primitives behind their write gate, or the chat
// view, leftover dialogs, the guard, opening the candidate, progress and
// event before the type's handler.
#include <thread>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/browser/site_agent/primitives.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/domains/hr/repository/write_actions.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/link/event_pusher.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/action_executor.hpp"
#include "src/scheduler/runner.hpp"

namespace korvana::scheduler {
namespace {

namespace path_repo = domains::hr::repo;

auto path_log() { return core::logger("src.sync.action_poller"); }

Json path_fail(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// Stricter than autonomous_id in the scheduler's job bodies: only a non-zero JSON integer counts,
// while floats and text are taken as no id.
std::optional<int64_t> path_id(const Json& v) {
  if (v.is_number_integer() && v.get<int64_t>() != 0) return v.get<int64_t>();
  return std::nullopt;
}

// Finds the first visible dialog and clicks its close icon or a cancel
// button; answers {clicked, via}.
const char* const kPathCloseDialogScript = R"JS(() => {
  const vis = (el) => !!(el && el.offsetParent !== null);
  const dialogs = document.querySelectorAll([
    'div[data-type="boss-dialog"].dialog-wrap.active', '.interview-invite-dialog-ui',
    '.interview-detail-dialog-ui', '.boss-popup__wrapper', '.boss-dialog__wrapper',
    '.dialog-wrap.active', '.modal.in', '.modal[style*="display: block"]', '[role="dialog"]'].join(','));
  const closeSel = ['.close', '.dialog-close', '.icon-close', '.icon-x', '.boss-popup__close',
    '.boss-dialog__close', 'i[class*="close"]', 'svg[class*="close"]', 'div[class*="popup__close"]',
    'div[class*="dialog__close"]', 'button[aria-label="关闭"]', 'button[aria-label="Close"]',
    'button[class*="close"]'].join(',');
  const words = ['取消', '关闭', '我知道了', 'Cancel', 'Close'];
  for (const d of dialogs) {
    if (!vis(d)) continue;
    const icon = d.querySelector(closeSel);
    if (icon && vis(icon)) { icon.click(); return {clicked: true, via: 'close-icon'}; }
    for (const b of d.querySelectorAll('button, .btn, span[class*="btn"]')) {
      if (vis(b) && words.includes((b.textContent || '').trim())) {
        b.click();
        return {clicked: true, via: 'cancel-btn'};
      }
    }
  }
  return {clicked: false};
})JS";

// Best effort: failures are logged and the action goes on, since opening the candidate and the
// later check on who is open decide whether it can proceed.
void path_clear_dialogs(const browser::cdp::Page& page, const std::string& data_id,
                        const core::CancelToken& cancel) {
  try {
    // The script closes one dialog per call, and dialogs can be stacked, so it is run up to three
    // times and stops once nothing was clicked. The 400 ms give the page time to remove a dialog
    // before the next look.
    for (int round = 0; round < 3; ++round) {
      Json r = browser::guarded_evaluate(page, kPathCloseDialogScript, Json::array(), 5.0,
                                         "close_leftover_dialogs", "evaluate", cancel)
                   .value;
      if (!json_bool(r, "clicked")) break;
      core::sleep_for(std::chrono::milliseconds(400), cancel);
    }
    try {
      // Sent whether or not the script clicked anything, for dialogs that have none of the known
      // close buttons.
      page.press("Escape", {}, core::Deadline::after(std::chrono::seconds(3)), cancel);
    } catch (...) {
      // A dialog left open is met again, and closed, by the next step.
    }
  } catch (const browser::RpaEvaluateTimeout&) {
    // Caught apart from other errors so that the log tells a hung page from a failed script.
    path_log()->warn("[action_poller {}] 关残留弹窗 evaluate 超时 5s（page.evaluate 卡死），跳过继续", data_id);
  } catch (const std::exception& e) {
    path_log()->warn("[action_poller] 关残留弹窗失败（继续）: {}", e.what());
  }
}

// Leaves the recommendation view for the chat list; a failed result when
// the page stays there.
std::optional<Json> path_ensure_chat_view(ExecutorSite& site, const std::string& data_id) {
  // An empty address is treated like any page other than the recommendation view: there is nothing
  // to leave. No value means the action may go on; a returned record ends it.
  const std::string url = site.current_url();
  if (url.empty() || url.find("recommend") == std::string::npos) return std::nullopt;
  const std::string shown = core::utf8_prefix(url, 80);
  path_log()->info("[action_poller {}] 页面停在推荐牛人视图({}) → 切回聊天会话列表", data_id, shown);
  // Stays false when goto_boss throws, so an exception and a refusal end in the same failure
  // below.
  bool ok = false;
  try {
    ok = browser::goto_boss(*site.page(), browser::site_url("/web/chat/index"),
                            "action_poller.leave_recommend_view");
  } catch (const std::exception&) {
    ok = false;
  }
  // A good answer from goto_boss is not enough. The address is read again, because the page may
  // still show the recommendation view. The message quotes the address from before the attempt.
  if (!ok || site.current_url().find("recommend") != std::string::npos)
    return path_fail("页面停在推荐牛人视图且切回聊天列表失败(url=" + shown +
                     ")，本次动作中止（非候选人定位失败，下轮重试）");
  return std::nullopt;
}

// A write primitive passes the claim's gate here (coarse_write_block_reason)
// and the hold checks right before each click and each typed text
// (BossPrimitives): a hold written since, here or on the server, answers
// the skip answer every write gives a held candidate.
Json path_primitive(ExecutorSite& site, const std::string& type, const std::string& data_id,
                    const Json& payload, int64_t owner) {
  // "browser.read_dom" becomes "read_dom". The name has to be on the fixed list before the
  // candidate, the hold or the page is looked at.
  const std::string name = type.substr(type.find('.') + 1);
  if (!is_browser_primitive(name)) return path_fail("未知 browser 原语: " + type);
  // Missing params, or params of another type, become an empty object, so the checks and the call
  // below can rely on getting an object.
  const Json params = payload.contains("params") && payload["params"].is_object() ? payload["params"]
                                                                                  : Json::object();
  const std::string tenant = json_str(payload, "tenant_id");
  // Whether a primitive writes is judged from its name together with its params. Those that only
  // read skip both the candidate check and the hold check, and so need no stored candidate.
  if (path_repo::is_writing_primitive(name, params)) {
    const std::string reason = coarse_write_block_reason(data_id, tenant);
    if (!reason.empty()) return path_fail("permission_denied: " + reason);
    // Held before the action started: the answer every write gives a held
    // candidate, nothing touched. A hold landing after this read is found
    // by the check before each press.
    std::optional<path_repo::WriteHold> held;
    // A hold that cannot be read might exist, so a failing query refuses the write.
    try {
      held = path_repo::find_write_hold({data_id}, {}, tenant);
    } catch (const std::exception& e) {
      return path_fail(std::string("permission_denied: 候选人状态校验失败(write fail-closed): ") + e.what());
    }
    if (held) {
      path_log()->warn("[action_poller {}] {} 候选人待人工核对，未执行", data_id, type);
      // A hold is answered as a completed action with the hold in details, not as a failure,
      // although nothing was done on the page.
      return Json{{"success", true}, {"status", "complete"}, {"details", path_repo::held_write_details(*held)}};
    }
  }
  // Comes after the write checks, so a refused write names its real reason even when there is no
  // page.
  if (!site.page()) return path_fail(type + " 失败: no page");
  Json answer;
  try {
    // The options tie the primitives to this site's own Chrome and to this candidate.
    browser::site_agent::PrimitivesOptions po;
    po.agent.chat.cdp_url = site.cdp_url();
    po.data_id = data_id;
    browser::site_agent::BossPrimitives prims(*site.page(), owner, po);
    answer = prims.call(name, params);
  } catch (const browser::site_agent::PrimitivePermissionDenied& e) {
    // Denials and holds have answers of their own, so their handlers stand before the general one,
    // which would report both as plain failures.
    return path_fail(std::string("permission_denied: ") + e.what());
  } catch (const browser::HeldForReviewError& e) {
    // Held since the claim (here, or on the server by another computer):
    // the step that found it touched nothing, and none ran after it.
    path_log()->warn("[action_poller {}] {} 候选人待人工核对，未执行: {}", data_id, type, e.what());
    return Json{{"success", true},
                {"status", "complete"},
                {"details", path_repo::held_write_details({e.held_data_id, e.held_by})}};
  } catch (const std::exception& e) {
    // The "failed" status marks an attempt that broke while running. The refusals above carry no
    // status.
    Json r = path_fail(type + " 失败: " + e.what());
    r["status"] = "failed";
    return r;
  }
  // An answer without "ok" counts as success and one without "status" as complete. The primitive's
  // whole answer is kept in details, also when success is false.
  return Json{{"success", json_bool(answer, "ok", true)},
              {"status", json_str(answer, "status", "complete")},
              {"details", answer}};
}

// Lost login while the chat was being opened.
Json path_mid_action_expired(int64_t owner, const std::string& data_id, const std::string& error) {
  // Pausing, marking the account and raising the alert each have their own try, so that one
  // failing step does not prevent the next. The pause comes first because it is what holds back
  // further actions.
  path_log()->warn("[action_poller {}] mid-action cookie 失效: {}", data_id, error);
  try {
    link::pause(link::kDefaultPauseSeconds, "mid_action_bticket:" + core::utf8_prefix(error, 120));
  } catch (...) {
    // pause() logs its own failures.
  }
  try {
    auto acc = path_repo::get_active_boss_account(owner);
    // An account already marked expired is not written again, and an owner without an active
    // account is passed over.
    if (acc && json_str(*acc, "status") != "expired")
      path_repo::mark_boss_account_status(json_int(*acc, "id"), "expired", owner);
  } catch (...) {
    path_log()->warn("[action_poller {}] 标记 BossAccount expired 失败 owner={}", data_id, owner);
  }
  try {
    const std::string scope = "boss_cookie_expired_mid_action";
    link::push_alert("error", "BOSS 账号 mid-action 掉登录",
                     "open_candidate 期间 BOSS 突然 redirect 登录页 (owner_user_id=" + std::to_string(owner) +
                         ")。RPA 已暂停 5min。HR 到本机 /console 重新扫码。",
                     scope, scope + "_" + std::to_string(owner));
  } catch (...) {
    // Alerts are lossy by design; the pause above already stops the actions.
  }
  return path_fail("mid_action_bticket: " + error);
}

// Clears the executor's label when the action ends.
struct PathTaskLabel {
  // Stays empty until set_executor_task has returned. If that call throws, the destructor has
  // nothing to clear.
  std::optional<SlotTicket> ticket;
  ~PathTaskLabel() {
    if (ticket) try {
        clear_executor_task(*ticket);
      } catch (...) {
        // A destructor must not throw; the next action sets its own label.
      }
  }
};

}  // namespace

// A type without a label of its own is shown under its raw name, so a new type still gets a
// readable progress line.
std::string action_progress_label(const std::string& type) {
  if (type == "send_greeting") return "打招呼";
  if (type == "request_resume") return "求简历";
  if (type == "scan_inbound") return "扫候选人回复";
  if (type == "send_invite_interview_rpa") return "发面试邀请";
  if (type == "confirm_prepared_invite_rpa") return "确认发送邀请";
  return type;
}

std::string action_event_stage(const std::string& type, const Json& payload) {
  // The mere presence of the session key decides, whatever its value, null included. It lets a
  // greeting sent within an auto-invite be shown under another stage than a first contact.
  if (type == "send_greeting")
    return payload.is_object() && payload.contains("__auto_invite_session_id") ? "auto_invite_send"
                                                                               : "new_candidate";
  if (type == "request_resume") return "request_resume_retry";
  if (type == "send_invite_interview_rpa" || type == "confirm_prepared_invite_rpa") return "interview_invite_sent";
  if (type == "scan_inbound") return "auto_invite_send";
  // An empty stage makes the caller push no event at all.
  return "";
}

std::string candidate_action_guard(const std::string& type, const std::string& data_id) {
  // Sending an invitation is exempt from both checks below, so neither an earlier interview nor an
  // inactive job stops it here. Confirming a prepared invitation is not exempt.
  if (type == "send_invite_interview_rpa") return "";
  // A failing query is only logged and the action goes on. This is the opposite of
  // coarse_write_block_reason, which refuses when it cannot read the candidate.
  try {
    if (auto ir = path_repo::get_interview_by_round(data_id, 1);
        ir && path_repo::interview_blocks_candidate_actions(*ir))
      return "候选人已有面试记录 IR#" + ir->value("id", Json()).dump() + "，跳过 " + type;
    // Blocks only when the whole chain is there: an interaction, its job id, the job's record, and
    // is_active false. A gap at any link lets the action pass, and a job without the field counts
    // as active.
    if (auto inter = path_repo::get_interaction(data_id))
      if (auto job_id = path_id(inter->value("job_id", Json())))
        if (auto job = path_repo::get_job(*job_id); job && !json_bool(*job, "is_active", true))
          return "候选人 inter.job_id=" + std::to_string(*job_id) + " 已停用";
  } catch (const std::exception& e) {
    path_log()->debug("[action_poller {}] guard 查询失败（继续）: {}", data_id, e.what());
  }
  return "";
}

bool is_browser_primitive(const std::string& name) {
  // Names are compared whole and with case, so "Click" or "click2" is unknown and path_primitive
  // refuses it.
  for (const char* n : {"scan", "type", "batch", "click", "scroll", "navigate", "read_dom", "wait_for", "screenshot"})
    if (name == n) return true;
  return false;
}

std::string coarse_write_block_reason(const std::string& data_id, const std::string& tenant_in) {
  // rfind with position 0 tests for a prefix. An id such as "browser:1" names no candidate whose
  // state could be checked, so writes under it are refused before any query.
  if (data_id.empty() || data_id.rfind("browser:", 0) == 0)
    return "browser.* write 原语必须显式带真实候选人 data_id(fail-closed); 页面级物理动作走只读/导航原语或 boss.* 粗工具";
  // Without a tenant in the payload the current one is used, so the lookup is bound to a tenant
  // either way.
  const std::string tenant = tenant_in.empty() ? context::current_tenant() : tenant_in;
  std::optional<Json> inter;
  try {
    inter = path_repo::get_interaction(data_id, tenant);
  } catch (const std::exception& e) {
    return std::string("候选人状态校验失败(write fail-closed): ") + e.what();
  }
  // A candidate without an interaction in this tenant is refused too; an unknown state never
  // counts as permission.
  if (!inter) return "候选人 " + data_id + "(tenant=" + tenant + ") 无 Interaction 记录, write fail-closed";
  // Lower-cased first, so "Rejected" and "rejected" are treated alike. Statuses other than the two
  // below, an empty one included, let the write pass with an empty reason.
  const std::string status = core::lower(json_str(*inter, "status"));
  if (status == "rejected" || status == "closed")
    return "候选人 status=" + status + " 已拒绝/关闭, 拒一切 browser.* write 原语(业务发送走 boss.* 粗工具 L4)";
  return "";
}

Json detail::candidate_action_steps_with(ExecutorSite& site, const std::string& type,
                                        const std::string& data_id, const Json& payload, int64_t owner,
                                        const core::CancelToken& cancel, const CandidateHandler& handler) {
  // These types branch off before any chat work: no view change, no dialog closing, no opened
  // candidate, no progress label. Their own checks are in path_primitive, and the handler is not
  // called for them.
  if (type.rfind("browser.", 0) == 0) return path_primitive(site, type, data_id, payload, owner);
  if (!site.page()) return path_fail("不支持的 action_type: " + type);
  const browser::cdp::Page& page = *site.page();
  // The order counts: the chat list must be showing before dialogs are cleared, and a dialog left
  // over the list would be in the way of opening the candidate.
  if (auto refusal = path_ensure_chat_view(site, data_id)) return *refusal;
  path_clear_dialogs(page, data_id, cancel);
  std::string name = json_str(payload, "__candidate_name");
  std::optional<Json> cand;
  try {
    // Read even when the payload already has a name, because the record's job id later supplies
    // the event's scope. The payload's name has priority over the stored one.
    cand = path_repo::get_candidate(data_id);
    if (name.empty() && cand) name = json_str(*cand, "name");
  } catch (...) {
    // Without the record the name from the payload stands.
  }
  // Runs before the candidate is opened, so a refused action leaves the conversation untouched.
  if (std::string refusal = candidate_action_guard(type, data_id); !refusal.empty()) return path_fail(refusal);
  browser::site_agent::LocalAgentOptions options;
  options.owner_user_id = owner;
  // The pooled account's own Chrome: never a stand-in page of another.
  options.chat.cdp_url = site.cdp_url();
  browser::site_agent::LocalBrowserAgent agent(page, options);
  try {
    browser::AgentCall call;
    // The limit covers opening the candidate only. The handler gets the cancel token but not this
    // deadline.
    call.deadline = core::Deadline::after(std::chrono::seconds(30));
    call.cancel = cancel;
    // An empty name is passed as no name, so the agent is not given an empty string to look for.
    agent.open_candidate(data_id, name.empty() ? std::nullopt : std::optional<std::string>(name), call);
  } catch (const core::DeadlineExceeded&) {
    return path_fail("open_candidate 超时 30s（候选人不在 chat list 可见行 + 搜索兜底未命中）");
  } catch (const std::exception& e) {
    return path_fail(std::string("open_candidate 失败: ") + e.what());
  }
  try {
    // Opening a chat can end on the login page. This is tested before the check on the candidate,
    // which would otherwise report a lost login as a wrong person, without pause or alert.
    site.check_login_redirect();
  } catch (const browser::BossCookieExpired& e) {
    return path_mid_action_expired(owner, data_id, e.what());
  }
  // That open_candidate returned without an error is not taken as proof. The handler acts on
  // whatever conversation is open, so the candidate is confirmed once more first.
  if (!agent.assert_on_candidate(data_id)) return path_fail("断言候选人失败（可能已换人）");
  const std::string label = action_progress_label(type);
  // Declared outside the try, so the label lasts until this function ends and is cleared on each
  // way out, including an exception from the handler.
  PathTaskLabel slot;
  try {
    // Without a known name the candidate's id takes its place in the label, which then still says
    // whom the action concerns.
    slot.ticket = set_executor_task("全自动 · " + label + " · " + (name.empty() ? data_id : name));
    update_rpa_progress(Json{{"scope", "全自动模式"},
                             {"idx", 1},
                             {"total", 1},
                             {"candidate_name", name},
                             {"action", label},
                             {"started_at", core::epoch_seconds()}});
  } catch (...) {
    // The progress record is a display only.
  }
  if (const std::string stage = action_event_stage(type, payload); !stage.empty()) {
    try {
      // Remains null when the candidate, the job id or the job is missing. The event is sent all
      // the same, just without a job title.
      Json scope;
      if (cand)
        if (auto job_id = path_id(cand->value("job_id", Json())))
          if (auto job = path_repo::get_job(*job_id)) scope = job->value("title", Json());
      link::push_event("candidate_action", Json{{"candidate_name", name.empty() ? data_id : name},
                                                {"candidate_data_id", data_id},
                                                {"stage", stage},
                                                {"scope", scope},
                                                {"detail", {{"action_type", type}}}});
    } catch (...) {
      // The live event is a display only.
    }
  }
  // Last look at the cancel token before the handler starts to act. It stands outside the try
  // blocks above, which would swallow the cancellation.
  cancel.check();
  // The handler's answer is returned unchanged, and the label is cleared only after it has
  // finished.
  return handler(site, agent, type, data_id, payload, owner, name, cancel);
}

}  // namespace korvana::scheduler
