// Who a bearer credential acts as. Every credential, an access token or an
// agent token (a client installation's credential), acts only as its
// user's row says now: the user must exist and be "active", and the
// company the credential names (an access token's `cid`, an agent token
// row's `company_id`) must still be the user's company. The role and
// company a request acts with are the row's, never the credential's.
//
// A credential issued before its user's row was made (an access token's
// `iat`, an agent token row's `created_at`, against the user's
// `created_at`) is an earlier user's whose id was given again: refused.
// So is one issued at or before its id's last retirement (a `users` row
// deleted, storage::user_id_retirements_table), whatever the later row's
// `created_at` says: the operator writes that one.
//
// The user's row is read at every resolution (one keyed read on the
// thread's connection, its statement prepared once): a user moved to
// another company, disabled or deleted outside this program is refused
// by the very next request, whichever route it reaches. Product roles keep
// their own cache (authz.hpp).
//
//   auth::BearerResolution r;
//   auth::bearer_credentials().resolve(token, r);
//   if (r.verdict == auth::BearerVerdict::kIdentity) use(*r.identity);
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/auth/accounts.hpp"
#include "src/core/json.hpp"

namespace korvana::http {
class Request;
}

namespace korvana::auth {

// A user's account state as a credential is judged by it.
struct UserState {
  std::string status;      // only "active" may act
  std::string role;        // platform role
  std::string company_id;  // the company the user belongs to now
  std::string created_at;  // when the row was made (stored text); "" when unknown
  std::string retired_at;  // the id's last retirement (stored text); "" when never retired
  // When the file started retiring ids (epoch seconds); nothing when it did
  // from its start. Ids freed before then left no retirement.
  std::optional<int64_t> retirement_start;
};

// Whether a credential issued at `issued_at` (epoch seconds; nothing when
// unknown) was issued after its user id's last retirement `retired_at`
// (stored text; "" when the id was never retired). Whole seconds, the
// retirement's own second counting as before it: an id deleted and given
// again within one second keeps nothing of the earlier user's. A credential
// of unknown time, or a retirement that does not read, is judged before.
bool issued_after_retirement(std::optional<int64_t> issued_at, std::string_view retired_at);

// The retirement a credential of `user_id` issued at `issued_at` (epoch
// seconds; nothing when unknown) is judged by (stored text; "" for none):
// the id's last retirement, or, for a credential issued at or before the
// file started retiring ids, that start when the id had no row then (an id
// freed earlier, its credentials still about, left no retirement of its
// own). Reads the database.
std::string user_id_retired_at(int64_t user_id, std::optional<int64_t> issued_at);
// The same with the id's last retirement `stored` ("" for none) already
// read by the caller (in the statement that read the user): reads the
// database only for a credential issued at or before the file started
// retiring ids.
std::string user_id_retired_at(int64_t user_id, std::optional<int64_t> issued_at,
                               std::string stored);

// Whether a credential of `user_id` issued at `issued_at` (epoch seconds;
// nothing when unknown) is of an id freed before the file started retiring
// ids at `start` (epoch seconds, storage::user_id_retirement_start; nothing:
// from its start): issued at or before it while the id had no row then
// (`held_at_start`; nothing given: held by nobody). A credential issued
// after the start costs no read.
bool issued_for_id_freed_before_retirement_start(
    int64_t user_id, std::optional<int64_t> issued_at, std::optional<int64_t> start,
    const std::function<bool(int64_t)>& held_at_start);

// Whether `user_id` had a row when the file started retiring ids.
bool user_id_held_at_retirement_start(int64_t user_id);

// The user id an access token's `sub` names: text made only of decimal
// digits, without sign, blank or leading zero, that fits a 64-bit id.
// Anything else (a number, " 101", "+101", "0101") names nobody.
std::optional<int64_t> access_token_subject(const Json& claims);
// When an access token was issued: its `iat` in epoch seconds, nothing
// when it has none.
std::optional<int64_t> access_token_issued_at(const Json& claims);

enum class BearerVerdict {
  kNone,         // no usable credential: unknown, revoked, invalid, or a user missing or not active
  kLeftCompany,  // a valid credential whose user no longer belongs to the company it names
  kIdentity,     // acts as `identity`
};

// The one rule: `user` (nothing when there is no such row) may act for a
// credential naming `credential_company` and issued at `issued_at` (epoch
// seconds; nothing when unknown). A credential issued before the user's row
// was made, or at or before the id's last retirement, belongs to an earlier
// user with the same id (a row deleted, its id given again) and names nobody. Compared in whole seconds, as an access
// token's `iat` is; a row whose creation time is empty or unreadable cannot
// be judged so and is judged by the rest of the rule.
BearerVerdict judge_user(const std::optional<UserState>& user,
                         std::string_view credential_company,
                         std::optional<int64_t> issued_at = std::nullopt);

// A stored or ISO time as whole epoch seconds; nothing when it does not parse.
std::optional<int64_t> stored_epoch_seconds(const Json& value);

// What a bearer credential acts as.
struct BearerIdentity {
  bool agent_token = false;
  int64_t user_id = 0;
  std::string company_id;  // the user's company now (the one the credential names)
  std::string role;        // the user's platform role now
  Json token_row;          // an agent token's row; null for an access token
};

struct BearerResolution {
  BearerVerdict verdict = BearerVerdict::kNone;
  std::optional<BearerIdentity> identity;  // set with kIdentity
  // The value was looked at: an agent token, or decoded as an access token
  // without a failure of the signing key. `claims` then holds a valid
  // access token's claims, whatever became of its user (the identity of an
  // access token has them here).
  bool decoded = false;
  Json claims;
  // An access token's user account (user, company and the id's last
  // retirement), read by the one statement that judged it when the caller
  // asked for it; nothing otherwise (an agent token, or no claims).
  std::optional<UserAndCompany> account;
};

// Where credentials and users are read. Empty members resolve nothing.
struct CredentialSource {
  // Whether a bearer value is meant as an agent token.
  std::function<bool(std::string_view)> is_agent_token;
  // The unrevoked agent-token row ({"id", "company_id", "user_id",
  // "device_id", ...}) of the plain token, or nothing.
  std::function<std::optional<Json>(std::string_view)> find_agent_token;
  // The claims of a valid access token, nothing for an expired or invalid
  // one; throws when the signing key cannot be resolved.
  std::function<std::optional<Json>(std::string_view)> decode_access_token;
  // The user's state as it is now, nothing when there is no such user.
  std::function<std::optional<UserState>(int64_t user_id)> read_user;
  // The same read with the user's account (find_user_and_company) into
  // `account`, in one statement. Empty: read_user serves.
  std::function<std::optional<UserState>(int64_t user_id, UserAndCompany& account)> read_account;
  // Whether the id had a row when the file started retiring ids; asked only
  // for a credential issued at or before that start. Empty: held by nobody.
  std::function<bool(int64_t user_id)> held_at_retirement_start;
};

// Agent tokens, access tokens and users of the main database.
CredentialSource default_credential_source();

class CredentialResolver {
 public:
  explicit CredentialResolver(CredentialSource source);
  CredentialResolver(const CredentialResolver&) = delete;
  CredentialResolver& operator=(const CredentialResolver&) = delete;

  // Resolves the bearer value (without the "Bearer " word) into `out`,
  // judged by the user's row as it is now. Failures of the lookups and of
  // the signing key propagate, leaving in `out` what was found before them.
  // With `with_account`, an access token's user is read with its account
  // (out.account), for a caller that answers with it: still one read.
  void resolve(std::string_view token, BearerResolution& out, bool with_account = false);

  // The user's state as it is now.
  std::optional<UserState> user_state(int64_t user_id);

 private:
  CredentialSource source_;
};

// The process's resolver over default_credential_source().
CredentialResolver& bearer_credentials();

// Which company a request's capacity is counted against (the slow-route
// threads and the model's slots are shared fairly between companies),
// worked out on the I/O thread without a database read: an access token's
// `cid` (its signature checked), an agent token's company once a resolver
// has read its row (until then the token itself), else the client's
// address. It decides sharing only, never who the caller is.
std::string capacity_share_key(const http::Request& req);

}  // namespace korvana::auth
