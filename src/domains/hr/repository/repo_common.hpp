// Shared rules of the HR repository: which tenant a call works on, the
// session of a call, dry-run mode and the text forms of times.
//
// Every repository function takes `tenant_id` last; an empty value means the
// current tenant of the thread ("default" when none is set). Each public call
// runs in one short transaction on the main database and ends it before it
// returns; a call made while the thread already holds a transaction joins it,
// and the overloads that take a `storage::Connection&` run on the caller's
// connection directly. Database errors (uniqueness violations among them)
// roll the transaction back and propagate as storage::DbError.
//
//   namespace repo = korvana::domains::hr::repo;
//   repo::log_action("c1", "send_greeting", true);
//   auto q = repo::quota_ok("send_message");   // {allowed, used, limit}
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::storage {
class Connection;
class Table;
}  // namespace korvana::storage

namespace korvana::domains::hr::repo {

// `override` when it is non-empty, else the current tenant.
std::string tid(std::string_view override);

// Dry-run mode, read on every call: the automation writes (interaction
// updates, action-log rows, events, message rows, interview writes) are
// skipped and quota checks always pass.
bool dry_run();

// Now (UTC) as stored text.
std::string now_stored();
// A time as stored text.
std::string stored(core::Timestamp t);

// Stored datetime text (or null) as ISO text (or null).
Json iso_or_null(const Json& stored_value);

// An integer read loosely: integers, whole floats, booleans and numeric text;
// nothing otherwise.
std::optional<int64_t> as_int(const Json& v);

// Text of a value: the string itself, "" for null, the dumped form otherwise.
std::string as_text(const Json& v);

// How many keys one batch read binds per query.
inline constexpr size_t kBatchKeys = 500;

// For the repository's own readers: the rows of `table` whose `key_column`
// holds one of `keys` (null keys skipped, each distinct key bound once),
// limited to the tenant `tenant_id` when it is given (nothing: a table
// without a tenant column, or a key already bound to the tenant), read with
// one query per kBatchKeys distinct keys, in no promised order. Each query
// searches by the key's index, so its cost follows its keys, not the size of
// the company (`storage::keyed_where`). `columns` empty reads every declared
// column.
std::vector<Json> rows_with_keys(const storage::Table& table, const std::string& key_column,
                                 const std::vector<Json>& keys,
                                 const std::optional<std::string>& tenant_id,
                                 const std::vector<std::string>& columns = {});

}  // namespace korvana::domains::hr::repo
