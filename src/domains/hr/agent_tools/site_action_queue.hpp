// How the agent's site tools hand work to a desktop client: one pending
// action inserted straight into the action queue (`pending_action`) for the
// candidate, keyed by the agent run, the model's call, the tool, the
// candidate and the call's arguments (the tools' call_idempotency_key) so
// that a retried call finds the action it already queued instead of
// queueing a second one.
// The server never drives a browser; the client's executor claims the row,
// runs it behind the site's send gate and reports it.
//
// Also the gates of the outward actions, run inside the insert's write
// transaction so that two calls racing each other can never both pass:
// one pending message, one pending or recently done invitation of a slot,
// one pending resume accept and one pending scan per candidate. And the
// server's count of the queued actions that use up a daily quota.
//
//   auto q = queue_site_action({.tenant_id = "acme", .data_id = "c1",
//                               .action_type = "send_greeting", .payload = {{"text", "您好"}},
//                               .idempotency_key = key, .requested_by = "agent_run:9f2c..."});
//   // q.id, q.status ("pending"), q.reused (false the first time)
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"
#include "src/domains/hr/repository/interactions.hpp"

namespace korvana::domains::hr::agent_tools {

struct SiteActionRequest {
  std::string tenant_id;
  std::string data_id;
  std::string action_type;
  Json payload = Json::object();
  std::string idempotency_key;  // at most 64 characters
  std::string requested_by;     // at most 64 characters
  // Run the type's gate (site_action_gate_refusal) before the insert.
  bool gated = false;
  // The daily quota this action uses up ("send_message"), if any: the
  // quota guard runs again before the insert, so that runs acting at one
  // instant cannot queue past the cap between their early checks.
  std::optional<std::string> quota_action;
  // The agent run queueing it: nothing is queued once the run is marked
  // cancelled (the refusal is kRunCancelledActionError).
  std::optional<std::string> agent_run_id;
};

struct QueuedSiteAction {
  int64_t id = 0;       // 0 when refused
  std::string status;  // "pending" for a new row; the stored status when reused
  bool reused = false;
  std::string idempotency_key;
  // The gate's or the quota's refusal; nothing was queued.
  std::optional<std::string> refusal;
};

// Inserts one "pending" row (tenant, candidate, type, payload, requested_by,
// key) unless the tenant already holds a row with that key, whatever its
// status: then that row is answered with `reused` true. Otherwise the
// run's cancel mark, the request's quota (agent::quota_guard, whose count reads inside this
// transaction) and, for a gated request, the type's gate run first and
// their refusal is answered instead of a row. Look-up, quota, gate and
// insert are one write transaction, so calls racing each other still leave
// one row per gate and never pass the daily cap. Database errors propagate.
QueuedSiteAction queue_site_action(const SiteActionRequest& request);

// The gate of one outward action of the candidate, or nothing when the
// action may be queued:
// - "send_greeting": greeting_gate_refusal over the payload's `text`;
// - "send_invite_interview_rpa": another invitation of the candidate is
//   pending or running, or one for the same date and start time was done
//   within the last hour (another slot, a reschedule, goes out);
// - "accept_encrypted_resume", "scan_state_bundle": one of that type is
//   already pending.
// Other types pass.
std::optional<std::string> site_action_gate_refusal(std::string_view tenant_id,
                                                    std::string_view data_id,
                                                    std::string_view action_type,
                                                    const Json& payload);

// The tenant's queued actions that count towards today's daily quota
// `action`, whoever queued them: every row "pending" or "running", whenever
// it was queued (it can still go out today), and rows "done" since China
// midnight by `completed_at`; "failed", "needs_payment" and "cancelled"
// rows count nothing. "send_message" counts
// "send_greeting", "send_invite_interview_rpa" (not with `prepare_only`
// true), "confirm_prepared_invite_rpa" and "send_rejection";
// "request_resume" counts "request_resume"; other actions count nothing.
int64_t queued_today_count(std::string_view action, std::string_view tenant_id);

// The daily quota test of the server, which queues site actions rather than
// logging them: `used` is repo::today_count plus queued_today_count, the
// limit repo::daily_limit. Dry-run mode answers as repo::quota_ok does.
repo::QuotaAnswer server_quota_ok(std::string_view action, std::string_view tenant_id);

// The tenant's row with this key, if any.
std::optional<Json> find_site_action(std::string_view tenant_id, std::string_view key);

// The greeting gate of a follow-up message, over the tenant's stored
// conversation of the candidate (newest 50 messages) and its queue. The
// refusal text, or nothing when the message may go:
// - a "send_greeting" of the candidate still pending or running: ours is
//   already the latest message;
// - our side already sent a message holding the text's first 12 characters
//   (blanks removed);
// - our last message comes after the candidate's last one (or the candidate
//   never wrote after it).
// A first message (nothing of ours stored) passes.
std::optional<std::string> greeting_gate_refusal(std::string_view tenant_id,
                                                 std::string_view data_id, std::string_view text);

}  // namespace korvana::domains::hr::agent_tools
