// Manual scheduling: HR records that a candidate accepted an interview
// through a channel the system cannot see (telephone, chat app, in person).
// The candidate's interview record for the round is created or rescheduled
// in place, an open invitation dialogue is closed onto it, and the work pool
// is refreshed. Nothing is sent to the candidate.
//
//   ManualSchedule m;
//   m.scheduled_at = core::make_timestamp(2026, 12, 16, 10, 0);   // China wall clock
//   auto r = services::mark_invite_accepted("c1", m, tenant);      // r.status "complete"
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::services {

struct ManualSchedule {
  core::Timestamp scheduled_at{};  // China wall clock (convert a zoned time first)
  std::optional<int64_t> created_by{};
  std::optional<std::string> location{};
  std::optional<std::string> interviewer{};
  std::optional<int64_t> interviewer_user_id{};
  std::optional<std::string> notes{};
  int64_t round = 1;
  std::string round_label = "一面";
};

struct ManualScheduleResult {
  bool ok = true;
  std::string status = "complete";            // "complete" or "degraded"
  std::optional<std::string> degrade_reason;  // "pool_sync 失败: <error>"
  Json interview;                             // the record as written
  Json to_json() const;                       // {ok, status, degrade_reason, interview}
};

// The round's record has been held (status "completed"): it is never
// rescheduled.
class InterviewAlreadyCompleted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 1. The newest record of the round (any invitation status) is updated:
//    scheduled_at, status "scheduled", channel "manual", invitation status
//    "accepted", and location, interviewer, interviewer_user_id and notes
//    set to the given values (a value not given clears the stored one); its
//    round label, creator and match code stay. A record in status
//    "completed" throws InterviewAlreadyCompleted and nothing is written.
//    Without a record one is created with a new match code.
// 2. An open invitation dialogue of the candidate becomes
//    "interview_created" with this interview, its confirmed time, last AI
//    intent "confirm_time" and no next action time; the record is tied to it.
// 3. The candidate is synced into the work pool; a failure there undoes
//    nothing and makes the result "degraded".
// Steps 1 and 2 are one transaction. In dry-run mode nothing is written and
// the answer carries the existing record (or {}). Other failures (database
// errors, an exhausted match-code search) propagate.
ManualScheduleResult mark_invite_accepted(std::string_view data_id, const ManualSchedule& schedule,
                                          std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::services
