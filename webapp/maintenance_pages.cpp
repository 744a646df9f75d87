/*
 * Walks a recruiter's chat page one candidate at a time to judge screening answers, rebuild
 * candidate rows and download resumes. The page loops reach the site through the agent, and do
 * their judging, pushing, pausing and progress reports through the services passed in; the Chrome
 * entry points attach a browser and supply the default services. Each row opens its tenant scope
 * before any repository call, and that scope lasts until the row is done. An ordinary exception
 * while opening a candidate is caught within its row, so later rows still run.
 */
#include "webapp/maintenance_pages.hpp"

#include <map>
#include <thread>

#include "src/browser/guards/site_errors.hpp"
#include "src/browser/session/loop_bound_lock.hpp"
#include "src/browser/site_agent/local_agent.hpp"
#include "src/browser/takeover/chrome_takeover.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/feishu/feishu_sync.hpp"
#include "src/domains/hr/pipeline/llm_tasks.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/services/ops_progress.hpp"

namespace korvana::webapp {
namespace {

auto& maintenance_log() {
  static auto l = core::logger("webapp.maintenance_pages");
  return l;
}

// Applied through maintenance_open_call. The timeout message in screening_backfill_pages spells
// out "15s" by hand, so change both together.
constexpr auto kMaintenanceOpenLimit = std::chrono::seconds(15);

// The card of a candidate in the chat list: {found, name, job, time}. The
// list is the first of the known list containers (the site has used
// several), else the whole document.
const char* kMaintenanceCardJs = R"JS((id) => {
  const root = document.querySelector('.chat-conversation-list') ||
               document.querySelector('.geek-list') || document.querySelector('.conversation-list') ||
               document.querySelector('.user-list') || document;
  const card = Array.from(root.querySelectorAll('.geek-item')).find(e => e.getAttribute('data-id') === id);
  if (!card) return {found: false};
  card.scrollIntoView({block: 'center'});
  const text = (sel) => { const e = card.querySelector(sel); return e ? (e.innerText || '').trim() : ''; };
  return {found: true, name: text('.geek-name'), job: text('.source-job'), time: text('.time')};
})JS";

// Unlike the card script there is no fallback to the whole document: without a known container
// nothing scrolls. scrollHeight is read anew on each run, so entries added since the last pass are
// reached too.
const char* kMaintenanceScrollJs = R"JS(() => {
  const root = document.querySelector('.chat-conversation-list') ||
               document.querySelector('.geek-list') || document.querySelector('.conversation-list') ||
               document.querySelector('.user-list');
  if (!root) return false;
  root.scrollTop = root.scrollHeight;
  return true;
})JS";

// Compares only an element's own text nodes (nodeType 3), so an ancestor that merely contains the
// label is not clicked. The match is exact, and elements with a null offsetParent, such as those
// under display:none, are passed over.
const char* kMaintenanceResumeTabJs = R"JS(() => {
  const own = (e) => Array.from(e.childNodes).filter(n => n.nodeType === 3)
                       .map(n => n.textContent.trim()).join('');
  const tab = Array.from(document.querySelectorAll('*')).find(
      e => own(e) === '已获取简历' && e.offsetParent !== null);
  if (!tab) return false;
  tab.click();
  return true;
})JS";

// With real pauses a full pass takes at least 8 × 500 ms, or four seconds.
void maintenance_scroll(browser::BrowserAgent& agent, const MaintenanceServices& s) {
  for (int i = 0; i < 8; ++i) {
    try {
      agent.evaluate(kMaintenanceScrollJs);
    } catch (const std::exception&) {
      return;  // a scrolling error ends the scrolling, not the run
    }
    s.pause(std::chrono::milliseconds(500));
  }
}

Json maintenance_card(browser::BrowserAgent& agent, const std::string& data_id) {
  // The id travels as an argument rather than being pasted into the script, so quotes in it cannot
  // break the code.
  Json card = agent.evaluate(kMaintenanceCardJs, Json::array({data_id}));
  return card.is_object() ? card : Json{{"found", false}};
}

