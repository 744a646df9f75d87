/*
 * Decides whether an action counts as writing. A fixed list of action types is checked first; a
 * type outside it counts only when it starts with "browser." and the rest names a click, a type or
 * a batch holding such a step.
 */
#include "src/domains/hr/repository/write_actions.hpp"

namespace korvana::domains::hr::repo {

const std::set<std::string, std::less<>>& writing_action_types() {
  static const std::set<std::string, std::less<>> types = {
      "send_greeting",         "send_rejection",           "request_resume",
      "accept_encrypted_resume", "process_one_candidate",  "send_invite_interview_rpa",
      "confirm_prepared_invite_rpa"};
  return types;
}

bool is_writing_primitive(std::string_view name, const Json& params) {
  if (name == "click" || name == "type") return true;
  if (name != "batch" || !params.is_object()) return false;
  const auto steps = params.find("steps");
  if (steps == params.end() || !steps->is_array()) return false;
  // One match is enough: steps "wait" and "click" make the batch writing.
  for (const Json& step : *steps) {
    const std::string t = step.is_object() ? json_str(step, "type") : "";
    if (t == "click" || t == "type") return true;
  }
  return false;
}

bool is_writing_action(std::string_view action_type, const Json& payload) {
  if (writing_action_types().count(action_type)) return true;
  constexpr std::string_view kBrowser = "browser.";
  if (!action_type.starts_with(kBrowser)) return false;
  const auto params = payload.is_object() ? payload.find("params") : payload.end();
  const bool given = payload.is_object() && params != payload.end() && params->is_object();
  // Params that are missing or not an object become an empty one: "browser.click" still counts,
  // "browser.batch" does not, having no steps.
  return is_writing_primitive(action_type.substr(kBrowser.size()), given ? *params : Json::object());
}

}  // namespace korvana::domains::hr::repo
