// The rule-driven invitation engine (off unless ENABLE_AUTO_INVITE_ENGINE):
// per enabled invitation rule it picks evaluated candidates whose next
// action is an invitation, gives each a proposed interview time (anchor)
// within capacity, opens an invitation session and either sends an opening
// message (standard mode) or books the interview at once (quick mode); it
// also queues inbound scans for sessions waiting on the candidate, and a
// tick advances sessions whose next step is due.
//
// The operations it needs of the dialogue engine and the invitation
// dispatch are hooks (see InviteEngineHooks); by default they are the
// dialogue engine (dialogue_engine.hpp) and the server's dispatch
// (dispatch.hpp). A refused send removes the session it opened.
//
//   Json r = run_auto_invite_dispatch_once();   // every 60 s
//   Json t = run_auto_invite_tick_once();       // every 30 s
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::invite {

// One opening message handed to the invitation API.
struct InviteMessage {
  std::string data_id;
  std::string text;
  std::string tenant;
  std::string requested_by;
  int64_t session_id = 0;
  bool check_rate = true;
  std::optional<int64_t> owner_user_id;  // the site account's owner
};

struct InviteEngineHooks {
  // Books the interview for a quick-mode session and sends the site's
  // invitation: {action: "no_op" | "error" | "rpa_failed" | ..., reason}.
  std::function<Json(int64_t session_id, core::Timestamp confirmed_cn, const std::string& reply,
                     const std::string& reasoning, const std::string& tenant)>
      create_interview_and_notify;
  // Queues the opening message: {ok, reason}.
  std::function<Json(const InviteMessage&)> send_invite_message;
  // Queues a scan of the candidate's latest message: {status: "queued" | ...}.
  std::function<Json(const std::string& data_id, const std::string& tenant, int64_t session_id,
                     const std::string& requested_by)>
      send_scan_inbound;
  // Advances one due session: {action, ...}.
  std::function<Json(int64_t session_id, const std::string& tenant)> process_session_tick;
  // The RPA pause: nothing when not paused, else {remaining_seconds, reason}.
  std::function<std::optional<Json>()> pause_info;
};
// Installs the non-empty members of `hooks`; the others stay as they are
// (a member never installed keeps its default: the dialogue engine's
// create_interview_and_notify / process_session_tick, the dispatch's
// send_invite_message / send_scan_inbound, and no pause).
void set_invite_engine_hooks(InviteEngineHooks hooks);
// Back to the defaults.
void reset_invite_engine_hooks();

// {ok, dispatched, scanned_inbound} (see the job's description above).
Json run_auto_invite_dispatch_once();
// {ok, processed}.
Json run_auto_invite_tick_once();

// The opening text: "您好" + name + "，您应聘的「" + job + "」初筛已通过。想约您" +
// "MM月DD日（周X）HH:MM" + "面试，方便吗？如时间不合适，请告诉我您的时间。", scrubbed.
// Without a time, the fallback proposal time of `tenant`.
std::string build_opening_message(const std::string& candidate_name, const std::string& job_title,
                                  std::optional<core::Timestamp> suggested_cn,
                                  const std::string& tenant = "default");
// The text without the words that reveal an automated sender.
std::string scrub_ai_words(std::string text);
// The earliest hourly anchor of the tenant's enabled slots at least 2 hours
// from now within 7 days (no Sundays), else the next non-Sunday at 10:00.
core::Timestamp fallback_proposal_time(const std::string& tenant);

}  // namespace korvana::domains::hr::invite
