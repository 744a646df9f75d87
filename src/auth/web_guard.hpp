// Route guards over the request's current user: product access and
// feature permission.
#pragma once
#include <optional>
#include <string>

#include "src/core/json.hpp"
#include "src/http/router.hpp"

namespace korvana::auth {

// 401 "未登录" without a viewer; 401 "无法识别用户身份" without user_id or
// company_id; 403 "无 <product> 访问权限（企业未开通该 product 或用户无角色）"
// without access. Returns when allowed.
void check_product(const Json& viewer, const std::string& product);
// As check_product for the first two; 403 "无「product:feature:action」权限"
// when can_do refuses.
void check_feature(const Json& viewer, const std::string& product, const std::string& feature,
                   const std::string& action);

// The same as route guards; the route reads the viewer from
// `req.context().current_user`.
http::Guard require_product(std::string product);
http::Guard require_feature(std::string product, std::string feature, std::string action);

// "/api/<code>/..." with a registered product code gives the code.
std::optional<std::string> product_from_path(const std::string& path);

// Observes only: logs a warning when the request's viewer could not enter
// the product its path names. Never throws, never changes the response.
void shadow_check(const http::Request& req) noexcept;

}  // namespace korvana::auth
