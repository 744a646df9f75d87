/*
 * Routes each candidate it is given and later delivers those meant for the server.
 * choose_candidate_path resolves the job id, asks the injected service functions which mode
 * applies, then queues an item in ctx.handoff_buffer, runs the local agent or returns the
 * candidate to the deterministic steps. For early candidates a pre-check can add base information
 * to the item, or stop it with a scope-mismatch status. Queueing sends nothing, so
 * flush_handoff_buffer has to follow; it takes the whole buffer, strips the local keys and posts
 * one batch.
 */
#include "src/site_pipeline/server_handoff.hpp"

#include <fmt/format.h>

#include "src/browser/chat/conversation.hpp"
#include "src/browser/chat/scope_match.hpp"
#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/pipeline/hard_filter.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace status = domains::hr::status;
namespace chat_text = browser::chat::text;

auto& handoff_log() {
  static auto l = core::logger("src.site_pipeline.server_handoff");
  return l;
}

// Yields nothing for an absent object, a missing key, null, text or a fraction, which is what lets
// callers chain several sources: an interaction whose job_id is null falls through to the next
// one.
std::optional<int64_t> handoff_int(const std::optional<Json>& j, const char* key) {
  if (j && j->is_object() && j->contains(key) && (*j)[key].is_number_integer())
    return (*j)[key].get<int64_t>();
  return std::nullopt;
}

// Keywords that are not strings are dropped one by one, and a value that is not an array leaves
// the list empty, so a malformed job record still gives a usable scope.
browser::chat::ScopeJob handoff_scope(const Json& job) {
  browser::chat::ScopeJob s{.title = json_str(job, "title"), .keywords = {}};
  const Json kw = job.value("keywords", Json());
  if (kw.is_array())
    for (const auto& k : kw)
      if (k.is_string()) s.keywords.push_back(k.get<std::string>());
  return s;
}

// The cheap checks before a new candidate goes to the server: the hard
// filter needs its base information, and a list job text that misses the
// scope is checked again with it. True when the candidate must not go.
bool handoff_precheck(PassContext& ctx, browser::BrowserAgent& agent,
                      const browser::UnreadItem& row, const Json& job, Json& item,
                      const DecisionServices& services) {
  bool hard_filter = domains::hr::pipeline::has_enabled_hard_filter_dims(
      job.value("special_dimensions", Json()));
  std::vector<std::string> jobs;
  // A blank list job adds no entry, so the matcher receives an empty list and not an empty title.
  if (auto t = chat_text::trim(row.job); !t.empty()) jobs.push_back(t);
  auto scope = handoff_scope(job);
  auto first = browser::chat::is_scope_mismatch(jobs, std::nullopt, scope);
  // The cheap exit: with no hard filter enabled and a matching list job, neither the repository
  // nor the browser is touched.
  if (!hard_filter && !first.mismatch) return false;

  // Base information already stored for the candidate spares opening the chat.
  std::string base = chat_text::trim(json_str(repo::get_candidate(row.data_id).value_or(Json::object()),
                                              "base_info"));
  if (base.empty()) {
    agent.open_candidate(row.data_id, row.name,
                         {.deadline = core::Deadline::after_seconds(services.open_limit_s)});
    auto detail =
        agent.fetch_detail({.deadline = core::Deadline::after_seconds(services.detail_limit_s)});
    base = chat_text::trim(detail.base_text);
    // Details go into the item as they are found, so whatever was added before a later failure
    // still travels to the server with it.
    if (!detail.work_items.empty()) item["work_items"] = detail.work_items;
    if (!base.empty()) {
      Json rec{{"data_id", row.data_id}, {"name", row.name}, {"job", row.job},
               {"base_info", base}, {"source", "boss"}};
      repo::upsert_candidate(rec);
    }
  }
  if (!base.empty()) item["base_text"] = base;
  // Reaching this with a matching list job means the hard filter alone asked for the base text; it
  // is in the item now if there was any, and the candidate may go.
  if (!first.mismatch) return false;
  // The second look adds the base text to the same list job, so a candidate whose list text missed
  // the scope can still pass. Only a mismatch in both looks stops the hand-off.
  auto second = browser::chat::is_scope_mismatch(jobs, std::optional<std::string>(base), scope);
  if (!second.mismatch) return false;
  // Written before the progress update and the return. If this throws, the caller's catch logs it
  // and the candidate is queued for the server after all.
  repo::move_interaction_status(row.data_id, status::kSkippedScopeMismatch);
  PassCandidate pc{.item = row, .server_state = Json::object()};
  update_candidate_progress(pc, std::nullopt, "岗位错配,跳过本轮");
  handoff_log()->info("[agent_v2] {} 岗位错配，不交给服务器: {}", row.data_id, second.reason);
  (void)ctx;
  return true;
}

}  // namespace

std::optional<int64_t> handoff_job_id(const PassContext& ctx, const Json& row,
                                      const std::optional<Json>& interaction) {
  if (auto id = handoff_int(interaction, "job_id")) return id;
  if (auto id = handoff_int(std::optional<Json>(row), "job_id")) return id;
  return handoff_int(ctx.scope_job, "id");
}

