/*
 * Keeps the tenant id in a thread-local string, with tokens that remember the previous value so
 * that nested switches unwind in reverse order.
 */
#include "src/context/tenant.hpp"

#include <stdexcept>

namespace korvana::context {
namespace {
thread_local std::string t_tenant;
}

// An empty string marks a thread that has set nothing yet.
std::string current_tenant() {
  return t_tenant.empty() ? std::string(DEFAULT_TENANT_ID) : t_tenant;
}

TenantToken set_tenant(std::string_view tenant_id) {
  TenantToken token;
  token.previous_ = t_tenant;
  token.owner_ = std::this_thread::get_id();
  token.valid_ = true;
  t_tenant = tenant_id.empty() ? std::string(DEFAULT_TENANT_ID) : std::string(tenant_id);
  return token;
}

void reset_tenant(const TenantToken& token) {
  // Restoring on another thread would overwrite that thread's tenant. A default-made token is
  // refused too.
  if (!token.valid_ || token.owner_ != std::this_thread::get_id())
    throw std::logic_error("tenant token was created in a different context");
  t_tenant = token.previous_;
}

bool is_valid_tenant_id(std::string_view id) {
  if (id == DEFAULT_TENANT_ID) return true;
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace korvana::context
