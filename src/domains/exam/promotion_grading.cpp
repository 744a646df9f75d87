/*
 * Grades the answers of promotion exams against their paper's rubric through a chat function, and
 * records the human decision on an attempt. Regrading and the backfill both go through
 * run_promotion_evaluation, which turns every std::exception into an empty result. The
 * exam_attempt row is the shared state: a null promotion_evaluation_json marks an ungraded
 * attempt, which the backfill selects on and an unforced write requires. The viewer-facing calls
 * must pass check_promotion_attempt first, because the grading itself checks neither viewer nor
 * caller's tenant.
 */
#include "src/domains/exam/promotion_grading.hpp"

#include <chrono>

#include "src/auth/rbac.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_items.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/exam/exam_visibility.hpp"
#include "src/domains/hr/assessment/rubric_grading.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/response.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {

namespace {

auto promo_grading_log() { return core::logger("src.domains.exam.promotion_grading"); }

// Takes a column either already decoded or still as JSON text. Empty text and values of other
// types give null, so callers test only for the shape they need.
Json promo_parse(const Json& v) {
  if (v.is_object() || v.is_array()) return v;
  if (!v.is_string() || v.get<std::string>().empty()) return nullptr;
  return parse_json_or(v.get<std::string>(), nullptr);
}

bool promo_has_grading(const Json& attempt) {
  const Json e = promo_parse(attempt.value("promotion_evaluation_json", Json()));
  return e.is_object() && !e.empty();
}

// A missing key, SQL null and a non-integer value all give nullopt, so callers handle them as one
// case.
std::optional<int64_t> promo_int(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<Json> promo_attempt(int64_t aid) {
  return storage::select_one(hr::exam_attempt_table(), storage::Where().eq("id", aid));
}

// An empty result covers both "nothing to do" and "failed"; only the log or
// promotion_eval_failed_at tells them apart. `force` lifts two guards, the check for an existing
// grade here and the null condition on the final write.
std::optional<Json> promo_run(int64_t aid, bool force, const hr::evaluation::GradeChatFn& chat) {
  auto attempt = promo_attempt(aid);
  if (!attempt || (!force && promo_has_grading(*attempt))) return std::nullopt;
  const Json raw_answers = (*attempt)["promotion_answers_json"];
  if (raw_answers.is_null() || (raw_answers.is_string() && raw_answers.get<std::string>().empty()))
    return std::nullopt;
  const Json answers = promo_parse(raw_answers);
  if (!answers.is_object() || answers.empty()) return std::nullopt;

  std::optional<Json> session;
  if (auto sid = promo_int(*attempt, "session_id"))
    session = storage::select_one(hr::exam_session_table(), storage::Where().eq("id", *sid));
  // The attempt's own paper wins over the session's: with 7 on the attempt and 9 on the session,
  // paper 7 is graded. The session's is used only when the attempt has none.
  std::optional<int64_t> paper_id = promo_int(*attempt, "promotion_paper_id");
  if (!paper_id && session) paper_id = promo_int(*session, "paper_id");
  std::optional<Json> paper;
  if (paper_id)
    paper = storage::select_one(hr::promotion_paper_table(), storage::Where().eq("id", *paper_id));
  if (!paper) {
    promo_grading_log()->warn("[rubric_eval] attempt#{} 找不到试卷 paper_id={}", aid,
                              paper_id ? std::to_string(*paper_id) : "None");
    return std::nullopt;
  }
  // The rows were loaded by id alone, so the tenants are compared here before any answer is
  // graded. The attempt's tenant is the reference; a session that was not found is left out of the
  // comparison.
  const std::string tenant = json_str(*attempt, "tenant_id");
  const std::string es_tenant = session ? json_str(*session, "tenant_id") : "";
  if (json_str(*paper, "tenant_id") != tenant || (session && es_tenant != tenant)) {
    promo_grading_log()->warn("[rubric_eval] attempt#{} 跨租户不一致 att={} es={} p={} → 跳过", aid,
                              tenant, session ? es_tenant : "None", json_str(*paper, "tenant_id"));
    return std::nullopt;
  }
  Json sections = promo_parse((*paper)["sections_json"]);
  // Thrown rather than returned, so run_promotion_evaluation logs it with the attempt id;
  // promotion_eval_failed_at stays untouched on this path.
  if (!sections.is_array()) throw std::runtime_error("试卷 sections 无法解析");
  const Json tree = {{"total_score", (*paper)["total_score"]}, {"sections", sections}};
  const ItemList items = session ? items_of(*session) : ItemList{};
  const auto by_gseq = promotion_answers_by_gseq(answers, items);

  Json result;
  {
    // The tenant context covers the evaluation only and ends with this block, before the result is
    // written.
    context::TenantScope scope(tenant);
    result = hr::assessment::evaluate_paper(tree, by_gseq, json_str(*attempt, "candidate_name"),
                                            session ? json_str(*session, "target_grade") : "",
                                            chat);
  }
  const std::string now = core::to_stored_text(core::now_utc());
  // The failure time is stamped only while no grade is stored, so a failed forced regrade leaves
  // the earlier grade and its row unchanged.
  if (result.is_null()) {
    storage::update(hr::exam_attempt_table(), {{"promotion_eval_failed_at", now}},
                    storage::Where().eq("id", aid).is_null("promotion_evaluation_json"));
    return std::nullopt;
  }
  storage::Where where;
  where.eq("id", aid);
  // Evaluation takes time, and another run may store a grade meanwhile. Without force the first
  // stored grade wins: this update then matches no row, `changed` is 0 and the result is dropped.
  if (!force) where.is_null("promotion_evaluation_json");
  const int changed = storage::update(hr::exam_attempt_table(),
                                      {{"promotion_evaluation_json", dump_stored(result)},
                                       {"promotion_graded_at", now},
                                       {"promotion_eval_failed_at", nullptr}},
                                      where);
  if (changed == 0) return std::nullopt;
  promo_grading_log()->info("[rubric_eval] ✓ attempt#{} 晋升阅卷完成 total={}", aid,
                            core::format_float(result["overall"]["total_score"].get<double>()));
  return result;
}

}  // namespace

// Catching here keeps one bad attempt from ending the backfill loop.
std::optional<Json> run_promotion_evaluation(int64_t aid, bool force,
                                             const hr::evaluation::GradeChatFn& chat) {
  try {
    return promo_run(aid, force, chat);
  } catch (const std::exception& e) {
    promo_grading_log()->warn("[rubric_eval] attempt#{} 阅卷异常（不致命，可重新阅卷）: {}", aid, e.what());
    return std::nullopt;
  }
}

// Newest first, and only attempts handed in more than five minutes ago: at 10:00 one finished at
// 09:54 qualifies, one finished at 09:57 waits. An earlier failure does not exclude an attempt, so
// it can be picked again.
std::vector<int64_t> promotion_backfill_candidates(int64_t limit) {
  const std::string cutoff = core::to_stored_text(core::now_utc() - std::chrono::minutes(5));
  std::vector<int64_t> out;
  storage::Where where;
  where.eq("subject_type", "employee")
      .not_null("finished_at")
      .lt("finished_at", cutoff)
      .not_null("promotion_answers_json")
      .ne("promotion_answers_json", "")
      .ne("promotion_answers_json", "{}")
      .is_null("promotion_evaluation_json");
  for (const Json& r : storage::select(hr::exam_attempt_table(), where,
                                       {{"id"}, "finished_at DESC", limit, 0}))
    out.push_back(r["id"].get<int64_t>());
  return out;
}

Json run_promotion_backfill(const hr::evaluation::GradeChatFn& chat) {
  const std::vector<int64_t> ids = promotion_backfill_candidates(50);
  int graded = 0;
  // Unforced, so an attempt graded since the query is skipped. `graded` counts stored results
  // only: three candidates with one failure give checked 3, graded 2.
  for (int64_t id : ids)
    if (run_promotion_evaluation(id, false, chat)) ++graded;
  if (!ids.empty())
    promo_grading_log()->info("[rubric_eval] backfill 检查 {} 份，完成 {} 份", ids.size(), graded);
  return {{"ok", true}, {"checked", ids.size()}, {"graded", graded}};
}

// Returns the attempt row once tenant, session, test type, visibility and hand-in have all passed;
// otherwise throws with the status for the page.
Json check_promotion_attempt(const Json& viewer, const std::string& tenant, int64_t aid,
                             const std::string& unfinished_text) {
  auto attempt = promo_attempt(aid);
  if (!attempt || json_str(*attempt, "tenant_id") != tenant)
    throw http::HttpException(404, "attempt 不存在");
  std::optional<Json> session;
  if (auto sid = promo_int(*attempt, "session_id"))
    session = storage::select_one(hr::exam_session_table(), storage::Where().eq("id", *sid));
  if (!session || json_str(*session, "tenant_id") != tenant)
    throw http::HttpException(404, "场次不存在");
  const std::string type = json_str(*session, "test_type");
  if (!is_promotion(type)) throw http::HttpException(400, "非晋升答卷");
  // Same status and text as for a missing attempt, so the reply does not reveal that a hidden one
  // exists.
  if (!can_view_exam_session(viewer, promo_int(*session, "team_id"), type))
    throw http::HttpException(404, "attempt 不存在");
  if (!(*attempt)["finished_at"].is_string()) throw http::HttpException(400, unfinished_text);
  return *attempt;
}

// Replaces an existing grade, but only after a successful evaluation. Any empty result becomes the
// 502, including a paper that was not found.
Json regrade_promotion(const Json& viewer, const std::string& tenant, int64_t aid,
                       const hr::evaluation::GradeChatFn& chat) {
  check_promotion_attempt(viewer, tenant, aid, "尚未交卷，无法阅卷");
  auto result = run_promotion_evaluation(aid, true, chat);
  if (!result) throw http::HttpException(502, "阅卷失败（无作答内容 / LLM 调用失败），请稍后重试");
  return {{"ok", true}, {"overall", (*result)["overall"]}};
}

// No grade is required beforehand, and a later decision overwrites the earlier one with its
// reason, decider and time. A blank reason is stored as null.
Json record_promotion_decision(const Json& viewer, const std::string& tenant, int64_t aid,
                               const std::string& decision, const std::string& reason) {
  if (decision != "approved" && decision != "deferred" && decision != "rejected")
    throw http::HttpException(400, "decision 非法（须 ∈ approved/deferred/rejected）");
  check_promotion_attempt(viewer, tenant, aid, "尚未交卷，无法录入结论");
  const std::string trimmed(core::trim(reason));
  // Taken once, so the stored time and the returned one are the same instant.
  const auto now = core::now_utc();
  Json by = nullptr;
  if (auto uid = auth::viewer_user_id(viewer)) by = *uid;
  storage::update(hr::exam_attempt_table(),
                  {{"promotion_decision", decision},
                   {"promotion_decision_reason", trimmed.empty() ? Json() : Json(trimmed)},
                   {"promotion_decided_by", by},
                   {"promotion_decided_at", core::to_stored_text(now)}},
                  storage::Where().eq("id", aid));
  return {{"ok", true},
          {"decision", decision},
          {"decided_at", cn_minutes_text(core::to_stored_text(now))}};
}

}  // namespace korvana::domains::exam
