// The audit log: one best-effort writer of `audit_logs` rows and the fixed
// vocabulary of action names.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "src/core/json.hpp"

namespace korvana::storage {

namespace audit_action {
inline constexpr const char* COMPANY_CREATE = "company.create";
inline constexpr const char* COMPANY_UPDATE = "company.update";
inline constexpr const char* COMPANY_FREEZE = "company.freeze";
inline constexpr const char* COMPANY_UNFREEZE = "company.unfreeze";
inline constexpr const char* COMPANY_TRANSFER = "company.transfer";
inline constexpr const char* ADMIN_RESET = "admin.reset";
inline constexpr const char* USER_INVITE = "user.invite";
inline constexpr const char* USER_DISABLE = "user.disable";
inline constexpr const char* USER_ROLE_CHANGE = "user.role_change";
inline constexpr const char* TOKEN_CREATE = "token.create";
inline constexpr const char* TOKEN_REVOKE = "token.revoke";
inline constexpr const char* FEISHU_BIND = "feishu.bind";
inline constexpr const char* FEISHU_UNBIND = "feishu.unbind";
inline constexpr const char* ANNOUNCEMENT_CREATE = "announcement.create";
inline constexpr const char* ANNOUNCEMENT_UPDATE = "announcement.update";
inline constexpr const char* ANNOUNCEMENT_DELETE = "announcement.delete";
inline constexpr const char* INSTALL_LINK_CREATE = "install_link.create";
inline constexpr const char* INSTALL_LINK_CONSUME = "install_link.consume";
inline constexpr const char* PRODUCT_ENABLE = "product.enable";
inline constexpr const char* PRODUCT_DISABLE = "product.disable";
inline constexpr const char* PRODUCT_GRANT = "product.grant";
inline constexpr const char* PRODUCT_REVOKE = "product.revoke";
inline constexpr const char* ROLE_PERM_SET = "role_perm.set";
inline constexpr const char* CUSTOM_ROLE_CREATE = "custom_role.create";
inline constexpr const char* CUSTOM_ROLE_DELETE = "custom_role.delete";
}  // namespace audit_action

struct AuditEntry {
  AuditEntry(int64_t actor, std::string action_name)
      : actor_user_id(actor), action(std::move(action_name)) {}
  int64_t actor_user_id = 0;
  std::string action;  // one of audit_action
  std::optional<std::string> actor_role;
  std::optional<std::string> target_company_id;
  std::optional<int64_t> target_user_id;
  Json detail;  // an object; null or empty stores NULL
  std::optional<std::string> ip;
};

// Inserts and commits one audit row in a short transaction of its own, or
// inside the thread's open transaction when there is one (a second
// connection would wait on that transaction's lock). Never throws: a failure
// is logged as "[audit] write failed (action=...): ..." and dropped; a
// failed insert leaves the caller's transaction usable.
void write_audit(const AuditEntry& entry) noexcept;

}  // namespace korvana::storage
