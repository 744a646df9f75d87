/*
 * Serves device self-service for a signed-in person and the two public install-code calls. The
 * /api/me handlers first turn the request's user into an owner record, which the auth functions
 * then use to list products, list or revoke device tokens, or create an install code. The
 * /api/install handlers work from the code in the path and ask for no sign-in. Except for the
 * products list, the handlers run inside one wrapper that turns an install refusal into an HTTP
 * error.
 */
#include "webapp/routers/me_api.hpp"

#include <algorithm>

#include "src/auth/authz.hpp"
#include "src/auth/install_codes.hpp"
#include "src/auth/permissions.hpp"
#include "src/auth/products.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/http/http.hpp"
#include "webapp/request_guards.hpp"
#include "webapp/signed_in_user.hpp"

namespace korvana::webapp {
namespace {

using http::HttpException;
using http::Request;
using http::Response;

// The signed-in person; 401 "未登录" otherwise, and for an agent token.
auth::DeviceOwner me_api_owner(const Request& req) {
  // The object test comes first, so the lookup of user_id runs on an object only. A user_id that
  // is missing, null or text ends in the same 401.
  const Json& user = req.context().current_user;
  if (!user.is_object() || !user.value("user_id", Json()).is_number_integer())
    throw HttpException(401, "未登录");
  // An absent key and a null value both mean a personal sign-in; any other value marks a device
  // token and is refused.
  auto agent = user.find("agent_token_id");
  if (agent != user.end() && !agent->is_null())
    throw HttpException(401, "未登录（设备令牌不能管理设备）");
  auth::DeviceOwner owner;
  owner.user_id = user["user_id"].get<int64_t>();
  owner.company_id = json_str(user, "company_id");
  // The user's own company wins; the request's company stands in only when the user carries none.
  if (owner.company_id.empty()) owner.company_id = req.context().current_company_id;
  owner.role = json_str(user, "role");
  return owner;
}

// Runs a handler body and wraps its Json as the answer. Only InstallRefusal is translated, keeping
// its status and text; other exceptions, such as the 401 from me_api_owner, pass through
// unchanged.
template <class F>
Response me_api_answer(F&& fn) {
  try {
    return Response::json(fn());
  } catch (const auth::InstallRefusal& e) {
    throw HttpException(e.status(), e.what());
  }
}

// The products the viewer may enter, each with its sorted permissions.
Json me_api_products(const auth::DeviceOwner& owner) {
  Json products = Json::array();
  std::optional<std::string> role;
  // An empty role is handed on as no role at all, not as an empty string.
  if (!owner.role.empty()) role = owner.role;
  for (const std::string& code : auth::list_user_products(owner.company_id, owner.user_id, role)) {
    auto spec = auth::get_product_registry().get(code);
    auth::PermissionSet perms;
    // A super_admin gets all actions of the product without a role lookup. Anyone else gets those
    // of their role in that product; with no such role the product is still listed, with an empty
    // permission list.
    if (owner.role == "super_admin") {
      perms = auth::all_feature_actions(code);
    } else if (auto product_role = auth::get_user_product_role(owner.company_id, owner.user_id, code)) {
      perms = auth::get_role_permissions(owner.company_id, code, *product_role);
    }
    std::vector<std::string> texts;
    for (const auto& [feature, action] : perms) texts.push_back(feature + ":" + action);
    std::sort(texts.begin(), texts.end());
    // A code the registry doesn't know is shown under the code itself.
    products.push_back({{"name", code},
                        {"display_name", spec ? spec->display_name : code},
                        {"permissions", texts}});
  }
  return {{"products", products}};
}

}  // namespace

http::Router me_router() {
  http::Router router;
  // method  path                               handler
  // GET     /api/me/devices                    list own tokens
  // POST    /api/me/devices/{token_id}/revoke  revoke own token
  // POST    /api/me/install-link               new install code
  // GET     /api/install/{code}                peek (public), with the server_url a consume answers
  // POST    /api/install/{code}/consume        consume (public)
  router.get("/api/me/products",
             [](Request& req) { return Response::json(me_api_products(me_api_owner(req))); });
  router.get("/api/me/devices", [](Request& req) {
    return me_api_answer([&] { return auth::list_own_devices(me_api_owner(req)); });
  });
  router.post("/api/me/devices/{token_id:int}/revoke", [](Request& req) {
    return me_api_answer([&] {
      return auth::revoke_own_device(me_api_owner(req), req.path_int("token_id"),
                                     trusted_client_address(req));
    });
  });
  router.post("/api/me/install-link", [](Request& req) {
    return me_api_answer([&] {
      auth::DeviceOwner owner = me_api_owner(req);
      // The link yields a client credential: the same rule as making one.
      require_token_manager(owner.company_id, owner.user_id, owner.role);
      // The body is optional: an empty one counts as {} and a body that isn't an object yields a
      // null name. Only a name that is present and not text is refused, with 422.
      Json body = req.body().empty() ? Json::object() : req.json();
      Json name = body.is_object() ? body.value("device_name", Json()) : Json();
      if (!name.is_null() && !name.is_string())
        throw HttpException(422, "device_name must be text");
      Json reply = auth::create_install_code(owner, name, trusted_client_address(req));
      std::string base = public_base_url(req);
      std::string code = reply["code"];
      reply["install_url"] = base + "/install/" + code;
      reply["local_setup_hint"] =
          "http://localhost:8765/setup?install_code=" + code + "&server=" + base;
      return reply;
    });
  });
  router.get("/api/install/{code}", [](Request& req) {
    return me_api_answer([&] {
      // The address a consume answers: the setup page shows it before the
      // user confirms, as the one it will store.
      Json reply = auth::peek_install_code(req.path_param("code"));
      reply["server_url"] = public_base_url(req);
      return reply;
    });
  });
  router.post("/api/install/{code}/consume", [](Request& req) {
    return me_api_answer([&] {
      // Passes the same public_base_url that the peek above reports, so the address shown before
      // confirming and the one answered here come from one rule.
      return auth::consume_install_code(req.path_param("code"), trusted_client_address(req),
                                        public_base_url(req));
    });
  });
  return router;
}

}  // namespace korvana::webapp
