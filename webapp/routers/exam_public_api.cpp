/*
 * Serves the taker from opening a link to the hand-in, and HR's results board, export and share
 * links. Requests that work on a running attempt first open it with its id, the link token and the
 * secret header, and then use only the reference they get back. Work that follows a hand-in is
 * recorded, queued by kind and forgotten when its job ends, so resume_exam_follow_ups can queue
 * again after a restart whatever is still recorded. ExamFollowUps says what can run and
 * ExamAfterResponse where it runs; the handlers hold copies of both. Recording and queueing happen
 * under the company the work belongs to.
 */
#include "webapp/routers/exam_public_api.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "src/ai/llm_client.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/exam/company_work_queue.hpp"
#include "src/domains/exam/exam_access.hpp"
#include "src/domains/exam/exam_scoring.hpp"
#include "src/domains/exam/exam_takers.hpp"
#include "src/domains/exam/question_bank.hpp"
#include "src/domains/hr/feishu/feishu_crt_sync.hpp"
#include "src/domains/hr/services/exam_interview_link.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::Request;
using http::Response;
namespace exam = domains::exam;

auto exam_public_log() { return core::logger("webapp.routers.exam_public_api"); }

// Limits a question's sequence number as well as the chosen answer, on both sides of zero. It
// bounds the size only and does not say that such a question exists.
constexpr int64_t kExamPublicMaxAnswer = 1000000;
constexpr size_t kExamPublicMaxText = 20000;
constexpr int64_t kExamPublicMaxPause = 1000000000;

// The secret comes in a header while the link token is in the query, so the secret does not show
// up in the request's address.
std::string exam_public_secret(const Request& req) {
  return req.header(exam::kAttemptSecretHeader);
}

// The common entry of the consent, question, answer, checkpoint and finish handlers. `not_found`
// is the error text to use. `stamp_active` is turned off where the handler's own write marks the
// attempt active, to avoid a second write.
exam::AttemptRef exam_public_attempt(const Request& req, const std::string& not_found = "Not Found",
                                     bool stamp_active = true) {
  return exam::open_attempt(req.path_int("aid"), req.query("token"), exam_public_secret(req),
                            not_found, stamp_active);
}

// Runs one follow-up so that its failure ends with it: an empty function is skipped and an
// exception is logged, and the caller carries on either way. `fmt` needs two placeholders, for the
// attempt id and then the message. It is a run-time format, so the compiler does not check it and
// a mismatch shows only once something fails.
void exam_public_run_guarded(const char* fmt, int64_t aid, const std::function<void(int64_t)>& fn) {
  if (!fn) return;
  try {
    fn(aid);
  } catch (const std::exception& e) {
    exam_public_log()->warn(fmt::runtime(fmt), aid, e.what());
  }
}

}  // namespace

// Picks the queue by kind at the time of posting. The returned bool matters: false means the queue
// refused the job, and the caller then has to deal with the record of that work.
ExamAfterResponse default_exam_after_response() {
  return [](const std::string& kind, const std::string& company, std::function<void()> job) {
    return exam::follow_up_queue(kind).post(company, std::move(job));
  };
}

