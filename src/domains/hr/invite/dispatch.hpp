// The one road by which the server's invitation logic asks a client to act
// on the recruiting site, and the one place where the client's report of
// such an act flows back into the invitation records.
//
// Outbound: each dispatch turns an intent into one pending action
// ("send_greeting", "send_invite_interview_rpa",
// "confirm_prepared_invite_rpa", "scan_inbound") after, in this order, the
// guard against sending into a taken-over or ended dialogue, the send limits
// (3 messages per candidate per 24 h, 5 per site-account owner per minute)
// and an idempotency key per action type. The key check and the insert run
// in one write transaction, so two callers can never both queue one key.
// Refusals are answers ({ok: false, status, reason}), never exceptions;
// database failures propagate.
//
// Inbound: on_action_completed keeps the interview record's invitation
// state and the dialogue session in step with what the client reported. It
// reads and writes in the current tenant and never throws.
//
//   auto r = send_invite_message({.data_id = "c1", .text = "您好", .tenant_id = "acme"});
//   if (r.status == "queued") ...
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/json.hpp"

namespace korvana::domains::hr::invite {

inline constexpr int kMaxMsgPerCandidatePerDay = 3;
inline constexpr int kMaxMsgPerTenantPerMinute = 5;
inline constexpr std::array<std::string_view, 8> kBlockAutoSendStatuses = {"human_takeover",
                                                                           "human_takeover_done",
                                                                           "ended_human_takeover",
                                                                           "ended_no_interest",
                                                                           "ended_completed",
                                                                           "abandoned",
                                                                           "failed",
                                                                           "interview_created"};

struct DispatchResult {
  bool ok = false;
  std::string
      status;  // "queued", "duplicate_skipped", "skipped", "rate_limited", "candidate_not_found"
  std::optional<int64_t> action_id;
  std::optional<std::string> reason;
  // {ok, status, action_id, reason}
  Json to_json() const;
};

struct InviteMessageRequest {
  std::string data_id = "";
  std::string text = "";
  std::string tenant_id = "";
  std::string requested_by = "auto_invite";
  std::optional<int64_t> session_id = std::nullopt;
  bool skip_rate_check = false;
  std::optional<int64_t> boss_account_owner_user_id = std::nullopt;
};
// A chat message ("send_greeting"): blank text, the session guard, an
// unknown or nameless candidate and the send limits refuse, in that order.
DispatchResult send_invite_message(const InviteMessageRequest& request);

struct InvitationCardRequest {
  std::string data_id = "";
  std::string tenant_id = "";
  std::string job_title = "";
  std::string date = "";        // "YYYY-MM-DD"
  std::string start_time = "";  // "HH:MM"
  std::string end_time = "";
  std::string location = "";
  std::string note = "";
  bool online = false;
  std::string requested_by = "auto_invite";
  std::optional<int64_t> session_id = std::nullopt;
  bool prepare_only = false;
  std::optional<int64_t> boss_account_owner_user_id = std::nullopt;
};
// The site's invitation card ("send_invite_interview_rpa"): date and start
// time required, the session guard applies, the send limits do not.
DispatchResult send_interview_invitation(const InvitationCardRequest& request);

// Sends a card left prepared on the site; no guard, no limits.
DispatchResult send_confirm_prepared_invite(
    std::string_view data_id, std::string_view tenant_id,
    std::string_view requested_by = "auto_invite", std::optional<int64_t> session_id = std::nullopt,
    std::optional<int64_t> boss_account_owner_user_id = std::nullopt);

// A scan of the chat for the candidate's latest message, at most once per
// session and five-minute bucket.
DispatchResult send_scan_inbound(std::string_view data_id, std::string_view tenant_id,
                                 int64_t session_id,
                                 std::string_view requested_by = "auto_invite_scan");

// Called by the action queue's result route once per reported result, after
// the action row is stored. Ignores other action types and payloads without
// a session or interview record. Never throws.
void on_action_completed(int64_t action_id, std::string_view action_type, std::string_view data_id,
                         const Json& payload, bool success,
                         const std::optional<std::string>& error = std::nullopt,
                         const Json& result_details = nullptr);

// ---- The steps, for the callers that reason about them ----

// The engine's own sends begin with "auto_invite".
bool is_auto_request(std::string_view requested_by);
// (blocked, reason): an engine send into a session whose status blocks
// automatic sends. A failed lookup lets the send through (logged).
std::pair<bool, std::string> session_blocks_auto_send(std::optional<int64_t> session_id,
                                                      std::string_view requested_by,
                                                      std::string_view tenant_id = {});
// (allowed, reason) over "send_greeting" actions of every tenant.
std::pair<bool, std::string> check_rate_limits(std::string_view data_id,
                                               std::optional<int64_t> boss_account_owner_user_id);
std::string make_dedup_key(std::string_view action_type, std::string_view data_id,
                           const Json& payload);
DispatchResult enqueue_action(std::string_view action_type, std::string_view data_id,
                              const Json& payload, std::string_view requested_by,
                              std::string_view tenant_id);
// (non_retryable, reason) of a failed invitation report.
std::pair<bool, std::string> is_non_retryable_invite_failure(
    const std::optional<std::string>& error, const Json& result_details);

}  // namespace korvana::domains::hr::invite
