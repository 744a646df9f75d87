// How the auto-invite engine reaches the recruiting site: it never drives a
// browser, it queues a text message or the site's native interview
// invitation as a pending action that a client executes. The queueing
// itself belongs to the server's auto-invite dispatch
// (dispatch.hpp), which the outlets use by default; an
// outlet left empty answers a refusal, so nothing is ever reported as sent.
//
// Dispatch result: {ok, status, action_id, reason}. `ok` is true only when
// the action is queued ("queued") or already pending/running/done
// ("duplicate_skipped"); refusals carry ok false and a status such as
// "skipped", "candidate_not_found", "rate_limited" or "unavailable".
//
//   set_invite_outlets({.send_message = my_send, .send_invitation = my_invite});
//   Json r = outlet_send_message({.data_id = "c1", .text = "您好", ...});
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::invite {

struct OutletMessageRequest {
  std::string data_id;
  std::string text;
  std::string tenant_id;
  std::string requester;
  std::optional<int64_t> session_id;
  bool skip_rate_check = false;
  std::optional<int64_t> boss_account_owner_user_id;
};

struct InterviewInvitationRequest {
  std::string data_id;
  std::string tenant_id;
  std::string job_title;
  std::string date;        // "YYYY-MM-DD"
  std::string start_time;  // "HH:MM"
  std::string end_time;
  std::string location;
  std::string note;
  bool online = false;
  std::string requester;
  std::optional<int64_t> session_id;
  bool prepare_only = false;  // fill the dialog, leave the card for HR
  std::optional<int64_t> boss_account_owner_user_id;
};

struct InviteOutlets {
  std::function<Json(const OutletMessageRequest&)> send_message;
  std::function<Json(const InterviewInvitationRequest&)> send_invitation;
};

// The default outlets: the server's auto-invite dispatch, which queues a
// "send_greeting" / "send_invite_interview_rpa" pending action after its
// session guard and send limits. An empty requester becomes "auto_invite".
InviteOutlets server_invite_outlets();

// Installs the outlets (an empty member answers invite_outlet_unavailable()).
// Thread-safe; calls in flight finish with the outlet they started with.
void set_invite_outlets(InviteOutlets outlets);
// Back to the defaults (server_invite_outlets()).
void reset_invite_outlets();

// Queue a text / an invitation through the installed outlet. An outlet that
// throws, or answers something that is not an object, gives ok false with
// status "error" and the reason. Never throws.
Json outlet_send_message(const OutletMessageRequest& request);
Json outlet_send_invitation(const InterviewInvitationRequest& request);

// The refusal of an outlet not yet installed:
// {ok: false, status: "unavailable", action_id: null, reason: "邀约发送通道未接入"}.
Json invite_outlet_unavailable();

}  // namespace korvana::domains::hr::invite