namespace {

// What a follow-up of that kind runs for the attempt; empty when the
// program has nothing to run for it.
std::function<void()> exam_follow_up_job(const ExamFollowUps& follow, const std::string& kind,
                                         int64_t aid) {
  // The jobs copy the follow-ups and the id, because they run after the request that posted them
  // is over. A kind that matches none of the branches gives an empty function, which callers take
  // as nothing to run.
  if (kind == "promotion") {
    if (!follow.promotion_grading) return {};
    return [follow, aid] {
      exam_public_run_guarded("[promotion] attempt#{} 评分失败（不阻塞）: {}", aid,
                              follow.promotion_grading);
    };
  }
  if (kind == "feishu") {
    if (!follow.feishu_summary) return {};
    return [follow, aid] {
      // Handled here and not by exam_public_run_guarded, because a failed summary is also recorded
      // for the attempt, besides being logged.
      try {
        follow.feishu_summary(aid);
      } catch (const std::exception& e) {
        exam_public_log()->warn("[CRT Feishu] attempt#{} 同步失败（不阻塞）: {}", aid, e.what());
        domains::hr::feishu::record_summary_failure(aid, std::string("飞书同步失败: ") + e.what());
      }
    };
  }
  // One job for two steps, so that the essay evaluation is over before the analysis starts. Its
  // failure does not stop the analysis, and either function may be absent: with only ai_analysis
  // set, the first step returns at once and the second runs.
  if (kind == "analysis") {
    if (!follow.essay_evaluation && !follow.ai_analysis) return {};
    return [follow, aid] {
      exam_public_run_guarded("[exam.essay-eval] attempt#{} 评估失败（不阻塞）: {}", aid,
                              follow.essay_evaluation);
      if (!follow.ai_analysis) return;
      try {
        follow.ai_analysis(aid);
        exam_public_log()->info("[exam.auto-analyze] attempt#{} 分析完成", aid);
      } catch (const std::exception& e) {
        exam_public_log()->warn("[exam.auto-analyze] attempt#{} 分析失败（不阻塞）: {}", aid,
                                e.what());
      }
    };
  }
  return {};
}

// Whether the installation has the outside service a follow-up of `kind`
// calls: the summary Feishu settings, the analysis and the promotion
// grading a model. Without it the work could only fail or log that it
// skipped, so none is recorded, queued or given a thread.
bool exam_follow_up_has_service(const std::string& kind) {
  // Kinds other than "feishu" are taken to need a model, so a new kind that calls some other
  // service needs a branch of its own here.
  if (kind == "feishu") return domains::hr::feishu::summary_configured();
  return ai::model_configured();
}

}  // namespace

namespace {

// kNoService also covers a kind with no function to run; the call has then changed no record.
// kRefused means the queue turned the job down, whether or not its record was kept.
enum class FollowUpPost { kQueued, kNoService, kRefused };

// Records and queues the follow-up (`noted`: recorded already, by the
// hand-in's close); a refusal of the queue forgets it unless
// `keep_refused` (it then stays recorded for a later start).
FollowUpPost queue_exam_follow_up(const ExamAfterResponse& after, const ExamFollowUps& follow,
                                  const std::string& kind, const std::string& company, int64_t aid,
                                  bool keep_refused, bool noted = false) {
  std::function<void()> job = exam_follow_up_job(follow, kind, aid);
  const exam::PendingFollowUp work{company, aid, kind};
  // Decided before anything is written, so work that cannot run leaves no new record. For work
  // that is already recorded, the record simply stays.
  if (!job || !exam_follow_up_has_service(kind)) return FollowUpPost::kNoService;
  // The caller's tenant cannot be relied on here: a resume at start-up has no request behind it
  // and goes through the recorded work company by company.
  context::TenantScope scope(company);
  // Recorded before it is posted. If the process ends in between, the next start still finds the
  // work; in the opposite order a quick job could finish and clear its record first, and the
  // record written afterwards would stand for work already done.
  if (!noted) exam::remember_follow_up(work);
  const bool queued = (after ? after : default_exam_after_response())(
      kind, company, [work, job = std::move(job)] {
        // Forgotten on every way out: it ran, whatever came of it.
        struct Forget {
          // Refers to the copy of `work` held by the job itself, which lives as long as the job
          // runs. The parameters of the posting call are gone by then.
          const exam::PendingFollowUp& work;
          ~Forget() {
            // An exception leaving a destructor would end the process, so a failed delete is only
            // logged. The record then stays, and the work can be queued once more at the next
            // start.
            try {
              exam::forget_follow_up(work);
            } catch (const std::exception& e) {
              exam_public_log()->warn("[exam.follow-up] attempt#{} {} 记录未清除: {}",
                                      work.attempt_id, work.kind, e.what());
            }
          }
        } forget{work};
        job();
      });
  if (queued) return FollowUpPost::kQueued;
  if (keep_refused) return FollowUpPost::kRefused;
  // A refused job for new work is given up for good: its record goes, including one noted by the
  // hand-in, so a later start does not pick it up. What remains is the log line and, for Feishu, a
  // recorded failure on the attempt.
  exam::forget_follow_up(work);
  if (kind == "feishu") {
    exam_public_log()->warn("[CRT Feishu] attempt#{} {}", aid,
                            domains::hr::feishu::kSummaryQueueFull);
    domains::hr::feishu::record_summary_failure(aid, domains::hr::feishu::kSummaryQueueFull);
  } else if (kind == "promotion") {
    exam_public_log()->warn("[promotion] attempt#{} 评分排队已满，未评分", aid);
  } else {
    exam_public_log()->warn("[exam.auto-analyze] attempt#{} 分析排队已满，未分析", aid);
  }
  return FollowUpPost::kRefused;
}

// The follow-ups a hand-in in `company` has work and a service for: the
// hand-in notes them in the write that closes the attempt.
exam::HandInFollowUps exam_hand_in_follow_ups(const ExamFollowUps& follow,
                                              const std::string& company, int64_t aid) {
  // The checks run under the attempt's company, as they do in queue_exam_follow_up, so both look
  // at the same company's setup.
  context::TenantScope scope(company);
  exam::HandInFollowUps out;
  auto runs = [&](const std::string& kind) {
    // The job is built only to see whether there is one, and is then dropped. This is the same
    // test queue_exam_follow_up makes, so a kind noted here is one it will try to post; if the
    // service is gone by then, the note stays for a later start.
    return exam_follow_up_job(follow, kind, aid) && exam_follow_up_has_service(kind);
  };
  // Both lists are filled because the kind of attempt is known only from the hand-in's result; the
  // finish handler then reads one of them. With all functions set and Feishu but no model
  // configured, promotion is empty and scored holds just "feishu".
  if (runs("promotion")) out.promotion.push_back("promotion");
  for (const char* kind : {"feishu", "analysis"})
    if (runs(kind)) out.scored.push_back(kind);
  return out;
}

}  // namespace

