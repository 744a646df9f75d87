// Credentials of the exam's public side, none of which needs a login:
//
// - attempt secrets: a random secret handed to the taker when an attempt
//   starts (or is resumed: each device gets its own, and the earlier ones
//   stay valid); every later call on the attempt must show one. Only their
//   SHA-256 is stored.
// - share links: tokens HR creates for the read-only results board of a
//   session and can revoke; only their SHA-256 is stored.
// - resume links: short-lived signed addresses of one attempt's resume,
//   handed out in the shared board; signed with a key that lives only in
//   this process, and bound to the share link they were handed out under:
//   they open only with that link's token, so revoking it closes them.
// - the client address written to the consent log: auth::client_address
//   with the trusted proxies named in TRUSTED_PROXIES or the older
//   EXAM_TRUSTED_PROXIES (comma-separated addresses): X-Forwarded-For read
//   from the right past those proxies.
//   The same address is what the rate of attempt starts is counted by.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::exam {

// Header that carries the attempt secret on every attempt route.
inline constexpr const char* kAttemptSecretHeader = "X-Attempt-Secret";
// Lifetime of a signed resume link.
inline constexpr int64_t kResumeLinkSeconds = 600;

// Secrets of one attempt that stay valid together (a taker resuming on
// another device adds one). The first one, the device that began, stays
// valid until the hand-in; of the later ones the oldest beyond this many
// in all lapses.
inline constexpr size_t kAttemptSecretsKept = 8;
// A fresh secret for the attempt; the first one and the newest earlier
// ones stay valid (kAttemptSecretsKept in all). Returns it.
std::string issue_attempt_secret(int64_t attempt_id, const std::string& tenant_id);

// Resumes of one attempt by name and phone (no secret shown):
// EXAM_PHONE_RESUMES_MAX, default kPhoneResumesMaxDefault. Whoever knows a
// taker's name and phone gets at most that many secrets of the attempt.
inline constexpr long long kPhoneResumesMaxDefault = 5;
int64_t phone_resumes_bound();
// A fresh secret for a resume by name and phone, counted against the bound
// in the same step as it is issued; nothing once the attempt had as many.
std::optional<std::string> issue_resume_secret(int64_t attempt_id, const std::string& tenant_id);
// Whether `secret` is one of the attempt's secrets.
bool attempt_secret_matches(int64_t attempt_id, std::string_view secret);

// A new share token for the session; returns the token.
std::string create_share_link(const std::string& tenant_id, int64_t session_id,
                              std::optional<int64_t> user_id);
// Revokes every live share link of the session; returns how many.
int revoke_share_links(const std::string& tenant_id, int64_t session_id);
// The share link row of a token (revoked ones included), or nothing.
std::optional<Json> find_share_link(std::string_view token);

// "exp=<epoch seconds>&sig=<signature>" for the attempt's resume under the
// share link `share_link_id`, valid for kResumeLinkSeconds from now.
std::string sign_resume_query(int64_t attempt_id, int64_t share_link_id);
// Whether `sig` signs the attempt, the share link and `exp`, and `exp` lies
// in the future.
bool resume_signature_valid(int64_t attempt_id, int64_t share_link_id, std::string_view exp,
                            std::string_view sig);

// The address recorded for a consent event.
std::string consent_client_address(const std::string& peer, const std::string& forwarded_for);

// Attempt starts one client address may make within 60 s:
// EXAM_START_RATE_PER_MINUTE, default kStartRatePerMinuteDefault (a whole
// hiring round behind one office address still fits).
inline constexpr long long kStartRatePerMinuteDefault = 60;
// Counts a start of `address` and answers true, or answers false (without
// counting) when the address already made the allowed number of starts in
// the last 60 s of the current clock. State lives in this process.
bool allow_attempt_start(const std::string& address);
// Forgets every counted start.
void reset_attempt_start_counts();

}  // namespace korvana::domains::exam
