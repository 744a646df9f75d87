/*
 * Turns HR requests about exam sessions, templates, links, candidate merges and attempt grading
 * into calls on the exam domain, passing the viewer, the current tenant and the checked input, and
 * answers with the JSON that comes back. Handlers that need nothing injected are free functions;
 * the others are lambdas built in register_exam_routes, which copy their dependencies because the
 * router keeps them after that call returns. Permission is decided by the guards in the route
 * table, so a handler makes no such check of its own. Confirming a match and merging candidates
 * also post Feishu follow-ups, through the same queueing step as a taker's hand-in.
 */
#include "webapp/routers/exam_api.hpp"

#include <chrono>
#include <thread>

#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/candidate_merge.hpp"
#include "src/domains/exam/company_work_queue.hpp"
#include "src/domains/exam/exam_items.hpp"
#include "src/domains/exam/exam_links.hpp"
#include "src/domains/exam/exam_modules.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/exam/promotion_grading.hpp"
#include "src/domains/hr/feishu/feishu_crt_sync.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/table.hpp"
#include "webapp/request_guards.hpp"
#include "webapp/tunnel.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::Request;
using http::Response;
namespace exam = domains::exam;

auto exam_api_log() { return core::logger("webapp.routers.exam_api"); }

// Applies to sessions and templates alike, so a template cannot be saved with more modules than a
// session request may list.
constexpr size_t kExamApiMaxModules = 20;
// Used on both sides of zero, so the schemas let a count of 0 or -5 through to the exam domain;
// they only keep out extreme values.
constexpr int64_t kExamApiMaxCount = 10000;
// 87600 hours are 3650 days. A ttl_hours of 0 passes the schema as well and reaches session
// creation as 0, not as "not given".
constexpr int64_t kExamApiMaxTtlHours = 87600;
constexpr size_t kExamApiMaxReason = 5000;