// True only if the queue took the job. No service and a refusal both give false, and a refused job
// is not kept for a later start.
bool post_exam_follow_up(const ExamAfterResponse& after, const ExamFollowUps& follow,
                         const std::string& kind, const std::string& company, int64_t aid) {
  return queue_exam_follow_up(after, follow, kind, company, aid, false) == FollowUpPost::kQueued;
}

size_t resume_exam_follow_ups(const ExamAfterResponse& after, const ExamFollowUps& follow) {
  size_t queued = 0, kept = 0;
  // Stored work was accepted before the restart: hand-ins arriving while
  // this pass runs never take its places.
  exam::AcceptedWorkScope accepted;
  for (const exam::PendingFollowUp& work : exam::pending_follow_ups()) {
    // One failing record does not stop the pass: it is logged and counted in neither total. Of
    // five records with three queued, one refused and one throwing, the log reports 3 and 1 and
    // the function returns 3.
    try {
      // Work this start cannot run (its service not set, or no room) stays
      // recorded for a later start: it is never dropped unmarked.
      if (queue_exam_follow_up(after, follow, work.kind, work.company, work.attempt_id, true) ==
          FollowUpPost::kQueued)
        ++queued;
      else
        ++kept;
    } catch (const std::exception& e) {
      exam_public_log()->warn("[exam.follow-up] attempt#{} {} 未能重新排队: {}", work.attempt_id,
                              work.kind, e.what());
    }
  }
  if (queued > 0)
    exam_public_log()->info("[exam.follow-up] 重启前未完成的 {} 项后续工作已重新排队", queued);
  if (kept > 0)
    exam_public_log()->warn(
        "[exam.follow-up] {} 项后续工作本次未能排队（服务未配置或排队已满），保留到下次启动", kept);
  return queued;
}

