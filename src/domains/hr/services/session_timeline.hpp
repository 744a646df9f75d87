// The candidate's full conversation, kept although the site's chat list only
// shows the newest line (the preview): each new preview is stored as a
// message and, when it is a notice of the site, as a signal event too; the
// messages and events of a candidate merge in time order for the agent's
// prompt. These writers insert directly, so dry-run mode does not stop them.
//
//   auto r = services::emit_preview_to_timeline(c, {.data_id = "c1", .preview = text});
//   auto lines = services::build_timeline_for_data_id(c, "c1");
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::storage {
class Connection;
}

namespace korvana::domains::hr::services {

// Previews that are not the candidate's own words start with one of these.
extern const std::vector<std::string> SELF_SYS_PREFIX;

struct PreviewEmission {
  bool message_inserted = false;
  std::optional<std::string> event_type{};
  bool deduped = false;
};

struct PreviewInput {
  std::string data_id{};
  std::string tenant_id{};  // empty: the current tenant
  std::string preview{};
  std::optional<std::string> boss_ts{};
};

// The signal event type of a preview (first pattern found), or nothing.
std::optional<std::string> preview_signal(std::string_view text);

// 16 hex characters of SHA-1 over role, NUL, text.
std::string timeline_fingerprint(std::string_view role, std::string_view text);

// Adds the rows on the caller's open transaction; database errors reach
// the caller. A fingerprint stored for the candidate within 30 days makes
// the call a de-duplicated no-op. An older stored copy keeps the message
// from being stored twice, but the signal event of the new notice is still
// written.
PreviewEmission emit_preview_to_timeline(storage::Connection& c, const PreviewInput& in);

// Entries {ts, kind, role, text, event_type, success}, oldest first, at
// most `limit`; "ai_decision_made" and "rpa_action_executed" events left out.
std::vector<Json> build_timeline_for_data_id(storage::Connection& c, std::string_view data_id,
                                             std::string_view tenant_id = {}, int limit = 80);
// The same in one read of its own.
std::vector<Json> build_timeline_for_data_id(std::string_view data_id,
                                             std::string_view tenant_id = {}, int limit = 80);

// Records that the agent accepted an attached-resume card; never throws.
void emit_event_accept_success(std::string_view data_id, std::string_view tenant_id = {},
                               std::optional<std::string> agent_run_id = std::nullopt);

}  // namespace korvana::domains::hr::services
