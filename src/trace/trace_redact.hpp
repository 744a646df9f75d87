// Redaction of login secrets in trace records before they reach disk.
//
// Cookie header values keep each cookie's name and the length of its value
// ("wt2=<7>"), an empty value stays empty ("wt2="); Set-Cookie values keep
// their attributes (Path, Max-Age, Expires, ...); token headers keep only
// their length. So cookie-loss detection (empty values, Max-Age=0, past
// expiry) still works on redacted traces, and no secret is stored.
#pragma once
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::trace {

// "a=1; b=xyz; c=" -> "a=<1>; b=<3>; c=".
std::string redact_cookie_header(std::string_view value);
// "wt2=abc; Path=/; Max-Age=0" -> "wt2=<3>; Path=/; Max-Age=0".
std::string redact_set_cookie(std::string_view value);
// "<len>" for a non-empty value, "" for an empty one.
std::string redact_token(std::string_view value);

// Whether a header name (any letter case) carries a token.
bool is_token_header(std::string_view name);

// The record's payload with request/response headers, `zp`, and the
// `set_cookie` list redacted. Other content is unchanged.
Json redact_payload(const Json& payload);

}  // namespace korvana::trace