void register_exam_public_routes(http::Router& router, ExamPublicDeps deps) {
  // The default is settled once here. The fallback inside queue_exam_follow_up serves callers that
  // pass on an empty function, such as HR's row writer.
  ExamAfterResponse after = deps.after_response ? deps.after_response : default_exam_after_response();
  const ExamFollowUps follow = deps.follow_ups;
  const exam::FeishuResumes feishu = deps.feishu;

  auto session_info = [](Request& req) {
    return Response::json(exam::public_session_info(req.path_param("token")));
  };

  // Takes the link token from the body, as there may be no attempt yet. attempt_id and
  // attempt_secret are optional and left for start_attempt to judge; a null id counts as not sent.
  // The name's length is checked before it is trimmed, so a name of blanks passes the schema and
  // arrives empty.
  auto start = [](Request& req) {
    static const http::Schema schema = {
        Field::text("token").max_len(64),
        Field::text("name").max_len(200),
        Field::text("phone").optional("").max_len(32),
        Field::text("employee_id").optional("").max_len(64),
        Field::integer("attempt_id").optional().allow_null().min(1),
        Field::text("attempt_secret").optional("").allow_null().max_len(128),
    };
    const Json body = http::validated_body(req, schema);
    exam::StartAttemptInput in;
    in.token = json_str(body, "token");
    // A name is taken without control or format characters (bidi marks and
    // the like), so it shows and compares as the person typed it.
    in.name =
        std::string(core::trim_unicode(core::drop_control_and_format(json_str(body, "name"))));
    in.phone = json_str(body, "phone");
    in.employee_id = json_str(body, "employee_id");
    if (body["attempt_id"].is_number_integer()) in.attempt_id = body["attempt_id"].get<int64_t>();
    in.attempt_secret = json_str(body, "attempt_secret");
    // Both addresses are passed because behind a proxy the peer is the proxy itself;
    // consent_client_address chooses between them, here and for consent events.
    in.client_address =
        exam::consent_client_address(req.remote_address(), req.header_joined("x-forwarded-for"));
    return Response::json(exam::start_attempt(in));
  };

  auto consent = [](Request& req) {
    static const http::Schema schema = {Field::text("event").max_len(32)};
    // The body is checked before the attempt is opened, as in the other posts on an attempt, so a
    // malformed request fails without marking the attempt active.
    const Json body = http::validated_body(req, schema);
    const exam::AttemptRef ref = exam_public_attempt(req, "attempt 不存在");
    const std::string ip =
        exam::consent_client_address(req.remote_address(), req.header_joined("x-forwarded-for"));
    return Response::json(
        exam::record_consent(ref, json_str(body, "event"), ip, req.header("user-agent")));
  };

  auto question = [](Request& req) {
    // Fetching a question counts as activity: the default stamp is kept, so this GET also updates
    // the attempt.
    const exam::AttemptRef ref = exam_public_attempt(req);
    return Response::json(exam::fetch_item(ref, req.path_int("seq")));
  };

  auto answer = [](Request& req) {
    static const http::Schema schema = {
        Field::integer("seq").min(-kExamPublicMaxAnswer).max(kExamPublicMaxAnswer),
        Field::integer("answer")
            .optional()
            .allow_null()
            .min(-kExamPublicMaxAnswer)
            .max(kExamPublicMaxAnswer),
        Field::text("text").optional().allow_null().max_len(kExamPublicMaxText),
    };
    const Json body = http::validated_body(req, schema);
    // Storing the answer stamps the attempt active: one write per answer.
    const exam::AttemptRef ref = exam_public_attempt(req, "Not Found", false);
    // Choice and text are passed on separately, and each only if the request carries a value. A
    // choice of 0 or an empty text therefore stays distinct from one that was not sent.
    std::optional<int64_t> value;
    if (body["answer"].is_number_integer()) value = body["answer"].get<int64_t>();
    std::optional<std::string> text;
    if (body["text"].is_string()) text = body["text"].get<std::string>();
    exam::store_answer(ref, body["seq"].get<int64_t>(), value, text);
    return Response::json({{"ok", true}});
  };

  auto checkpoint = [](Request& req) {
    static const http::Schema schema = {Field::text("bank").max_len(32)};
    const Json body = http::validated_body(req, schema);
    const exam::AttemptRef ref = exam_public_attempt(req, "attempt 不存在");
    return Response::json(exam::mark_bank_finished(ref, json_str(body, "bank")));
  };

  auto finish = [after, follow](Request& req) {
    static const http::Schema schema = {
        Field::integer("paused_sec").optional(0).min(-kExamPublicMaxPause).max(kExamPublicMaxPause),
    };
    const Json body = http::validated_body(req, schema);
    // The close stamps the attempt active itself: one write for the hand-in,
    // with the notes of its follow-up work.
    const exam::AttemptRef ref = exam_public_attempt(req, "Not Found", false);
    const int64_t aid = ref.attempt["id"].get<int64_t>();
    // Has to come before hand_in, which stores these notes together with the close: if the process
    // ends right after it, the work is still on record for the next start. The company comes from
    // the attempt's session and not from the request.
    const exam::HandInFollowUps noted =
        exam_hand_in_follow_ups(follow, json_str(ref.session, "tenant_id"), aid);
    exam::HandIn h = exam::hand_in(aid, json_int(body, "paused_sec"), noted);
    // Only the call that scored the attempt goes on, so a repeated hand-in gets its answer without
    // queueing the work a second time.
    if (!h.scored_now) return Response::json(h.answer);
    context::TenantScope scope(h.tenant_id);
    const std::string company = h.tenant_id;
    auto queue = [&](const std::string& kind, const std::vector<std::string>& kinds) {
      // Tells the queueing step that the record exists, so it is not written twice. A kind that
      // was not noted is checked again and, if its service has become available since, is recorded
      // and queued in the ordinary way.
      const bool was_noted = std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
      queue_exam_follow_up(after, follow, kind, company, aid, false, was_noted);
    };
    // A promotion attempt ends here, with grading as its one follow-up: it gets no Feishu summary,
    // no analysis and no interview binding.
    if (h.promotion) {
      queue("promotion", noted.promotion);
      return Response::json(h.answer);
    }
    // The hand-in answers once it is scored: the Feishu summary waits on an
    // outside service and runs after the answer, on the shared queue.
    queue("feishu", noted.scored);
    queue("analysis", noted.scored);
    // The binding runs within the request, but the attempt is already closed and scored, so a
    // failure is logged and the taker's answer stays as it was. An empty result means no binding
    // was made and nothing is logged.
    try {
      if (auto iv = domains::hr::services::try_auto_bind(aid, h.tenant_id))
        exam_public_log()->info("[exam → interview] attempt#{} 自动绑定到 interview.id={}", aid,
                                *iv);
    } catch (const std::exception& e) {
      exam_public_log()->warn("[exam → interview] 自动绑定失败（不致命）: {}", e.what());
    }
    return Response::json(h.answer);
  };

  // Unlike the other attempt routes, this one passes on several proofs as they came, the link
  // token, the expiry with its signature and the signed-in viewer, and leaves the decision to
  // preview_resume. The route therefore has no guard, and some of these values can be empty.
  auto resume = [feishu](Request& req) {
    exam::ResumeRequest r;
    r.attempt_id = req.path_int("aid");
    r.token = req.query("token");
    r.exp = req.query("exp");
    r.sig = req.query("sig");
    r.viewer = req.context().current_user;
    r.viewer_tenant = req.context().current_company_id;
    exam::ResumeFile file = exam::preview_resume(r, feishu);
    // Only the bytes are moved out of `file`; its content type and name are still needed and stay
    // intact.
    Response res = Response::text(200, std::move(file.bytes), file.content_type);
    res.set_header("Content-Disposition", exam::inline_disposition(file.file_name));
    // "private" keeps the document out of shared caches, while the reader's own browser may show
    // it again for 300 seconds without asking.
    res.set_header("Cache-Control", "private, max-age=300");
    return res;
  };

  auto board = [feishu](Request& req) {
    return Response::json(exam::session_board(req.context().current_user,
                                              context::current_tenant(), req.path_int("sid"),
                                              feishu));
  };
  // The token in the path stands in for a permission guard. The viewer and company go along for
  // shared_board to weigh and may be empty.
  auto shared = [feishu](Request& req) {
    return Response::json(exam::shared_board(req.path_param("token"), req.context().current_user,
                                             req.context().current_company_id, feishu));
  };
  auto export_csv = [](Request& req) {
    exam::CsvExport csv = exam::export_session_csv(
        req.context().current_user, context::current_tenant(), req.path_int("sid"));
    Response res = Response::text(200, std::move(csv.bytes), "text/csv; charset=utf-8");
    // The filename* form carries percent-encoded UTF-8, so a name with Chinese characters fits
    // into an ASCII header: 测 is sent as %E6%B5%8B.
    res.set_header("Content-Disposition",
                   "attachment; filename*=UTF-8''" + core::url_encode(csv.file_name));
    return res;
  };
  auto share = [](Request& req) {
    const Json& viewer = req.context().current_user;
    const std::string tenant = context::current_tenant();
    const int64_t sid = req.path_int("sid");
    // The same existence and visibility check as the board.
    exam::session_board(viewer, tenant, sid, {});
    // create_share_link gets the tenant, the session and a user id but not the viewer's rights, so
    // it must not be reached before the check above has passed. The board built there is dropped;
    // the call matters for what it throws.
    const std::string token = exam::create_share_link(tenant, sid, auth::viewer_user_id(viewer));
    return Response::json({{"ok", true},
                           {"share_token", token},
                           {"board_path", "/api/exam/sessions/by-token/" + token}});
  };
  auto unshare = [](Request& req) {
    const Json& viewer = req.context().current_user;
    const std::string tenant = context::current_tenant();
    const int64_t sid = req.path_int("sid");
    // Builds the board only so that it throws for a session this viewer may not see. It has to
    // stay ahead of the revoke, which is given no viewer.
    exam::session_board(viewer, tenant, sid, {});
    return Response::json({{"ok", true}, {"revoked", exam::revoke_share_links(tenant, sid)}});
  };

  // The routes under /public and the board by token carry no guard; access there rests on the
  // token, secret or signature handed to the domain call.
  const http::Guard assess_read = auth::require_feature("hr", "assessment", "read");
  const http::Guard assess_update = auth::require_feature("hr", "assessment", "update");

  // clang-format off
  // method      path                                          handler        guard
  router.get(   "/public/session/{token}",                     session_info);
  router.post(  "/public/attempts",                            start);
  router.post(  "/public/attempts/{aid:int}/consent-event",    consent);
  router.get(   "/public/attempts/{aid:int}/question/{seq:int}", question);
  router.post(  "/public/attempts/{aid:int}/answer",           answer);
  router.post(  "/public/attempts/{aid:int}/checkpoint",       checkpoint);
  // Hand-ins pass their own limit and wait to slow(), while the other slow routes use its
  // defaults.
  router.post(  "/public/attempts/{aid:int}/finish",           finish).slow(exam::hand_ins_at_once(), exam::kHandInWait);
  router.get(   "/public/attempts/{aid:int}/resume",           resume).slow();
  // Cannot be mistaken for the board by id below, because "by-token" is not an integer and
  // {sid:int} does not match it.
  router.get(   "/sessions/by-token/{token}",                  shared).slow();
  router.get(   "/sessions/{sid:int}",                         board).guard(assess_read).slow();
  router.get(   "/sessions/{sid:int}/export",                  export_csv).guard(assess_read);
  router.post(  "/sessions/{sid:int}/share",                   share).guard(assess_update);
  router.del(   "/sessions/{sid:int}/share",                   unshare).guard(assess_update);
  // clang-format on
}

// Serves the same page for each token without looking at the token. The directory is copied into
// the handler, and an empty one is replaced by the default at the time of the request.
http::Router exam_page_router(std::filesystem::path exam_dir) {
  http::Router router("/exam");
  router.get("/s/{token}", [exam_dir](Request&) {
    const auto dir = exam_dir.empty() ? exam::default_exam_dir() : exam_dir;
    // Read from disk on each request, so a replaced file shows up without a restart. Binary mode
    // keeps line endings as they are in the file; one that cannot be opened gives a 404.
    std::ifstream in(dir / "exam_page.html", std::ios::binary);
    if (!in) throw http::HttpException(404, "Not Found");
    std::ostringstream buf;
    buf << in.rdbuf();
    return Response::html(buf.str());
  });
  return router;
}

}  // namespace korvana::webapp