// Build a new call for each candidate: the deadline is set here, and a reused one would leave
// later candidates less time.
browser::AgentCall maintenance_open_call() {
  browser::AgentCall call;
  call.deadline = core::Deadline::after(kMaintenanceOpenLimit);
  return call;
}

// Text that does not parse to an array gives no questions, and the caller then skips the row.
// Unusable entries are dropped: ["a", "", 3] becomes ["a"].
std::vector<std::string> maintenance_questions(const Json& row) {
  std::vector<std::string> out;
  const Json parsed = parse_json_or(json_str(row, "screening_questions_text"), nullptr);
  if (parsed.is_array())
    for (const Json& q : parsed)
      if (q.is_string() && !q.get<std::string>().empty()) out.push_back(q.get<std::string>());
  return out;
}

// Read only: no cookie injection, no owner.
browser::TakeOverOptions maintenance_takeover_options() {
  browser::TakeOverOptions o;
  o.inject_cookies = false;
  return o;
}

// Attached to the default Chrome, on the chat page.
struct MaintenanceChrome {
  // Must stay declared before the agent, which is built from its page; members are destroyed in
  // reverse order, so the agent goes first.
  browser::ChromeTakeOver takeover;
  browser::site_agent::LocalBrowserAgent agent;
  MaintenanceChrome()
      : takeover(maintenance_takeover_options()), agent(takeover.page()) {
    browser::ensure_boss_chat(takeover.page());
  }
};

}  // namespace

MaintenanceServices default_maintenance_services(const std::string& progress_task) {
  MaintenanceServices s;
  s.judge = [](const std::vector<std::string>& q, const std::vector<std::string>& m) {
    return domains::hr::pipeline::judge_screening(q, m);
  };
  s.push = [](const std::string& data_id, bool force) {
    domains::hr::feishu::upsert_candidate(data_id, force);
  };
  s.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // The task name is captured by value because the function outlives this call. An empty name
  // turns progress reports off.
  s.step = [progress_task](int64_t index, const std::string& item) {
    if (!progress_task.empty()) domains::hr::ops_progress::step(progress_task, index, item);
  };
  return s;
}

Json screening_backfill_pages(browser::BrowserAgent& agent, const std::vector<Json>& rows,
                              const MaintenanceServices& s) {
  agent.switch_chat_filter("全部");
  maintenance_scroll(agent, s);
  int64_t updated = 0, skipped = 0, failed = 0, index = 0;
  for (const Json& row : rows) {
    // Counted before any skip, so progress advances for every row.
    ++index;
    const std::string data_id = json_str(row, "data_id");
    context::TenantScope scope(json_str(row, "tenant_id", "default"));
    const auto cand = domains::hr::repo::get_candidate(data_id);
    std::string name = cand ? json_str(*cand, "name") : "";
    // The id stands in for a missing name in the progress report, the log and the call that opens
    // the candidate.
    if (name.empty()) name = data_id;
    s.step(index, name);
    const auto questions = maintenance_questions(row);
    // Checked before the page is touched, so a row without questions costs no visit.
    if (questions.empty()) {
      ++skipped;
      continue;
    }
    try {
      // The lookup also scrolls the card to the middle of the view before the candidate is opened.
      if (!json_bool(maintenance_card(agent, data_id), "found")) {
        maintenance_log()->info("[backfill] {}({}): 列表里找不到卡片 → 跳过", name, data_id);
        ++skipped;
        continue;
      }
      agent.open_candidate(data_id, name, maintenance_open_call());
      const auto messages = agent.get_candidate_messages(15);
      // Without messages the judge is not called and the stored answers stay as they were.
      if (messages.empty()) {
        ++skipped;
        continue;
      }
      const Json judged = s.judge(questions, messages);
      domains::hr::repo::update_interaction(
          data_id, {{"screening_answers_json", dump_http(judged)},
                    {"screening_judged_at", core::to_stored_text(core::now_utc())}});
      // The judgement is already stored, so a failed push is only logged and the row still counts
      // as updated.
      try {
        s.push(data_id, true);
      } catch (const std::exception& e) {
        maintenance_log()->warn("[backfill] {} 飞书推送失败: {}", name, e.what());
      }
      ++updated;
    } catch (const core::DeadlineExceeded&) {
      maintenance_log()->warn("[backfill] {} 超时（15s）跳过", name);
      ++failed;
    } catch (const std::exception& e) {
      maintenance_log()->warn("[backfill] {} 失败: {}", name, core::utf8_prefix(e.what(), 200));
      ++failed;
    }
  }
  // Each row ends in exactly one counter, so the three add up to rows.size().
  return {{"updated", updated}, {"skipped", skipped}, {"failed", failed}};
}

