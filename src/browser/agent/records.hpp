// Plain records that cross the chat-page interface. Fields added later
// always carry a default, so an older peer keeps working. Each record maps
// to and from JSON with the field names as keys.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::browser {

// One row of the chat page's candidate list.
struct UnreadItem {
  std::string data_id;
  std::string name;
  std::string job;
  std::string time;
  std::string preview;
  bool has_unread = false;   // reserved: always false as read
  std::string unread_count;  // reserved: always empty as read
  std::string avatar_url;
};

struct CandidateDetail {
  std::string base_text;
  std::vector<std::string> work_items;
};

inline constexpr size_t kMaxMessageChars = 1000;

struct ConversationMessage {
  std::string text;  // trimmed, at most 1000 characters
  std::string role;  // "self", "candidate" or "system"
  bool is_self = false;
  bool is_system = false;
  // Builds a message with the flags following the role and the text cut to
  // 1000 characters.
  static ConversationMessage make(std::string text, std::string role);
};

struct StepsDone {
  bool greeting = false;
  bool request_resume = false;
  bool screening = false;
  bool invite_interview = false;
  bool rejection = false;
};

// Interview state read from a conversation.
struct InterviewState {
  std::string status = "none";  // "arrived", "declined", "cancelled", "accepted", "none"
  std::string evidence;         // first 300 characters of the matching text
  std::string role;
  std::string source;
  std::optional<bool> epoch_boundary_ignored;
  std::optional<std::string> epoch_boundary_text;
};

struct ConversationEpoch {
  int boundary_index = -1;    // latest job-change notice, -1 when none
  std::string boundary_text;  // at most 200 characters
};

struct CandidateSnapshot {
  StepsDone steps;
  bool has_resume = false;
  bool has_pending_encrypted = false;
  bool has_new_msg = false;
  bool encrypted_card_handled = false;
  std::optional<InterviewState> interview_state;
  std::optional<ConversationEpoch> conversation_epoch;
};

// Resume-failure reason codes.
inline constexpr const char* RESUME_FAIL_NO_BUTTON = "no_attach_button";
inline constexpr const char* RESUME_FAIL_NO_PDF_URL = "no_pdf_url_captured";
inline constexpr const char* RESUME_FAIL_HTTP = "http_error";
inline constexpr const char* RESUME_FAIL_TOO_SMALL = "body_too_small";
inline constexpr const char* RESUME_FAIL_OTHER = "other";

struct ResumeDownloadResult {
  bool success = false;
  std::optional<std::string> path;
  std::optional<std::string> reason;
  std::optional<long long> bytes_size;
};

void to_json(Json& j, const UnreadItem& v);
void from_json(const Json& j, UnreadItem& v);
void to_json(Json& j, const CandidateDetail& v);
void from_json(const Json& j, CandidateDetail& v);
void to_json(Json& j, const ConversationMessage& v);
void from_json(const Json& j, ConversationMessage& v);
void to_json(Json& j, const StepsDone& v);
void from_json(const Json& j, StepsDone& v);
void to_json(Json& j, const InterviewState& v);
void from_json(const Json& j, InterviewState& v);
void to_json(Json& j, const ConversationEpoch& v);
void from_json(const Json& j, ConversationEpoch& v);
void to_json(Json& j, const CandidateSnapshot& v);
void from_json(const Json& j, CandidateSnapshot& v);
void to_json(Json& j, const ResumeDownloadResult& v);
void from_json(const Json& j, ResumeDownloadResult& v);

}  // namespace korvana::browser
