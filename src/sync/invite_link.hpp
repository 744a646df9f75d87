// The client's two calls into the server's invitation dialogues: which
// dialogue of a candidate is active, and what the site showed about an
// interview invitation. Blocking (5 s, the inbound push 8 s); both answer nothing when the
// server cannot be asked (no address or credential, failure, status other
// than 200) and never throw.
//
//   if (auto s = sync::get_active_invite_session("c1")) use((*s)["session_id"]);
//   sync::push_interview_response("c1", "declined", "拒绝了面试邀请");
#pragma once
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::sync {

// {session_id, status, rule_id} of the candidate's active dialogue
// (GET /api/sync/auto-invite/active-session); nothing when there is none.
std::optional<Json> get_active_invite_session(const std::string& data_id);

// POST /api/sync/auto-invite/interview-response {data_id, response, text};
// `response` is "accepted", "declined", "arrived" or "cancelled". The
// server's reply record, or nothing.
std::optional<Json> push_interview_response(const std::string& data_id,
                                            const std::string& response,
                                            const std::string& text);

// POST /api/sync/auto-invite/inbound-message {data_id, text, msg_hash,
// session_id} (8 s): a candidate's reply inside an invitation dialogue.
// The server's reply (with `status`), or nothing.
std::optional<Json> push_invite_inbound(const std::string& data_id, const std::string& text,
                                        const std::string& msg_hash, const Json& session_id);

}  // namespace korvana::sync
