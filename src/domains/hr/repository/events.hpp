// The two append-only logs of a candidate: the event timeline (`events`)
// and the conversation (`candidate_messages`). Nothing here changes or
// deletes a row of either log; in dry-run mode neither writer writes.
//
// Stored event record (list_events), keys in order: id, data_id, event_type,
// payload (decoded; the stored text when it is not JSON; null when empty),
// parent_event_id, correlation_id, target, from_stage, to_stage, success,
// error, duration_ms, created_at (ISO or null).
// Stored message record (list_candidate_messages), keys in order: id, role,
// text, msg_hash, triggered_by_event_id, boss_ts, created_at (times ISO or
// null).
//
//   auto cid = repo::new_correlation_id();
//   auto ev = repo::write_event({.event_type = "ai_decision_made", .data_id = "c1",
//                                .payload = {{"decision", "reply"}}, .correlation_id = cid});
//   repo::append_candidate_message({.data_id = "c1", .role = "bot", .text = "您好",
//                                   .msg_hash = "9f2c…", .triggered_by_event_id = ev});
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::auth {
struct SqlCondition;
}

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::hr::repo {

struct NewEvent {
  std::string event_type{};  // required
  std::optional<std::string> data_id{};
  Json payload{};  // a map; null or {} is stored as null
  std::optional<int64_t> parent_event_id{};
  std::optional<std::string> correlation_id{};
  std::optional<std::string> target{};
  std::optional<std::string> from_stage{};
  std::optional<std::string> to_stage{};
  bool success = true;
  std::optional<std::string> error{};
  std::optional<int64_t> duration_ms{};
};

// Appends one event; its id, or nothing in dry-run mode. An empty
// event_type throws std::invalid_argument.
std::optional<int64_t> write_event(const NewEvent& event, std::string_view tenant_id = {});
std::optional<int64_t> write_event(storage::Connection& c, const NewEvent& event,
                                   std::string_view tenant_id);

// Message roles.
inline constexpr std::string_view kRoleCandidate = "candidate";
inline constexpr std::string_view kRoleBot = "bot";
inline constexpr std::string_view kRoleSystem = "system";

struct NewMessage {
  std::string data_id{};
  std::string role{};  // "candidate", "bot" or "system"
  std::string text{};
  std::optional<std::string> msg_hash{};  // the caller's fingerprint
  std::optional<int64_t> triggered_by_event_id{};
  std::optional<std::string> boss_ts{};  // the time the site showed, any parseable form
};

// Appends one message and returns its id. Nothing (and no row) in dry-run
// mode, or when the tenant already holds this candidate's fingerprint (for
// ever, also under a race: a unique index backs the test). Another role
// throws std::invalid_argument "invalid role: <role>". An empty fingerprint
// counts as none; messages without one are never de-duplicated.
std::optional<int64_t> append_candidate_message(const NewMessage& message,
                                                std::string_view tenant_id = {});
std::optional<int64_t> append_candidate_message(storage::Connection& c, const NewMessage& message,
                                                std::string_view tenant_id);

// The candidate's first `limit` messages, or with `newest_first` the last
// `limit`; either way oldest first.
std::vector<Json> list_candidate_messages(std::string_view data_id, int limit = 200,
                                          bool newest_first = false,
                                          std::string_view tenant_id = {});

struct EventFilter {
  std::optional<std::string> data_id{};  // empty or absent: not applied
  std::optional<std::string> event_type{};
  std::optional<std::string> correlation_id{};
  int limit = 200;
};
// The tenant's newest matching events, newest first.
std::vector<Json> list_events(const EventFilter& filter = {}, std::string_view tenant_id = {});

// 16 lower-case hexadecimal characters of a random version-4 UUID.
std::string new_correlation_id();

// Start-up step: removes repeated (tenant, candidate, fingerprint) messages,
// keeping the earliest row, then creates the unique index that backs the
// de-duplication. Returns the number of rows removed. Safe to run again.
int dedupe_candidate_messages();

// The tenant's "interview_invite_email" events whose candidate row passes
// `visible` (a condition over the `candidates` columns), newest first, at
// most `limit`: data_id, payload, created_at and success of the event with
// the candidate's real_name and name (as cand_name).
std::vector<Json> list_invite_email_events(const auth::SqlCondition& visible, int64_t limit,
                                           std::string_view tenant_id = {});

// Events of `event_type` created in [from, to), over every tenant (the
// operator's service levels).
int64_t count_events_between(std::string_view event_type, core::Timestamp from, core::Timestamp to);

}  // namespace korvana::domains::hr::repo
