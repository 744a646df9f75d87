/*
 * Issues and checks the credentials that let exam takers and shared-board readers in without a
 * login, and limits how fast one address may start attempts. Attempt secrets and share tokens are
 * random, returned once in plain form and stored as SHA-256, so a check hashes what was shown and
 * compares hashes. Resume links are stored nowhere: sign_resume_query signs the ids and the
 * expiry, and resume_signature_valid computes the same signature again. The signing key and the
 * start counts live in this process alone, so a restart voids outstanding resume links and clears
 * the counts.
 */
#include "src/domains/exam/exam_access.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "src/auth/client_address.hpp"
#include "src/auth/security.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {

namespace {

// A 32-byte signing key made once per process.
const std::string& access_resume_key() {
  // The function-local static is initialised once even when several threads arrive together, so
  // signer and checker share one key. A second process has another key and rejects links signed
  // here.
  static const std::string key = auth::random_bytes(32);
  return key;
}

std::string access_hmac(std::string_view data) {
  return auth::base64url_encode(core::hmac_sha256(access_resume_key(), data));
}

// The exact text that is signed, for example exam-resume:12:3:1700000600. The colons keep attempt
// 1 with link 23 apart from attempt 12 with link 3. Signing and checking must both build it here,
// as a change in one alone voids the links.
std::string access_resume_message(int64_t attempt_id, int64_t share_link_id,
                                  std::string_view exp) {
  return "exam-resume:" + std::to_string(attempt_id) + ":" + std::to_string(share_link_id) + ":" +
         std::string(exp);
}

int64_t access_now_epoch() { return static_cast<int64_t>(core::epoch_seconds()); }

}  // namespace

namespace {

// Issues a secret of the attempt; a resume by phone past the bound gets
// none. The count, the check and the new secret are one transaction.
std::optional<std::string> access_issue(int64_t attempt_id, const std::string& tenant_id,
                                        bool phone_resume) {
  const std::string secret = auth::base64url_encode(auth::random_bytes(24));
  const std::string hash = core::sha256_hex(secret);
  // Set to false inside the transaction when the bound is reached, because the lambda itself
  // cannot return a result to the caller.
  bool issued = true;
  storage::db().transaction([&](storage::Connection& c) {
    auto row = storage::select_one(c, hr::exam_attempt_secret_table(),
                                   storage::Where().eq("attempt_id", attempt_id));
    if (!row) {
      storage::insert(c, hr::exam_attempt_secret_table(),
                      {{"attempt_id", attempt_id},
                       {"tenant_id", tenant_id},
                       {"secret_hash", hash},
                       {"first_hash", hash},
                       {"earlier_hashes", Json::array()},
                       {"phone_resumes", phone_resume ? 1 : 0}});
      return;
    }
    const int64_t resumes = (*row)["phone_resumes"].is_number_integer()
                                ? (*row)["phone_resumes"].get<int64_t>()
                                : 0;
    if (phone_resume && resumes >= phone_resumes_bound()) {
      issued = false;
      return;
    }
    // Newest first: the current secret, then the earlier ones.
    std::vector<std::string> held;
    // The order matters: the loop below keeps entries from the front, so whatever is pushed last
    // is the first to lapse.
    if ((*row)["secret_hash"].is_string()) held.push_back((*row)["secret_hash"]);
    if ((*row)["earlier_hashes"].is_array())
      for (const Json& h : (*row)["earlier_hashes"])
        if (h.is_string()) held.push_back(h);
    // The device that began keeps its secret through any number of
    // resumes (a row from before the first one was kept apart: its oldest).
    std::string first = json_str(*row, "first_hash");
    if (first.empty() && !held.empty()) first = held.back();
    Json earlier = Json::array();
    for (const std::string& h : held) {
      if (h == first) continue;
      // With 8 secrets kept, this stops at 6 earlier ones: 6 plus the first and the new one make
      // 8. The first is skipped above because it has its own column and would otherwise use up one
      // of the six places.
      if (earlier.size() + 2 >= kAttemptSecretsKept) break;  // room for the first and the new
      earlier.push_back(h);
    }
    // The former current secret has moved into the earlier list by now, unless it is the first, so
    // overwriting secret_hash does not lock out the device that holds it.
    storage::update(c, hr::exam_attempt_secret_table(),
                    {{"secret_hash", hash},
                     {"first_hash", first},
                     {"earlier_hashes", earlier},
                     {"phone_resumes", resumes + (phone_resume ? 1 : 0)}},
                    storage::Where().eq("attempt_id", attempt_id));
  });
  if (!issued) return std::nullopt;
  return secret;
}

}  // namespace

std::string issue_attempt_secret(int64_t attempt_id, const std::string& tenant_id) {
  // The dereference relies on the false argument: only a phone resume can come back empty.
  return *access_issue(attempt_id, tenant_id, false);
}

int64_t phone_resumes_bound() {
  return std::clamp<long long>(env::get_int("EXAM_PHONE_RESUMES_MAX", kPhoneResumesMaxDefault), 0,
                               1000);
}

std::optional<std::string> issue_resume_secret(int64_t attempt_id, const std::string& tenant_id) {
  return access_issue(attempt_id, tenant_id, true);
}

