#include "src/domains/hr/agent_tools/site_action_queue.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "src/core/text.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::agent_tools {

namespace {

constexpr size_t kSiteGateTextKeyChars = 12;
constexpr int kSiteGateMessageWindow = 50;

// The text's first 12 characters with every blank removed.
std::string site_gate_text_key(std::string_view text) {
  std::string compact;
  for (char ch : text) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') compact += ch;
  }
  return core::utf8_prefix(compact, kSiteGateTextKeyChars);
}

std::string site_gate_compact(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') out += ch;
  }
  return out;
}

}  // namespace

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
  return storage::db().transaction([&](storage::Connection& c) {
    storage::SelectOptions newest;
    newest.order_by = "id DESC";
    newest.limit = 1;
    auto existing = storage::select_one(
        c, pending_action_table(),
        storage::Where().eq("tenant_id", request.tenant_id).eq("idempotency_key", key), newest);
    if (existing) {
      return QueuedSiteAction{json_int(*existing, "id"), json_str(*existing, "status"), true, key};
    }
    const int64_t id = storage::insert(
        c, pending_action_table(),
        {{"tenant_id", request.tenant_id},
         {"data_id", request.data_id},
         {"action_type", request.action_type},
         {"payload_json", request.payload.is_object() ? request.payload : Json::object()},
         {"status", "pending"},
         {"requested_by", core::utf8_prefix(request.requested_by, 64)},
         {"idempotency_key", key}});
    return QueuedSiteAction{id, "pending", false, key};
  });
}

std::optional<std::string> greeting_gate_refusal(std::string_view tenant_id,
                                                 std::string_view data_id, std::string_view text) {
  const std::string tenant(tenant_id);
  const std::string id(data_id);
  // A message of ours still waiting in the queue is our latest message.
  storage::SelectOptions newest;
  newest.order_by = "id DESC";
  newest.limit = 1;
  auto queued = storage::select_one(pending_action_table(),
                                    storage::Where()
                                        .eq("tenant_id", tenant)
                                        .eq("data_id", id)
                                        .eq("action_type", "send_greeting")
                                        .in("status", {"pending", "running"}),
                                    newest);
  if (queued) {
    return "候选人已有一条待发送的消息（PA #" + std::to_string(json_int(*queued, "id")) +
           "，status=" + json_str(*queued, "status") +
           "）尚未执行完；我方消息已是最新，候选人回复前不再跟进（already_replied_to_latest_msg）";
  }
  const std::vector<Json> messages =
      repo::list_candidate_messages(data_id, kSiteGateMessageWindow, true, tenant_id);
  const std::string key = site_gate_text_key(core::trim(text));
  std::ptrdiff_t last_ours = -1;
  std::ptrdiff_t last_theirs = -1;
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
  if (last_ours >= 0 && last_theirs < last_ours) {
    return std::string(
        "我方消息在候选人最新消息之后，候选人回复前不再跟进（already_replied_to_latest_msg）");
  }
  return std::nullopt;
}

}  // namespace korvana::domains::hr::agent_tools
