/*
 * Keeps the retry count in the event log itself: it counts a candidate's failure events and
 * appends one more, with no separate counter to store or reset. The recording function counts
 * first and writes second, and a failure of either step becomes a log line.
 */
#include "src/domains/hr/services/retry_policy.hpp"

#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::services {

namespace {
auto retry_policy_log() { return core::logger("hr.retry_policy"); }
}  // namespace

int count_transient_failures(std::string_view event_type, std::string_view data_id,
                             std::string_view tenant_id) {
  const std::string tenant = repo::tid(tenant_id);
  return storage::db().read([&](storage::Connection& c) {
    // Ids mark the order here, not times. With "block_resolved" at id 40 and failures at 38, 41
    // and 45 the count is 2; with no such event COALESCE gives 0 and the failures count from the
    // start.
    auto n = c.query_value(
        "SELECT COUNT(*) FROM events WHERE tenant_id = ? AND data_id = ? AND event_type = ? AND "
        "id > COALESCE((SELECT MAX(id) FROM events WHERE tenant_id = ? AND data_id = ? AND "
        "event_type = 'block_resolved'), 0)",
        {tenant, std::string(data_id), std::string(event_type), tenant, std::string(data_id)});
    return n ? static_cast<int>(repo::as_int(*n).value_or(0)) : 0;
  });
}

int record_transient_failure(std::string_view event_type, std::string_view data_id,
                             std::string_view reason, std::string_view tenant_id) {
  // Stays 0 when the query throws, so the caller then gets 1.
  int count = 0;
  try {
    count = count_transient_failures(event_type, data_id, tenant_id);
  } catch (const std::exception& e) {
    retry_policy_log()->warn("[retry_policy] {} 计数失败(按0算): {}", event_type, e.what());
  }
  // A separate try block, so a failed count does not keep the event from being written.
  try {
    repo::write_event({.event_type = std::string(event_type),
                       .data_id = std::string(data_id),
                       .payload = {{"reason", core::utf8_prefix(reason, 300)}, {"attempt", count + 1}},
                       .success = false},
                      tenant_id);
  } catch (const std::exception& e) {
    retry_policy_log()->warn("[retry_policy] {} 写事件失败(不阻塞): {}", event_type, e.what());
  }
  // Two earlier failures give 3, the number at which should_escalate turns true, even if this
  // event was not stored.
  return count + 1;
}

}  // namespace korvana::domains::hr::services
