// JSON values and their two text forms.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvana {

// Insertion order is kept, so bodies and stored texts list keys as written.
using Json = nlohmann::ordered_json;

}  // namespace korvana

// The members of the JSON type are compiled once, in json.cpp, not in every
// file that uses them (calls that the optimizer inlines are unaffected).
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;

namespace korvana {

// HTTP bodies: compact ("," and ":"), non-ASCII written as is; invalid
// UTF-8 is replaced, never thrown.
std::string dump_http(const Json& value);

// Text columns and files: ", " and ": " separators, non-ASCII as is.
std::string dump_stored(const Json& value);

// Log lines: a value as Python prints it, {'hr': 0}, ['a', 'b'], True,
// None, 68.0 (objects keep their key order; non-ASCII as is).
std::string dump_python(const Json& value);

// Parses `text`; on any parse error returns `fallback` (never throws).
Json parse_json_or(std::string_view text, Json fallback);

// The value at `key` when `obj` is an object holding it with a non-null
// value, else `def`. Type mismatches give `def`.
std::string json_str(const Json& obj, std::string_view key, std::string_view def = "");
long long json_int(const Json& obj, std::string_view key, long long def = 0);
double json_num(const Json& obj, std::string_view key, double def = 0.0);
bool json_bool(const Json& obj, std::string_view key, bool def = false);

}  // namespace korvana
