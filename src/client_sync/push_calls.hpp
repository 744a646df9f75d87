// The client's single calls to the cloud server, made at the moment
// something happens on the site: the invitation dialogue (look-up, a
// candidate's answer to an invitation, an inbound message), a conversation
// upload and a resume upload.
//
// None throws for a network or server failure: each logs a warning and
// returns nothing. Without a server address or credential each returns
// nothing at once, without a request. Only the conversation and the resume
// file retry (3 attempts, waits of 1 s and 2 s).
//
//   if (auto s = client_sync::get_active_invite_session(data_id)) leave_to_dialogue(*s);
//   auto reply = client_sync::push_resume_file(data_id, "/tmp/cv.pdf");
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::client_sync {

// GET /api/sync/auto-invite/active-session?data_id=: the reply
// {session_id, status, rule_id} when its session_id is set.
std::optional<Json> get_active_invite_session(
    const std::string& data_id, std::chrono::seconds timeout = std::chrono::seconds(5));

// POST /api/sync/auto-invite/interview-response {data_id, response, text};
// `response` one of "accepted", "declined", "arrived", "cancelled".
std::optional<Json> push_interview_response(const std::string& data_id, const std::string& response,
                                            const std::string& text = "",
                                            std::chrono::seconds timeout = std::chrono::seconds(5));

// POST /api/sync/auto-invite/inbound-message {data_id, text, msg_hash,
// session_id}.
std::optional<Json> push_invite_inbound(const std::string& data_id, const std::string& text,
                                        const std::string& msg_hash, int64_t session_id,
                                        std::chrono::seconds timeout = std::chrono::seconds(8));

// POST /api/sync/conversation {data_id, tenant_id, messages}; `messages` a
// list of {role ("self", "candidate" or "system"), text}. An empty list
// sends nothing.
std::optional<Json> push_conversation(const std::string& data_id, const Json& messages,
                                      const std::optional<std::string>& tenant_id = std::nullopt,
                                      std::chrono::seconds timeout = std::chrono::seconds(8));

// POST /api/sync/resume as multipart (field data_id, file part `file` as
// application/pdf). A missing file sends nothing.
std::optional<Json> push_resume_file(const std::string& data_id,
                                     const std::filesystem::path& local_path,
                                     std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace korvana::client_sync