Json repair_orphan_pages(browser::BrowserAgent& agent, const std::vector<Json>& rows,
                         const MaintenanceServices& s) {
  agent.switch_chat_filter("全部");
  maintenance_scroll(agent, s);
  int64_t repaired = 0, skipped = 0, failed = 0, index = 0;
  for (const Json& row : rows) {
    ++index;
    const std::string data_id = json_str(row, "data_id");
    const std::string tenant = json_str(row, "tenant_id", "default");
    context::TenantScope scope(tenant);
    // Reports the id, since the name is not known until the card has been read.
    s.step(index, data_id);
    try {
      const Json card = maintenance_card(agent, data_id);
      const std::string name = json_str(card, "name");
      if (!json_bool(card, "found") || name.empty()) {
        ++skipped;
        continue;
      }
      // Declared outside the inner try so that it keeps its default values when opening or reading
      // fails; the record is then written from the card alone.
      browser::CandidateDetail detail;
      try {
        agent.open_candidate(data_id, name, maintenance_open_call());
        detail = agent.fetch_detail();
      } catch (const std::exception& e) {
        maintenance_log()->info("[repair] {} 详情读取失败，只写卡片信息: {}", data_id, e.what());
      }
      const std::string job_title = json_str(card, "job");
      const auto job = domains::hr::repo::find_job_by_title(job_title, tenant);
      // job_id is null when the title matches no job of this tenant. The preview and unread flag
      // are fixed because the card script reads neither.
      Json record = {{"data_id", data_id},
                     {"name", name},
                     {"job", job_title},
                     {"job_id", job ? (*job)["id"] : Json()},
                     {"time", json_str(card, "time")},
                     {"preview", ""},
                     {"has_unread", false},
                     {"base_info", detail.base_text},
                     {"work_items", detail.work_items}};
      domains::hr::repo::upsert_candidate(record, tenant);
      try {
        s.push(data_id, true);
      } catch (const std::exception& e) {
        maintenance_log()->warn("[repair] {} 飞书推送失败: {}", data_id, e.what());
      }
      maintenance_log()->info("[repair] {} ← {} (岗位={})", data_id, name, job_title);
      ++repaired;
    } catch (const std::exception& e) {
      maintenance_log()->warn("[repair] {} 失败: {}", data_id, e.what());
      ++failed;
    }
  }
  return {{"repaired", repaired}, {"skipped", skipped}, {"failed", failed}};
}

