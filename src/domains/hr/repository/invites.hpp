// Automatic interview invitation: the HR users' rules (`auto_invite_rules`),
// the invitation dialogues with candidates (`auto_invite_sessions`) and the
// tenant's weekly interview hours (`available_time_slots`).
//
// Records carry every column under its name in table order: booleans as
// booleans, times as ISO text or null, a rule's `job_ids` and a dialogue's
// `transcript` decoded to lists (an empty list when the text is empty or not
// JSON). A dialogue's `suggested_time`/`confirmed_time` are China wall-clock
// times; a slot's `start_time`/`end_time` are China "HH:MM" text; `weekday`
// is 0 (Monday) to 6, null meaning Monday to Friday.
//
// Updates write the given values exactly, nulls included (a null clears the
// column); names the table lacks, `id` and `tenant_id` are ignored.
//
//   auto s = repo::create_invite_session(rule_id, "c1", job_id);
//   repo::append_session_message(json_int(s, "id"), "bot", "您好，约个面试？");
//   repo::update_invite_session(json_int(s, "id"), {{"status", "waiting_reply"}});
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::auth {
struct SqlCondition;
}

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::hr::repo {

// Dialogue statuses after which a dialogue is no longer the candidate's
// active one. "human_takeover" is open: HR holds the dialogue.
inline constexpr std::array<std::string_view, 7> kFinalInviteSessionStatuses = {
    "abandoned",         "failed",
    "interview_created", "human_takeover_done",
    "ended_no_interest", "ended_human_takeover",
    "ended_completed"};
bool is_final_invite_session_status(std::string_view status);

// ---- Rules ----

// The tenant's rules (of one owner when given), newest id first; the
// "__auto_mode__" switch rows are listed like any other rule.
std::vector<Json> list_auto_invite_rules(std::optional<int64_t> owner_user_id = std::nullopt,
                                         std::string_view tenant_id = {});
std::optional<Json> get_auto_invite_rule(int64_t rule_id, std::string_view tenant_id = {});
// Inserts the rule (`fields` are column values; a `job_ids` list is stored as
// JSON text) and returns its record. A field that is not a column throws
// std::invalid_argument.
Json create_auto_invite_rule(int64_t owner_user_id, std::string_view name,
                             const Json& fields = Json::object(), std::string_view tenant_id = {});
// False when `fields` is empty or the rule is absent; else writes the known
// columns, stamps updated_at and gives true.
bool update_auto_invite_rule(int64_t rule_id, const Json& fields, std::string_view tenant_id = {});
bool delete_auto_invite_rule(int64_t rule_id, std::string_view tenant_id = {});

// ---- Dialogues ----

// The candidate's newest (highest id) dialogue whose status is not final.
std::optional<Json> get_active_invite_session(std::string_view data_id,
                                              std::string_view tenant_id = {});
std::optional<Json> get_active_invite_session(storage::Connection& c, std::string_view data_id,
                                              std::string_view tenant_id);

struct InviteSessionFilter {
  std::optional<std::string> status{};
  std::optional<int64_t> rule_id{};
  int limit = 100;
};
// The tenant's dialogues, newest id first.
std::vector<Json> list_invite_sessions(const InviteSessionFilter& filter = {},
                                       std::string_view tenant_id = {});
// The same list cut to the dialogues whose candidate row passes `visible`
// (a condition over the `candidates` columns, as
// candidate_visibility_filter gives it; a dialogue without a candidate row
// meets it with null columns).
std::vector<Json> list_visible_invite_sessions(const InviteSessionFilter& filter,
                                               const auth::SqlCondition& visible,
                                               std::string_view tenant_id = {});
std::optional<Json> get_invite_session(int64_t session_id, std::string_view tenant_id = {});
// The tenant's dialogues still going (none of the ended or handed-over
// statuses) as stored rows, the latest message first (dialogues without one
// last), then highest id; at most `limit`.
std::vector<Json> open_invite_session_rows(int64_t limit, std::string_view tenant_id = {});

// A new dialogue in status "initiated"; its record.
Json create_invite_session(std::optional<int64_t> rule_id, std::string_view data_id,
                           std::optional<int64_t> job_id, std::string_view tenant_id = {});

// Appends {role, text, ts (UTC ISO, now)} to the transcript and stamps
// last_message_at and updated_at, reading and writing in one write
// transaction. False when the dialogue is absent, and also when its stored
// transcript is non-empty text that is not a JSON list: that text is kept as
// it is (logged), nothing is appended. The role is not checked.
bool append_session_message(int64_t session_id, std::string_view role, std::string_view text,
                            std::string_view tenant_id = {});

// False when `fields` is empty or the dialogue is absent; else writes the
// known columns, stamps updated_at and gives true.
bool update_invite_session(int64_t session_id, const Json& fields, std::string_view tenant_id = {});
bool update_invite_session(storage::Connection& c, int64_t session_id, const Json& fields,
                           std::string_view tenant_id);

// ---- Time slots ----

// Weekday ascending (slots without weekday first), then start time.
std::vector<Json> list_available_time_slots(bool enabled_only = false,
                                            std::string_view tenant_id = {});
// An enabled slot; its record.
Json create_time_slot(std::optional<int> weekday, std::string_view start_time,
                      std::string_view end_time, std::optional<int64_t> created_by = std::nullopt,
                      std::optional<std::string> note = std::nullopt,
                      std::string_view tenant_id = {});
bool update_time_slot(int64_t slot_id, const Json& fields, std::string_view tenant_id = {});
bool delete_time_slot(int64_t slot_id, std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
