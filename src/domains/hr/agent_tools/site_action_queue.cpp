/*
 * Puts site actions into the pending_action table and decides whether one may be queued.
 * queue_site_action runs the whole decision in one transaction: it looks for a row with the same
 * key, then checks run cancellation, quota and the gate, and inserts last. The gate picks a rule
 * by action type and returns a refusal text, or nothing when the action may go on. The quota
 * functions count queued and finished rows of the day, so actions still waiting are charged before
 * they run. Refusals come back as values, not exceptions.
 */
#include "src/domains/hr/agent_tools/site_action_queue.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "src/agent/guards.hpp"
#include "src/core/clock.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::agent_tools {

namespace {

constexpr size_t kSiteGateTextKeyChars = 12;
// The greeting gate looks at no more than this many messages, so an equal text outside that window
// is not noticed.
constexpr int kSiteGateMessageWindow = 50;
// A done invitation of the same slot blocks a repeat for this long.
constexpr int kSiteGateInviteRepeatHours = 1;

// The text's first 12 characters with every blank removed.
std::string site_gate_text_key(std::string_view text) {
  // Blanks go before the cut, so spacing does not use up the 12 characters: "Hello, are you free"
  // gives "Hello,areyou". Working byte by byte is fine for UTF-8, since these four ASCII bytes
  // never occur inside a longer sequence.
  std::string compact;
  for (char ch : text) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') compact += ch;
  }
  return core::utf8_prefix(compact, kSiteGateTextKeyChars);
}

// Has to drop the same four blanks as site_gate_text_key, or a key would not be found in a message
// with the same words. It does not cut, because the key may stand anywhere in the text.
std::string site_gate_compact(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') out += ch;
  }
  return out;
}

}  // namespace

// Takes the highest id if several rows carry the key.
std::optional<Json> find_site_action(std::string_view tenant_id, std::string_view key) {
  storage::SelectOptions newest;
  newest.order_by = "id DESC";
  newest.limit = 1;
  return storage::select_one(
      pending_action_table(),
      storage::Where().eq("tenant_id", std::string(tenant_id)).eq("idempotency_key", std::string(key)),
      newest);
}

QueuedSiteAction queue_site_action(const SiteActionRequest& request) {
  const std::string& key = request.idempotency_key;
  // Lookup, checks and insert share one transaction. Split apart, two calls with the same key
  // could both find no row and both insert one.
  return storage::db().transaction([&](storage::Connection& c) {
    storage::SelectOptions newest;
    newest.order_by = "id DESC";
    newest.limit = 1;
    auto existing = storage::select_one(
        c, pending_action_table(),
        storage::Where().eq("tenant_id", request.tenant_id).eq("idempotency_key", key), newest);
    // A known key wins over the later checks: the stored row's id and status are returned,
    // whatever that status is, and the new payload is ignored. A retry is therefore not refused
    // for a quota its first attempt used up.
    if (existing) {
      return QueuedSiteAction{json_int(*existing, "id"), json_str(*existing, "status"), true, key,
                              std::nullopt};
    }
    // The quota and the gate read through this thread's connection, which
    // is inside the write transaction: a concurrent call waits for our
    // commit and then sees our row.
    if (request.agent_run_id && repo::agent_run_status(*request.agent_run_id) == "cancelled")
      return QueuedSiteAction{0, "", false, key, std::string(repo::kRunCancelledActionError)};
    // Checked only if the request names a quota action. A refusal returns id 0 with the guard's
    // message, and nothing has been written by then.
    if (request.quota_action) {
      agent::GuardContext quota_ctx;
      quota_ctx.tenant_id = request.tenant_id;
      quota_ctx.action = *request.quota_action;
      const agent::GuardDecision quota = agent::quota_guard(quota_ctx);
      if (quota.is_denied()) return QueuedSiteAction{0, "", false, key, quota.message};
    }
    // Runs after the lookup by key. In the other order a retried greeting would be refused because
    // of its own queued row.
    if (request.gated) {
      if (auto refusal = site_action_gate_refusal(request.tenant_id, request.data_id,
                                                  request.action_type, request.payload))
        return QueuedSiteAction{0, "", false, key, std::move(refusal)};
    }
    // A payload that is not an object is stored as an empty one, and requested_by is cut to 64
    // characters.
    const int64_t id = storage::insert(
        c, pending_action_table(),
        {{"tenant_id", request.tenant_id},
         {"data_id", request.data_id},
         {"action_type", request.action_type},
         {"payload_json", request.payload.is_object() ? request.payload : Json::object()},
         {"status", "pending"},
         {"requested_by", core::utf8_prefix(request.requested_by, 64)},
         {"idempotency_key", key}});
    return QueuedSiteAction{id, "pending", false, key, std::nullopt};
  });
}

