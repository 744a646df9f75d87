/*
 * Writes JSON values as text in three styles and reads single members with a default. The stored
 * and Python styles share one recursive container writer, which gets the functions for keys and
 * values as arguments; the HTTP style is the library's own compact dump. The typed getters all
 * look up through member(), so a missing key, a null and a non-object are treated alike.
 */
#include "src/core/json.hpp"

#include "src/core/text.hpp"

// These match the extern declarations in the header; without them, calls that were not inlined
// would fail to link.
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;

namespace korvana {
namespace {

// An object or array with ", " and ": " separators; keys and values are
// written by the given functions.
template <typename WriteValue, typename WriteKey>
void dump_container_into(const Json& v, std::string& out, WriteValue write_value,
                         WriteKey write_key) {
  const bool object = v.is_object();
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    if (object) {
      write_key(it.key(), out);
      out += ": ";
    }
    write_value(it.value(), out);
  }
  out += object ? '}' : ']';
}

// Recurses through containers and leaves scalars to the library, so {"a":[1,2]} becomes {"a": [1,
// 2]}. Keys are wrapped as JSON strings to get the same escaping and UTF-8 replacement as values.
void dump_stored_into(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      dump_container_into(v, out, dump_stored_into, [](const std::string& key, std::string& o) {
        o += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
      });
      break;
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// A text as Python's repr writes it: single quotes unless the text holds a
// single quote and no double quote; backslash, the quote, tab, newline and
// return escaped; other control characters as \xNN; the rest as is.
void python_str_into(const std::string& s, std::string& out) {
  // it's is written as "it's"; a text with both kinds of quote keeps single quotes outside and
  // escapes those inside.
  const char quote =
      s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  out += quote;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch == '\\' || ch == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      // Tab, newline and return were handled above, so only the other control bytes get here: 1B
      // becomes \x1b. Bytes from 80 up pass through, which keeps UTF-8 intact.
      out += "\\r";
    } else if (ch < 0x20 || ch == 0x7f) {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[ch >> 4];
      out += digits[ch & 0xF];
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += quote;
}

void dump_python_into(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      dump_container_into(v, out, dump_python_into, python_str_into);
      break;
    case Json::value_t::string:
      python_str_into(v.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      break;
    case Json::value_t::number_float:
      out += core::format_float(v.get<double>());
      break;
    // Only integers, signed or unsigned, and binary values are left for the library's own form.
    default:
      out += v.dump();
  }
}

// The pointer refers into `obj` and is valid only while that value lives unchanged.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string dump_http(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_stored(const Json& value) {
  std::string out;
  dump_stored_into(value, out);
  return out;
}

std::string dump_python(const Json& value) {
  std::string out;
  dump_python_into(value, out);
  return out;
}

Json parse_json_or(std::string_view text, Json fallback) {
  // The last argument turns exceptions off, so an error yields a discarded value. The text null is
  // valid JSON and returns null, not the fallback.
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

std::string json_str(const Json& obj, std::string_view key, std::string_view def) {
  const Json* v = member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(def);
}

long long json_int(const Json& obj, std::string_view key, long long def) {
  const Json* v = member(obj, key);
  if (v && v->is_number_integer()) return v->get<long long>();
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. A number held in a string gives
  // `def`.
  if (v && v->is_number_float()) return static_cast<long long>(v->get<double>());
  return def;
}

double json_num(const Json& obj, std::string_view key, double def) {
  const Json* v = member(obj, key);
  if (v && v->is_number()) return v->get<double>();
  return def;
}

bool json_bool(const Json& obj, std::string_view key, bool def) {
  const Json* v = member(obj, key);
  // Only true and false count; 0, 1 and "true" give `def`.
  if (v && v->is_boolean()) return v->get<bool>();
  return def;
}

}  // namespace korvana
