// The Feishu side of the exam results board: which takers have a resume
// attachment in the job's Feishu table, the attachment tokens, and the
// download. The bound bitable is shared by every company, so only records
// of the current tenant count: those the candidate sync marked with the
// tenant ("租户") or whose "BOSS_DATA_ID" is one of the tenant's
// candidates. Callers set the session's tenant. Blocking.
#pragma once
#include "src/domains/exam/exam_board.hpp"

namespace korvana::domains::hr::feishu {

domains::exam::FeishuResumes exam_feishu_resumes();

}  // namespace korvana::domains::hr::feishu
