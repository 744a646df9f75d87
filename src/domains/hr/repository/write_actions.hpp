// Which queued actions write to a candidate's chat: the ones a hold on the
// candidate stops. The server asks at the claim and the client before it
// runs an action, with this one rule.
//
//   if (repo::is_writing_action(type, payload) && repo::find_write_hold({data_id}))
//     return skip();
#pragma once
#include <set>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::domains::hr::repo {

// The writing action types: a greeting, a rejection, a resume request,
// consent to an encrypted resume, one candidate's pass, an invitation, a
// prepared card.
const std::set<std::string, std::less<>>& writing_action_types();

// A `browser.*` primitive (`name` without the prefix) that writes to the
// page: a click, typed text, or a batch whose `params.steps` hold either.
bool is_writing_primitive(std::string_view name, const Json& params);

// A queued action that writes: a writing type, or a `browser.*` primitive
// that writes with the `params` object of its `payload`.
bool is_writing_action(std::string_view action_type, const Json& payload);

}  // namespace korvana::domains::hr::repo
