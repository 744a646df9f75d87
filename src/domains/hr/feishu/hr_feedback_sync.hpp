// The pull of HR decisions from the jobs' Feishu candidate tables into the
// tenant's interactions (`hr_final_decision`, `hr_override_reason`,
// `hr_reviewer`, `hr_reviewed_at`), so that AI recommendations can be
// compared with what HR decided. Run by the scheduler job
// `hr_feedback_sync`; switched on by FEISHU_SYNC_ENABLED.
//
// Feishu reading failures end that table's reading with a warning and are
// reported in the summary; database
// failures throw. Records whose values match the stored ones are left
// alone, so a repeated pull writes only what changed.
//
//   Json summary = feishu::pull_hr_decisions("acme");
#pragma once
#include <map>
#include <optional>
#include <string>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::feishu {

// Decision labels (matched exactly after trimming) -> canonical HR decision.
// "面试中" and "interview" are left out on purpose: a candidate still being
// interviewed has no decision yet.
const std::map<std::string, std::string, std::less<>>& hr_decision_map();

// Normalisation of the Feishu values of one record.
std::optional<std::string> normalize_decision(const Json& value);
std::optional<std::string> normalize_member(const Json& value);
std::optional<core::Timestamp> normalize_time(const Json& value);  // naive UTC
std::optional<std::string> normalize_text(const Json& value);

// {tenant_id, tables_scanned, records_seen, updated, no_change,
//  no_local_match, no_hr_decision, tables_failed, failures}, or {skipped:
// true, reason}. `failures` lists {table_id, error} for every table whose
// reading failed (Feishu down, refused, no app token), so that "no
// decisions" and "Feishu could not be read" never look alike; records read
// before a failure still count. The tenant is the given one, else the
// current one.
Json pull_hr_decisions(const std::optional<std::string>& tenant_id = std::nullopt);

}  // namespace korvana::domains::hr::feishu