// Gives an absent key, a null and a non-integer the same result, nullopt, so session creation sees
// one form of "not given". Zero is a value and is kept.
std::optional<int64_t> exam_api_body_int(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// A composition list of the body (null when absent), each module checked.
Json exam_api_checked_composition(const Json& value) {
  // Null stays null instead of becoming an empty list, so "no composition sent" and "a composition
  // with no modules" reach session creation as different values.
  if (value.is_null()) return nullptr;
  static const http::Schema module_schema = {
      Field::text("key").max_len(32),
      Field::integer("count").optional().allow_null().min(-kExamApiMaxCount).max(kExamApiMaxCount),
      Field::integer("paper_id").optional().allow_null().min(1),
  };
  Json out = Json::array();
  for (size_t i = 0; i < value.size(); ++i) {
    // The index goes into the error's location: a plain string as the third element is reported at
    // body, composition, 2. The test comes before http::validate, which is given the element as an
    // object with fields.
    if (!value[i].is_object())
      throw http::validation_error({"body", "composition", i}, "value is not a valid dict",
                                   "type_error.dict");
    Json m = http::validate(value[i], module_schema, "body");
    // The stored form is built from the three known keys, so whatever else the client sent is
    // dropped, and a null count or paper_id is left out. {"key": "a", "count": null, "paper_id":
    // 3, "x": 1} becomes {"key": "a", "paper_id": 3}.
    Json kept = {{"key", m["key"]}};
    if (!m["count"].is_null()) kept["count"] = m["count"];
    if (!m["paper_id"].is_null()) kept["paper_id"] = m["paper_id"];
    out.push_back(std::move(kept));
  }
  return out;
}

// The reference points into the request's context and must not outlive the request. Work that runs
// later is given the company and the attempt ids instead.
const Json& exam_api_viewer_of(Request& req) { return req.context().current_user; }

// ---- modules, sessions, templates ----

Response exam_modules_route(Request&) {
  return Response::json({{"ok", true}, {"modules", exam::module_catalogue()}});
}

// Creates the session first and links scheduled interviews second, then answers with the created
// record plus the outcome of the linking. The owner is the signed-in viewer and the tenant the
// current one; neither can be set from the body.
Response exam_create_session_route(Request& req) {
  static const http::Schema schema = {
      Field::text("test_type").optional("combined").max_len(32),
      Field::integer("question_count")
          .optional()
          .allow_null()
          .min(-kExamApiMaxCount)
          .max(kExamApiMaxCount),
      Field::integer("linked_job_id").optional().allow_null().min(1),
      Field::integer("ttl_hours").optional().allow_null().min(0).max(kExamApiMaxTtlHours),
      Field::integer("paper_id").optional().allow_null().min(1),
      Field::text("target_grade").optional().allow_null().max_len(64),
      Field::list("composition").optional().allow_null().max_len(kExamApiMaxModules),
      Field::integer("template_id").optional().allow_null().min(1),
  };
  const Json body = http::validated_body(req, schema);
  const Json& viewer = exam_api_viewer_of(req);
  const std::string tenant = context::current_tenant();

  exam::CreateSessionArgs a;
  a.tenant_id = tenant;
  a.owner_user_id = auth::viewer_user_id(viewer);
  a.test_type = json_str(body, "test_type", "combined");
  a.question_count = exam_api_body_int(body, "question_count");
  a.linked_job_id = exam_api_body_int(body, "linked_job_id");
  a.ttl_hours = exam_api_body_int(body, "ttl_hours");
  a.paper_id = exam_api_body_int(body, "paper_id");
  if (body["target_grade"].is_string()) a.target_grade = body["target_grade"].get<std::string>();
  // Without a linked job the session goes to the first of the owner's teams. With a job, or for an
  // owner who has no team, team_id is left unset here; the empty check is needed because front()
  // on an empty list is undefined.
  if (!a.linked_job_id) {
    auto teams = auth::user_team_ids(auth::viewer_user_id(viewer),
                                     auth::viewer_company_id(viewer).value_or(""));
    if (!teams.empty()) a.team_id = teams.front();
  }
  // A template wins over a composition sent in the same request, whose modules are then neither
  // checked nor used. The template's list is taken as stored, since its modules were checked when
  // it was saved.
  if (auto tpl = exam_api_body_int(body, "template_id")) {
    a.composition = exam::template_for_session(tenant, *tpl)["composition_json"];
  } else {
    a.composition = exam_api_checked_composition(body["composition"]);
  }

  Json record = exam::create_session_internal(a);
  Json linked = Json::array();
  // Linking needs the new id, so it can only follow the creation. By then the session exists, so a
  // failure is logged and the answer shows an empty list and a count of 0 instead of an error. A
  // promotion session is not linked and shows the same. The type is read from the created record,
  // not from the request.
  if (!exam::is_promotion(json_str(record, "test_type"))) {
    try {
      linked =
          exam::link_scheduled_interviews(record["id"].get<int64_t>(), tenant, a.ttl_hours, viewer);
    } catch (const std::exception& e) {
      exam_api_log()->warn("[create_session] 反向回填失败: {}", e.what());
      linked = Json::array();
    }
  }
  record["auto_linked_interviews"] = linked;
  record["auto_linked_count"] = linked.size();
  return Response::json(record);
}

Response exam_create_template_route(Request& req) {
  static const http::Schema schema = {
      Field::text("name").max_len(200),
      Field::list("composition").max_len(kExamApiMaxModules),
  };
  const Json body = http::validated_body(req, schema);
  // Uses the same module check as a session request; creating a session from a template relies on
  // that and does not check again.
  Json brief = exam::create_template(
      context::current_tenant(), auth::viewer_user_id(exam_api_viewer_of(req)),
      json_str(body, "name"), exam_api_checked_composition(body["composition"]));
  return Response::json({{"ok", true}, {"template", brief}});
}

Response exam_list_templates_route(Request&) {
  return Response::json(
      {{"ok", true}, {"templates", exam::list_templates(context::current_tenant())}});
}

// Answers ok whenever delete_template returns, so a refusal can reach the client only as an
// exception. Closing a session below works the same way.
Response exam_delete_template_route(Request& req) {
  exam::delete_template(context::current_tenant(), req.path_int("tpl_id"));
  return Response::json({{"ok", true}});
}

Response exam_list_sessions_route(Request& req) {
  return Response::json(exam::list_sessions(exam_api_viewer_of(req), context::current_tenant(),
                                            http::query_flag(req, "include_inactive")));
}

Response exam_deactivate_session_route(Request& req) {
  exam::deactivate_session(exam_api_viewer_of(req), context::current_tenant(), req.path_int("sid"));
  return Response::json({{"ok", true}});
}

// ---- merge ----

Response exam_merge_candidates_route(Request& req) {
  return Response::json(
      exam::duplicate_candidates(exam_api_viewer_of(req), context::current_tenant()));
}

// Writes again, after the answer, the Feishu rows of attempts whose
// candidate HR just settled (a confirmed match, a merge): the hand-in held
// back the row of an attempt bound by the name alone or to a walk-in.
using ExamRowWriter = std::function<void(const std::vector<int64_t>& attempt_ids)>;

// Copies the follow-ups and the queue function out of deps, because the returned function lives on
// in the route handlers. The queue function may be empty; the queueing step then takes the default
// one.
ExamRowWriter exam_row_writer(const ExamPublicDeps& deps) {
  const ExamFollowUps follow = deps.follow_ups;
  ExamAfterResponse after = deps.after_response;
  return [follow, after](const std::vector<int64_t>& attempt_ids) {
    if (!follow.feishu_summary) return;
    // Read at the time of the call, while the request's tenant is current, because the job runs
    // later and is queued under this company. One job is posted per attempt, and the result is not
    // looked at here: the queueing step logs a refused job and records it as a failed summary, and
    // the loop goes on to the next attempt.
    const std::string company = context::current_tenant();
    for (const int64_t aid : attempt_ids) post_exam_follow_up(after, follow, "feishu", company, aid);
  };
}

// ---- links ----

Response exam_qr_route(Request& req) {
  const std::string url = req.require_query("url");
  if (url.size() > exam::kMaxQrInputBytes)
    throw http::validation_error({"query", "url"}, "ensure this value has at most 2048 characters",
                                 "value_error.any_str.max_length");
  std::string png;
  // A text within the length limit can still be more than a QR code holds. That case arrives as
  // invalid_argument and is answered as a validation error on url, like the length error above;
  // other exceptions pass through.
  try {
    png = exam::qr_png(url);
  } catch (const std::invalid_argument&) {
    throw http::validation_error({"query", "url"}, "value does not fit a QR code", "value_error");
  }
  return Response::text(200, std::move(png), "image/png");
}

}  // namespace

