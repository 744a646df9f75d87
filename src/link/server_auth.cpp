/*
 * Builds the server address and at most one credential header from environment variables, trimming
 * each value first so that a blank one counts as unset.
 */
#include "src/link/server_auth.hpp"

#include "src/core/env.hpp"
#include "src/core/text.hpp"

namespace korvana::link {
namespace {

std::string trimmed_env(std::string_view key) { return std::string(core::trim(env::get_or(key))); }

std::string normalized_url() {
  // A value made only of slashes ends up empty, so server_url() then returns nothing.
  std::string url = trimmed_env("SYNC_SERVER_URL");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

ServerAuth server_auth() {
  ServerAuth auth;
  auth.base_url = normalized_url();
  // A blank agent token falls through to the sync token here.
  if (std::string token = agent_token(); !token.empty()) {
    auth.headers.emplace_back("Authorization", "Bearer " + token);
  } else if (std::string sync = trimmed_env("SYNC_TOKEN"); !sync.empty()) {
    auth.headers.emplace_back("X-Sync-Token", sync);
  }
  return auth;
}

std::optional<std::string> server_url() {
  std::string url = normalized_url();
  if (url.empty()) return std::nullopt;
  return url;
}

std::string agent_token() { return trimmed_env("AGENT_TOKEN"); }

}  // namespace korvana::link
