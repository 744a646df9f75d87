// The tool model: the context that travels with every tool call, a tool's
// declaration, its errors and results, and the base class every tool
// derives from. Tool arguments are JSON maps checked against the tool's
// JSON Schema.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::agent {

// The context of one tool call, shared by the calls of one agent turn.
struct ToolContext {
  std::string correlation_id = new_correlation_id();
  std::optional<std::string> agent_run_id;
  // Tools use this tenant and never fall back to "default" on their own.
  std::optional<std::string> tenant_id;
  std::optional<int64_t> owner_user_id;
  std::optional<int64_t> parent_event_id;
  int turn_index = 0;
  Json extras = Json::object();
  // The executor sets both for each call: the call's time limit and a token
  // cancelled when that limit passes or the run is cancelled. A tool passes
  // them to every wait it makes.
  core::CancelToken cancel = core::CancelToken::none();
  core::Deadline deadline = core::Deadline::never();
  // The executor sets it for each call: the model's call id (ToolUse::id),
  // stable when the model retries the same call.
  std::optional<std::string> tool_use_id;

  // Same correlation id, run, tenant, owner and parent event; the turn
  // index replaced when given; extras copied with `more_extras` added
  // (they win over equal keys). This context stays unchanged.
  ToolContext child(std::optional<int> turn_index = std::nullopt,
                    const Json& more_extras = Json::object()) const;
  Json get_extra(const std::string& key, Json def = nullptr) const;

  // The first 16 hexadecimal characters of a new random UUID.
  static std::string new_correlation_id();
};

// A tool's declaration. Build from JSON with from_json, which refuses
// unknown fields.
struct ToolDef {
  std::string name;
  std::string description;
  Json input_schema = Json::object();
  std::vector<std::string> aliases;
  bool is_concurrency_safe = false;
  bool is_read_only = false;
  bool is_destructive = false;
  bool requires_human_approval = false;
  int64_t max_result_size_chars = 50000;
  int64_t timeout_ms = 60000;
  std::optional<std::string> quota_action;

  // std::invalid_argument for an unknown field, a missing name,
  // description or input_schema, or a value of the wrong type.
  static ToolDef from_json(const Json& j);
  // The query equals the name or one of the aliases.
  bool matches_name(std::string_view query) const;
};

enum class ToolErrorKind {
  INVALID_INPUT,
  PERMISSION_DENIED,
  NOT_FOUND,
  UPSTREAM_FAILED,
  TIMEOUT,
  CANCELLED,
  INTERNAL
};
// "invalid_input", "permission_denied", "not_found", "upstream_failed",
// "timeout", "cancelled", "internal".
const char* kind_value(ToolErrorKind kind);

struct ToolError {
  ToolErrorKind kind = ToolErrorKind::INTERNAL;
  std::string message;
  Json detail;  // object or null
  // {"error": {"kind", "message", "detail" (object, {} when null)}}.
  Json to_dict() const;
};

// Thrown by a tool's `call` (or validate_input/check_permissions) for a
// failure it has put into words for HR: the executor answers a failed
// ToolResult with exactly this error, without the exception's type name.
class ToolFailure : public std::runtime_error {
 public:
  explicit ToolFailure(ToolError error)
      : std::runtime_error(error.message), error_(std::move(error)) {}
  const ToolError& error() const { return error_; }

 private:
  ToolError error_;
};

struct ToolUse {
  std::string id;    // the model's call id
  std::string name;  // as the model wrote it
  Json arguments = Json::object();
};

struct ToolResult {
  std::string tool_use_id;
  std::string name;
  bool success = false;
  Json output;  // object or null
  std::optional<ToolError> error;
  int64_t duration_ms = 0;
  bool truncated = false;

  static ToolResult ok(std::string tool_use_id, std::string name, Json output,
                       int64_t duration_ms = 0);
  static ToolResult fail(std::string tool_use_id, std::string name, ToolError error,
                         int64_t duration_ms = 0);
  // {"role": "tool", "tool_call_id", "content": JSON text, non-ASCII as is}.
  Json to_llm_message() const;
};

// Raised by parse_arguments for text that is not JSON or arguments that do
// not fit the input schema.
class ToolArgumentsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Check {
  bool ok = true;
  std::optional<std::string> message;
};

using ProgressFn = std::function<void(const Json&)>;

// The base of every tool. Subclasses declare their ToolDef and implement
// `call`; the bus validates the input, checks permissions, then calls.
class Tool {
 public:
  explicit Tool(ToolDef def);
  virtual ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  const ToolDef& def() const { return def_; }
  const std::string& name() const { return def_.name; }

  // Default: allowed.
  virtual Check validate_input(const Json& args, const ToolContext& ctx);
  // Default: refuses with "tool requires human approval" when the
  // declaration requires it, else allows.
  virtual Check check_permissions(const Json& args, const ToolContext& ctx);
  // The work; returns the output map. `on_progress` may be empty.
  virtual Json call(const Json& args, const ToolContext& ctx, const ProgressFn& on_progress) = 0;
  // The quota-managed action this call performs. Default: the declaration's
  // quota_action, whatever the arguments.
  virtual std::optional<std::string> quota_action_of(const Json& args) const;

  // Raw text decoded as JSON ("" counts as "{}") and checked against the
  // input schema; ToolArgumentsError on any failure (a schema that is not
  // valid JSON Schema fails every parse).
  Json parse_arguments(std::string_view raw) const;
  // The same check for arguments already decoded.
  void check_arguments(const Json& args) const;

 private:
  struct Compiled;
  ToolDef def_;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace korvana::agent
