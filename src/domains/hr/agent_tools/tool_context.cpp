#include "src/domains/hr/agent_tools/tool_context.hpp"

#include <list>
#include <map>
#include <mutex>
#include <vector>

#include <utf8.h>

#include "src/core/cancel.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::agent_tools {
namespace {

auto& tool_context_log() {
  static auto l = core::logger("src.domains.hr.agent_tools.tool_context");
  return l;
}

std::optional<std::string> tool_context_text(const Json& extras, const char* key) {
  auto it = extras.find(key);
  if (it == extras.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<int64_t> tool_context_int(const Json& extras, const char* key) {
  auto it = extras.find(key);
  if (it == extras.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<bool> tool_context_bool(const Json& extras, const char* key) {
  auto it = extras.find(key);
  if (it == extras.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<int64_t> tool_context_row_int(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// The starting user as the visibility rule reads a viewer: stored role and
// company. Nothing when the user is not of the run's tenant.
std::optional<Json> tool_context_viewer(int64_t user_id, const std::string& tenant) {
  auto user = storage::select_one(storage::users_table(),
                                  storage::Where().eq("id", user_id).eq("company_id", tenant));
  if (!user) return std::nullopt;
  return Json{{"user_id", user_id},
              {"role", (*user)["role"].is_string() ? (*user)["role"] : Json("")},
              {"company_id", tenant}};
}

}  // namespace

bool RunExtras::scene_read() const {
  return has_pending_encrypted || encrypted_card_handled || scene_has_resume ||
         boss_scene_interview_state;
}

RunExtras RunExtras::from_json(const Json& extras) {
  RunExtras e;
  if (!extras.is_object()) return e;
  e.data_id = tool_context_text(extras, "data_id");
  e.adhoc_data_id = tool_context_text(extras, "adhoc_data_id");
  e.adhoc_query = tool_context_text(extras, "adhoc_query");
  e.job_id = tool_context_int(extras, "job_id");
  if (auto it = extras.find("target_jobs"); it != extras.end() && it->is_array())
    e.target_jobs = *it;
  e.boss_account_owner_user_id = tool_context_int(extras, "boss_account_owner_user_id");
  e.pool_stage = tool_context_text(extras, "pool_stage");
  e.db_status = tool_context_text(extras, "db_status");
  e.auto_invite_session_id = tool_context_int(extras, "auto_invite_session_id");
  e.interview_record_id = tool_context_int(extras, "interview_record_id");
  e.invite_confirmed_time = tool_context_text(extras, "invite_confirmed_time");
  e.invite_is_confirmed_expired = tool_context_bool(extras, "invite_is_confirmed_expired");
  e.has_pending_encrypted = tool_context_bool(extras, "has_pending_encrypted");
  e.encrypted_card_handled = tool_context_bool(extras, "encrypted_card_handled");
  e.scene_has_resume = tool_context_bool(extras, "scene_has_resume");
  e.boss_scene_interview_state = tool_context_text(extras, "boss_scene_interview_state");
  return e;
}

std::optional<int64_t> RunView::acting_owner_user_id() const {
  return extras.boss_account_owner_user_id ? extras.boss_account_owner_user_id : owner_user_id;
}

RunView RunView::from(const agent::ToolContext& ctx) {
  if (!ctx.tenant_id || ctx.tenant_id->empty())
    refuse(agent::ToolErrorKind::PERMISSION_DENIED, "本次运行没有租户，工具已拒绝执行");
  RunView run;
  run.tenant_id = *ctx.tenant_id;
  run.agent_run_id = ctx.agent_run_id;
  run.tool_use_id = ctx.tool_use_id;
  run.correlation_id = ctx.correlation_id;
  run.owner_user_id = ctx.owner_user_id;
  run.extras = RunExtras::from_json(ctx.extras);
  return run;
}

Json ok_output(const Json& fields) {
  Json out = {{"success", true}};
  if (fields.is_object())
    for (const auto& [k, v] : fields.items()) out[k] = v;
  return out;
}

void refuse(agent::ToolErrorKind kind, const std::string& message, Json detail) {
  throw agent::ToolFailure(agent::ToolError{kind, message, std::move(detail)});
}

Json data_id_property() {
  return Json{{"type", "string"},
              {"minLength", 1},
              {"maxLength", 255},
              {"description", "候选人 data_id；针对单个候选人的运行可省略，默认本次候选人"}};
}

std::string resolve_data_id(const RunView& run, const Json& args, CallKind kind) {
  std::string given = args.is_object() ? json_str(args, "data_id") : "";
  given = std::string(core::trim(given));
  std::optional<std::string> confined = run.extras.data_id;
  if (!confined && kind == CallKind::kAct) confined = run.extras.adhoc_data_id;
  if (confined) {
    if (!given.empty() && given != *confined)
      refuse(agent::ToolErrorKind::PERMISSION_DENIED,
             "本次运行只处理候选人 " + *confined + "，不能操作候选人 " + given,
             Json{{"run_data_id", *confined}, {"data_id", given}});
    return *confined;
  }
  if (given.empty())
    refuse(agent::ToolErrorKind::INVALID_INPUT, "请提供候选人 data_id");
  return given;
}

std::optional<Json> find_candidate(const RunView& run, const std::string& data_id) {
  std::optional<Json> cand = repo::get_candidate(data_id, run.tenant_id);
  if (!cand) return std::nullopt;
  if (run.per_candidate()) return cand;
  if (!run.owner_user_id) return std::nullopt;
  std::optional<Json> viewer = tool_context_viewer(*run.owner_user_id, run.tenant_id);
  if (!viewer) return std::nullopt;
  if (!access::can_view_candidate(*viewer, tool_context_row_int(*cand, "owner_user_id"),
                                  tool_context_row_int(*cand, "team_id")))
    return std::nullopt;
  return cand;
}

Json require_candidate(const RunView& run, const std::string& data_id) {
  std::optional<Json> cand = find_candidate(run, data_id);
  if (!cand)
    refuse(agent::ToolErrorKind::NOT_FOUND, "候选人 " + data_id + " 不存在或无权查看",
           Json{{"data_id", data_id}});
  return *cand;
}

std::pair<std::string, Json> candidate_of_call(const RunView& run, const Json& args,
                                               CallKind kind) {
  std::string data_id = resolve_data_id(run, args, kind);
  Json cand = require_candidate(run, data_id);
  if (kind == CallKind::kAct) {
    if (auto refusal = named_only_by_others(run, data_id, cand))
      refuse(agent::ToolErrorKind::PERMISSION_DENIED, *refusal, Json{{"data_id", data_id}});
  }
  return {std::move(data_id), std::move(cand)};
}

namespace {

// Text kept of one read, and of one run in all; runs remembered.
constexpr size_t kRunReadTextBytes = 200000;
constexpr size_t kRunReadTotalBytes = 2000000;
constexpr size_t kRunReadRuns = 512;
// Names shorter than this are not looked for in other candidates' text.
constexpr size_t kRunReadMinNameChars = 2;

struct RunReads {
  std::vector<std::pair<std::string, std::string>> texts;  // (data_id, folded text read)
  std::map<std::string, std::vector<std::string>> sources;  // data_id read -> its names
  size_t bytes = 0;
  bool overflow = false;  // a read was not kept whole
};

struct RunReadStore {
  std::mutex mu;
  std::map<std::string, RunReads> runs;  // "<tenant>\n<run id>"
  std::list<std::string> order;          // oldest first
};

RunReadStore& run_read_store() {
  static RunReadStore store;
  return store;
}

// An ad-hoc run started without a candidate, with a run id.
std::optional<std::string> run_read_key(const RunView& run) {
  if (run.per_candidate() || run.extras.adhoc_data_id || !run.agent_run_id ||
      run.agent_run_id->empty())
    return std::nullopt;
  return run.tenant_id + "\n" + *run.agent_run_id;
}

// A candidate's names as its row holds them, folded.
std::vector<std::string> run_read_names(const Json& candidate) {
  std::vector<std::string> names;
  for (const char* field : {"name", "real_name"}) {
    std::string n = core::fold_name(json_str(candidate, field));
    if (!n.empty()) names.push_back(std::move(n));
  }
  return names;
}

// Folded text as code points (invalid bytes dropped).
std::u32string run_read_cps(std::string_view s) {
  const std::string folded = core::fold_name(s);
  std::u32string out;
  out.reserve(folded.size());
  for (auto it = folded.begin(); it != folded.end();) {
    try {
      out.push_back(static_cast<char32_t>(utf8::next(it, folded.end())));
    } catch (const utf8::exception&) {
      ++it;
    }
  }
  return out;
}

// A character that continues a key: a letter, a digit, '_', '-', ':', '.'.
// Every character past ASCII counts as a letter except blanks and
// punctuation, so an ideograph next to a key leaves it unnamed.
bool run_read_key_char(char32_t cp) {
  if (cp < 0x80)
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_' || cp == '-' || cp == ':' || cp == '.';
  if (core::is_unicode_blank(cp)) return false;
  const bool punctuation = (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F) ||
                           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF0F) ||
                           (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) ||
                           (cp >= 0xFF5B && cp <= 0xFF65) || (cp >= 0x00A1 && cp <= 0x00BF);
  return !punctuation;
}

bool run_read_mentions(const std::string& text, const std::string& data_id,
                       const std::string& name) {
  if (!data_id.empty() && text.find(data_id) != std::string::npos) return true;
  return core::utf8_length(name) >= kRunReadMinNameChars && text.find(name) != std::string::npos;
}

}  // namespace

bool question_names_candidate(std::string_view question, std::string_view data_id,
                              const std::vector<std::string>& names,
                              const std::vector<std::string>& others) {
  const std::u32string q = run_read_cps(question);
  if (q.empty()) return false;
  const std::u32string key = run_read_cps(data_id);
  if (!key.empty()) {
    for (size_t at = q.find(key); at != std::u32string::npos; at = q.find(key, at + 1)) {
      const size_t end = at + key.size();
      if ((at == 0 || !run_read_key_char(q[at - 1])) &&
          (end == q.size() || !run_read_key_char(q[end])))
        return true;
    }
  }
  // Where the others' longer names and keys stand in the question.
  std::vector<std::u32string> longer;
  for (const std::string& o : others) {
    std::u32string cps = run_read_cps(o);
    if (!cps.empty()) longer.push_back(std::move(cps));
  }
  for (const std::string& n : names) {
    const std::u32string name = run_read_cps(n);
    if (name.size() < kRunReadMinNameChars) continue;
    for (size_t at = q.find(name); at != std::u32string::npos; at = q.find(name, at + 1)) {
      const size_t end = at + name.size();
      bool inside = false;
      for (const std::u32string& o : longer) {
        if (o.size() <= name.size()) continue;
        // An occurrence of `o` covering [at, end) starts within o.size() before it.
        const size_t from = end >= o.size() ? end - o.size() : 0;
        for (size_t p = q.find(o, from); p != std::u32string::npos && p <= at; p = q.find(o, p + 1))
          if (p + o.size() >= end) {
            inside = true;
            break;
          }
        if (inside) break;
      }
      if (!inside) return true;
    }
  }
  return false;
}

void note_run_read(const RunView& run, const std::string& data_id, const Json& output) {
  const std::optional<std::string> key = run_read_key(run);
  if (!key || data_id.empty()) return;
  std::string text = core::fold_name(output.is_string() ? output.get<std::string>()
                                                        : dump_stored(output));
  RunReadStore& store = run_read_store();
  bool known = false;
  {
    std::lock_guard lock(store.mu);
    auto it = store.runs.find(*key);
    known = it != store.runs.end() && it->second.sources.count(data_id);
  }
  // The names of a candidate read for the first time, for telling a name in
  // HR's question from part of a longer one.
  std::vector<std::string> names;
  if (!known) {
    if (std::optional<Json> cand = repo::get_candidate(data_id, run.tenant_id))
      names = run_read_names(*cand);
  }
  std::lock_guard lock(store.mu);
  auto [it, fresh] = store.runs.try_emplace(*key);
  if (fresh) {
    store.order.push_back(*key);
    while (store.order.size() > kRunReadRuns) {
      store.runs.erase(store.order.front());
      store.order.pop_front();
    }
  }
  RunReads& reads = it->second;
  if (!known) reads.sources.try_emplace(data_id, std::move(names));
  if (text.size() > kRunReadTextBytes || reads.bytes + text.size() > kRunReadTotalBytes) {
    reads.overflow = true;
    return;
  }
  reads.bytes += text.size();
  reads.texts.emplace_back(data_id, std::move(text));
}

std::optional<std::string> named_only_by_others(const RunView& run, const std::string& data_id,
                                                const Json& candidate) {
  const std::optional<std::string> key = run_read_key(run);
  if (!key) return std::nullopt;
  const std::vector<std::string> names = run_read_names(candidate);
  const std::string question = run.extras.adhoc_query.value_or("");
  RunReadStore& store = run_read_store();
  std::unique_lock lock(store.mu);
  auto it = store.runs.find(*key);
  std::vector<std::string> others;
  if (it != store.runs.end())
    for (const auto& [source, source_names] : it->second.sources) {
      if (source == data_id) continue;
      others.push_back(source);
      others.insert(others.end(), source_names.begin(), source_names.end());
    }
  if (question_names_candidate(question, data_id, names, others)) return std::nullopt;
  if (it == store.runs.end()) return std::nullopt;
  const RunReads& reads = it->second;
  // What was not kept cannot be searched: only HR's question names.
  if (reads.overflow) return std::string(kNamedByOthersRefusal);
  const std::string folded_id = core::fold_name(data_id);
  for (const auto& [source, text] : reads.texts) {
    if (source == data_id) continue;
    if (run_read_mentions(text, folded_id, "")) return std::string(kNamedByOthersRefusal);
    for (const std::string& n : names)
      if (run_read_mentions(text, "", n)) return std::string(kNamedByOthersRefusal);
  }
  return std::nullopt;
}

std::optional<std::string> quota_action_for(std::string_view tool_name) {
  static const std::map<std::string, std::string, std::less<>> actions = {
      {"boss.send_message", "send_message"}, {"boss.send_invite", "send_message"}};
  auto it = actions.find(tool_name);
  if (it == actions.end()) return std::nullopt;
  return it->second;
}

agent::ToolDef hr_tool_def(std::string name, std::string description, Json input_schema,
                           bool read_only) {
  agent::ToolDef def;
  def.quota_action = quota_action_for(name);
  def.name = std::move(name);
  def.description = std::move(description);
  def.input_schema = std::move(input_schema);
  def.is_read_only = read_only;
  def.is_concurrency_safe = read_only;
  def.is_destructive = !read_only;
  return def;
}

std::string call_idempotency_key(const RunView& run, std::string_view tool_name,
                                 std::string_view data_id, const Json& args) {
  if (!run.agent_run_id || run.agent_run_id->empty() || !run.tool_use_id ||
      run.tool_use_id->empty())
    refuse(agent::ToolErrorKind::INTERNAL, "缺少运行 id 或调用 id，无法生成幂等键");
  // Every part is JSON text, so no part can run into the next.
  return core::sha256_hex(dump_stored(Json::array({*run.agent_run_id, *run.tool_use_id,
                                                   std::string(tool_name), std::string(data_id),
                                                   args})));
}

Json HrTool::call(const Json& args, const agent::ToolContext& ctx, const agent::ProgressFn&) {
  try {
    RunView view = RunView::from(ctx);
    Json out = run(args, view, ctx);
    if (def().is_read_only && args.is_object())
      note_run_read(view, std::string(core::trim(json_str(args, "data_id"))), out);
    return out;
  } catch (const agent::ToolFailure&) {
    throw;
  } catch (const core::DeadlineExceeded&) {
    throw;
  } catch (const std::exception& e) {
    tool_context_log()->warn("[agent-tools] {} 执行失败: {}", name(), e.what());
    refuse(agent::ToolErrorKind::INTERNAL, name() + " 执行失败：" + e.what());
  }
}

}  // namespace korvana::domains::hr::agent_tools
