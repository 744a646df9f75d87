// The site's interview invitation dialog on the chat page: open it (also
// over a candidate's earlier decline), fill job, type, address, note, date
// and times, then send it, leave it open for a person, only try it out, or
// cancel it so that the site leaves a pending card ("待发送") in the chat.
// confirm_prepared_invite sends such a pending card and checks that the
// invitation really went out.
//
// Contract: the caller has opened the right candidate's conversation, asked
// the send gate, and holds the account's page lock. Every click on a button
// or option is a human click and every pause a random human pause through
// the Pacer (tests inject one that records instead of sleeping). Failures
// answer `ok` false with an `error` text; page reads without a guard of
// their own and a screenshot folder that cannot be made raise to the caller.
//
//   InviteRequest r{.data_id = id, .job_title = "Java开发", .date_str = "2026-12-20",
//                   .start_time = "14:00", .dry_run = false};
//   InviteResult res = invite_interview(page, r);
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/rpa/pacing.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::invite {

struct InviteResult {
  bool ok = false;
  std::string data_id;
  std::optional<bool> dry_run;      // invite_interview only
  std::optional<std::string> mode;  // "keep_open_for_manual", "prepared", "confirm_prepared"
  std::optional<std::string> error;
  std::optional<std::string> note;
  std::optional<std::string> screenshot_path;
  std::optional<bool> has_prepared_card;
  std::optional<Json> diagnostic;
  std::optional<std::string> sent_at;  // UTC ISO text without zone
  std::optional<std::string> signal;   // "boss_success_dialog", "dialog_closed_verify"
  std::optional<Json> dialog_closed;
  std::optional<std::string> verify_status;
  // A refusal a person has to look at: its reason key (e.g.
  // "candidate_new_question_before_invite") and the hand-over flag.
  std::optional<std::string> reason;
  std::optional<bool> needs_human_review;
  // The send's click was guarded by a guard added after the page had
  // loaded (an adopted tab): the check after the click carried the proof
  // alone ("click_guard": "added_late" with a note).
  bool click_guard_added_late = false;
  // Another chat was open after the send's click: its row, and whether the
  // invitation was then found in the intended candidate's own chat, opened
  // again ("confirmed_in": "reopened_chat").
  std::optional<std::string> other_row_id;
  bool confirmed_after_reopen = false;
  // The invitation may have reached that other chat: what holding both
  // candidates for a person did ({held, created, failed, reason}).
  std::optional<Json> hold;

  // Only the fields that are set.
  Json to_json() const;
};

struct InviteRequest {
  std::string data_id{};
  std::string job_title{};
  std::string date_str{};    // "YYYY-MM-DD"
  std::string start_time{};  // "HH:MM"
  std::string end_time{};    // "HH:MM"; empty: one hour after the start
  std::string location{};    // empty: the site's address stays
  std::string note{};
  bool online = false;
  bool dry_run = true;
  // Empty: invite_screenshot_dir().
  std::string screenshot_dir{};
  bool keep_open_for_manual = false;
  bool prepare_only = false;
  // The chat-list row the candidate's open reached (OpenedChat::row_id).
  // Empty: the site id itself; an id from another source (mail, exam)
  // needs it, or nothing is sent.
  std::string expected_row_id{};
};

struct InviteOptions {
  // Null: default_pacer().
  Pacer* pacer = nullptr;
  core::CancelToken cancel = core::CancelToken::none();
  // Opens the intended candidate's chat again through the checked open
  // (the one that opened it first); throws when it cannot. Used when
  // another chat is open after the send's click, to look for the
  // invitation in the candidate's own chat. Null: not looked for, the
  // result asks a person.
  std::function<void(const core::CancelToken&)> reopen{};
};

// The folder of the filled-dialog screenshots: "invite_screenshots" under
// the user data root (created owner-only when first used).
std::string invite_screenshot_dir();

// The end time of an invitation: `end` when it is given and not before the
// start; else one hour after the start, or "" when that passes midnight
// (the day's pickers cannot show it). Both "HH:MM".
std::string invite_end_time(const std::string& start, const std::string& end);

// Checks the request's date and times (a start after 23:00 needs an end
// within the day); the error text, absent when fine.
std::optional<std::string> invite_request_error(const InviteRequest& r);

// The refusal when the chat list's selected row is not the candidate's:
// `expected_row` (the row the open reached) when given, else `data_id` for
// a site id. An id from another source without the row it was opened on is
// refused too: a name alone does not say which chat is open. Absent when
// the row is right. Both operations check it before opening anything and
// again right before the send.
std::optional<std::string> invite_selected_row_mismatch(const cdp::Page& page,
                                                        const std::string& data_id,
                                                        const core::CancelToken& cancel = core::CancelToken::none(),
                                                        const std::string& expected_row = "");

InviteResult invite_interview(const cdp::Page& page, const InviteRequest& request,
                              const InviteOptions& options = {});
// `expected_row`: as InviteRequest::expected_row_id.
InviteResult confirm_prepared_invite(const cdp::Page& page, const std::string& data_id,
                                     const InviteOptions& options = {}, const std::string& expected_row = "");

}  // namespace korvana::browser::invite
