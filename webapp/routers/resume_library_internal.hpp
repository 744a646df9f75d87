// Shared pieces of the resume library router's two halves (documents and
// mail); included only by webapp/routers/resume_library_*.cpp.
#pragma once
#include <memory>
#include <string>

#include "src/core/json.hpp"
#include "src/http/router.hpp"
#include "webapp/routers/resume_library_api.hpp"

namespace korvana::webapp::rlib {

// An integer query parameter: `def` when absent or empty; 422 at
// ["query", name] when it is not an integer.
int64_t query_int(const http::Request& req, const char* name, int64_t def);

void register_document_routes(http::Router& router, std::shared_ptr<ResumeLibraryDeps> deps);
void register_mail_routes(http::Router& router, std::shared_ptr<ResumeLibraryDeps> deps);

}  // namespace korvana::webapp::rlib