namespace {

// The candidate's newest row of `types` in one of `statuses`.
std::optional<Json> site_gate_newest(const std::string& tenant, const std::string& data_id,
                                     std::vector<Json> types, std::vector<Json> statuses) {
  storage::SelectOptions newest;
  newest.order_by = "id DESC";
  newest.limit = 1;
  return storage::select_one(pending_action_table(),
                             storage::Where()
                                 .eq("tenant_id", tenant)
                                 .eq("data_id", data_id)
                                 .in("action_type", std::move(types))
                                 .in("status", std::move(statuses)),
                             newest);
}

std::string site_gate_pa(const Json& row) {
  return "PA #" + std::to_string(json_int(row, "id")) + "，status=" + json_str(row, "status");
}

// Applies two rules. An invitation or its confirmation that is pending or running blocks a new one
// for any slot; a finished one blocks only the same date and start time, and only within the
// repeat window.
std::optional<std::string> site_gate_invite(const std::string& tenant, const std::string& data_id,
                                            const Json& payload) {
  if (auto open = site_gate_newest(tenant, data_id,
                                   {"send_invite_interview_rpa", "confirm_prepared_invite_rpa"},
                                   {"pending", "running"})) {
    return "候选人已有一条待执行的面试邀请（" + site_gate_pa(*open) +
           "）尚未执行完，不重复邀请；等它执行完再看结果";
  }
  const std::string date = json_str(payload, "date");
  const std::string start = json_str(payload, "start_time");
  const std::string since =
      core::to_stored_text(core::now_utc() - std::chrono::hours(kSiteGateInviteRepeatHours));
  // No limit of 1 here: the newest finished invitation may be for another slot. With 15:00 sent
  // after 14:00, a repeat of 14:00 is found only by going through both rows.
  storage::SelectOptions newest;
  newest.order_by = "id DESC";
  const std::vector<Json> done = storage::select(pending_action_table(),
                                                 storage::Where()
                                                     .eq("tenant_id", tenant)
                                                     .eq("data_id", data_id)
                                                     .eq("action_type", "send_invite_interview_rpa")
                                                     .eq("status", "done")
                                                     .ge("completed_at", since),
                                                 newest);
  for (const Json& row : done) {
    const Json sent = row.value("payload_json", Json::object());
    // A stored payload that is no object has no slot to compare, so the row is passed over.
    if (!sent.is_object()) continue;
    // Both parts must match: the same start time on another date is a different slot and passes.
    if (json_str(sent, "date") == date && json_str(sent, "start_time") == start) {
      return "同一场次（" + date + " " + start + "）的面试邀请一小时内已发出（PA #" +
             std::to_string(json_int(row, "id")) + "），不重复邀请；改约请换一个场次";
    }
  }
  return std::nullopt;
}

std::optional<std::string> site_gate_single_pending(const std::string& tenant,
                                                    const std::string& data_id,
                                                    const std::string& type, const char* what) {
  // Looks at "pending" only, so a new action may be queued while an earlier one is already
  // running.
  if (auto open = site_gate_newest(tenant, data_id, {type}, {"pending"})) {
    return std::string("候选人已有一条待执行的") + what + "（" + site_gate_pa(*open) +
           "），不重复入队";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> site_action_gate_refusal(std::string_view tenant_id,
                                                    std::string_view data_id,
                                                    std::string_view action_type,
                                                    const Json& payload) {
  const std::string tenant(tenant_id);
  const std::string id(data_id);
  // Action types without a branch here fall through to nullopt and are not held back by the gate.
  if (action_type == "send_greeting")
    return greeting_gate_refusal(tenant_id, data_id, json_str(payload, "text"));
  if (action_type == "send_invite_interview_rpa") return site_gate_invite(tenant, id, payload);
  if (action_type == "accept_encrypted_resume")
    return site_gate_single_pending(tenant, id, "accept_encrypted_resume", "接收简历动作");
  if (action_type == "scan_state_bundle")
    return site_gate_single_pending(tenant, id, "scan_state_bundle", "现场态扫描");
  return std::nullopt;
}

int64_t queued_today_count(std::string_view action, std::string_view tenant_id) {
  std::string types;
  if (action == "send_message") {
    // Preparing an invitation is not counted, but confirming it is, so the pair costs one message.
    // A missing prepare_only flag reads as 0 and the row counts. json_valid stands before
    // json_extract, which raises an error on malformed JSON; such a row counts as well.
    types =
        "action_type IN ('send_greeting', 'confirm_prepared_invite_rpa', 'send_rejection') OR "
        "(action_type = 'send_invite_interview_rpa' AND NOT (json_valid(payload_json) AND "
        "IFNULL(json_extract(payload_json, '$.prepare_only'), 0) = 1))";
  } else if (action == "request_resume") {
    types = "action_type = 'request_resume'";
  } else {
    // Other actions have no queue count, so they add 0 without a query.
    return 0;
  }
  const std::string since = repo::china_midnight_utc_text();
  std::optional<Json> n = storage::db().read([&](storage::Connection& c) {
    // Pending and running rows count whatever their age, done rows only from midnight in China on.
    // The parentheses around types are needed because it may hold an OR, which would otherwise
    // escape the tenant and status conditions.
    return c.query_value(
        "SELECT COUNT(*) FROM pending_action WHERE tenant_id = ? AND "
        "(status IN ('pending', 'running') OR (status = 'done' AND completed_at >= ?)) AND (" +
            types + ")",
        {std::string(tenant_id), since});
  });
  return n && n->is_number_integer() ? n->get<int64_t>() : 0;
}

repo::QuotaAnswer server_quota_ok(std::string_view action, std::string_view tenant_id) {
  repo::QuotaAnswer answer = repo::quota_ok(action, tenant_id);
  if (repo::dry_run()) return answer;
  // Adds the queue to the use already reported and decides again. With a limit of 20, 12 used and
  // 7 queued make 19 and allow one more; 8 queued make 20 and do not. A dry run returns the first
  // answer unchanged.
  answer.used += queued_today_count(action, tenant_id);
  answer.allowed = answer.used < answer.limit;
  return answer;
}

std::optional<std::string> greeting_gate_refusal(std::string_view tenant_id,
                                                 std::string_view data_id, std::string_view text) {
  const std::string tenant(tenant_id);
  const std::string id(data_id);
  // A message of ours still waiting in the queue is our latest message.
  if (auto queued = site_gate_newest(tenant, id, {"send_greeting"}, {"pending", "running"})) {
    return "候选人已有一条待发送的消息（" + site_gate_pa(*queued) +
           "）尚未执行完；我方消息已是最新，候选人回复前不再跟进（already_replied_to_latest_msg）";
  }
  const std::vector<Json> messages =
      repo::list_candidate_messages(data_id, kSiteGateMessageWindow, true, tenant_id);
  // A blank text gives an empty key, which find() would locate in any message. The key is
  // therefore tested before the search below.
  const std::string key = site_gate_text_key(core::trim(text));
  // Signed, so that -1 can stand for "no such message" and still compare as earlier than index 0.
  std::ptrdiff_t last_ours = -1;
  std::ptrdiff_t last_theirs = -1;
  // Keeps the last index of each side, which relies on the list running from oldest to newest.
  // Only our own messages are searched for the key, and other roles move neither index.
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string role = json_str(messages[i], "role");
    if (role == repo::kRoleBot) {
      last_ours = static_cast<std::ptrdiff_t>(i);
      if (!key.empty() &&
          site_gate_compact(json_str(messages[i], "text")).find(key) != std::string::npos) {
        return std::string(
            "同样内容的消息我方已经发过，不重复发送（manual_or_self_text_present）");
      }
    } else if (role == repo::kRoleCandidate) {
      last_theirs = static_cast<std::ptrdiff_t>(i);
    }
  }
  // Refuses while the candidate has not answered: ours at 3 and theirs at 2 is refused, as is ours
  // at 0 with none of theirs (-1). Ours at 3 and theirs at 5 passes, and so does a history without
  // any message of ours.
  if (last_ours >= 0 && last_theirs < last_ours) {
    return std::string(
        "我方消息在候选人最新消息之后，候选人回复前不再跟进（already_replied_to_latest_msg）");
  }
  return std::nullopt;
}

}  // namespace korvana::domains::hr::agent_tools
