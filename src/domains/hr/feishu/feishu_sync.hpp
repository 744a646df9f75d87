// Mirrors one candidate of the current tenant into the bound Feishu
// bitable: the job's own candidate table, else the default table. The
// record is keyed by "BOSS_DATA_ID" and carries the candidate's site and
// pipeline facts, the AI verdict and the resume attachment; only columns
// the table has are written. Blocking: run on a worker thread.
//
//   auto r = feishu::upsert_candidate("c1", /*force=*/false);  // {action, record_id}
#pragma once
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::feishu {

// {action ("created"/"updated"), record_id[, attachment_error]}, or nothing
// when the candidate was not pushed: no such interaction in the tenant, no
// Feishu binding, or (unless `force`) mirroring is paused after repeated
// failures. Refusals and transport failures throw; callers catch them per
// candidate. The record id is kept in the interaction's `feishu_record_id`.
std::optional<Json> upsert_candidate(const std::string& data_id, bool force);

// The record fields of a candidate (column name -> value), from its
// interaction, candidate row and job title; empty values left out.
Json candidate_record_fields(const Json& interaction, const Json& candidate,
                             const std::string& job_title, const std::string& tenant_id);

}  // namespace korvana::domains::hr::feishu
