/*
 * Records an interview agreed outside the system by writing the interview record and the
 * invitation dialogue in one transaction, then refreshing the work pool. The pool sync runs after
 * the transaction has returned, so its failure only lowers the result to "degraded" and leaves the
 * interview in place. A dry run takes a separate read-only path that still refuses a completed
 * round.
 */
#include "src/domains/hr/services/manual_schedule.hpp"

#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/candidate_pool_sync.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::services {

namespace {

auto manual_log() { return core::logger("src.domains.hr.services.manual_schedule"); }

// An empty optional becomes JSON null, which is what clears a stored column when the fields are
// used for an update.
Json manual_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json manual_opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

}  // namespace

Json ManualScheduleResult::to_json() const {
  return {{"ok", ok},
          {"status", status},
          {"degrade_reason", degrade_reason ? Json(*degrade_reason) : Json()},
          {"interview", interview}};
}

ManualScheduleResult mark_invite_accepted(std::string_view data_id, const ManualSchedule& m,
                                          std::string_view tenant_id) {
  const std::string tenant = repo::tid(tenant_id);
  const std::string key(data_id);
  const std::string when = repo::stored(m.scheduled_at);
  ManualScheduleResult result;

  // Shared by the dry run and the real path, so both refuse a completed round with the same
  // exception. A round without a record passes.
  auto check_completed = [&](const std::optional<Json>& record) {
    if (record && core::trim(json_str(*record, "status")) == "completed") {
      throw InterviewAlreadyCompleted("第 " + std::to_string(m.round) +
                                      " 轮面试已完成，不能再改期 (IR#" +
                                      std::to_string(json_int(*record, "id")) + ")");
    }
  };

  if (repo::dry_run()) {
    auto existing = repo::get_interview_by_round(key, m.round, {}, tenant);
    check_completed(existing);
    result.interview = existing ? *existing : Json::object();
    return result;
  }

  result.interview = storage::db().transaction([&](storage::Connection& c) {
    // Read again through the transaction's own connection, so the completed check and the write
    // that depends on it belong to one unit.
    auto existing = repo::get_interview_by_round(c, key, m.round, {}, tenant);
    check_completed(existing);
    // These fields serve both the update and the creation. What belongs to creation alone is added
    // below, which is why rescheduling keeps the round label, creator and match code.
    Json fields = {{"scheduled_at", when},
                   {"status", "scheduled"},
                   {"invitation_channel", "manual"},
                   {"invitation_status", "accepted"},
                   {"location", manual_opt(m.location)},
                   {"interviewer", manual_opt(m.interviewer)},
                   {"interviewer_user_id", manual_opt(m.interviewer_user_id)},
                   {"notes", manual_opt(m.notes)}};
    Json record;
    if (existing) {
      record = *repo::update_interview(c, json_int(*existing, "id"), fields, tenant);
    } else {
      fields["round"] = m.round;
      fields["round_label"] = m.round_label;
      fields["created_by"] = manual_opt(m.created_by);
      fields["match_code"] = repo::generate_match_code(c, 12, tenant);
      record = repo::create_interview(c, key, fields, tenant);
    }
    // This has to follow the write above, because the dialogue stores the id of the interview,
    // which a new record only has once it is created.
    if (auto session = repo::get_active_invite_session(c, key, tenant)) {
      const int64_t session_id = json_int(*session, "id");
      repo::update_invite_session(c, session_id,
                                  {{"status", "interview_created"},
                                   {"interview_id", record["id"]},
                                   {"confirmed_time", when},
                                   {"last_ai_intent", "confirm_time"},
                                   {"next_action_at", nullptr}},
                                  tenant);
      // The link is kept on both sides: the dialogue names the interview, and the interview names
      // the dialogue.
      repo::update_interview(c, json_int(record, "id"), {{"auto_invite_session_id", session_id}},
                             tenant);
    }
    return record;
  });

  // Only the sync is guarded. An exception from the transaction above goes to the caller, since
  // then there is no interview to report.
  try {
    sync_one(key, tenant);
  } catch (const std::exception& e) {
    result.status = "degraded";
    result.degrade_reason = std::string("pool_sync 失败: ") + e.what();
    manual_log()->warn("[mark_invite_accepted] {} pool sync 失败(IR 已建): {}", key, e.what());
  }
  return result;
}

}  // namespace korvana::domains::hr::services
