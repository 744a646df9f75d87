// The client's link runs from the command line, run instead of the web
// shell when the first argument names one:
//   ai-korvana sync-push   one data push; prints its statistics as indented
//                          JSON (row failures are counted in them)
//   ai-korvana jobs-pull   one pull of the company's jobs in the tenant
//                          "default"; prints its result as indented JSON
// Both start like the client (environment files, settings, tables) and use
// its server address and credential. Exit status 0 when the run happened,
// 1 when it was skipped (no address or credential, server unreachable or
// refusing) or failed.
#pragma once
#include <optional>

namespace korvana::webapp {

// The exit status when argv[1] names one of the commands; nothing otherwise.
std::optional<int> run_client_command(int argc, char** argv);

}  // namespace korvana::webapp
