// Automatic interview invitations (remote mode), permission
// hr:interview:<action> on every route:
//   GET    /api/auto-invite/rules                        read    the viewer's rules
//   POST   /api/auto-invite/rules                        create  a rule owned by the viewer
//   PUT    /api/auto-invite/rules/{rule_id}              update  owner or company admin
//   DELETE /api/auto-invite/rules/{rule_id}              delete  owner or company admin
//   GET    /api/auto-invite/sessions                     read    dialogues the viewer may see
//   GET    /api/auto-invite/sessions/{sess_id}           read
//   POST   /api/auto-invite/sessions/{sess_id}/takeover  update
//   POST   /api/auto-invite/sessions/{sess_id}/dry-run   read    intent preview (LLM)
//   POST   /api/auto-invite/sessions/{sess_id}/confirm-prepared  update
//   POST   /api/auto-invite/sessions/{sess_id}/release-ai        update
//   POST   /api/auto-invite/sessions/{sess_id}/tick      update  one engine step (LLM)
//   GET|POST /api/auto-invite/time-slots, PUT|DELETE /time-slots/{slot_id}
//   POST   /api/auto-invite/test-send                    create
// Dialogues and test messages follow the viewer's candidate visibility (a
// dialogue the viewer may not see answers like a missing one). Slot and rule
// times are stored as "HH:MM" ("9:00" is stored "09:00") and compared as
// times.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kAutoInvitePrefix = "/api/auto-invite";

// The invitation dialogue engine as this router uses it. Empty members
// answer "engine not available" (the tick answers {action: "no_op", error},
// the dry run {ok: false, error}).
struct AutoInviteEngine {
  // One engine step of a session in a tenant: {action, new_status, ...}.
  std::function<Json(int64_t session_id, const std::string& tenant_id)> process_session_tick;
  // The intent of the candidate's latest line: {intent, confirmed_time,
  // desired_date, ai_reply, ai_reasoning}; throws on failure.
  std::function<Json(const Json& transcript, const std::vector<Json>& slots,
                     const std::string& candidate_name, const std::string& job_title,
                     const std::vector<std::string>& nearby_anchors)>
      call_llm_for_intent;
};

// "HH:MM" for a time of one or two-digit hour and minute within the day
// ("9:5" -> "09:05"); nothing otherwise.
std::optional<std::string> normalize_hhmm(const std::string& text);

// The real dialogue engine (domains/hr/pipeline): the tick runs
// process_session_tick in the given tenant, the intent preview runs the
// engine's intent call over the slot records and "YYYY-MM-DDTHH:MM:SS"
// anchors this router hands it (an unreadable anchor is left out).
AutoInviteEngine dialogue_auto_invite_engine();

http::Router auto_invite_router(AutoInviteEngine engine = {});

}  // namespace korvana::webapp
