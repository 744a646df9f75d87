// Lookup of stored agent tokens by the digest of a presented credential.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::storage {
class Connection;
}

namespace korvana::auth {

// The `agent_tokens` row (read forms) whose `token_hash` equals
// hash_agent_token(plain) and whose `revoked_at` is null; nothing otherwise.
// The plain text is never compared or stored. Database errors propagate.
std::optional<Json> find_active_agent_token(std::string_view plain);

// The same lookup by an already computed digest.
std::optional<Json> find_active_agent_token_by_hash(std::string_view token_hash);

// The unrevoked `agent_tokens` rows (read forms) of a company, in table
// order. Database errors propagate.
std::vector<Json> list_unrevoked_agent_tokens(std::string_view company_id);

// Whether an `agent_tokens` row was made at or before its user id's last
// retirement: a deleted user's token, which no later holder of the id owns.
bool agent_token_outlived_its_user(const Json& row);

// A company's `agent_tokens` rows, revoked ones included, newest first; a
// deleted user's token names no user (`user_id` null).
std::vector<Json> list_company_agent_tokens(std::string_view company_id);

// The `agent_tokens` row with this id, of any company; nothing when none.
std::optional<Json> find_agent_token_by_id(int64_t token_id);

// Stores a new token of `user_id` in `company_id` (its digest and display
// prefix only) and answers the stored row.
Json insert_agent_token(std::string_view company_id, int64_t user_id, std::string_view name,
                        std::string_view token_hash, std::string_view token_prefix);

// Sets `revoked_at` on the token unless it is already set: true when this
// call revoked it.
bool revoke_agent_token(int64_t token_id);

// Sets the token's `last_seen_at` and, when it names a device that exists,
// the device's `last_seen_at` to now, in one commit.
void touch_agent_token(const Json& token_row);

// Whether an unrevoked token of `company_id` other than `except_token_id`
// is bound to `device_id` and belongs to a user other than `user_id` (to
// anyone, when `user_id` is empty): the device is then that user's, and
// another credential neither takes it over nor speaks for it. Database
// errors propagate.
bool device_bound_to_other_user(storage::Connection& c, std::string_view company_id,
                                int64_t device_id, std::optional<int64_t> user_id,
                                std::optional<int64_t> except_token_id);

}  // namespace korvana::auth
