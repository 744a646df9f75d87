// Executes one claimed action of the server's queue on this client: the
// owner routing and session of candidate actions, and the job publishing,
// job editing and the two batch actions that work without one candidate.
// Every refusal and failure comes back as {success false, error}; the
// action poll reports it.
//
//   Json r = scheduler::execute_action("publish_job", "job:7", payload, cancel);
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {
class BrowserAgent;
struct InjectResult;
}
namespace korvana::browser::cdp {
class Page;
}

namespace korvana::scheduler {

struct BossPollArgs;

// The browser of one site account while its session is held.
class ExecutorSite {
 public:
  virtual ~ExecutorSite() = default;
  // Makes the Chrome hold `owner`'s login and answers the outcome ("noop",
  // "swap" or "failed" with its reason; browser::owner_ensured tells whether
  // it holds). Throws OwnerMismatchError when the Chrome holds another
  // owner's login and `force_swap` is false.
  virtual browser::InjectResult ensure_account(int64_t owner, bool force_swap) = 0;
  // Brings the page to the site's chat list; throws BossCookieExpired,
  // BossRiskTriggered or another error.
  virtual void ensure_boss_chat() = 0;
  // Throws BossCookieExpired when the page shows the site's login check.
  virtual void check_login_redirect() = 0;
  // The publisher's answer (ok, error, needs_payment, ...); it publishes
  // only when this Chrome's login is established as `owner`'s.
  virtual Json publish_job(const Json& job, bool dry_run, int64_t owner) = 0;
  // The editor's answer (ok, error); it saves only when this Chrome's
  // login is established as `owner`'s.
  virtual Json edit_published_job(const std::string& site_job_id, const Json& updates, int64_t owner) = 0;
  // "" when it cannot be read.
  virtual std::string current_url() = 0;
  // The page, when a real Chrome stands behind the site.
  virtual const browser::cdp::Page* page() const = 0;
  // The DevTools address of the account's own Chrome ("": the
  // CHROME_CDP_URL setting): reads, clicks and sends on the page, and the
  // owner gate, use that Chrome and no other.
  virtual std::string cdp_url() const { return ""; }
};

// The handler of one candidate action type, run with the candidate's chat
// open.
using CandidateHandler =
    std::function<Json(ExecutorSite& site, browser::BrowserAgent& agent, const std::string& type,
                       const std::string& data_id, const Json& payload, int64_t owner,
                       const std::string& candidate_name, const core::CancelToken& cancel)>;

struct ExecutorHooks {
  // Holds the session of server account `sid` (nothing: the default
  // session) while `fn` runs; released however `fn` ends.
  std::function<void(std::optional<int64_t> sid, const std::string& label,
                     const core::CancelToken& cancel, const std::function<void(ExecutorSite&)>& fn)>
      with_site;
  // The candidate action's own steps once the owner's chat page stands:
  // a `browser.*` primitive, or the chat view, leftover dialogs, the guard,
  // opening and asserting the candidate, progress, event and the type's
  // handler. Default: detail::candidate_action_steps_with the installed
  // candidate_handler.
  std::function<Json(ExecutorSite& site, const std::string& type, const std::string& data_id,
                     const Json& payload, int64_t owner, const core::CancelToken& cancel)>
      candidate_steps;
  // The handler of one candidate action type. Default: {success false, "不支持的 action_type: <type>"}.
  CandidateHandler candidate_handler;
  // The job publisher on a page, with the dry-run switch, the account's
  // owner and the page's DevTools address as arguments. Default:
  // LocalBrowserAgent::publish_job for that owner with `dry_run` in the
  // record.
  std::function<Json(const browser::cdp::Page& page, const Json& job, bool dry_run, int64_t owner,
                     const std::string& cdp_url)>
      publisher;
  // The job editor on a page, with the account's owner and the page's
  // DevTools address. Default: LocalBrowserAgent::edit_published_job for
  // that owner.
  std::function<Json(const browser::cdp::Page& page, const std::string& site_job_id, const Json& updates,
                     int64_t owner, const std::string& cdp_url)>
      editor;
  // Stops the client's scheduler; its message. Default: stop_scheduler().
  std::function<Json()> stop_scheduler;
  // One polling pass of the pipeline. Default: job_boss_poll.
  std::function<Json(const BossPollArgs&, const core::CancelToken&)> boss_poll;
};
// Members left empty keep their defaults.
void set_executor_hooks(ExecutorHooks hooks);
void reset_executor_hooks_for_tests();
// The handler used when the installed hooks name none (the candidate
// pipeline installs its handlers here at start-up); empty: the refusal.
void set_default_candidate_handler(CandidateHandler handler);

// The owner whose login a candidate action must use: the payload's, else
// the owner of the candidate's job, else the only owner of the tenant's
// active site accounts. `refusal` holds the failed result when no single
// owner can be named (none, several, or the listing failed).
struct ActionOwner {
  std::optional<int64_t> owner;
  Json refusal;
};
ActionOwner resolve_action_owner(const std::string& data_id, const Json& payload);

namespace detail {
// The steps after the login checks (see ExecutorHooks::candidate_steps)
// with the given type handler; needs a site with a page.
Json candidate_action_steps_with(ExecutorSite& site, const std::string& type, const std::string& data_id,
                                 const Json& payload, int64_t owner, const core::CancelToken& cancel,
                                 const CandidateHandler& handler);
}  // namespace detail

// Progress label and "candidate_action" event stage of an action type
// (stage "" when the type pushes no event).
std::string action_progress_label(const std::string& type);
std::string action_event_stage(const std::string& type, const Json& payload);

// The pre-action guard: the refusal text when the candidate's round-1
// interview record or an inactive job forbids the action, else "".
std::string candidate_action_guard(const std::string& type, const std::string& data_id);

// `browser.*` primitives: the allow-list and the fail-closed write gate
// (refusal text or ""; a held candidate is no refusal: its write answers
// the held skip answer); which of them write is repo::is_writing_primitive.
bool is_browser_primitive(const std::string& name);
std::string coarse_write_block_reason(const std::string& data_id, const std::string& tenant_id);

// Runs one claimed action: a job or batch type of executor_job_action_types()
// here, anything else as a candidate action (a `browser.*` primitive or a
// type of the installed candidate handler).
Json execute_action(const std::string& action_type, const std::string& data_id, const Json& payload,
                    const core::CancelToken& cancel);
// The types execute_action runs without a candidate's chat.
std::vector<std::string> executor_job_action_types();

Json execute_publish_job(const std::string& data_id, const Json& payload, const core::CancelToken& cancel);
Json execute_edit_published_job(const std::string& data_id, const Json& payload,
                                const core::CancelToken& cancel);
Json execute_process_one_candidate(const std::string& data_id, const Json& payload,
                                   const core::CancelToken& cancel);
Json execute_process_candidates(const std::string& data_id, const Json& payload,
                                const core::CancelToken& cancel);

}  // namespace korvana::scheduler
