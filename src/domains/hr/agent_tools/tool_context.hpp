// What every HR agent tool reads from its call: the run (tenant, run id,
// owner), the run's extras (the candidate, job, pool stage, invitation and
// scene keys the per-candidate runner puts there), the candidate a call is
// about, and the way a tool reports a failure HR can read.
//
// Two kinds of run reach the tools. A per-candidate run carries the
// candidate's `data_id` in its extras: a call's `data_id` defaults to it and
// any other one is refused. An ad-hoc run (HR asking in the web page) names
// its candidates in the calls, and a candidate the starting user may not
// see reads as missing, as does one of another tenant. An ad-hoc run
// started about one candidate carries it as `adhoc_data_id`: the acting
// tools (boss.*, schedule.*, interview.*) work on that candidate only,
// while the reads keep the user's sight.
//
// Failures are thrown as agent::ToolFailure (see `refuse`), which the tool
// bus answers as a failed tool result with the message unchanged; HrTool
// turns any other exception of a tool into such a failure, so nothing
// raises into the agent loop except cancellation.
//
//   RunView run = RunView::from(ctx);                 // refuses a call without tenant
//   std::string id = resolve_data_id(run, args);      // the data_id rule
//   Json cand = require_candidate(run, id);           // missing / out of sight: refused
//   return ok_output({{"candidate", cand}});
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/agent/tool.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::agent_tools {

// The run's extras as the tools read them. Scene keys are present only when
// the runner read the scene without degradation.
struct RunExtras {
  std::optional<std::string> data_id;  // non-empty, or nothing
  // The candidate an ad-hoc run was started about; non-empty, or nothing.
  std::optional<std::string> adhoc_data_id;
  // HR's question of an ad-hoc run, as HR wrote it; non-empty, or nothing.
  std::optional<std::string> adhoc_query;
  std::optional<int64_t> job_id;
  Json target_jobs = Json::array();
  std::optional<int64_t> boss_account_owner_user_id;
  std::optional<std::string> pool_stage;
  std::optional<std::string> db_status;
  std::optional<int64_t> auto_invite_session_id;
  std::optional<int64_t> interview_record_id;
  std::optional<std::string> invite_confirmed_time;  // ISO text
  std::optional<bool> invite_is_confirmed_expired;
  std::optional<bool> has_pending_encrypted;
  std::optional<bool> encrypted_card_handled;
  std::optional<bool> scene_has_resume;
  // "arrived", "declined", "cancelled", "accepted", "none"; nothing when
  // detection failed or the scene was not read.
  std::optional<std::string> boss_scene_interview_state;
  // True when at least one scene key is present (the scene was read).
  bool scene_read() const;

  // Reads the keys above from an extras map; a key of the wrong type counts
  // as absent. Never throws.
  static RunExtras from_json(const Json& extras);
};

// One call's view of its run.
struct RunView {
  std::string tenant_id;  // never empty
  std::optional<std::string> agent_run_id;
  std::optional<std::string> tool_use_id;  // the model's call id
  std::string correlation_id;
  std::optional<int64_t> owner_user_id;  // the HR user who started the run
  RunExtras extras;

  // A per-candidate run: the extras name the candidate.
  bool per_candidate() const { return extras.data_id.has_value(); }
  // Whose site account the tools act on: the extras' account owner, else the
  // run's owner.
  std::optional<int64_t> acting_owner_user_id() const;

  // Refuses (ToolFailure, permission_denied) a context without a tenant:
  // tools never fall back to a default tenant.
  static RunView from(const agent::ToolContext& ctx);
};

// ---- Results and failures.

// {"success": true} followed by `fields`.
Json ok_output(const Json& fields = Json::object());

// Throws agent::ToolFailure with `message` (shown to HR as it stands) and
// `detail` (an object, or null).
[[noreturn]] void refuse(agent::ToolErrorKind kind, const std::string& message,
                         Json detail = nullptr);

// ---- The candidate of a call.

// The JSON Schema property every candidate tool declares for `data_id`.
Json data_id_property();

// Whether a call may act on a candidate (send, queue, schedule, propose)
// rather than only read.
enum class CallKind { kRead, kAct };

// The data_id rule. Per-candidate run: the call's `data_id` (optional)
// defaults to the run's; a different non-empty one is refused
// (permission_denied, "本次运行只处理候选人 …，不能操作候选人 …"). Ad-hoc
// run: the call's non-empty `data_id`, refused (invalid_input) when
// missing; an acting call of a run started about one candidate defaults to
// it and is refused on another, like a per-candidate run.
std::string resolve_data_id(const RunView& run, const Json& args,
                            CallKind kind = CallKind::kRead);

// The candidate row of the run's tenant, or nothing when there is none or,
// in an ad-hoc run, when the starting user may not see it (the candidate
// visibility rule of the HR profile list, applied to the user's stored
// role and teams; a run without a starting user sees none). A per-candidate
// run was started for its candidate and reads it without that test.
std::optional<Json> find_candidate(const RunView& run, const std::string& data_id);

// find_candidate, refusing (not_found, "候选人 <id> 不存在或无权查看") when
// nothing is found.
Json require_candidate(const RunView& run, const std::string& data_id);

// The data_id rule followed by require_candidate: (data_id, candidate row).
// An acting call of an ad-hoc run started without a candidate is also
// refused (permission_denied, kNamedByOthersRefusal) on a candidate named
// only in what the run read of other candidates (see note_run_read).
std::pair<std::string, Json> candidate_of_call(const RunView& run, const Json& args,
                                               CallKind kind = CallKind::kRead);

// ---- What an ad-hoc run read of its candidates.
//
// In an ad-hoc run started without a candidate, a reading call about a
// candidate keeps a digest of what it read under the run (not the text).
// An acting call is then refused on a candidate whose key or name appears
// in what the run read from another candidate, unless HR's question names
// it (question_names_candidate): a candidate's own text cannot steer the
// run towards someone HR did not name. The digests belong to the run: a
// RunReadScope opens them when it starts and drops them when it ends,
// whatever way. They are bounded per run and per process; past a bound,
// or when the run has no open entry, every candidate HR's question does
// not name is refused.

// The bounds of the digests, in bytes: of one run, of all runs together.
inline constexpr size_t kRunReadRunBytes = size_t{1} << 20;
inline constexpr size_t kRunReadProcessBytes = size_t{64} << 20;

// Opens the run's store of what it read for as long as the scope lives.
class RunReadScope {
 public:
  RunReadScope(std::string tenant_id, std::string run_id);
  ~RunReadScope();
  RunReadScope(const RunReadScope&) = delete;
  RunReadScope& operator=(const RunReadScope&) = delete;

 private:
  std::string run_id_;
};
// What the open stores hold now: bytes counted against the bounds, runs.
size_t run_read_store_bytes();
size_t run_read_store_runs();

inline constexpr const char* kNamedByOthersRefusal =
    "该候选人只在其他候选人的内容里被提到，未执行；请在提问里点名该候选人";

// Whether HR's question names a candidate exactly: its key `data_id` as a
// whole token (no letter, digit, '_', '-', ':' or '.' on either side), or
// one of its `names` (one character or more) at an occurrence that stands
// on its own and is not inside a longer name or key in `others` (those of
// the other candidates the run read, and the company's names that hold
// this one). A name stands on its own when an ideograph at its end is
// beside no ideograph but a particle or verb that does not make names
// ("联系孙八，", "孙八的简历", "问孙八怎么样"), and an ASCII letter or digit
// at its end beside no other. Question, key, names and others are compared
// under both folds of core/name_fold.hpp, and named only when both agree:
// compatibility forms and full case folding ("赵九B" reads "赵九b", "w5²"
// "w52", "Strauß" "strauss"), marks kept ("é" reads "e\u0301") and dropped
// ("é" reads "e", "عليّ" "علي"); a name or key that another's folds into but
// is written otherwise names nobody. When unsure, the answer is no: "王五" is
// not named by "王五一怎么样了", nor "孙八" by "再联系孙八九", nor "w5" by
// "w51" or "w5²", nor "王" by "王五怎么样了".
bool question_names_candidate(std::string_view question, std::string_view data_id,
                              const std::vector<std::string>& names,
                              const std::vector<std::string>& others);

// Keeps a digest of `output` as read from candidate `data_id` (only in an
// ad-hoc run started without a candidate, whose store is open).
void note_run_read(const RunView& run, const std::string& data_id, const Json& output);
// The refusal of acting on `candidate` (its row) in such a run, or nothing.
std::optional<std::string> named_only_by_others(const RunView& run, const std::string& data_id,
                                                const Json& candidate);

// ---- Declarations.

// The quota-managed action a tool's call performs ("send_message" for
// boss.send_message and boss.send_invite), nothing for other tools. The
// guards read it per call (agent::Tool::quota_action_of): an invitation
// only prepared, not sent, uses up no quota.
std::optional<std::string> quota_action_for(std::string_view tool_name);

// A declaration for an HR tool: name, one-line description, parameter
// schema, and the quota action of quota_action_for(name).
agent::ToolDef hr_tool_def(std::string name, std::string description, Json input_schema,
                           bool read_only);

// An idempotency key for the one call in progress: the SHA-256 hex
// (64 characters) of the run id, the call id, the tool's name, the
// candidate and the call's arguments as sent, so that only a repeat of the
// very same call finds the action it queued. Refuses (internal) a context
// without run id or call id.
std::string call_idempotency_key(const RunView& run, std::string_view tool_name,
                                 std::string_view data_id, const Json& args);

// The base of the HR tools: `call` runs `run` and turns every exception but
// cancellation and ToolFailure into a ToolFailure (internal) whose message
// starts with the tool's name, so a database error reaches the model as a
// failed tool result HR can read.
class HrTool : public agent::Tool {
 public:
  using agent::Tool::Tool;
  Json call(const Json& args, const agent::ToolContext& ctx,
            const agent::ProgressFn& on_progress) final;

 protected:
  virtual Json run(const Json& args, const RunView& run, const agent::ToolContext& ctx) = 0;
};

}  // namespace korvana::domains::hr::agent_tools
