// The chat-page part of the HR API's maintenance jobs, on a browser agent
// bound to the recruiter's chat page: reading screening answers back, giving
// orphan interactions their candidate row, and downloading missing resumes.
// Each reads the site only (nothing is sent) and runs candidates one after
// another, each in its own company; per-candidate failures are counted.
//
//   Json r = screening_backfill_pages(agent, rows, services);  // {updated, skipped, failed}
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "src/browser/agent/browser_agent.hpp"
#include "src/core/json.hpp"

namespace korvana::webapp {

struct MaintenanceServices {
  // Questions and candidate messages → {answers, passed, reason}.
  std::function<Json(const std::vector<std::string>&, const std::vector<std::string>&)> judge;
  // Pushes a candidate of the current tenant to Feishu (`force`); errors are the caller's.
  std::function<void(const std::string& data_id, bool force)> push;
  // Pauses between page steps (real sleeps by default).
  std::function<void(std::chrono::milliseconds)> pause;
  // Progress of the running record (index from 1, item).
  std::function<void(int64_t index, const std::string& item)> step;
};
MaintenanceServices default_maintenance_services(const std::string& progress_task);

// Chat filter "全部", the list scrolled to its end 8 times, then per row
// ({tenant_id, data_id, screening_questions_text}): the card, the candidate's
// last 15 messages, the judgement stored with its time. {updated, skipped, failed}.
Json screening_backfill_pages(browser::BrowserAgent& agent, const std::vector<Json>& rows,
                              const MaintenanceServices& s);
// Per orphan ({tenant_id, data_id}): the card's name, job and time, the
// candidate's detail, written as the candidate row. {repaired, skipped, failed}.
Json repair_orphan_pages(browser::BrowserAgent& agent, const std::vector<Json>& rows,
                         const MaintenanceServices& s);
// Per job title group: the job filter, the "已获取简历" tab, then each item
// ({tenant_id, data_id, name, job, status}) opened and its resume downloaded.
// {ok, pending, succeeded, no_button, failed, detail}.
Json resume_download_pages(browser::BrowserAgent& agent, const std::vector<Json>& pending,
                           const MaintenanceServices& s);

// The same three on the default Chrome of this machine (attached read
// only, brought to the chat page). They throw when Chrome cannot be
// attached or the chat page is a login or risk page.
Json screening_backfill_on_chrome(const std::vector<Json>& rows);
Json repair_orphans_on_chrome(const std::vector<Json>& rows);
Json backfill_resumes_on_chrome(const std::vector<Json>& pending);

}  // namespace korvana::webapp
