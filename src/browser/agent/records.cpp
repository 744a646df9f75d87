/*
 * Converts the chat-page records to and from JSON through the to_json and from_json pairs that
 * nlohmann's library finds by argument type, which is also how the records nested in a snapshot
 * are converted. Reading is strict for keys fetched with at() or req_str, which throw when the key
 * is missing, and tolerant for optionals, which become empty. A new field has to be added to both
 * functions of its pair, or it is lost on the way across.
 */
#include "src/browser/agent/records.hpp"

#include "src/core/text.hpp"

namespace korvana::browser {

namespace {

// Leaves the key out when the value is empty instead of writing null. The target must already be
// an object, so callers assign the fixed fields first.
template <class T>
void opt_to(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

template <class T>
void opt_from(const Json& j, const char* key, std::optional<T>& v) {
  auto it = j.find(key);
  // A missing key and an explicit null mean the same. The reset matters when a record is reused:
  // an earlier value would otherwise survive. A present value of the wrong type still throws.
  if (it == j.end() || it->is_null()) {
    v.reset();
  } else {
    v = it->template get<T>();
  }
}

// Required field: throws nlohmann's out_of_range when absent.
std::string req_str(const Json& j, const char* key) { return j.at(key).get<std::string>(); }

}  // namespace

ConversationMessage ConversationMessage::make(std::string text, std::string role) {
  ConversationMessage m;
  // Trimming comes before the cut so that leading blanks do not use up the limit: 5 spaces and
  // 1000 letters keep all 1000 letters.
  m.text = core::utf8_prefix(core::trim(text), kMaxMessageChars);
  m.role = std::move(role);
  m.is_self = m.role == "self";
  m.is_system = m.role == "system";
  return m;
}

void to_json(Json& j, const UnreadItem& v) {
  j = {{"data_id", v.data_id}, {"name", v.name}, {"job", v.job}, {"time", v.time},
       {"preview", v.preview}, {"has_unread", v.has_unread}, {"unread_count", v.unread_count},
       {"avatar_url", v.avatar_url}};
}
void from_json(const Json& j, UnreadItem& v) {
  // All eight keys are required, even has_unread and unread_count, which hold no information as
  // read, so a writer that drops them makes this throw.
  v.data_id = req_str(j, "data_id");
  v.name = req_str(j, "name");
  v.job = req_str(j, "job");
  v.time = req_str(j, "time");
  v.preview = req_str(j, "preview");
  v.has_unread = j.at("has_unread").get<bool>();
  v.unread_count = req_str(j, "unread_count");
  v.avatar_url = req_str(j, "avatar_url");
}

void to_json(Json& j, const CandidateDetail& v) {
  j = {{"base_text", v.base_text}, {"work_items", v.work_items}};
}
void from_json(const Json& j, CandidateDetail& v) {
  v.base_text = req_str(j, "base_text");
  // The default covers a missing key only; a null work_items throws.
  v.work_items = j.value("work_items", std::vector<std::string>{});
}

void to_json(Json& j, const ConversationMessage& v) {
  j = {{"text", v.text}, {"role", v.role}, {"is_self", v.is_self}, {"is_system", v.is_system}};
}
void from_json(const Json& j, ConversationMessage& v) {
  // The flags in the JSON are ignored and derived again from the role, so they cannot disagree
  // with it: role "self" with is_self false is read as is_self true. The text limit is applied
  // again as well.
  v = ConversationMessage::make(req_str(j, "text"), req_str(j, "role"));
}

void to_json(Json& j, const StepsDone& v) {
  j = {{"greeting", v.greeting}, {"request_resume", v.request_resume}, {"screening", v.screening},
       {"invite_interview", v.invite_interview}, {"rejection", v.rejection}};
}
void from_json(const Json& j, StepsDone& v) {
  v.greeting = json_bool(j, "greeting");
  v.request_resume = json_bool(j, "request_resume");
  v.screening = json_bool(j, "screening");
  v.invite_interview = json_bool(j, "invite_interview");
  v.rejection = json_bool(j, "rejection");
}

void to_json(Json& j, const InterviewState& v) {
  j = {{"status", v.status}, {"evidence", v.evidence}, {"role", v.role}, {"source", v.source}};
  opt_to(j, "epoch_boundary_ignored", v.epoch_boundary_ignored);
  opt_to(j, "epoch_boundary_text", v.epoch_boundary_text);
}
void from_json(const Json& j, InterviewState& v) {
  // The fallback repeats the struct's own default, so an object without a status reads as no
  // interview state.
  v.status = json_str(j, "status", "none");
  v.evidence = json_str(j, "evidence");
  v.role = json_str(j, "role");
  v.source = json_str(j, "source");
  opt_from(j, "epoch_boundary_ignored", v.epoch_boundary_ignored);
  opt_from(j, "epoch_boundary_text", v.epoch_boundary_text);
}

void to_json(Json& j, const ConversationEpoch& v) {
  j = {{"boundary_index", v.boundary_index}, {"boundary_text", v.boundary_text}};
}
void from_json(const Json& j, ConversationEpoch& v) {
  // -1 stands for no boundary; falling back to 0 would point at the first message instead.
  v.boundary_index = static_cast<int>(json_int(j, "boundary_index", -1));
  v.boundary_text = json_str(j, "boundary_text");
}

void to_json(Json& j, const CandidateSnapshot& v) {
  j = {{"steps", v.steps}, {"has_resume", v.has_resume}, {"has_pending_encrypted", v.has_pending_encrypted},
       {"has_new_msg", v.has_new_msg}, {"encrypted_card_handled", v.encrypted_card_handled}};
  opt_to(j, "interview_state", v.interview_state);
  opt_to(j, "conversation_epoch", v.conversation_epoch);
}
void from_json(const Json& j, CandidateSnapshot& v) {
  // These four keys are required, so an incomplete snapshot fails loudly instead of passing as a
  // candidate without a resume or new message.
  v.steps = j.at("steps").get<StepsDone>();
  v.has_resume = j.at("has_resume").get<bool>();
  v.has_pending_encrypted = j.at("has_pending_encrypted").get<bool>();
  v.has_new_msg = j.at("has_new_msg").get<bool>();
  v.encrypted_card_handled = json_bool(j, "encrypted_card_handled");
  opt_from(j, "interview_state", v.interview_state);
  opt_from(j, "conversation_epoch", v.conversation_epoch);
}

void to_json(Json& j, const ResumeDownloadResult& v) {
  // A failed download with only a reason becomes {"success": false, "reason": "http_error"}, with
  // no path or bytes_size key.
  j = {{"success", v.success}};
  opt_to(j, "path", v.path);
  opt_to(j, "reason", v.reason);
  opt_to(j, "bytes_size", v.bytes_size);
}
void from_json(const Json& j, ResumeDownloadResult& v) {
  v.success = j.at("success").get<bool>();
  opt_from(j, "path", v.path);
  opt_from(j, "reason", v.reason);
  opt_from(j, "bytes_size", v.bytes_size);
}

}  // namespace korvana::browser
