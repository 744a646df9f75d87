// What a candidate run reads about the candidate before the prompt is
// built, all from the server's own database (nothing drives a browser and
// nothing is queued for a client): the recruiting-site scene, the
// invitation mode and the invitation state.
//
//   Json scene = dispatch_pre_assembly_scan("c1", "acme");
//   auto [mode, source] = resolve_invite_mode("c1", 7, 12, "acme");
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::agent_service {

// The scene: {} without a data id; {scan_degraded: true, degrade_reason}
// when the reads fail ("scene_db_read_error") or find neither messages nor
// an interaction ("scene_db_empty"); else {boss_scene_interview_state (the
// detected word, null when detection failed), has_pending_encrypted,
// encrypted_card_handled, scene_has_resume}. Reads the newest 50 messages.
Json dispatch_pre_assembly_scan(std::string_view data_id, std::string_view tenant_id);

// (mode, source), first match: the active invitation dialogue's own mode
// ("session"), its rule's mode ("session_rule"), the owner's first enabled
// rule (id order) with a mode whose job list holds the job ("rule") or,
// failing that, the first such rule with an empty list ("rule_global");
// else ("quick", "default"). May throw on a database failure.
std::pair<std::string, std::string> resolve_invite_mode(std::string_view data_id,
                                                        std::optional<int64_t> job_id,
                                                        std::optional<int64_t> owner_user_id,
                                                        std::string_view tenant_id);

// The invitation state: from the active dialogue ({auto_invite_session_id,
// source "session", status, confirmed_time, expires_at, is_confirmed_expired,
// reschedule_attempts}), else from a round-1 interview that is scheduled
// and not yet held ({interview_record_id, source "interview_record", ...}),
// else {}. A confirmed time counts as expired 48 hours after it, on the
// China wall clock `now_cn`. Failing lookups are logged and give no state.
Json resolve_invite_state(std::string_view data_id, std::string_view tenant_id,
                          core::Timestamp now_cn);

}  // namespace korvana::agent_service
