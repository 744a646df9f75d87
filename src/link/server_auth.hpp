// The cloud server's address and the credential a client sends it. Every
// client-to-server call takes both from here, so the choice between the
// agent token and the older sync token is made in one place.
#pragma once
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/core/http_client.hpp"

namespace korvana::link {

struct ServerAuth {
  // SYNC_SERVER_URL without trailing "/"; "" when unset.
  std::string base_url;
  // {"Authorization": "Bearer <AGENT_TOKEN>"} when the agent token is set,
  // else {"X-Sync-Token": <SYNC_TOKEN>} when the sync token is set, else
  // empty. A fresh list on every call; callers may add to it.
  core::Headers headers;
};

// Reads SYNC_SERVER_URL, AGENT_TOKEN and SYNC_TOKEN (trimmed) from the
// environment at every call. Never fails; callers treat an empty address or
// empty headers as "not configured".
ServerAuth server_auth();

// The normalised SYNC_SERVER_URL, or nothing when unset or blank.
std::optional<std::string> server_url();

// The agent token (trimmed), "" when unset.
std::string agent_token();

// Time limits offered to link callers.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};
inline constexpr std::chrono::seconds SHORT_TIMEOUT{5};
inline constexpr std::chrono::seconds LONG_TIMEOUT{120};

// The server cannot be used now (address or token missing, network failure,
// time-out, status 500 or above). Callers take their fallback path.
class ServerUnreachableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered 401: the agent token is invalid, revoked or unknown
// there. Callers do not retry it on their own.
class ServerAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvana::link
