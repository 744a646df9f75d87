// Likely duplicate candidates (exam walk-ins that repeat a known candidate)
// and the merge of one candidate into another, within one tenant and limited
// to the candidates the viewer may see.
//
// The merge runs in one transaction and either moves everything or nothing:
// exam attempts, timeline events, chat messages and interview records move
// to the kept candidate; the AI profile, the interaction and the work-pool
// row move when the kept candidate has none (otherwise the merged one's
// interaction and work-pool mirror row are dropped); of the two CRT
// reference scores the first hand-in's stays, under the kept candidate
// (one person counts once in the percentile pool); the kept candidate
// takes every field it lacks (name, phone, e-mail, job, owner, team, ...)
// from the merged one. Refusals are
// http::HttpException: 400 same id, 404 missing, 403 not visible, 409 when
// both candidates hold an interview of the same round or both hold an AI
// profile (HR settles those first).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::exam {

// {phone_duplicates: [{phone, candidates}], name_duplicates: [{name,
// candidates}]}: the visible candidates grouped by non-empty phone and by
// non-empty name in storage order, groups of two or more; each candidate
// {data_id, name, phone, email, source, job_id, created_at}.
Json duplicate_candidates(const Json& viewer, const std::string& tenant_id);

// HR confirms that an attempt bound by the typed name alone (matched_by
// "name") is the candidate's: the attempt counts as bound from then on
// (its resume in the shared view, its row in the job's Feishu table).
// 404 when the attempt is not the tenant's or its session is out of the
// viewer's sight, 403 when its candidate is; 400 when it was not bound by
// name. {ok: true, attempt_id, data_id}.
Json confirm_attempt_match(const Json& viewer, const std::string& tenant_id, int64_t attempt_id);
// {ok: true, merged_attempts, kept, removed}. The attempts the merge moves
// count as confirmed (HR said whose they are); the kept candidate's own
// attempts stay as they were bound. `moved_attempts`, when given, receives
// the ids of the moved attempts, whose rows the caller writes again.
Json merge_candidates(const Json& viewer, const std::string& tenant_id,
                      const std::string& keep_data_id, const std::string& merge_data_id,
                      std::vector<int64_t>* moved_attempts = nullptr);

}  // namespace korvana::domains::exam
