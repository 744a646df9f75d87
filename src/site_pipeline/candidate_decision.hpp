// The per-candidate decision of a polling pass: for one row of a scope's
// chat list, what happens on the recruiting site this time. Cheap facts
// come first (local and server state, the list preview) and may skip the
// candidate before the page is touched; otherwise the conversation is
// opened and read, the stored status corrected from it, the resume kept on
// file, and at most one action taken, in a fixed order. The page is the
// authority for what happened in the conversation; the server snapshot
// outranks the local record.
//
// Interview facts (accepted, arrived, declined, cancelled) are taken only
// from the site's system notices in the opened conversation, never from a
// list preview or from what the candidate writes.
//
// Contract: a skip before any site action throws GatedSkip with its reason
// word; every other end is a normal return. Failures of the dispatched
// action propagate to the pass (its interruption handler). The caller holds
// the account's page lock.
//
//   try { process_one(ctx, i, cand, interaction, status, agent); }
//   catch (const GatedSkip& s) { mark_gated(s.reason()); }
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/browser/agent/browser_agent.hpp"
#include "src/core/json.hpp"
#include "src/site_pipeline/decision_services.hpp"
#include "src/site_pipeline/pass_context.hpp"

namespace korvana::site_pipeline {

// A candidate skipped before any site action; what() is the reason word.
class GatedSkip : public std::runtime_error {
 public:
  explicit GatedSkip(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

// The text contains one of the site's interview notices as the chat list
// shows them ("接受了面试邀请", "已到达面试现场", ...).
bool has_interview_system_marker(std::string_view text);
// The text begins with one of our-side or system prefixes ("[送达]", "已读",
// "简历请求已发送", "[面试取消]", ...).
bool has_our_side_prefix(std::string_view text);

// The preview of the row (trimmed) is a new message of the candidate: not
// empty, no our-side or system prefix, no interview system marker.
bool list_preview_is_candidate_inbound(const browser::UnreadItem& row);

// The list-only skip reason ("list_only_waiting_resume_request",
// "list_only_waiting_after_self_message") or nothing. The caller applies it
// only in an all-tab pass over a whole scope.
std::optional<std::string> list_only_skip_reason(const browser::UnreadItem& row,
                                                 const std::optional<std::string>& db_status);

// The snapshot's stand-in for an interview record, or nothing (see the
// .cpp for the rules).
std::optional<Json> interview_from_snapshot(const Json& server_state);

// Sends `candidate_action` {candidate_name, candidate_data_id, stage,
// detail, scope}; failures are ignored.
void push_candidate_action(PassContext& ctx, const browser::UnreadItem& row, std::string_view stage,
                           const Json& detail);

// Decides and acts for one candidate. `interaction` is the local record
// (may be absent); `db_status` the snapshot's stage, else the record's
// status.
void process_one(PassContext& ctx, int idx, const PassCandidate& candidate,
                 std::optional<Json> interaction, std::optional<std::string> db_status,
                 browser::BrowserAgent& agent,
                 const DecisionServices& services = default_decision_services());

}  // namespace korvana::site_pipeline
