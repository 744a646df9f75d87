// The two ways a JSON value is read as yes or no.
//
// - `nonzero_or_nonempty`: a flag field stored or sent by our own code
//   ("enabled", "secure", "applicable_when"): true, a number other than
//   zero, or a non-empty text, list or map. So "false" and "0" as texts
//   are true here, as a text that is present is.
// - `yes_answer`: a model's answer ("keep", "same_person"): true, a number
//   other than zero, or the text "true", "yes" or "1" in any case and with
//   surrounding blanks; every other text, list and map is false.
// Both answer false for null. Neither throws.
//
//   if (core::nonzero_or_nonempty(body.value("enabled", Json()))) ...
//   v.keep = core::yes_answer(answer.value("keep", Json()));
#pragma once

#include "src/core/json.hpp"

namespace korvana::core {

bool nonzero_or_nonempty(const Json& value);
bool yes_answer(const Json& value);

}  // namespace korvana::core