Json resume_download_pages(browser::BrowserAgent& agent, const std::vector<Json>& pending,
                           const MaintenanceServices& s) {
  // Keeps the order in which titles first appear, which the map would sort away: jobs B, A, B are
  // visited as B with two items, then A. Groups go by title alone, so one may mix tenants; the
  // scope is therefore opened per item.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Json>> groups;
  for (const Json& item : pending) {
    const std::string job = json_str(item, "job");
    if (!groups.count(job)) order.push_back(job);
    groups[job].push_back(item);
  }
  Json succeeded = Json::array(), no_button = Json::array(), failed = Json::array();
  // Takes a copy, so dropping tenant_id from the reported item leaves the pending one intact.
  auto public_item = [](Json item) {
    item.erase("tenant_id");
    return item;
  };
  for (const std::string& job : order) {
    try {
      // An empty title means no job filter. If the title cannot be selected, the filter is cleared
      // and the group is still worked through on the wider list.
      if (!agent.switch_job_filter(job.empty() ? std::nullopt : std::optional<std::string>(job)))
        agent.switch_job_filter(std::nullopt);
    } catch (const std::exception&) {
      try {
        agent.switch_job_filter(std::nullopt);
      } catch (const std::exception&) {
        // The list stays as it is.
      }
    }
    try {
      // A missing tab falls back to the "全部" filter. A script result that is not a boolean makes
      // get throw, which is caught below.
      if (!agent.evaluate(kMaintenanceResumeTabJs).get<bool>()) agent.switch_chat_filter("全部");
    } catch (const std::exception&) {
      // Errors ignored: the list stays as it is.
    }
    // Gives the list time to follow the filter and tab changes before the first candidate is
    // opened.
    s.pause(std::chrono::milliseconds(1500));
    for (const Json& item : groups[job]) {
      const std::string data_id = json_str(item, "data_id");
      context::TenantScope scope(json_str(item, "tenant_id", "default"));
      try {
        agent.open_candidate(data_id, json_str(item, "name"));
      } catch (const std::exception& e) {
        Json f = public_item(item);
        // The prefix tells which step failed: "open_candidate: " here, "download: " further down.
        f["reason"] = std::string("open_candidate: ") + e.what();
        failed.push_back(f);
        continue;
      }
      browser::ResumeDownloadResult r;
      try {
        r = agent.try_download_resume(data_id);
      } catch (const std::exception& e) {
        Json f = public_item(item);
        f["reason"] = std::string("download: ") + e.what();
        failed.push_back(f);
        continue;
      }
      // Both are required: a result marked successful but lacking a path is listed under
      // no_button, as is any unsuccessful result that did not throw.
      if (r.success && r.path) {
        domains::hr::repo::update_interaction(data_id, {{"resume_pdf_path", *r.path}});
        try {
          s.push(data_id, false);
        } catch (const std::exception&) {
          // A later mirror run picks it up.
        }
        Json ok = public_item(item);
        ok["pdf"] = *r.path;
        succeeded.push_back(ok);
      } else {
        no_button.push_back(public_item(item));
      }
      // Failed items leave through continue and so skip this pause.
      s.pause(std::chrono::milliseconds(800));
    }
  }
  try {
    // Both calls share one try, so if clearing the job filter throws, the chat filter is not
    // changed either.
    agent.switch_job_filter(std::nullopt);
    agent.switch_chat_filter("未读");
  } catch (const std::exception&) {
    // Leaving the filters as they are is harmless.
  }
  // ok is true even when every item failed; it means the run reached its end, and the counts tell
  // how the items fared.
  return {{"ok", true},
          {"pending", pending.size()},
          {"succeeded", succeeded.size()},
          {"no_button", no_button.size()},
          {"failed", failed.size()},
          {"detail", {{"succeeded", succeeded}, {"no_button", no_button}, {"failed", failed}}}};
}

Json screening_backfill_on_chrome(const std::vector<Json>& rows) {
  MaintenanceChrome chrome;
  return screening_backfill_pages(chrome.agent, rows,
                                  default_maintenance_services("screening_backfill"));
}

Json repair_orphans_on_chrome(const std::vector<Json>& rows) {
  MaintenanceChrome chrome;
  return repair_orphan_pages(chrome.agent, rows, default_maintenance_services("repair_orphans"));
}

Json backfill_resumes_on_chrome(const std::vector<Json>& pending) {
  // Taken before Chrome is attached and, being declared first, released only after the attachment
  // is gone.
  browser::LoopBoundLock::Guard guard(browser::global_browser_lock(), "backfill_resumes",
                                      core::CancelToken::none());
  MaintenanceChrome chrome;
  // This early result has no counts, so callers must look at ok before reading them.
  if (!browser::is_logged_in(chrome.takeover.page()))
    return {{"ok", false}, {"msg", "BOSS 未登录"}};
  return resume_download_pages(chrome.agent, pending, default_maintenance_services(""));
}

}  // namespace korvana::webapp
