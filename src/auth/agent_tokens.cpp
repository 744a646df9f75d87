/*
 * Stores agent tokens by hash, finds the ones still in force, and records their use and
 * revocation. A row counts as active while revoked_at is null; revoking sets that column and keeps
 * the row, so the company listing can still show it. A token is also compared with the last
 * retirement of its user id, so that a reused id does not make an older token appear to belong to
 * the new user. Last-seen times go to the token and its device together.
 */
#include "src/auth/agent_tokens.hpp"

#include "src/auth/bearer_identity.hpp"
#include "src/auth/security.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::auth {

// Hashes the plain token first, because the table is searched by hash; the hash function must be
// the one used when the token was inserted.
std::optional<Json> find_active_agent_token(std::string_view plain) {
  return find_active_agent_token_by_hash(hash_agent_token(plain));
}

std::optional<Json> find_active_agent_token_by_hash(std::string_view token_hash) {
  using storage::Where;
  return storage::select_one(
      storage::agent_tokens_table(),
      Where().eq("token_hash", std::string(token_hash)).is_null("revoked_at"));
}

std::vector<Json> list_unrevoked_agent_tokens(std::string_view company_id) {
  return storage::select(
      storage::agent_tokens_table(),
      storage::Where().eq("company_id", std::string(company_id)).is_null("revoked_at"));
}

bool agent_token_outlived_its_user(const Json& row) {
  // A missing or null user_id yields a non-integer here and the answer is false: a token without a
  // user cannot have outlived one. The reference keeps the temporary returned by value() alive
  // until the function ends.
  const Json& user_id = row.value("user_id", Json());
  if (!user_id.is_number_integer()) return false;
  const std::optional<int64_t> issued_at = stored_epoch_seconds(row.value("created_at", Json()));
  return !issued_after_retirement(issued_at, user_id_retired_at(user_id.get<int64_t>(), issued_at));
}

std::vector<Json> list_company_agent_tokens(std::string_view company_id) {
  storage::SelectOptions newest_first;
  // The id breaks ties, so tokens created at the same stored time still come in a fixed order,
  // newest id first.
  newest_first.order_by = "created_at DESC, id DESC";
  std::vector<Json> rows = storage::select(
      storage::agent_tokens_table(), storage::Where().eq("company_id", std::string(company_id)),
      newest_first);
  // Clears the user only in the returned copies; the stored rows keep their user_id.
  for (Json& row : rows)
    if (agent_token_outlived_its_user(row)) row["user_id"] = nullptr;
  return rows;
}

std::optional<Json> find_agent_token_by_id(int64_t token_id) {
  return storage::select_one(storage::agent_tokens_table(), storage::Where().eq("id", token_id));
}

Json insert_agent_token(std::string_view company_id, int64_t user_id, std::string_view name,
                        std::string_view token_hash, std::string_view token_prefix) {
  const int64_t id =
      storage::insert(storage::agent_tokens_table(), {{"company_id", std::string(company_id)},
                                                      {"user_id", user_id},
                                                      {"name", std::string(name)},
                                                      {"token_hash", std::string(token_hash)},
                                                      {"token_prefix", std::string(token_prefix)}});
  // Reads the row back to include columns the insert did not set. If it can no longer be found,
  // the caller still gets an object with the id.
  auto row = find_agent_token_by_id(id);
  return row ? *row : Json{{"id", id}};
}

bool revoke_agent_token(int64_t token_id) {
  // The null condition makes a repeated call match no row: it returns false and the first
  // revocation time stays. An unknown id gives false as well.
  return storage::update(storage::agent_tokens_table(), {{"revoked_at", storage::now_text()}},
                         storage::Where().eq("id", token_id).is_null("revoked_at")) > 0;
}

void touch_agent_token(const Json& token_row) {
  using storage::Where;
  // Taken once, so the token and its device get the same time.
  std::string now = storage::now_text();
  storage::db().transaction([&](storage::Connection& c) {
    storage::update(c, storage::agent_tokens_table(), Json{{"last_seen_at", now}},
                    Where().eq("id", token_row.at("id")));
    auto device = token_row.find("device_id");
    if (device != token_row.end() && !device->is_null()) {
      // A missing device changes no row.
      storage::update(c, storage::devices_table(), Json{{"last_seen_at", now}},
                      Where().eq("id", *device));
    }
  });
}

bool device_bound_to_other_user(storage::Connection& c, std::string_view company_id,
                                int64_t device_id, std::optional<int64_t> user_id,
                                std::optional<int64_t> except_token_id) {
  storage::Where bound = storage::Where()
                             .eq("device_id", device_id)
                             .eq("company_id", std::string(company_id))
                             .is_null("revoked_at");
  // Leaves one token out of the search, so a token's own binding does not count as a conflict.
  if (except_token_id) bound.ne("id", *except_token_id);
  // Without a user_id this filter is absent, and any other unrevoked token of the company on the
  // device counts as bound.
  if (user_id) bound.ne("user_id", *user_id);
  // Only existence matters, so just the id is fetched. The query runs on the caller's connection
  // and can therefore be part of the caller's transaction.
  return storage::select_one(c, storage::agent_tokens_table(), bound,
                             storage::SelectOptions{{"id"}, "", 1, 0})
      .has_value();
}

}  // namespace korvana::auth
