/*
 * Turns a bearer token into a verdict and, if it holds, an identity with user, company and role.
 * CredentialResolver::resolve tells agent tokens from access tokens, takes user id, company and
 * issue time from the row or the claims, loads the user's state and hands these to judge_user.
 * Both paths then apply the retirement start rule, and only kIdentity fills the identity. Its
 * lookups go through the functions of CredentialSource. The time rules stop a credential of an
 * id's earlier holder from speaking for a later one. capacity_share_key separately picks a
 * counting key, using the companies that resolve noted for agent tokens.
 */
#include "src/auth/bearer_identity.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/client_address.hpp"
#include "src/auth/authz.hpp"
#include "src/auth/security.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/text.hpp"
#include "src/http/request.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"

namespace korvana::auth {

// Accepts only the plain decimal form of a positive id, so each id has one spelling: "42" gives
// 42, while "", "0", "042", "+42" and "42 " give nothing.
std::optional<int64_t> access_token_subject(const Json& claims) {
  auto it = claims.find("sub");
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  const std::string& sub = it->get_ref<const std::string&>();
  if (sub.empty() || sub.size() > 19 || sub.front() == '0') return std::nullopt;
  int64_t id = 0;
  for (char ch : sub) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const int digit = ch - '0';
    // Tests for overflow before multiplying. The largest value is 9223372036854775807: after
    // 922337203685477580 a final 7 still fits, while for an 8 the limit drops to
    // 922337203685477579 and the text is refused.
    if (id > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

std::optional<int64_t> stored_epoch_seconds(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  auto t = core::parse_timestamp(value.get_ref<const std::string&>());
  if (!t) return std::nullopt;
  // Floor goes to the earlier second for times before 1970 too: half a second before the epoch
  // gives -1, where plain truncation would give 0.
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

std::optional<int64_t> access_token_issued_at(const Json& claims) {
  auto it = claims.find("iat");
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(std::floor(it->get<double>()));
  return std::nullopt;
}

// An empty retired_at means the id was not retired, and passes even without an issue time.
// Otherwise the issue must be strictly later: with retirement at second 100, 100 is refused and
// 101 accepted. A missing issue time or an unreadable retirement time is refused.
bool issued_after_retirement(std::optional<int64_t> issued_at, std::string_view retired_at) {
  if (retired_at.empty()) return true;
  const auto retired = stored_epoch_seconds(Json(std::string(retired_at)));
  return issued_at && retired && *issued_at > *retired;
}

// True when the credential must be refused: it was issued at or before the start, or at an unknown
// time, and the id is not known to have been held then. With start 100 and issue 100 the
// held_at_start answer decides; with issue 101 it is not asked. Without a start the rule does not
// apply.
bool issued_for_id_freed_before_retirement_start(
    int64_t user_id, std::optional<int64_t> issued_at, std::optional<int64_t> start,
    const std::function<bool(int64_t)>& held_at_start) {
  if (!start) return false;
  if (issued_at && *issued_at > *start) return false;
  return !(held_at_start && held_at_start(user_id));
}

bool user_id_held_at_retirement_start(int64_t user_id) {
  return storage::db().read([&](storage::Connection& c) {
    return c.query_value("SELECT 1 FROM user_ids_at_retirement_start WHERE user_id = ?",
                         {user_id})
        .has_value();
  });
}

std::string user_id_retired_at(int64_t user_id, std::optional<int64_t> issued_at) {
  auto value = storage::db().read([&](storage::Connection& c) {
    return c.query_value("SELECT retired_at FROM user_id_retirements WHERE user_id = ?",
                         {user_id});
  });
  // A missing row or a value that is not text becomes "", which the overload below reads as not
  // retired.
  return user_id_retired_at(
      user_id, issued_at,
      value && value->is_string() ? value->get<std::string>() : std::string());
}

std::string user_id_retired_at(int64_t user_id, std::optional<int64_t> issued_at,
                               std::string stored) {
  const storage::RetirementStart* start = storage::user_id_retirement_start(storage::db());
  // The start's text replaces the stored time only when the stored time alone would let the
  // credential pass but the start rule refuses it. The cheaper comparisons come first, so the held
  // query runs only when they leave the question open.
  if (start && issued_after_retirement(issued_at, stored) &&
      issued_for_id_freed_before_retirement_start(user_id, issued_at, start->seconds,
                                                  user_id_held_at_retirement_start))
    return start->text;
  return stored;
}

// The company is compared last, so kLeftCompany is given only to a credential that passed the
// other checks, and a refused one does not reveal that its user has moved.
BearerVerdict judge_user(const std::optional<UserState>& user,
                         std::string_view credential_company, std::optional<int64_t> issued_at) {
  if (!user || user->status != "active" || credential_company.empty())
    return BearerVerdict::kNone;
  if (!issued_after_retirement(issued_at, user->retired_at)) return BearerVerdict::kNone;
  if (issued_at) {
    const auto created = stored_epoch_seconds(Json(user->created_at));
    // Equality is allowed because both times are whole seconds: a user created at second 100 may
    // hold a credential issued at 100, but not one issued at 99.
    if (created && *issued_at < *created) return BearerVerdict::kNone;
  }
  if (user->company_id != credential_company) return BearerVerdict::kLeftCompany;
  return BearerVerdict::kIdentity;
}

CredentialResolver::CredentialResolver(CredentialSource source) : source_(std::move(source)) {}

std::optional<UserState> CredentialResolver::user_state(int64_t user_id) {
  // Ids of zero or below are answered as no user without asking the source.
  if (!source_.read_user || user_id <= 0) return std::nullopt;
  return source_.read_user(user_id);
}

namespace {

// Agent tokens' companies as their rows said, for capacity_share_key.
struct SeenAgentTokens {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> company;
};

// The object is allocated once and not destroyed, so it outlives static destruction and stays
// usable by threads still running at exit.
SeenAgentTokens& seen_agent_tokens() {
  static auto* seen = new SeenAgentTokens();
  return *seen;
}

void note_agent_token_company(std::string_view token, const std::string& company) {
  SeenAgentTokens& seen = seen_agent_tokens();
  std::lock_guard lock(seen.mu);
  if (seen.company.size() >= 10000) seen.company.clear();  // bounded; refilled as tokens come
  seen.company.insert_or_assign(std::string(token), company);
}

}  // namespace

// Chooses whom a request is counted against, not who is signed in: neither the user's state nor
// revocation is looked at. The key is a company if one is known, then the digest of an
// unrecognised agent token, then the client address.
std::string capacity_share_key(const http::Request& req) {
  const std::string header = req.header("authorization");
  const std::string_view value = header;
  // The 7 is the length of "bearer ", matched in any letter case; the text must be longer so that
  // something follows the scheme.
  if (value.size() > 7 && core::lower(value.substr(0, 7)) == "bearer ") {
    const std::string token(core::trim(value.substr(7)));
    if (!token.empty()) {
      if (is_agent_token(token)) {
        SeenAgentTokens& seen = seen_agent_tokens();
        std::lock_guard lock(seen.mu);
        auto it = seen.company.find(token);
        // Only memory is consulted, not the database. An agent token not yet noted by resolve is
        // counted under its own digest, and under its company once it has been noted.
        if (it != seen.company.end()) return "company:" + it->second;
        return "token:" + core::sha256_hex(token);
      }
      try {
        if (std::optional<Json> claims = decode_access_token(token))
          if (claims->is_object() && (*claims)["cid"].is_string())
            return "company:" + (*claims)["cid"].get<std::string>();
      } catch (const std::exception&) {
        // No signing key: counted by address below.
      }
    }
  }
  return "address:" + request_client_address(req);
}

void CredentialResolver::resolve(std::string_view token, BearerResolution& out,
                                 bool with_account) {
  // The result is reset first, so a reused object carries no identity or claims over from an
  // earlier token.
  out = BearerResolution{};
  if (token.empty()) return;
  if (source_.is_agent_token && source_.is_agent_token(token)) {
    out.decoded = true;  // an agent token is never an access token
    if (!source_.find_agent_token) return;
    std::optional<Json> row = source_.find_agent_token(token);
    // The default lookup already leaves out revoked rows; testing again keeps the rule for any
    // other source.
    if (!row || !row->value("revoked_at", Json()).is_null()) return;
    const Json user_id = row->value("user_id", Json());
    if (!user_id.is_number_integer()) return;
    const std::string company = json_str(*row, "company_id");
    // Noted before the verdict, so a token whose user is then refused is still counted under its
    // company.
    note_agent_token_company(token, company);
    const int64_t uid = user_id.get<int64_t>();
    std::optional<UserState> user = user_state(uid);
    const std::optional<int64_t> issued_at = stored_epoch_seconds(row->value("created_at", Json()));
    out.verdict = judge_user(user, company, issued_at);
    // judge_user answers kNone when there is no user, so the verdict must be tested before user is
    // dereferenced. A kLeftCompany verdict can also be lowered to kNone here.
    if (out.verdict != BearerVerdict::kNone &&
        issued_for_id_freed_before_retirement_start(uid, issued_at, user->retirement_start,
                                                    source_.held_at_retirement_start))
      out.verdict = BearerVerdict::kNone;
    if (out.verdict != BearerVerdict::kIdentity) return;
    out.identity = BearerIdentity{true, uid, company, std::move(user->role), std::move(*row)};
    return;
  }
  if (!source_.decode_access_token) return;
  std::optional<Json> claims = source_.decode_access_token(token);
  // Set after the call, so an exception from the decoder leaves decoded false, while a token that
  // merely yields no claims counts as decoded.
  out.decoded = true;
  if (!claims || !claims->is_object()) return;
  // The claims stay in the result even when the verdict below refuses the token.
  out.claims = std::move(*claims);
  std::optional<int64_t> uid = access_token_subject(out.claims);
  if (!uid) return;
  std::string company = json_str(out.claims, "cid");
  std::optional<UserState> user;
  // Reads user and company together and hands them out in out.account, so a caller that needs the
  // rows has them from this same lookup.
  if (with_account && source_.read_account) {
    UserAndCompany account;
    user = source_.read_account(*uid, account);
    out.account = std::move(account);
  } else {
    user = user_state(*uid);
  }
  const std::optional<int64_t> issued_at = access_token_issued_at(out.claims);
  out.verdict = judge_user(user, company, issued_at);
  if (out.verdict != BearerVerdict::kNone &&
      issued_for_id_freed_before_retirement_start(*uid, issued_at, user->retirement_start,
                                                  source_.held_at_retirement_start))
    out.verdict = BearerVerdict::kNone;
  if (out.verdict != BearerVerdict::kIdentity) return;
  // An access token has no stored row, so the identity's last field is null; the agent path puts
  // the token row there.
  out.identity = BearerIdentity{false, *uid, std::move(company), std::move(user->role), nullptr};
}

CredentialSource default_credential_source() {
  CredentialSource s;
  s.is_agent_token = [](std::string_view t) { return is_agent_token(t); };
  s.find_agent_token = [](std::string_view t) { return find_active_agent_token(t); };
  s.decode_access_token = [](std::string_view t) { return decode_access_token(t); };
  s.read_user = [](int64_t user_id) -> std::optional<UserState> {
    std::optional<UserState> user;
    // Read straight into the state (every signed-in request passes here);
    // the columns are text, a missing value "".
    storage::Db& file = storage::db();
    file.read([&](storage::Connection& c) {
      c.run_cached(
          "SELECT u.status, u.role, u.company_id, u.created_at, r.retired_at FROM users u "
          "LEFT JOIN user_id_retirements r ON r.user_id = u.id WHERE u.id = ?",
          {user_id}, [&](const storage::Statement& st) {
            if (!user)
              user = UserState{st.get_text(0), st.get_text(1), st.get_text(2), st.get_text(3),
                               st.get_text(4), std::nullopt};
          });
    });
    // Without a retirement start the field stays empty, and the start rule then refuses nothing.
    if (user)
      if (const storage::RetirementStart* start = storage::user_id_retirement_start(file))
        user->retirement_start = start->seconds;
    return user;
  };
  // Builds the same state as read_user from the full account rows. Both must fill the fields
  // alike, or one token would be judged differently with and without the account.
  s.read_account = [](int64_t user_id, UserAndCompany& account) -> std::optional<UserState> {
    account = find_user_and_company(user_id);
    if (!account.user) return std::nullopt;
    const Json& row = *account.user;
    UserState user{json_str(row, "status"), json_str(row, "role"), json_str(row, "company_id"),
                   json_str(row, "created_at"), account.retired_at, std::nullopt};
    if (const storage::RetirementStart* start = storage::user_id_retirement_start(storage::db()))
      user.retirement_start = start->seconds;
    return user;
  };
  s.held_at_retirement_start = [](int64_t user_id) {
    return user_id_held_at_retirement_start(user_id);
  };
  return s;
}

CredentialResolver& bearer_credentials() {
  // Built on first use and shared by the whole process; C++ runs this initialisation once even
  // when several threads arrive together.
  static CredentialResolver resolver(default_credential_source());
  return resolver;
}

}  // namespace korvana::auth
