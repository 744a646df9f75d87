/*
 * Reads a JSON value as yes or no, testing its type before each typed access because a get of the
 * wrong type throws; a type that no test names is false.
 */
#include "src/core/truthy.hpp"

#include "src/core/text.hpp"

namespace korvana::core {

bool nonzero_or_nonempty(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_binary()) return !value.get_binary().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;  // null, and the parser's "discarded" marker
}

bool yes_answer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    // " Yes\n" becomes "yes" and matches; "on" does not.
    const std::string s = lower(trim(value.get_ref<const std::string&>()));
    return s == "true" || s == "yes" || s == "1";
  }
  return false;
}

}  // namespace korvana::core
