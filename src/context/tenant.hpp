// The tenant context: which company's data the current thread works on.
//
// The value is per thread and starts at "default". Work handed to another
// thread (a pool task, a new thread, a timer callback) carries the caller's
// tenant only through `carry`, the one hand-off helper.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace korvana::context {

inline constexpr std::string_view DEFAULT_TENANT_ID = "default";

// The current tenant id; never empty.
std::string current_tenant();

// Restores what was current before the matching set_tenant.
class TenantToken {
 public:
  TenantToken() = default;

 private:
  friend TenantToken set_tenant(std::string_view);
  friend void reset_tenant(const TenantToken&);
  std::string previous_;
  std::thread::id owner_;
  bool valid_ = false;
};

// Sets the tenant of this thread ("default" for an empty id).
TenantToken set_tenant(std::string_view tenant_id);
// Throws std::logic_error for a token made on another thread.
void reset_tenant(const TenantToken& token);

// The scoped switch: sets the tenant, restores the previous one on scope
// exit (also when the scope unwinds).
class TenantScope {
 public:
  explicit TenantScope(std::string_view tenant_id) : token_(set_tenant(tenant_id)) {}
  ~TenantScope() { reset_tenant(token_); }
  TenantScope(const TenantScope&) = delete;
  TenantScope& operator=(const TenantScope&) = delete;

 private:
  TenantToken token_;
};

// Wraps `fn` so that it runs under the tenant current now, whichever thread
// later runs it.
template <class F>
auto carry(F&& fn) {
  return [tenant = current_tenant(), fn = std::forward<F>(fn)](auto&&... args) mutable {
    TenantScope scope(tenant);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

// Starts a thread that runs `fn` under the caller's tenant.
template <class F>
std::thread spawn(F&& fn) {
  return std::thread(carry(std::forward<F>(fn)));
}

// A well-formed tenant id for a request header: "default", or 1 to 32 ASCII
// letters, digits, "-" or "_".
bool is_valid_tenant_id(std::string_view id);

}  // namespace korvana::context
