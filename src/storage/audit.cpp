/*
 * Builds one audit row from an entry, with JSON null for absent optional fields, and swallows any
 * exception from the insert so the caller's work goes on.
 */
#include "src/storage/audit.hpp"

#include "src/core/log.hpp"
#include "src/storage/platform_tables.hpp"

namespace korvana::storage {

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void write_audit(const AuditEntry& entry) noexcept {
  try {
    Json detail = nullptr;
    // Anything other than a non-empty object, such as an array or a bare string, is stored as null
    // without a log line.
    if (entry.detail.is_object() && !entry.detail.empty()) detail = dump_stored(entry.detail);
    Json row = {{"actor_user_id", entry.actor_user_id},
                {"actor_role", or_null(entry.actor_role)},
                {"target_company_id", or_null(entry.target_company_id)},
                {"target_user_id", or_null(entry.target_user_id)},
                {"action", entry.action},
                {"detail", detail},
                {"ip", or_null(entry.ip)}};
    insert(audit_logs_table(), row);
  } catch (const std::exception& e) {
    // The function is noexcept, so an exception escaping from the logger would end the process.
    try {
      core::logger("src.audit")
          ->warn("[audit] write failed (action={}): {}", entry.action, e.what());
    } catch (...) {
      // Logging itself failed; the audit row is dropped either way.
    }
  } catch (...) {
    // Same contract for non-standard exceptions: dropped.
  }
}

}  // namespace korvana::storage
