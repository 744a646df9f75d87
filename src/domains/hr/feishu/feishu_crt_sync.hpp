// Mirrors a finished recruiting exam to the bound Feishu bitable with the
// user access token: one row per attempt in the summary table
// "CRT 测评记录" (created on first use, its id saved as
// FEISHU_CRT_SUMMARY_TABLE_ID), and the scores written onto the
// candidate's row of the job's own candidate table.
//
// Summary rows are found again by their stored record id, else by the
// attempt's number ("测评编号"), never by phone: two takers sharing a phone
// keep their own rows. Runs after the hand-in's answer, on the company's
// follow-up queue, in the session's tenant; never throws: every failure is
// logged and kept on the attempt (`feishu_sync_error`, cleared by a later
// success). Each call has its own time limit (20 s for the table
// creation, 15 s otherwise).
//
//   feishu::sync_attempt(aid);
#pragma once
#include <cstdint>

#include "src/core/json.hpp"

namespace korvana::domains::hr::feishu {

inline constexpr const char* CRT_TABLE_ID_KEY = "FEISHU_CRT_SUMMARY_TABLE_ID";
inline constexpr const char* kCrtTableName = "CRT 测评记录";
// The summary column that identifies an attempt.
inline constexpr const char* kAttemptField = "测评编号";

// The summary table's fields in order ({field_name, type[, property]}).
const Json& crt_fields();

// The summary row of an attempt (empty texts left out).
Json summary_row(const Json& attempt, const std::string& job_title);

// Whether the installation's Feishu settings (the configuration files,
// else the environment; process-wide, the same for every company) name an
// app and a bitable: without both a summary has nowhere to go and
// sync_attempt only logs. The files are read again only when either has
// changed since the last look, so a hand-in may ask every time.
bool summary_configured();

void sync_attempt(int64_t attempt_id);
// Keeps `text` as the attempt's Feishu failure (current tenant); never
// throws.
void record_summary_failure(int64_t attempt_id, const std::string& text);
// What an attempt keeps when its company's queue refused the summary.
inline constexpr const char* kSummaryQueueFull = "飞书同步排队已满，未同步";

}  // namespace korvana::domains::hr::feishu
