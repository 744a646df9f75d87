// The promotion paper bank: Word papers uploaded, parsed, checked,
// proofread and published as `promotion_paper` rows of one tenant. Every
// read and write is limited to the given tenant; rows of other tenants
// count as missing. Refusals are http::HttpException with the status and
// detail the paper routes answer.
//
//   Json answer = upload_papers("c1", 7, {{"晋升卷.docx", bytes}});
//   publish_paper("c1", answer["paper"]["id"]);
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"

namespace korvana::domains::hr::assessment {

struct UploadedPaperFile {
  std::string filename;  // as the client sent it; only its base name is kept
  std::string data;
};

// Parses 1–2 DOCX files (template parser first, else the heuristic one),
// stores each file in object storage under "<source hash>_<n>_<base name>"
// and inserts one row per parsed paper. 400 for a wrong file count, an
// empty file, a parse error or no paper. Temporary copies live in a fresh
// private folder removed in every case.
Json upload_papers(const std::string& tenant, int64_t user_id,
                   const std::vector<UploadedPaperFile>& files);

// {ok, papers: [brief]}, newest update first; only `status` when given.
Json list_papers(const std::string& tenant, const std::optional<std::string>& status);
// {ok, paper: detail}; 404 "试卷不存在".
Json get_paper(const std::string& tenant, int64_t pid);
// Proofreading edit with the body {title?, role?, total_score?,
// duration_min?, sections?} (null means not sent); see the route table.
Json update_paper(const std::string& tenant, int64_t pid, const Json& body);
// Parses the stored source again: template, else LLM (through `chat`,
// grade_chat when empty), else heuristic. Holds no database work during the
// parse and re-checks the row before writing.
Json reparse_paper(const std::string& tenant, int64_t pid,
                   const evaluation::GradeChatFn& chat = {});
// Validates the stored tree and publishes a passing paper; 400 with the
// report otherwise (row unchanged).
Json publish_paper(const std::string& tenant, int64_t pid);
// Deletes a paper no exam session of the tenant references; 409 otherwise.
Json delete_paper(const std::string& tenant, int64_t pid);

// The degrade reason shown to HR for a validation report, at most 500
// characters; "" for a passing report.
std::string human_degrade_reason(const Json& report);

// The blank template's bytes (built in a private temporary folder that is
// removed before returning).
std::string blank_template_bytes();
inline constexpr const char* kBlankTemplateName = "试卷标准模板.docx";

}  // namespace korvana::domains::hr::assessment
