// Builds tool declarations from JSON, checks a call's arguments against the tool's JSON Schema,
// and turns errors and results into the JSON sent back to the model. Raw argument text goes
// through parse_arguments to check_arguments, which reads the schema on its first use and keeps
// it, or the reason it could not be read, for the tool's lifetime. Refusals there are thrown as
// ToolArgumentsError, while the two overridable checks answer with a Check. The macro must precede
// the valijson headers, which read it to decide whether to report their own failures by throwing.
#define VALIJSON_USE_EXCEPTIONS 1
#include "src/agent/tool.hpp"

#include <mutex>
#include <set>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "src/core/random.hpp"
#include "src/core/text.hpp"

namespace korvana::agent {

std::string ToolContext::new_correlation_id() {
  unsigned char bytes[16];
  if (!core::secure_random(bytes, sizeof bytes)) throw std::runtime_error("random source failed");
  // The version bits land in byte 6, inside the eight bytes returned, so the thirteenth
  // hexadecimal character is '4' and the other 60 bits are random.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  return core::to_hex(std::string_view(reinterpret_cast<char*>(bytes), 8));
}

ToolContext ToolContext::child(std::optional<int> turn, const Json& more_extras) const {
  ToolContext c = *this;
  if (turn) c.turn_index = *turn;
  // A null or other non-object argument adds nothing. An object is merged one level deep, so a
  // nested value is replaced whole.
  if (more_extras.is_object())
    for (const auto& [k, v] : more_extras.items()) c.extras[k] = v;
  return c;
}

Json ToolContext::get_extra(const std::string& key, Json def) const {
  // A key stored with a null value counts as present and returns null, not `def`.
  auto it = extras.find(key);
  return it == extras.end() ? def : *it;
}

ToolDef ToolDef::from_json(const Json& j) {
  static const std::set<std::string> known = {"name",
                                              "description",
                                              "input_schema",
                                              "aliases",
                                              "is_concurrency_safe",
                                              "is_read_only",
                                              "is_destructive",
                                              "requires_human_approval",
                                              "max_result_size_chars",
                                              "timeout_ms",
                                              "quota_action"};
  if (!j.is_object()) throw std::invalid_argument("ToolDef: expected an object");
  // Unknown fields are refused before anything is read, so a misspelt "timeout" is reported
  // instead of silently leaving timeout_ms at 60000.
  for (const auto& [k, v] : j.items())
    if (!known.count(k)) throw std::invalid_argument("ToolDef: unknown field " + k);
  for (const char* req : {"name", "description", "input_schema"})
    if (!j.contains(req)) throw std::invalid_argument(std::string("ToolDef: missing ") + req);
  ToolDef d;
  try {
    d.name = j.at("name").get<std::string>();
    d.description = j.at("description").get<std::string>();
    d.input_schema = j.at("input_schema");
    // This exception is not a Json::exception, so it passes the catch below and reaches the caller
    // with its text as it stands.
    if (!d.input_schema.is_object()) throw std::invalid_argument("input_schema must be a map");
    if (j.contains("aliases")) d.aliases = j["aliases"].get<std::vector<std::string>>();
    if (j.contains("is_concurrency_safe"))
      d.is_concurrency_safe = j["is_concurrency_safe"].get<bool>();
    if (j.contains("is_read_only")) d.is_read_only = j["is_read_only"].get<bool>();
    if (j.contains("is_destructive")) d.is_destructive = j["is_destructive"].get<bool>();
    if (j.contains("requires_human_approval"))
      d.requires_human_approval = j["requires_human_approval"].get<bool>();
    if (j.contains("max_result_size_chars"))
      d.max_result_size_chars = j["max_result_size_chars"].get<int64_t>();
    if (j.contains("timeout_ms")) d.timeout_ms = j["timeout_ms"].get<int64_t>();
    // Null counts as not given for quota_action alone; a null in another optional field fails its
    // conversion and is refused.
    if (j.contains("quota_action") && !j["quota_action"].is_null())
      d.quota_action = j["quota_action"].get<std::string>();
  } catch (const Json::exception& e) {
    throw std::invalid_argument(std::string("ToolDef: ") + e.what());
  }
  return d;
}

bool ToolDef::matches_name(std::string_view query) const {
  if (query == name) return true;
  return std::find(aliases.begin(), aliases.end(), query) != aliases.end();
}

const char* kind_value(ToolErrorKind kind) {
  switch (kind) {
    case ToolErrorKind::INVALID_INPUT:
      return "invalid_input";
    case ToolErrorKind::PERMISSION_DENIED:
      return "permission_denied";
    case ToolErrorKind::NOT_FOUND:
      return "not_found";
    case ToolErrorKind::UPSTREAM_FAILED:
      return "upstream_failed";
    case ToolErrorKind::TIMEOUT:
      return "timeout";
    case ToolErrorKind::CANCELLED:
      return "cancelled";
    case ToolErrorKind::INTERNAL:
      return "internal";
  }
  // Reached only for a value outside the enumerators. With no default case, a compiler can warn
  // when a new enumerator lacks its text.
  return "internal";
}

Json ToolError::to_dict() const {
  return Json{{"error",
               {{"kind", kind_value(kind)},
                {"message", message},
                {"detail", detail.is_null() ? Json::object() : detail}}}};
}

ToolResult ToolResult::ok(std::string tool_use_id, std::string name, Json output,
                          int64_t duration_ms) {
  ToolResult r;
  r.tool_use_id = std::move(tool_use_id);
  r.name = std::move(name);
  r.success = true;
  r.output = std::move(output);
  r.duration_ms = duration_ms;
  return r;
}

ToolResult ToolResult::fail(std::string tool_use_id, std::string name, ToolError error,
                            int64_t duration_ms) {
  ToolResult r;
  r.tool_use_id = std::move(tool_use_id);
  r.name = std::move(name);
  r.success = false;
  r.error = std::move(error);
  r.duration_ms = duration_ms;
  return r;
}

Json ToolResult::to_llm_message() const {
  Json content;
  // `success` decides first, so an error left on a successful result is not sent. A failed result
  // without an error still gets a body of kind "internal", which keeps it from reading as an empty
  // success.
  if (success) {
    content = output.is_null() ? Json::object() : output;
  } else if (error) {
    content = error->to_dict();
  } else {
    content = Json{{"error", {{"kind", "internal"}, {"message", "unknown"}}}};
  }
  return Json{{"role", "tool"}, {"tool_call_id", tool_use_id}, {"content", dump_stored(content)}};
}

// Kept behind a pointer so that the header needs no valijson types. Once the first check has
// filled it, it is only read.
struct Tool::Compiled {
  std::once_flag once;
  valijson::Schema schema;
  std::string error;  // non-empty when the schema could not be read
};

Tool::Tool(ToolDef def) : def_(std::move(def)), compiled_(std::make_unique<Compiled>()) {}
// Defined here, where Compiled is complete, because unique_ptr must see the full type to delete
// it.
Tool::~Tool() = default;

Check Tool::validate_input(const Json&, const ToolContext&) { return {}; }

Check Tool::check_permissions(const Json&, const ToolContext&) {
  // An override replaces this check entirely; a subclass that still needs the approval rule has to
  // call the base version.
  if (def_.requires_human_approval) return {false, "tool requires human approval"};
  return {};
}

Json Tool::parse_arguments(std::string_view raw) const {
  std::string_view text = core::trim(raw);
  Json args;
  try {
    // Blank text means a call without arguments. The resulting {} still goes through the schema
    // and is refused if a field is required.
    args = text.empty() ? Json::object() : Json::parse(text);
  } catch (const Json::exception& e) {
    throw ToolArgumentsError(std::string("arguments are not valid JSON: ") + e.what());
  }
  check_arguments(args);
  return args;
}

void Tool::check_arguments(const Json& args) const {
  Compiled& c = *compiled_;
  // Concurrent first calls wait here until one has read the schema. The lambda catches failures
  // itself, because an exception leaving call_once would leave the flag unset and make the next
  // call try again.
  std::call_once(c.once, [&] {
    try {
      nlohmann::json doc = nlohmann::json::parse(def_.input_schema.dump());
      valijson::SchemaParser parser;
      valijson::adapters::NlohmannJsonAdapter adapter(doc);
      parser.populateSchema(adapter, c.schema);
    } catch (const std::exception& e) {
      c.error = std::string("invalid input schema of ") + def_.name + ": " + e.what();
    }
  });
  // Comes before the look at the arguments, so a tool with an unreadable schema refuses every call
  // with the same message.
  if (!c.error.empty()) throw ToolArgumentsError(c.error);
  if (!args.is_object()) throw ToolArgumentsError("arguments must be a JSON object");
  nlohmann::json target = nlohmann::json::parse(args.dump());
  valijson::Validator validator;
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter adapter(target);
  if (validator.validate(c.schema, adapter, &results)) return;
  std::string message = "arguments do not fit the input schema";
  valijson::ValidationResults::Error err;
  int shown = 0;
  // Reports at most three violations, joined as ": first; second; third", each with the pieces of
  // its path run together.
  while (results.popError(err) && shown < 3) {
    std::string path;
    for (const auto& p : err.context) path += p;
    message += (shown++ ? "; " : ": ") + path + " " + err.description;
  }
  throw ToolArgumentsError(message);
}

std::optional<std::string> Tool::quota_action_of(const Json&) const { return def_.quota_action; }

}  // namespace korvana::agent