// Builds the handlers that need dependencies, then the guards, then the route table. Lambdas
// capture by value throughout, as deps ends with this call while the router goes on using them.
void register_exam_routes(http::Router& router, ExamApiDeps deps) {
  using auth::require_feature;
  // Looks the tunnel up on each call, so the process-wide one is not touched until a request needs
  // it. A tunnel given in deps is held as a plain pointer and has to outlive the router.
  auto tunnel_of = [t = deps.tunnel]() -> tunnel::Tunnel& {
    return t ? *t : tunnel::default_tunnel();
  };
  auto sources = deps.address_sources;
  auto exam_network_host_route = [tunnel_of, sources](Request& req) {
    // An injected function replaces the whole set of sources. Otherwise the defaults get a
    // callback that reads the tunnel's URL when it is called, so an address from before a tunnel
    // restart is not held on to.
    exam::AddressSources s = sources ? sources() : exam::default_address_sources([tunnel_of]() {
      return tunnel_of().get_status().url;
    });
    // The same base as the interview record's link.
    return Response::json(exam_link_base(req, std::move(s)));
  };
  // A session's `qr_url`: the QR code of its taker link on that same base.
  // Like the taker page, it needs no sign-in, and an unknown token is
  // missing.
  auto exam_session_qr_route = [tunnel_of, sources](Request& req) {
    const std::string token = req.path_param("token");
    // The length test comes first, so a token over 64 bytes is refused without a lookup. Both
    // cases give the same 404, and both are settled before the link base is worked out.
    if (token.size() > 64 || !exam::session_token_exists(token))
      throw http::HttpException(404, "测验链接无效");
    exam::AddressSources s = sources ? sources() : exam::default_address_sources([tunnel_of]() {
      return tunnel_of().get_status().url;
    });
    const Json base = exam_link_base(req, std::move(s));
    return Response::text(200, exam::qr_png(json_str(base, "base_url") + exam::exam_url(token)),
                          "image/png");
  };
  // A failing status call becomes a normal answer with available set to false and the error text,
  // so the caller can show the tunnel as down without handling a failed request.
  auto exam_tunnel_status_route = [tunnel_of](Request&) {
    try {
      return Response::json(tunnel_of().get_status().to_json());
    } catch (const std::exception& e) {
      return Response::json({{"available", false}, {"error", e.what()}});
    }
  };
  // Chosen once at registration. An injected function lets the restart run without really waiting
  // a second.
  core::SleepFn sleep = deps.sleep ? deps.sleep : core::real_sleep();
  auto exam_tunnel_restart_route = [tunnel_of, sleep](Request&) {
    // The tunnel is resolved on the request's thread and only its address is handed over. The
    // thread is detached and nothing waits for it, so the tunnel has to live until it ends.
    tunnel::Tunnel* t = &tunnel_of();
    context::spawn([t, sleep] {
      // The steps are stop, a one-second pause, then start; if stop throws, start is not tried.
      // The answer does not wait for them, so a failure can only be logged.
      try {
        t->stop();
        sleep(std::chrono::seconds(1), core::CancelToken::none());
        // The port the exam pages are served on, as at start-up.
        t->start(server_own_port());
      } catch (const std::exception& e) {
        exam_api_log()->warn("[exam_tunnel] 重启失败: {}", e.what());
      }
    }).detach();
    return Response::json({{"ok", true}, {"msg", "已请求重启，URL 几秒后可见"}});
  };

  auto grade = deps.grade_chat;
  auto exam_promotion_reeval_route = [grade](Request& req) {
    return Response::json(exam::regrade_promotion(exam_api_viewer_of(req), context::current_tenant(),
                                                  req.path_int("aid"), grade));
  };
  auto analysis_chat = deps.analysis_chat;
  // Runs the analysis within the request and answers with its result, whereas a hand-in queues the
  // same kind of work. The route after it only reads what is stored.
  auto exam_analyze_route = [analysis_chat](Request& req) {
    const bool force = http::query_flag(req, "force");
    return Response::json(exam::analyze_attempt_route(exam_api_viewer_of(req), context::current_tenant(),
                                                      req.path_int("aid"), force, analysis_chat));
  };
  auto exam_analysis_route = [](Request& req) {
    return Response::json(exam::read_attempt_analysis(exam_api_viewer_of(req), context::current_tenant(),
                                                      req.path_int("aid")));
  };
  // Shared by the confirm and merge handlers. Both call it after the domain function has returned,
  // so a refused change posts no rows.
  const ExamRowWriter write_rows = exam_row_writer(deps.public_deps);
  auto exam_confirm_match_route = [write_rows](Request& req) {
    const int64_t aid = req.path_int("aid");
    Json answer = exam::confirm_attempt_match(exam_api_viewer_of(req), context::current_tenant(), aid);
    write_rows({aid});
    return Response::json(answer);
  };
  auto exam_merge_route = [write_rows](Request& req) {
    static const http::Schema schema = {
        Field::text("keep_data_id").min_len(1).max_len(128),
        Field::text("merge_data_id").min_len(1).max_len(128),
    };
    const Json body = http::validated_body(req, schema);
    // Filled by merge_candidates with the attempts whose Feishu rows have to be written again; if
    // it stays empty, nothing is posted.
    std::vector<int64_t> moved;
    Json answer = exam::merge_candidates(exam_api_viewer_of(req), context::current_tenant(),
                                         json_str(body, "keep_data_id"),
                                         json_str(body, "merge_data_id"), &moved);
    write_rows(moved);
    return Response::json(answer);
  };
  // Only lengths are checked here: the decision goes to record_promotion_decision as sent,
  // whatever word it is.
  auto exam_promotion_decision_route = [](Request& req) {
    static const http::Schema schema = {
        Field::text("decision").max_len(255),
        Field::text("reason").optional("").allow_null().max_len(kExamApiMaxReason),
    };
    const Json body = http::validated_body(req, schema);
    return Response::json(exam::record_promotion_decision(
        exam_api_viewer_of(req), context::current_tenant(), req.path_int("aid"),
        json_str(body, "decision"), json_str(body, "reason")));
  };

  // Each guard is made once and shared by its routes. The candidate guards cover duplicates,
  // merges and match confirmation, which concern who a result belongs to; the other guarded routes
  // use the assessment ones.
  const http::Guard assess_read = require_feature("hr", "assessment", "read");
  const http::Guard assess_create = require_feature("hr", "assessment", "create");
  const http::Guard assess_update = require_feature("hr", "assessment", "update");
  const http::Guard assess_delete = require_feature("hr", "assessment", "delete");
  const http::Guard cand_read = require_feature("hr", "candidate", "read");
  const http::Guard cand_update = require_feature("hr", "candidate", "update");

  // clang-format off
  // method      path                               handler                                 guard
  router.get(   "/modules",                         exam_modules_route);
  router.post(  "/sessions",                        exam_create_session_route).guard(assess_create);
  router.get(   "/sessions",                        exam_list_sessions_route).guard(assess_read);
  // An ":int" in a path goes with path_int in its handler, under the same name; renaming or
  // retyping one means changing the other.
  router.post(  "/sessions/{sid:int}/deactivate",   exam_deactivate_session_route).guard(assess_update);
  router.post(  "/templates",                       exam_create_template_route).guard(assess_create);
  router.get(   "/templates",                       exam_list_templates_route).guard(assess_read);
  router.del(   "/templates/{tpl_id:int}",          exam_delete_template_route).guard(assess_delete);
  // The routes marked slow() are those that work out the link base, here and for the session's QR
  // code, and those that analyse or grade an attempt while the caller waits.
  router.get(   "/network-host",                    exam_network_host_route).guard(assess_read).slow();
  router.get(   "/tunnel/status",                   exam_tunnel_status_route).guard(assess_read);
  router.post(  "/tunnel/restart",                  exam_tunnel_restart_route).guard(assess_update);
  router.get(   "/qr",                              exam_qr_route);
  router.get(   "/qr/{token}",                      exam_session_qr_route).slow();
  router.get(   "/merge-candidates",                exam_merge_candidates_route).guard(cand_read);
  router.post(  "/merge",                           exam_merge_route).guard(cand_update);
  router.post(  "/attempts/{aid:int}/analyze",            exam_analyze_route).guard(assess_read).slow();
  router.get(   "/attempts/{aid:int}/analysis",           exam_analysis_route).guard(assess_read);
  router.post(  "/attempts/{aid:int}/promotion-reeval",   exam_promotion_reeval_route).guard(assess_update).slow();
  router.post(  "/attempts/{aid:int}/promotion-decision", exam_promotion_decision_route).guard(assess_update);
  router.post(  "/attempts/{aid:int}/confirm-match",      exam_confirm_match_route).guard(cand_update);
  // clang-format on
}

// exam_router does not fill these in by itself: they run only if the caller puts this result into
// public_deps.follow_ups. A member left empty switches its follow-up off. The functions may throw,
// as the queued job catches and logs their exceptions.
ExamFollowUps exam_follow_ups() {
  ExamFollowUps f;
  f.feishu_summary = [](int64_t aid) { domains::hr::feishu::sync_attempt(aid); };
  f.essay_evaluation = [](int64_t aid) { exam::run_essay_evaluation_if_needed(aid); };
  f.ai_analysis = [](int64_t aid) { exam::run_attempt_analysis(aid, false); };
  f.promotion_grading = [](int64_t aid) { exam::run_promotion_evaluation(aid, false); };
  return f;
}

http::Router exam_router(ExamApiDeps deps) {
  http::Router router(kExamPrefix);
  // Has to be copied before deps is moved away on the next line; taken afterwards, it would hold
  // moved-from functions and the taker's routes would lose their follow-ups.
  ExamPublicDeps public_deps = deps.public_deps;  // the HR routes post follow-ups too
  register_exam_routes(router, std::move(deps));
  register_exam_public_routes(router, std::move(public_deps));
  return router;
}

}  // namespace korvana::webapp
