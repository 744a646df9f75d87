// The link between a finished exam attempt and an interview record: the
// record's `exam_attempt_id`. The exam side knows nothing of interviews;
// this module is the only place that reads both.
//
// Binding happens automatically from both ends (when an attempt is handed
// in, and when an interview is created after the attempt) and by hand. An
// automatic binding also moves the interview from "scheduled" to
// "exam_done". Every function takes a tenant (empty: the current tenant,
// else "default"); rows of another tenant count as missing. Nothing to bind
// is answered as nothing / false; only database errors throw.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::services {

inline constexpr int kExamLinkWindowHours = 36;

// The interview the finished attempt is bound to (an existing binding is
// answered as is), or nothing.
std::optional<int64_t> try_auto_bind(int64_t attempt_id, const std::string& tenant_id = "",
                                     int window_hours = kExamLinkWindowHours);
// The attempt bound to the new interview, or nothing.
std::optional<int64_t> try_bind_recent_attempt(int64_t interview_id,
                                               const std::string& tenant_id = "",
                                               int window_hours = kExamLinkWindowHours);
// Binds by hand, moving the attempt off any other interview; false when the
// attempt or the interview is missing in the tenant.
bool manual_bind(int64_t attempt_id, int64_t interview_id, const std::string& tenant_id = "");

// {id, data_id, round, round_label, scheduled_at, status, match_code,
// exam_attempt_id, pass_decision} of the interview that references the
// attempt, or null.
Json get_interview_for_attempt(int64_t attempt_id, const std::string& tenant_id = "");
// {id, session_id, session_token, data_id, candidate_name, phone,
// started_at, finished_at, ai_analyzed_at, raw_score, iq_band, iq_label,
// has_ai_analysis} of the interview's attempt, or null.
Json get_attempt_for_interview(int64_t interview_id, const std::string& tenant_id = "");

}  // namespace korvana::domains::hr::services
