// The one cleaning of a name before it is stored or judged.
//
//   std::string name = core::clean_name(raw);   // "\u202e王五 " -> "王五"
#pragma once
#include <string>
#include <string_view>

namespace korvana::core {

// A name as it is stored (a candidate's, a company's, a user's, a job's
// title, an uploaded file's): control and format characters dropped (as
// drop_control_and_format), then Unicode blanks trimmed off both ends.
// Nothing else changes; a name made only of such characters comes back
// empty.
std::string clean_name(std::string_view s);

}  // namespace korvana::core
