// Puts a job record onto the recruiting site through its own job form, in
// the recruiter's Chrome, paced like a person: publish_job creates a posting
// and classifies what the site answered; edit_published_job applies changed
// fields to a published job.
//
// Contract: the caller holds the account's page (browser session lock) with
// the job owner's login. Both work on that one page, never open a tab and
// leave it on the site's job pages. A failed field step never throws; a
// failed navigation to the job list and a failing page script of the keyword
// step (publish) or of the edit flow propagate. Focus emulation is switched
// on for the form's dialogs and off again on every way out.
//
//   PublishOptions o;
//   o.dry_run = true;
//   o.owner_user_id = 7;
//   o.cdp_url = lease.cdp_url();
//   PublishResult r = publish_job(page, job_record, o);
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/publish/category_keywords.hpp"
#include "src/browser/publish/publish_rules.hpp"
#include "src/browser/publish/salary_perception.hpp"
#include "src/browser/rpa/pacing.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::publish {

struct PublishOptions {
  // Asked by the caller (the action's flag); a stored DRY_RUN setting of the
  // tenant decides over it.
  bool dry_run = false;
  Pacer* pacer = nullptr;  // null: default_pacer()
  core::CancelToken cancel = core::CancelToken::none();
  PublishChatFn chat;  // empty: the chat client
  DecideFn decide;     // empty: the LLM decide step
  // Folder of dry-run screenshots; empty: "data" under the user data root.
  std::string screenshot_dir;
  // The site account's owner and the DevTools address of the page's
  // Chrome. Publishing is public and may be paid: it runs only when that
  // Chrome's login is established as this owner's (cookie ownership);
  // without an owner it never runs.
  std::optional<int64_t> owner_user_id;
  std::string cdp_url;
};

// "" when the options' owner may publish on their Chrome, else the refusal
// ("owner_unverified: ...").
std::string publish_outbound_refusal(const PublishOptions& options);

// The dry run in force: a requested dry run always is one; the DRY_RUN
// setting (tenant settings, environment, config.env, .env) or a
// process-wide forced dry run can only turn it on, never off.
bool effective_dry_run(bool requested);

PublishResult publish_job(const cdp::Page& page, const Json& job, const PublishOptions& options = {});

// {"ok", "boss_part_time_job_id", "applied_updates", "errors", "scaffold",
//  "success_signal", "error"?, "not_applied"?, "saved"?}. It edits only the
// card whose id equals the id, only under the owner's established login
// (the publisher's gate), never saves when a change it applies could not be
// applied, and counts the save only on a success text that appeared after
// the click with no failure text beside it.
Json edit_published_job(const cdp::Page& page, const std::string& boss_part_time_job_id, const Json& updates,
                        const PublishOptions& options = {});

}  // namespace korvana::browser::publish
