// Tenant settings: typed key/value rows per tenant in `tenant_configs`.
//
// A stored row wins over the process environment, which wins over the
// caller's default; a stored row is decoded by its own stored type. Reads
// never fail on database errors (they fall back to the environment, then the
// default); writes raise them. An empty tenant id means the current tenant.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"
#include "src/storage/table.hpp"

namespace korvana::storage {

const Table& tenant_configs_table();

// Stored text and type name for a value: bool → "true"/"false" "bool";
// integer → digits "int"; float → shortest round-trip text "float"; object
// or list → stored JSON text "json"; anything else → its text "str".
struct EncodedValue {
  std::string text;
  std::string type;
};
EncodedValue encode_config_value(const Json& value);

// Decodes `text` by type name (lower-cased; empty counts as "str"):
// "int"/"float" → the number or nothing; "bool" → true for "true", "1",
// "yes", "on" (trimmed, any case), else false; "json" → the parsed value or
// nothing; any other name → the text.
std::optional<Json> decode_config_value(std::string_view text, std::string_view type);

// The setting's value (null Json when there is none): the stored row
// decoded by its stored type (the caller's `type` when the row has none),
// else the environment value decoded by `type` (never as JSON), else `def`
// unchanged. `type` is "str", "int", "float" or "bool"; other names count
// as "str".
Json get_config(const std::string& key, const Json& def = nullptr, const std::string& type = "str",
                const std::string& tenant_id = "");

// Inserts or overwrites the row. `value_type` (when not empty) replaces the
// inferred type name; the text stays the encoded one. `updated_by` replaces
// the stored writer only when not empty.
void set_config(const std::string& key, const Json& value, const std::string& value_type = "",
                const std::string& tenant_id = "", const std::string& updated_by = "");

// Every key of the tenant with its decoded value (a value that does not
// decode maps to null).
Json list_configs(const std::string& tenant_id = "");

// Removes the row; true when one was removed.
bool delete_config(const std::string& key, const std::string& tenant_id = "");

struct BusinessKey {
  std::string key;
  std::string type;  // "str", "bool" or "float"
  bool credential = false;
};
const std::vector<BusinessKey>& initial_business_keys();

// Copies the initial business keys from the environment into the tenant's
// settings where missing (credentials into tenant secrets, skipped without a
// master key); returns the keys written with their decoded values.
Json import_env_to_tenant_config(const std::string& tenant_id = "default");

// Installs get_config as the configuration's business-key reader.
void install_business_reader();

}  // namespace korvana::storage
