/*
 * Replaces cookie and token values in a trace payload with their character counts, leaving the
 * names and structure around them readable. The payload entry point works on a copy and sends
 * header maps through one dispatcher, which picks cookie, Set-Cookie or token handling by header
 * name; both cookie forms meet in one name/value helper. The functions keep no state between
 * calls.
 */
#include "src/trace/trace_redact.hpp"

#include "src/core/text.hpp"

namespace korvana::trace {
namespace {

std::string trace_redact_pair(std::string_view pair) {
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::string(pair);
  // The split is at the first '=', so "t=ab==" has the value "ab==" and becomes "t=<4>".
  std::string_view name = pair.substr(0, eq);
  std::string_view value = core::trim(pair.substr(eq + 1));
  // An empty quoted value stays visible: it is how a site clears a cookie.
  if (value == "\"\"") return std::string(name) + "=\"\"";
  return std::string(name) + "=" + redact_token(value);
}

Json trace_redact_headers(const Json& headers) {
  if (!headers.is_object()) return headers;
  Json out = Json::object();
  for (const auto& [k, v] : headers.items()) {
    if (!v.is_string()) {
      out[k] = v;
      continue;
    }
    // The lowered name serves only the comparisons; the output keeps the key as the caller spelled
    // it.
    const std::string name = core::lower(k);
    const std::string value = v.get<std::string>();
    if (name == "cookie") {
      out[k] = redact_cookie_header(value);
    } else if (name == "set-cookie") {
      // Several Set-Cookie values may arrive joined by line breaks.
      std::string joined;
      for (const auto& line : core::split(value, "\n")) {
        if (!joined.empty()) joined += "\n";
        joined += redact_set_cookie(line);
      }
      out[k] = joined;
    } else if (is_token_header(name)) {
      out[k] = redact_token(value);
    } else {
      out[k] = value;
    }
  }
  return out;
}

}  // namespace

// Counts UTF-8 characters, not bytes. Apply it once per value: a second pass would turn "<12>"
// into "<4>".
std::string redact_token(std::string_view value) {
  if (value.empty()) return "";
  return "<" + std::to_string(core::utf8_length(value)) + ">";
}

bool is_token_header(std::string_view name) {
  const std::string n = core::lower(name);
  return n == "authorization" || n == "zp_token" || n == "zp-token" || n == "__zp_stoken__" ||
         n == "x-zp-token" || n == "x-sync-token" || n == "proxy-authorization";
}

std::string redact_cookie_header(std::string_view value) {
  std::string out;
  for (const auto& part : core::split(value, ";")) {
    std::string_view p = core::trim(part);
    // Empty parts are dropped, so "a=1;; b=22;" becomes "a=<1>; b=<2>".
    if (p.empty()) continue;
    if (!out.empty()) out += "; ";
    out += trace_redact_pair(p);
  }
  return out;
}

std::string redact_set_cookie(std::string_view value) {
  auto semi = value.find(';');
  // Without a semicolon `semi` is npos, and substr then takes the whole value as the pair.
  std::string out = trace_redact_pair(core::trim(value.substr(0, semi)));
  if (semi != std::string_view::npos) out += std::string(value.substr(semi));
  return out;
}

Json redact_payload(const Json& payload) {
  if (!payload.is_object()) return payload;
  Json out = payload;
  for (const char* side : {"request", "response"}) {
    if (out.contains(side) && out[side].is_object() && out[side].contains("headers"))
      out[side]["headers"] = trace_redact_headers(out[side]["headers"]);
  }
  if (out.contains("request") && out["request"].is_object() && out["request"].contains("zp"))
    out["request"]["zp"] = trace_redact_headers(out["request"]["zp"]);
  if (out.contains("set_cookie") && out["set_cookie"].is_array()) {
    Json list = Json::array();
    for (const auto& v : out["set_cookie"])
      list.push_back(v.is_string() ? Json(redact_set_cookie(v.get<std::string>())) : v);
    out["set_cookie"] = list;
  }
  return out;
}

}  // namespace korvana::trace
