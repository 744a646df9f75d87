/*
 * Condenses a candidate's stored recruiting data into small JSON records and a mode/source pair
 * that a run can use before its prompt is built. The three public functions share no state and can
 * be called in any order; each goes to the repository by data id and tenant, and the helpers above
 * them hide missing or oddly typed fields. Lookups are tried from the most specific source to the
 * most general, and the first usable one decides. Most read failures are logged and turned into a
 * degraded or empty answer, but the rule lookups behind the invitation mode let exceptions
 * through.
 */
#include "src/agent_service/candidate_context.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "src/browser/chat/conversation.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/repo_common.hpp"

namespace korvana::agent_service {

namespace {

std::shared_ptr<spdlog::logger> candidate_context_log() {
  return core::logger("src.agent_service.candidate_context");
}

// Added to the confirmed time itself, not to the moment of confirming; both branches of
// resolve_invite_state use it, so they agree on when a time is stale.
constexpr auto kCandidateContextConfirmedTtl = std::chrono::hours(48);

// Absent, null and "" count as not filled; any other value does, including 0 or false.
bool candidate_context_filled(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return false;
  return !it->is_string() || !it->get_ref<const std::string&>().empty();
}

// A missing or non-string mode becomes "", which resolve_invite_mode takes as "no mode here, try
// the next source".
std::string candidate_context_mode(const Json& record) {
  auto it = record.find("mode");
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// {expires_at, is_confirmed_expired} of a confirmed China time (ISO text);
// an unreadable time gives no expiry and not expired.
std::pair<Json, bool> candidate_context_expiry(const Json& confirmed, core::Timestamp now_cn) {
  if (!confirmed.is_string()) return {Json(), false};
  auto at = core::parse_timestamp(confirmed.get<std::string>());
  if (!at) return {Json(), false};
  // Confirmed for the 10th at 14:00, a time expires on the 12th at 14:00. The comparison is
  // strict, so at exactly 14:00 it is not yet expired. `now_cn` must be on the same China clock as
  // the stored text, or the result shifts by the zone difference.
  const core::Timestamp expires = *at + kCandidateContextConfirmedTtl;
  return {Json(core::to_iso(expires)), expires < now_cn};
}

}  // namespace

Json dispatch_pre_assembly_scan(std::string_view data_id, std::string_view tenant_id) {
  namespace repo = domains::hr::repo;
  if (data_id.empty()) return Json::object();
  std::vector<Json> messages;
  std::optional<Json> interaction;
  try {
    messages = repo::list_candidate_messages(data_id, 50, true, tenant_id);
    interaction = repo::get_interaction(data_id, tenant_id);
  } catch (const std::exception& e) {
    candidate_context_log()->warn("[agent_runner] scene 读库失败 data_id={} err={}", data_id,
                                  e.what());
    return Json{{"scan_degraded", true}, {"degrade_reason", "scene_db_read_error"}};
  }
  // Finding nothing is reported as degraded rather than as a scene of false flags, so that "no
  // data" is not read as "no resume". An interaction without messages is enough to go on.
  if (messages.empty() && !interaction) {
    return Json{{"scan_degraded", true}, {"degrade_reason", "scene_db_empty"}};
  }
  const bool has_resume =
      interaction && (candidate_context_filled(*interaction, "resume_pdf_path") ||
                      candidate_context_filled(*interaction, "resume_received_at"));

  // Stays null when detection throws. Detection has its own try block so that its failure costs
  // only this field and the resume flags are still returned.
  Json state;
  try {
    browser::chat::Messages conversation;
    for (const Json& m : messages) {
      std::string role = json_str(m, "role");
      // The stored bot role is renamed to "self" for the detector; other roles pass unchanged.
      if (role == repo::kRoleBot) role = "self";
      conversation.push_back(browser::ConversationMessage::make(json_str(m, "text"), role));
    }
    state = browser::chat::detect_interview_state_in_messages(conversation).status;
  } catch (const std::exception& e) {
    candidate_context_log()->warn("[agent_runner] interview state 检测失败 data_id={} err={}",
                                  data_id, e.what());
  }

  bool pending = false;
  // A resume already on file settles the question, so the messages are searched only without one.
  // Hence has_pending_encrypted and scene_has_resume are never both true, even if an old offer
  // message remains in the chat.
  if (!has_resume) {
    pending = std::any_of(messages.begin(), messages.end(), [](const Json& m) {
      const std::string text = json_str(m, "text");
      return text.find("附件简历") != std::string::npos &&
             (text.find("想发送") != std::string::npos ||
              text.find("请求发送") != std::string::npos);
    });
  }
  return Json{{"boss_scene_interview_state", state},
              {"has_pending_encrypted", pending},
              {"encrypted_card_handled", has_resume},
              {"scene_has_resume", has_resume}};
}

std::pair<std::string, std::string> resolve_invite_mode(std::string_view data_id,
                                                        std::optional<int64_t> job_id,
                                                        std::optional<int64_t> owner_user_id,
                                                        std::string_view tenant_id) {
  namespace repo = domains::hr::repo;
  std::optional<Json> session;
  try {
    if (!data_id.empty()) session = repo::get_active_invite_session(data_id, tenant_id);
  } catch (const std::exception& e) {
    // A failed session lookup is treated like having no session, so the owner's rules can still
    // decide.
    candidate_context_log()->warn("[agent_runner] 邀约 session 查询失败 data_id={} err={}", data_id,
                                  e.what());
  }
  if (session) {
    if (std::string mode = candidate_context_mode(*session); !mode.empty()) {
      return {mode, "session"};
    }
    if (auto rule_id = repo::as_int(session->value("rule_id", Json()))) {
      if (auto rule = repo::get_auto_invite_rule(*rule_id, tenant_id)) {
        if (std::string mode = candidate_context_mode(*rule); !mode.empty()) {
          return {mode, "session_rule"};
        }
      }
    }
  }
  if (job_id && owner_user_id) {
    std::vector<Json> rules = repo::list_auto_invite_rules(*owner_user_id, tenant_id);
    std::sort(rules.begin(), rules.end(),
              [](const Json& a, const Json& b) { return json_int(a, "id") < json_int(b, "id"); });
    // Remembers the first rule without a job list while the loop goes on, because a later rule
    // naming the job must win. With rule 3 (no jobs, "slow") and rule 5 (jobs [7], "quick"), job 7
    // gives ("quick", "rule") and job 9 gives ("slow", "rule_global").
    std::optional<std::string> global;
    for (const Json& rule : rules) {
      if (!json_bool(rule, "enabled")) continue;
      const std::string mode = candidate_context_mode(rule);
      if (mode.empty()) continue;
      const Json jobs = rule.value("job_ids", Json::array());
      if (!jobs.is_array() || jobs.empty()) {
        if (!global) global = mode;
        continue;
      }
      for (const Json& j : jobs) {
        if (repo::as_int(j) == job_id) return {mode, "rule"};
      }
    }
    if (global) return {*global, "rule_global"};
  }
  return {"quick", "default"};
}

Json resolve_invite_state(std::string_view data_id, std::string_view tenant_id,
                          core::Timestamp now_cn) {
  namespace repo = domains::hr::repo;
  if (data_id.empty()) return Json::object();
  try {
    if (auto session = repo::get_active_invite_session(data_id, tenant_id)) {
      // A session without an id cannot be referred to later, so it falls through to the interview
      // record.
      if (!session->value("id", Json()).is_null()) {
        const Json confirmed = session->value("confirmed_time", Json());
        auto [expires, expired] = candidate_context_expiry(confirmed, now_cn);
        return Json{{"auto_invite_session_id", (*session)["id"]},
                    {"source", "session"},
                    {"status", session->value("status", Json())},
                    {"confirmed_time", confirmed},
                    {"expires_at", expires},
                    {"is_confirmed_expired", expired},
                    {"reschedule_attempts", session->value("reschedule_attempts", Json())}};
      }
    }
  } catch (const std::exception& e) {
    candidate_context_log()->warn("[agent_runner] 邀约 session 查询失败 data_id={} err={}", data_id,
                                  e.what());
  }
  try {
    if (auto record = repo::get_interview_by_round(data_id, 1, {}, tenant_id)) {
      const std::string status = json_str(*record, "status");
      const Json scheduled = record->value("scheduled_at", Json());
      auto at = scheduled.is_string() ? core::parse_timestamp(scheduled.get<std::string>())
                                      : std::nullopt;
      // An empty status is accepted and reported as "scheduled". Other statuses, or an unreadable
      // time, give no state.
      if (at && (status.empty() || status == "scheduled" || status == "in_progress")) {
        return Json{{"interview_record_id", (*record)["id"]},
                    {"source", "interview_record"},
                    {"status", status.empty() ? "scheduled" : status},
                    {"confirmed_time", core::to_iso(*at)},
                    {"expires_at", nullptr},
                    {"is_confirmed_expired", *at + kCandidateContextConfirmedTtl < now_cn},
                    {"reschedule_attempts", nullptr}};
      }
    }
  } catch (const std::exception& e) {
    candidate_context_log()->warn("[agent_runner] 一面记录查询失败 data_id={} err={}", data_id,
                                  e.what());
  }
  return Json::object();
}

}  // namespace korvana::agent_service
