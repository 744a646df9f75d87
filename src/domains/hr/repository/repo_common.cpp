/*
 * Small helpers the repository's functions build on: they settle the tenant, turn times into
 * stored or ISO text, read loosely typed values and fetch rows for many keys in batches. They keep
 * no state of their own; tenant and dry-run mode are asked for on each call.
 */
#include "src/domains/hr/repository/repo_common.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/text.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

std::string tid(std::string_view override) {
  if (!override.empty()) return std::string(override);
  return context::current_tenant();
}

bool dry_run() { return config::is_dry_run(); }

std::string now_stored() { return core::to_stored_text(core::now_utc()); }

std::string stored(core::Timestamp t) { return core::to_stored_text(t); }

Json iso_or_null(const Json& stored_value) {
  if (stored_value.is_null()) return nullptr;
  return storage::iso_from_stored(stored_value);
}

std::optional<int64_t> as_int(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  // The cast drops the fraction, so 2.9 reads as 2 and -2.9 as -2. Infinity and NaN have no
  // integer value and are refused first.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    auto n = core::parse_int(v.get_ref<const std::string&>());
    if (n) return *n;
  }
  return std::nullopt;
}

// Strings are handled first because dumping them would add quotes.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return dump_stored(v);
}

std::vector<Json> rows_with_keys(const storage::Table& table, const std::string& key_column,
                                 const std::vector<Json>& keys,
                                 const std::optional<std::string>& tenant_id,
                                 const std::vector<std::string>& columns) {
  std::vector<Json> distinct;
  std::set<std::string> seen;
  // Keys are compared by their dumped text, so the number 1 and the string "1" stay two separate
  // keys.
  for (const Json& k : keys) {
    if (k.is_null()) continue;
    if (seen.insert(k.dump()).second) distinct.push_back(k);
  }
  std::vector<Json> out;
  storage::SelectOptions opts;
  opts.columns = columns;
  // With 1200 distinct keys this runs three queries, of 500, 500 and 200 keys. With no keys left
  // it runs none and the result is empty.
  for (size_t at = 0; at < distinct.size(); at += kBatchKeys) {
    const size_t end = std::min(distinct.size(), at + kBatchKeys);
    const storage::Where where = storage::keyed_where(
        table, key_column, std::vector<Json>(distinct.begin() + at, distinct.begin() + end),
        tenant_id);
    for (Json& row : storage::select(table, where, opts)) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace korvana::domains::hr::repo
