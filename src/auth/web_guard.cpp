/*
 * Decides whether a request's viewer may use a product or one of its features. Both checks first
 * identify the viewer, then ask the access rules, and yield either a refusal or nothing. That one
 * result serves two forms: the check functions raise it, and the route guards turn it into a
 * response. A separate shadow check runs the product rule and merely logs what it would have
 * refused.
 */
#include "src/auth/web_guard.hpp"

#include "src/auth/authz.hpp"
#include "src/auth/products.hpp"
#include "src/auth/rbac.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/http/response.hpp"

namespace korvana::auth {
namespace {

auto& web_guard_log() {
  static auto l = core::logger("src.auth.web_guard");
  return l;
}

std::optional<std::string> raw_role(const Json& viewer) {
  auto it = viewer.find("role");
  if (it != viewer.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The identity checks both guards share: (company, user), or the refusal.
struct Identified {
  std::string company;
  int64_t user = 0;
  std::optional<http::Refusal> refusal;
};

// A null viewer and a viewer lacking either id get different 401 texts. When refusal is set,
// company and user are just placeholders, so callers test refusal first.
Identified identify(const Json& viewer) {
  if (viewer.is_null()) return {{}, 0, http::Refusal{401, "未登录"}};
  auto user = viewer_user_id(viewer);
  auto company = viewer_company_id(viewer);
  if (!user || !company) return {{}, 0, http::Refusal{401, "无法识别用户身份"}};
  return {*company, *user, std::nullopt};
}

// Identity comes before access, so an unidentified viewer gets 401 and not 403. An empty result
// means allowed.
std::optional<http::Refusal> product_refusal(const Json& viewer, const std::string& product) {
  Identified id = identify(viewer);
  if (id.refusal) return id.refusal;
  if (!has_product_access(id.company, id.user, product, raw_role(viewer)))
    return http::Refusal{403, "无 " + product + " 访问权限（企业未开通该 product 或用户无角色）"};
  return std::nullopt;
}

std::optional<http::Refusal> feature_refusal(const Json& viewer, const std::string& product,
                                             const std::string& feature,
                                             const std::string& action) {
  Identified id = identify(viewer);
  if (id.refusal) return id.refusal;
  if (!can_do(viewer, product, feature, action))
    return http::Refusal{403, "无「" + product + ":" + feature + ":" + action + "」权限"};
  return std::nullopt;
}

std::optional<http::Response> as_response(const std::optional<http::Refusal>& refusal) {
  // No refusal gives no response.
  if (!refusal) return std::nullopt;
  return http::Response::detail(refusal->status, refusal->detail);
}

}  // namespace

void check_product(const Json& viewer, const std::string& product) {
  if (auto refusal = product_refusal(viewer, product)) refusal->raise();
}

void check_feature(const Json& viewer, const std::string& product, const std::string& feature,
                   const std::string& action) {
  if (auto refusal = feature_refusal(viewer, product, feature, action)) refusal->raise();
}

http::Guard require_product(std::string product) {
  // The product is captured by value because the guard outlives this call; the viewer is read anew
  // for each request.
  return [product = std::move(product)](http::Request& req) {
    return as_response(product_refusal(req.context().current_user, product));
  };
}

http::Guard require_feature(std::string product, std::string feature, std::string action) {
  return [product = std::move(product), feature = std::move(feature),
          action = std::move(action)](http::Request& req) {
    return as_response(feature_refusal(req.context().current_user, product, feature, action));
  };
}

std::optional<std::string> product_from_path(const std::string& path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // The outer slashes are already gone: "/api/foo/list/" splits into "api", "foo" and "list", and
  // gives "foo" if that code is registered.
  auto parts = core::split(p, "/");
  if (parts.size() < 2 || parts[0] != "api") return std::nullopt;
  if (!get_product_registry().get(parts[1])) return std::nullopt;
  return parts[1];
}

// Since the function is noexcept, an escaping exception would end the process; hence the catch-all
// around the whole body.
void shadow_check(const http::Request& req) noexcept {
  try {
    // Anonymous requests (most refused ones) have nothing to check.
    const Json& viewer = req.context().current_user;
    if (!viewer.is_object()) return;
    auto product = product_from_path(req.path());
    if (!product) return;
    auto user = viewer_user_id(viewer);
    if (!user) return;
    // Unlike the guards, a missing company does not end the check here; it is tested as empty
    // text.
    std::string company = viewer_company_id(viewer).value_or("");
    if (!has_product_access(company, *user, *product, raw_role(viewer))) {
      web_guard_log()->warn(
          "[product_guard SHADOW] 若 enforce 会拒: user={} company={} product={} path={}", *user,
          company, *product, req.path());
    }
  } catch (const std::exception& e) {
    // Logging can throw as well, and an exception leaving this handler would not be caught by the
    // catch-all beside it.
    try {
      web_guard_log()->debug("[product_guard SHADOW] 旁路异常(忽略): {}", e.what());
    } catch (...) {
      // The shadow check only observes; even its log line may fail.
    }
  } catch (...) {
    // The shadow check only observes: nothing of it may reach the request.
  }
}

}  // namespace korvana::auth
