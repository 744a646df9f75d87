// The promotion paper bank routes (remote mode only), under /api/promotion:
//
//   POST   /papers/upload          upload 1–2 DOCX files, parse, check, store
//   GET    /papers/template        the blank template document
//   GET    /papers                 the tenant's papers (?status=...)
//   GET    /papers/{pid}           one paper with its sections
//   PUT    /papers/{pid}           proofreading edit
//   POST   /papers/{pid}/reparse   parse the stored source again (LLM)
//   POST   /papers/{pid}/publish   publish a passing paper
//   DELETE /papers/{pid}           delete an unreferenced paper
//
// Permissions: product "hr", feature "assessment", actions "read",
// "create", "update", "publish", "delete".
#pragma once
#include "src/domains/hr/evaluation/llm_grading.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kPromotionPrefix = "/api/promotion";

struct PromotionApiDeps {
  // The chat the re-parse's LLM parser uses; grade_chat when empty.
  domains::hr::evaluation::GradeChatFn chat;
};

void register_promotion_routes(http::Router& router, PromotionApiDeps deps = {});

// A router at kPromotionPrefix with the routes registered.
http::Router promotion_router(PromotionApiDeps deps = {});

}  // namespace korvana::webapp