// Compares the hash of the given secret with the current, the first and the earlier hashes. An
// empty secret or an attempt without a row never matches.
bool attempt_secret_matches(int64_t attempt_id, std::string_view secret) {
  if (secret.empty()) return false;
  auto row = storage::select_one(hr::exam_attempt_secret_table(),
                                 storage::Where().eq("attempt_id", attempt_id));
  if (!row) return false;
  const std::string given = core::sha256_hex(secret);
  bool match = auth::constant_time_equals(json_str(*row, "secret_hash"), given);
  // The comparison stands left of the || so that it runs even when the current secret has matched
  // already. The loop below likewise goes on after a match, which keeps the time taken from
  // telling which entry fitted.
  if (const std::string first = json_str(*row, "first_hash"); !first.empty())
    match = auth::constant_time_equals(first, given) || match;
  if ((*row)["earlier_hashes"].is_array())
    for (const Json& h : (*row)["earlier_hashes"])
      if (h.is_string() && auth::constant_time_equals(h.get<std::string>(), given)) match = true;
  return match;
}

std::string create_share_link(const std::string& tenant_id, int64_t session_id,
                              std::optional<int64_t> user_id) {
  const std::string token = auth::base64url_encode(auth::random_bytes(24));
  storage::insert(hr::exam_share_link_table(),
                  {{"tenant_id", tenant_id},
                   {"session_id", session_id},
                   {"token_hash", core::sha256_hex(token)},
                   {"created_by", user_id ? Json(*user_id) : Json()}});
  return token;
}

// Only rows not yet revoked are updated, so an earlier revocation keeps its time and a repeated
// call counts none of them again.
int revoke_share_links(const std::string& tenant_id, int64_t session_id) {
  return storage::update(hr::exam_share_link_table(),
                         {{"revoked_at", core::to_stored_text(core::now_utc())}},
                         storage::Where()
                             .eq("tenant_id", tenant_id)
                             .eq("session_id", session_id)
                             .is_null("revoked_at"));
}

std::optional<Json> find_share_link(std::string_view token) {
  if (token.empty()) return std::nullopt;
  return storage::select_one(hr::exam_share_link_table(),
                             storage::Where().eq("token_hash", core::sha256_hex(token)));
}

std::string sign_resume_query(int64_t attempt_id, int64_t share_link_id) {
  const std::string exp = std::to_string(access_now_epoch() + kResumeLinkSeconds);
  return "exp=" + exp + "&sig=" + access_hmac(access_resume_message(attempt_id, share_link_id, exp));
}

// The signature covers `exp` as the text received, so changing the expiry in the link breaks it.
// An `exp` that is no number is refused first, and one equal to the current second still passes.
bool resume_signature_valid(int64_t attempt_id, int64_t share_link_id, std::string_view exp,
                            std::string_view sig) {
  auto when = core::parse_int(exp);
  if (!when || sig.empty()) return false;
  if (*when < access_now_epoch()) return false;
  return auth::constant_time_equals(
      access_hmac(access_resume_message(attempt_id, share_link_id, exp)), sig);
}

std::string consent_client_address(const std::string& peer, const std::string& forwarded_for) {
  // The same reading as every other per-address limit: the list is read
  // from its right end past the trusted proxies, so an entry the taker
  // wrote at the left is never taken for their address.
  return auth::client_address(peer, forwarded_for, auth::trusted_proxies("EXAM_TRUSTED_PROXIES"));
}

namespace {

struct StartCounts {
  std::mutex mu;
  std::map<std::string, std::deque<core::Timestamp>> by_address;
};
StartCounts& start_counts() {
  static StartCounts counts;
  return counts;
}
constexpr size_t access_kSweepAbove = 10000;

}  // namespace

// A sliding window per address: starts of the last 60 s are kept, older ones dropped. With 60
// allowed, the 61st start within the window is refused, and a place frees up once the oldest start
// is 60 s old. A refused start is not recorded, so retrying does not prolong the wait.
bool allow_attempt_start(const std::string& address) {
  const size_t allowed = static_cast<size_t>(std::clamp<long long>(
      env::get_int("EXAM_START_RATE_PER_MINUTE", kStartRatePerMinuteDefault), 1, 1000000));
  const core::Timestamp now = core::now_utc();
  const core::Timestamp since = now - std::chrono::seconds(60);
  auto stale = [&](const std::deque<core::Timestamp>& q) {
    return q.empty() || q.back() <= since;
  };
  StartCounts& counts = start_counts();
  // Held from the sweep to the push, so two requests that both find one place left cannot both
  // take it.
  std::lock_guard lock(counts.mu);
  // Above 10000 addresses, those whose newest start has left the window are dropped. This runs
  // before the reference `q` is taken, as erasing afterwards could remove the entry it refers to.
  if (counts.by_address.size() > access_kSweepAbove)
    std::erase_if(counts.by_address, [&](const auto& entry) { return stale(entry.second); });
  std::deque<core::Timestamp>& q = counts.by_address[address];
  while (!q.empty() && q.front() <= since) q.pop_front();
  if (q.size() >= allowed) return false;
  q.push_back(now);
  return true;
}

void reset_attempt_start_counts() {
  StartCounts& counts = start_counts();
  std::lock_guard lock(counts.mu);
  counts.by_address.clear();
}

}  // namespace korvana::domains::exam