CandidatePath choose_candidate_path(PassContext& ctx, browser::BrowserAgent& agent,
                                    const PassCandidate& candidate,
                                    const std::optional<Json>& interaction,
                                    const std::optional<std::string>& db_status,
                                    const DecisionServices& services) {
  const auto& row = candidate.item;
  Json row_json;
  to_json(row_json, row);
  auto job_id = handoff_job_id(ctx, row_json, interaction);
  // An unset selector counts as "not selected", so without skill mode wired in the candidate takes
  // the deterministic path.
  bool selects = services.skill_mode_selects && services.skill_mode_selects(job_id);
  if (!selects) return CandidatePath::deterministic;

  if (services.skill_mode_remote && services.skill_mode_remote()) {
    Json item{{"data_id", row.data_id},
              {"name", row.name},
              {"preview", row.preview},
              {"has_unread", row.has_unread},
              {"db_status", db_status ? Json(*db_status) : Json()},
              {"job_id", job_id ? Json(*job_id) : Json()}};
    // Only candidates without a status, or still new or discovered, get the pre-check; those
    // further along are queued directly and cost no browser work here.
    bool early = !db_status || db_status->empty() || *db_status == status::kNew ||
                 *db_status == status::kDiscovered;
    if (early) {
      try {
        // The scope's own job wins and the repository is asked only when the pass has none. With
        // no job found at all the pre-check is skipped and the candidate is queued.
        std::optional<Json> job = ctx.scope_job;
        if (!job && job_id) job = repo::get_job(*job_id);
        if (job && handoff_precheck(ctx, agent, row, *job, item, services))
          return CandidatePath::server_skipped;
      } catch (const std::exception& e) {
        handoff_log()->warn("[agent_v2] {} 预检失败，照常交给服务器: {}", row.data_id, e.what());
      }
    }
    // Keys starting with an underscore are for local use: flush_handoff_buffer leaves them out of
    // the posted copy. A new key meant for the server must not start with one.
    item["_candidate"] = row_json;
    item["_interaction"] = interaction ? *interaction : Json();
    item["_db_status"] = db_status ? Json(*db_status) : Json();
    item["_job_id"] = job_id ? Json(*job_id) : Json();
    ctx.handoff_buffer.push_back(std::move(item));
    return CandidatePath::server_buffered;
  }

  if (!services.local_skill_run) return CandidatePath::deterministic;
  Json result;
  try {
    result = services.local_skill_run(row_json, interaction.value_or(Json::object()), db_status,
                                      job_id, ctx.owner_id, context::current_tenant());
  } catch (const std::exception& e) {
    // A thrown error takes the same shape as a run that asks for the fallback itself, so the
    // single status test below covers both.
    result = Json{{"status", "fallback_to_legacy"}, {"error", e.what()}};
  }
  // Any other status counts as handled, including one that reports a failed run; the deterministic
  // steps then do not follow for this candidate.
  if (json_str(result, "status") != "fallback_to_legacy") return CandidatePath::local_handled;
  handoff_log()->warn("[agent_v2] {} 本地 agent 回退到确定性流程: {}", row.data_id,
                         json_str(result, "error"));
  return CandidatePath::deterministic;
}

void flush_handoff_buffer(PassContext& ctx, const DecisionServices& services) {
  if (ctx.handoff_buffer.empty()) return;
  std::vector<Json> items;
  // Swapping first means no later return or exception can leave items behind to be posted twice by
  // the next flush.
  items.swap(ctx.handoff_buffer);  // emptied in every outcome
  if (!services.batch_post) {
    handoff_log()->error("[agent_v2] agent 客户端不可用，丢弃本批 {} 人", items.size());
    return;
  }
  Json candidates = Json::array();
  for (const auto& it : items) {
    Json sent = Json::object();
    // For example, an item with data_id, name and _job_id is sent with data_id and name only.
    for (auto f = it.begin(); f != it.end(); ++f)
      if (!f.key().starts_with("_")) sent[f.key()] = f.value();
    candidates.push_back(std::move(sent));
  }
  Json jobs = Json::array();
  for (const auto& j : ctx.target_jobs) jobs.push_back(j);
  // The server's own account id is preferred; the local id is used only when that one is missing
  // or not an integer, and with neither the batch goes out without an account.
  std::optional<int64_t> account = handoff_int(ctx.site_account, "server_account_id");
  if (!account) account = handoff_int(ctx.site_account, "id");

  bool ok = false;
  try {
    Json reply =
        services.batch_post(candidates, jobs, ctx.owner_id, account, context::current_tenant());
    handoff_log()->info("[agent_v2] 已交给服务器 {} 人，启动 {} 个 agent run: {}", items.size(),
                        reply.value("agent_run_ids", Json::array()).size(),
                        dump_http(reply.value("agent_run_ids", Json::array())));
    ok = true;
  } catch (const link::ServerUnreachableError& e) {
    // The two link errors are caught ahead of std::exception because they also raise an alert.
    // Both use the same alert key, though their log texts differ.
    handoff_log()->warn("[agent_v2] 服务器不可达: {}", e.what());
    if (ctx.services.push_alert)
      ctx.services.push_alert("warning", "服务器 agent runtime 不可达",
                              fmt::format("交给服务器失败（{} 位候选人）：{}", items.size(), e.what()),
                              "agent_proxy_unreachable");
  } catch (const link::ServerAuthError& e) {
    handoff_log()->warn("[agent_v2] 服务器拒绝凭证: {}", e.what());
    if (ctx.services.push_alert)
      ctx.services.push_alert("warning", "服务器 agent runtime 不可达",
                              fmt::format("交给服务器失败（{} 位候选人）：{}", items.size(), e.what()),
                              "agent_proxy_unreachable");
  } catch (const std::exception& e) {
    handoff_log()->error("[agent_v2] 交给服务器失败: {}", e.what());
  }
  // Nothing is put back in the buffer and no status is written here, so this line is the record of
  // who was not delivered.
  if (!ok) {
    std::string names;
    // Names at most ten people: a failed batch of 14 logs the first 10.
    for (size_t i = 0; i < items.size() && i < 10; ++i) {
      if (!names.empty()) names += ", ";
      names += json_str(items[i], "name");
    }
    handoff_log()->warn("[agent_v2] 本批未交付（下一轮再处理）: {}", names);
  }
}

}  // namespace korvana::site_pipeline
