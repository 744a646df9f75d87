// Credential primitives: password hashes, access tokens of signed-in users
// and agent tokens of client installations. Nothing here touches the
// database; callers store what lasts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/base64.hpp"
#include "src/core/json.hpp"

namespace korvana::auth {

// Passwords longer than this many UTF-8 bytes are hashed through their
// SHA-256 hex text, so no byte past the 72nd is ever ignored.
inline constexpr size_t BCRYPT_MAX = 72;

inline constexpr const char* JWT_ALGORITHM = "HS256";

// The fixed start of every agent token: three lower-case letters and "_".
// An access token (base64url JSON, "eyJ...") can never begin with it.
inline constexpr const char* AGENT_TOKEN_PREFIX = "kva_";

// Lifetime of an access token: AUTH_TOKEN_TTL_SECONDS (default 604800),
// read once at first use.
int64_t access_token_ttl_seconds();

// A bcrypt hash ("$2b$12$..."), cost 12, fresh salt. Throws
// std::invalid_argument for a password holding a NUL byte, std::runtime_error
// when the hashing library fails.
std::string hash_password(std::string_view password);

// True when `password` matches `stored_hash`; false on mismatch, on a stored
// text that is not a bcrypt hash and on any other error. Never throws.
bool verify_password(std::string_view password, std::string_view stored_hash) noexcept;

// Signs the six claims {sub, cid, role, email, iat, exp} with HS256.
// Throws std::runtime_error when the signing key cannot be resolved (remote
// mode without JWT_SECRET).
std::string issue_access_token(int64_t user_id, const std::string& company_id,
                               const std::string& role, const std::string& email = "");

// Resolves the signing key now (it is then kept), so a caller can refuse
// before it writes anything. Throws std::runtime_error as issuing would
// (remote mode without JWT_SECRET).
void require_signing_key();

// The claims of a valid token (HS256 only, signature checked in constant
// time, `exp` present and later than now, no leeway); nothing for an
// expired, tampered, malformed or otherwise-signed token. A failure to
// resolve the signing key is not swallowed: it throws std::runtime_error.
std::optional<Json> decode_access_token(std::string_view token);

struct AgentToken {
  std::string plain;           // shown once to the user
  std::string token_hash;      // SHA-256 hex of `plain`, 64 characters
  std::string display_prefix;  // first 12 characters of `plain`
};

// AGENT_TOKEN_PREFIX + 43 URL-safe characters from 32 random bytes.
AgentToken generate_agent_token();
// Lower-case SHA-256 hex of the token's bytes.
std::string hash_agent_token(std::string_view plain);
// Whether a bearer credential is meant as an agent token.
bool is_agent_token(std::string_view credential);

// ---- helpers shared by the credential modules ----

// URL-safe Base64 without padding, and its reader (nothing for text that
// is not URL-safe Base64; padding is tolerated): see src/core/base64.hpp.
using core::base64url_decode;
using core::base64url_encode;
// `n` bytes from the system's secure random source; throws on failure.
std::string random_bytes(size_t n);
// Equality of two texts in time independent of where they differ (the
// texts are digested first, so their lengths leak nothing either).
bool constant_time_equals(std::string_view a, std::string_view b);

// Test seam: forgets the resolved signing key and token lifetime so the
// next use reads the environment (and the key file) again, as a restart
// would.
void reset_credentials_for_tests();

}  // namespace korvana::auth
