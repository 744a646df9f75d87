/*
 * Connects the promotion paper bank to HTTP. A guard checks the viewer's permission for one
 * action, then a thin handler takes the current tenant, the path id and the input, and passes them
 * to the bank function that does the work. The handlers keep no state of their own; the tenant
 * passed along is what ties a call to a company's papers. Limits on the edit body and the status
 * filter are checked here, before the bank is called.
 */
#include "webapp/routers/promotion_api.hpp"

#include "src/auth/authz.hpp"
#include "src/auth/rbac.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/assessment/paper_bank.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::Request;
using http::Response;
namespace bank = domains::hr::assessment;

// Also the limit for "role" in the edit body, so a change here moves both fields.
constexpr size_t kPromotionMaxTitle = 200;
constexpr size_t kPromotionMaxSections = 200;
// Bounds "duration_min" as well as "total_score".
constexpr int64_t kPromotionMaxScore = 100000;

// 401 "未登录" without a viewer; 403 "无「测评·<action>」权限" when the
// viewer may not take the action.
http::Guard promotion_can(std::string action) {
  // The closure owns its copy of the action name, because the guard is kept by the router after
  // promotion_can returns. An empty result lets the request go on to the handler; a Response ends
  // it there.
  return [action = std::move(action)](Request& req) -> std::optional<Response> {
    const Json& viewer = req.context().current_user;
    // Tested before can_do, so a request without a viewer gets 401 and not the 403 meant for a
    // known user who lacks the action.
    if (viewer.is_null()) return Response::detail(401, "未登录");
    if (!auth::can_do(viewer, "hr", "assessment", action))
      return Response::detail(403, "无「测评·" + action + "」权限");
    return std::nullopt;
  };
}

int64_t promotion_user_id(const Request& req) {
  // 0 stands for a viewer without a user id.
  return auth::viewer_user_id(req.context().current_user).value_or(0);
}

Response promotion_upload_route(Request& req) {
  // Collects the parts named "files" with name and bytes. Their number and content are not checked
  // here; an upload without such a part passes an empty list on to upload_papers.
  std::vector<bank::UploadedPaperFile> files;
  for (const http::UploadedFile* f : req.form().files_named("files"))
    files.push_back({f->filename, f->data});
  return Response::json(
      bank::upload_papers(context::current_tenant(), promotion_user_id(req), files));
}

Response promotion_template_route(Request&) {
  Response r(200, bank::blank_template_bytes(),
             "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // The filename* form carries a percent-encoded UTF-8 name, since a plain header value isn't
  // reliable for characters outside ASCII.
  r.set_header("Content-Disposition",
               "attachment; filename*=utf-8''" + core::url_encode(bank::kBlankTemplateName));
  return r;
}

Response promotion_list_route(Request& req) {
  std::optional<std::string> status = req.query_opt("status");
  if (status && status->size() > 32)
    throw http::validation_error({"query", "status"}, "ensure this value has at most 32 characters",
                                 "value_error.any_str.max_length");
  // Without the parameter the status stays empty and is passed on as such, which is distinct from
  // an empty text.
  return Response::json(bank::list_papers(context::current_tenant(), status));
}

Response promotion_get_route(Request& req) {
  return Response::json(bank::get_paper(context::current_tenant(), req.path_int("pid")));
}

Response promotion_update_route(Request& req) {
  // Built once, at the first call, and shared by later ones. Every field may be left out or null,
  // so an edit can send just the fields it changes; 0 is accepted for both numbers.
  static const http::Schema schema = {
      Field::text("title").optional().allow_null().max_len(kPromotionMaxTitle),
      Field::text("role").optional().allow_null().max_len(kPromotionMaxTitle),
      Field::integer("total_score").optional().allow_null().min(0).max(kPromotionMaxScore),
      Field::integer("duration_min").optional().allow_null().min(0).max(kPromotionMaxScore),
      Field::list("sections").optional().allow_null().max_len(kPromotionMaxSections),
  };
  const Json body = http::validated_body(req, schema);
  return Response::json(bank::update_paper(context::current_tenant(), req.path_int("pid"), body));
}

Response promotion_publish_route(Request& req) {
  return Response::json(bank::publish_paper(context::current_tenant(), req.path_int("pid")));
}

Response promotion_delete_route(Request& req) {
  return Response::json(bank::delete_paper(context::current_tenant(), req.path_int("pid")));
}

}  // namespace

void register_promotion_routes(http::Router& router, PromotionApiDeps deps) {
  // The chat is copied into the handler because deps ends with this function while the route lives
  // on. This is the one handler that needs a dependency, hence a lambda here and not a plain
  // function above.
  auto promotion_reparse_route = [chat = deps.chat](Request& req) {
    return Response::json(
        bank::reparse_paper(context::current_tenant(), req.path_int("pid"), chat));
  };
  const http::Guard read = promotion_can("read");
  const http::Guard create = promotion_can("create");
  const http::Guard update = promotion_can("update");
  const http::Guard publish = promotion_can("publish");
  const http::Guard remove = promotion_can("delete");

  // clang-format off
  // method      path                           handler                    guard
  router.post(  "/papers/upload",               promotion_upload_route).guard(create).slow();
  router.get(   "/papers/template",             promotion_template_route).guard(read);
  router.get(   "/papers",                      promotion_list_route).guard(read);
  router.get(   "/papers/{pid:int}",            promotion_get_route).guard(read);
  router.put(   "/papers/{pid:int}",            promotion_update_route).guard(update);
  // Parsing again falls under the "update" action; it has no permission of its own. Like the
  // upload, it is marked slow.
  router.post(  "/papers/{pid:int}/reparse",    promotion_reparse_route).guard(update).slow();
  router.post(  "/papers/{pid:int}/publish",    promotion_publish_route).guard(publish);
  router.del(   "/papers/{pid:int}",            promotion_delete_route).guard(remove);
  // clang-format on
}

http::Router promotion_router(PromotionApiDeps deps) {
  http::Router router(kPromotionPrefix);
  // Takes ownership of deps, which is not used here afterwards.
  register_promotion_routes(router, std::move(deps));
  return router;
}

}  // namespace korvana::webapp
