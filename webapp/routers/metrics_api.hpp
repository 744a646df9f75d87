// The SLA metrics panel under /api/sprint15 (both modes), for platform
// super-administrators: eight graded indicators over this process's
// database and files, across all tenants, and an overall verdict.
//   GET /metrics?days=1..30
#pragma once
#include <filesystem>
#include <string>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::webapp {

inline constexpr const char* kMetricsPrefix = "/api/sprint15";

// The log of the web process the restart indicator reads.
inline constexpr const char* kWebappLogPath = "/tmp/webapp.log";

// The panel's answer for a window of `days` days (1 to 30), reading the
// restart log at `log_file`.
Json compute_sla_metrics(int days, const std::filesystem::path& log_file = kWebappLogPath);

// "pass" with at least 6 passes; else "fail" when passes and "na" grades
// together are fewer than 6; else "partial".
std::string sla_verdict(int pass, int na);

http::Router metrics_router();

}  // namespace korvana::webapp
