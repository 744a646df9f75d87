// How the agent's site tools hand work to a desktop client: one pending
// action inserted straight into the action queue (`pending_action`) for the
// candidate, keyed by the agent run and the model's call (the tools'
// call_idempotency_key) so that a retried call finds the action it already
// queued instead of queueing a second one.
// The server never drives a browser; the client's executor claims the row,
// runs it behind the site's send gate and reports it.
//
// Also the checks the message tool makes before it queues anything: the
// greeting gate over the conversation the server holds and the queue.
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

namespace korvana::domains::hr::agent_tools {

struct SiteActionRequest {
  std::string tenant_id;
  std::string data_id;
  std::string action_type;
  Json payload = Json::object();
  std::string idempotency_key;  // at most 64 characters
  std::string requested_by;     // at most 64 characters
};

struct QueuedSiteAction {
  int64_t id = 0;
  std::string status;  // "pending" for a new row; the stored status when reused
  bool reused = false;
  std::string idempotency_key;
};

// Inserts one "pending" row (tenant, candidate, type, payload, requested_by,
// key) unless the tenant already holds a row with that key, whatever its
// status: then that row is answered with `reused` true. The look-up and the insert are one write transaction, so
// two retries racing each other still leave one row. Database errors
// propagate.
QueuedSiteAction queue_site_action(const SiteActionRequest& request);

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
