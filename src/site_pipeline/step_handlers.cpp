/*
 * Moves job candidates through a recruiting conversation on a chat site: greeting, resume request,
 * screening questions, judging of the answers, replies and rejection. Each handler takes an open
 * browser agent and one unread item, checks toggles, action records and quotas, gets text from the
 * model hooks in HandlerServices, and sends through the safe_* gate functions. The interaction row
 * in the repository is the shared state: its status decides which step may run, and it advances
 * after a send when the gate reports the message sent or already done. Handlers that reply to a
 * candidate message hash it before calling the model and compare again before acting, so an answer
 * to an outdated message is dropped. The returned JSON says what happened in this call.
 */
#include "src/site_pipeline/step_handlers.hpp"

#include "src/site_pipeline/feishu_mirror.hpp"

#include <utf8.h>

#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/services/no_interest.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"
#include "src/domains/hr/pipeline/llm_tasks.hpp"
#include "src/browser/invite/invite_state.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace status = domains::hr::status;
namespace tasks = domains::hr::pipeline;

auto& handlers_log() {
  static auto l = core::logger("src.site_pipeline.step_handlers");
  return l;
}

// Cuts to n code points, not bytes, so a Chinese character is never split: n = 30 can yield 90
// bytes of such text. Invalid sequences are replaced first because utf8::next throws on them.
std::string handlers_head(std::string_view s, size_t n) {
  std::string valid = utf8::replace_invalid(std::string(s));
  auto it = valid.begin();
  for (size_t i = 0; it != valid.end() && i < n; ++i) utf8::next(it, valid.end());
  return std::string(valid.begin(), it);
}

std::string handlers_now() { return core::to_stored_text(core::now_utc()); }
std::string handlers_later(std::chrono::hours h) {
  return core::to_stored_text(core::now_utc() + h);
}

// Whitespace-only input gives an empty string. For "  a b \n" the bounds are 2 and 4, so three
// characters, "a b", are kept.
std::string handlers_trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A missing row, a missing status and a non-string status all come back as empty. Handlers can
// thus compare against the status they need without testing the row first.
std::string handlers_status(const std::optional<Json>& row) {
  if (!row || !row->contains("status") || !(*row)["status"].is_string()) return {};
  return (*row)["status"].get<std::string>();
}

// Mirroring is best effort: a std::exception is logged and swallowed, so the handler's result
// stands on the repository write made before it. Call it after that write.
void handlers_mirror(const HandlerServices& s, const std::string& data_id) {
  if (!s.mirror) return;
  try {
    s.mirror(data_id);
  } catch (const std::exception& e) {
    handlers_log()->warn("[feishu_sync] 调度异常: {}", e.what());
  }
}

// The default hook reads the metadata of the last model call, so take the version after generating
// the text it belongs to and before generating another one.
std::string handlers_version(const HandlerServices& s) {
  return s.prompt_version ? s.prompt_version() : std::string();
}

bool handlers_auto_reject() {
  auto v = env::get("PIPELINE_AUTO_REJECT");
  return v && env::parse_flag(std::string_view(*v), false);
}

// Decides whether a row may advance. An already-done result counts as well as a fresh send, so a
// row left behind by an earlier attempt catches up; a dry run or skip leaves the status for a
// later try.
bool handlers_moved(const GateOutcome& r) { return r.sent || r.already_done(); }

}  // namespace

// Looks under the item's own id first, then under the "mail:" key built from the name.
// handle_new_candidate merges the second kind of row into the first.
std::optional<Json> candidate_interaction(const browser::UnreadItem& c) {
  if (auto row = repo::get_interaction(c.data_id)) return row;
  return repo::get_interaction("mail:" + c.name);
}

// Binds the hooks to the real model tasks, gates and mirror. The three invite hooks stay null,
// which makes handlers_invite_handoff decline at once, so replies are produced locally until a
// caller fills them in.
HandlerServices default_handler_services() {
  return HandlerServices{
      .gates = default_gate_services(),
      .greeting = [](std::string_view info, std::string_view preview,
                     const Json& job) { return tasks::generate_greeting(info, preview, job); },
      .judge_screening = [](const std::vector<std::string>& q,
                            const std::vector<std::string>& m) { return tasks::judge_screening(q, m); },
      .rejection = [](std::string_view info,
                      std::string_view reason) { return tasks::generate_rejection(info, reason); },
      .transition_reply = [](std::string_view msg) { return tasks::generate_transition_reply(msg); },
      .reply = [](std::string_view history, std::string_view message,
                  const Json& job) { return tasks::generate_reply(history, message, job); },
      .job_scoped_reply =
          [](std::string_view history, std::string_view message, std::string_view description) {
            return tasks::generate_job_scoped_reply(history, message, description).to_json();
          },
      .invite_session = nullptr,
      .push_interview_response = nullptr,
      .push_invite_inbound = nullptr,
      .prompt_version = [] { return tasks::last_llm_meta().prompt_version; },
      .mirror = sync_feishu};
}

// Accepts a stored boolean or a flag written as text; any other JSON type falls back to def. The
// string temporary lives until the return expression ends, so the view passed to parse_flag stays
// valid.
bool pipeline_enabled(const std::string& key, bool def) {
  Json v = config::read_business_key(key, def, "bool");
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return env::parse_flag(std::string_view(v.get<std::string>()), def);
  return def;
}

// A single question is put inline without a number. Two questions give the heading followed by
// lines starting "1. " and "2. ". Callers must not pass an empty list, which would send the
// heading alone.
std::string screening_text(const std::vector<std::string>& questions) {
  if (questions.size() == 1) return "您好！想确认一下：" + questions[0] + "（请简单回复 是 / 否）";
  std::string text = "您好！想确认几个基本情况，方便后续推进：";
  for (size_t i = 0; i < questions.size(); ++i)
    text += "\n" + std::to_string(i + 1) + ". " + questions[i] + "（请简单回复 是 / 否）";
  return text;
}

// The job found by the row's job text gives its screening_q1..q3; when it
// gives none and the tenant has an active job there are none; only a
// tenant without any active job uses the configured questions.
std::vector<std::string> resolve_screening_questions(const std::string& job_text) {
  std::vector<std::string> out;
  if (!job_text.empty()) {
    if (auto job = repo::find_job_by_title(job_text)) {
      for (const char* key : {"screening_q1", "screening_q2", "screening_q3"}) {
        if (job->contains(key) && (*job)[key].is_string()) {
          // Blank or whitespace-only question fields are dropped, so a job with only screening_q2
          // filled in yields a list of one.
          std::string q = handlers_trim((*job)[key].get<std::string>());
          if (!q.empty()) out.push_back(q);
        }
      }
    }
  }
  if (!out.empty()) return out;
  // The empty list returned here is a real answer, not an error: handle_screening takes it as
  // "nothing to ask" and goes straight to the invitation.
  if (repo::active_jobs_count() > 0) return {};
  return config::config().screening_questions();
}

// Closes a candidate in one of three ways: already messaged, closed silently, or closed with a
// generated message. force_message skips the toggle check and always takes the messaging path
// unless a rejection is already recorded.
Json do_reject(browser::BrowserAgent& agent, const browser::UnreadItem& c,
               const std::string& reason, bool force_message, const HandlerServices& services) {
  // Greeting and resume requests leave a deadline and a follow-up action on the row. These nulls
  // go along with every closing write here so that a closed candidate carries no pending reminder
  // or abandon step.
  const Json cleared_wait{{"waiting_until", nullptr}, {"wait_action", nullptr}};
  // A recorded rejection means the message must not go out twice, so only the row is brought to
  // kRejected. This check comes before the toggles, so it applies whatever they say.
  if (repo::has_action(c.data_id, "send_rejection")) {
    Json f{{"rejection_text", "[已拒绝] " + reason}, {"rejected_at", handlers_now()}};
    f.update(cleared_wait);
    repo::move_interaction_status(c.data_id, status::kRejected, f);
    handlers_mirror(services, c.data_id);
    return {{"status", "already_rejected"}, {"reason", reason}};
  }
  // An automatic message needs both the screening flow toggle and the PIPELINE_AUTO_REJECT
  // environment flag; both count as off when unset.
  bool screen_flow = pipeline_enabled("PIPELINE_SCREEN_FLOW_ENABLED", false);
  bool auto_reject = screen_flow && handlers_auto_reject();
  // The silent close never opens the chat or calls the model. It ends in kScreeningFail rather
  // than kRejected, and the prefix in rejection_text marks that the candidate was told nothing.
  if (!auto_reject && !force_message) {
    Json f{{"rejection_text", std::string(kSilentClosePrefix) + " " + reason},
           {"rejected_at", handlers_now()}};
    f.update(cleared_wait);
    repo::move_interaction_status(c.data_id, status::kScreeningFail, f);
    handlers_mirror(services, c.data_id);
    return {{"status", "closed_no_auto_message"},
            {"reason", reason},
            {"screen_flow_enabled", screen_flow},
            {"auto_reject", handlers_auto_reject()}};
  }
  agent.open_candidate(c.data_id, c.name);
  std::string text = services.rejection(c.name + " | " + c.job, reason);
  auto sent = safe_send_message(agent, c.data_id, c.name, text, "rejection",
                                std::string("send_rejection"), services.gates);
  if (!handlers_moved(sent)) {
    // Not closed: the closing message is tried again in a later pass.
    return {{"status", "rejected_dry_or_skipped"}, {"reason", reason}};
  }
  Json f{{"rejection_text", text}, {"rejected_at", handlers_now()}};
  f.update(cleared_wait);
  repo::move_interaction_status(c.data_id, status::kRejected, f);
  handlers_mirror(services, c.data_id);
  // The status tells whether this call sent the message. When the gate reports it as already done,
  // the row is still moved to kRejected although the result reads as skipped.
  return {{"status", sent.sent ? "rejected" : "rejected_dry_or_skipped"}, {"reason", reason}};
}

// First contact: stores the candidate, stops on a refusal, then greets and asks for the resume in
// the same call. Either step may be skipped by toggle, quota or the steps already seen on the
// page, and actions collects what was done.
Json handle_new_candidate(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                          const std::optional<Json>& job_override,
                          std::optional<int64_t> owner_user_id, const HandlerServices& services) {
  // The agent calls that read details, steps and messages take no candidate id, so they depend on
  // this conversation being the open one.
  agent.open_candidate(c.data_id, c.name);
  auto detail = agent.fetch_detail();
  std::optional<Json> job = job_override;
  // A caller's job_override wins; only without one is the title looked up, limited by
  // owner_user_id.
  if (!job && !c.job.empty()) job = repo::find_job_by_title(c.job, {}, owner_user_id);
  // The title shown on the item is preferred over the matched job's own title, which serves when
  // the item has none.
  std::string site_title = !c.job.empty() ? c.job
                           : (job && job->contains("title") && (*job)["title"].is_string())
                               ? (*job)["title"].get<std::string>()
                               : std::string();
  Json job_id = job && job->contains("id") ? (*job)["id"] : Json(nullptr);
  Json record{{"data_id", c.data_id},  {"name", c.name},
              {"job", site_title},     {"job_id", job_id},
              {"time", c.time},        {"preview", c.preview},
              {"has_unread", c.has_unread}, {"base_info", detail.base_text},
              {"work_items", detail.work_items}, {"source", "boss"}};
  repo::upsert_candidate(record);
  // job_id is added only when a job was found, so an unmatched pass does not send a null over a
  // job id the interaction already has.
  Json known{{"boss_job_title", site_title}};
  if (!job_id.is_null()) known["job_id"] = job_id;
  if (!site_title.empty() || !job_id.is_null()) repo::update_interaction(c.data_id, known);
  repo::merge_interaction("mail:" + c.name, c.data_id);
  repo::log_action(c.data_id, "click_candidate", true);
  handlers_mirror(services, c.data_id);

  // Read before anything is sent: these flags choose the branches below and are returned as
  // steps_before, so they must describe the page as it was found.
  auto steps = agent.detect_steps_done();
  bool has_resume = agent.candidate_has_sent_resume();
  Json actions = Json::array();

  // Runs before greeting and resume request so that someone who has declined gets neither. A
  // std::exception in the check is only logged, and the normal flow goes on as if no refusal had
  // been seen.
  try {
    auto last = agent.get_last_candidate_message();
    if (last && !last->empty() && domains::hr::services::detect_no_interest(*last)) {
      repo::move_interaction_status(
          c.data_id, status::kRejected,
          Json{{"rejection_text", "候选人主动表达无意向: " + handlers_head(*last, 200)},
               {"rejected_at", handlers_now()}});
      handlers_mirror(services, c.data_id);
      actions.push_back("no_interest_pre_skip: " + handlers_head(*last, 30));
      return {{"status", "no_interest_skip"},
              {"actions", actions},
              {"rejection_msg", handlers_head(*last, 100)}};
    }
  } catch (const std::exception& e) {
    handlers_log()->warn("[{}] 无意向检测失败: {}", c.data_id, e.what());
  }

  if (!steps.greeting) {
    if (!pipeline_enabled("PIPELINE_AUTO_GREETING", true)) {
      actions.push_back("greet_skipped_by_toggle");
    } else if (!job && repo::active_jobs_count() > 0) {
      // With active jobs but no match, greeting could mean talking about the wrong position, so it
      // is skipped. A tenant with no active jobs still greets, and the model gets a null job.
      handlers_log()->warn("[{}] 岗位未匹配（{}），不打招呼", c.name, c.job);
      actions.push_back("greet_skipped_job_unmatched");
    } else {
      // Running out of message quota ends the whole handler, so the resume request below is not
      // attempted in this call either.
      auto q = repo::quota_ok("send_message");
      if (!q.allowed)
        return {{"status", "quota_exceeded_message"}, {"used", q.used}, {"limit", q.limit}};
      std::string info =
          c.name + "，" + c.job + "\n基础信息：" + handlers_head(detail.base_text, 200);
      std::string greeting = services.greeting(info, c.preview, job ? *job : Json(nullptr));
      auto sent = safe_send_message(agent, c.data_id, c.name, greeting, "greeting",
                                    std::string("send_greeting"), services.gates);
      if (handlers_moved(sent)) {
        // The 24-hour "remind" wait is written only once the greeting counts as delivered;
        // otherwise the row would be waiting for an answer to a message nobody received.
        repo::move_interaction_status(
            c.data_id, status::kGreeted,
            Json{{"greeting_text", greeting},
                 {"greeted_at", handlers_now()},
                 {"greeting_prompt_version", handlers_version(services)},
                 {"waiting_until", handlers_later(std::chrono::hours(24))},
                 {"wait_action", "remind"}});
        handlers_mirror(services, c.data_id);
      }
      actions.push_back(std::string("greeted(") + (sent.sent ? "sent" : "dry/skip") + ")");
    }
  }

  // An attached resume takes priority over asking for one. The status moves before the download is
  // tried, so a failed download is logged but does not undo kResumeReceived.
  if (has_resume) {
    repo::move_interaction_status(c.data_id, status::kResumeReceived);
    actions.push_back("resume_already_attached_skip_request");
    try {
      if (safe_accept_encrypted_resume(agent, c.data_id, c.name, services.gates).sent)
        actions.push_back("resume_downloaded");
    } catch (const browser::MisdirectedWriteError&) {
      throw;  // both candidates are held; the pass reports it
    } catch (const browser::HeldForReviewError&) {
      throw;
    } catch (const std::exception& e) {
      handlers_log()->warn("[{}] 接收简历失败: {}", c.data_id, e.what());
    }
    handlers_mirror(services, c.data_id);
  } else if (!steps.request_resume) {
    if (!pipeline_enabled("PIPELINE_AUTO_REQUEST_RESUME", true)) {
      actions.push_back("resume_request_skipped_by_toggle");
    } else {
      auto q = repo::quota_ok("request_resume");
      if (!q.allowed) return {{"status", "quota_exceeded_resume"}, {"actions", actions}};
      auto sent = safe_request_resume(agent, c.data_id, c.name, services.gates);
      if (handlers_moved(sent)) {
        // Written after the greeting's update, so when both messages go out in one call, the
        // 48-hour "abandon" wait is the last one stored, not the 24-hour reminder.
        repo::move_interaction_status(
            c.data_id, status::kResumeRequested,
            Json{{"resume_requested_at", handlers_now()},
                 {"waiting_until", handlers_later(std::chrono::hours(48))},
                 {"wait_action", "abandon"}});
        handlers_mirror(services, c.data_id);
      }
      actions.push_back(std::string("resume_requested(") + (sent.sent ? "sent" : "dry/skip") + ")");
    }
  } else {
    // The page shows that a resume was already requested, so only the status is aligned. No new
    // deadline is set, because nothing was sent now.
    repo::move_interaction_status(c.data_id, status::kResumeRequested);
    handlers_mirror(services, c.data_id);
  }
  return {{"status", "ok"},
          {"actions", actions},
          {"steps_before", steps},
          {"has_resume", has_resume}};
}

// Runs only for an evaluated candidate: a "no" recommendation goes to do_reject, a candidate
// without questions is invited directly, and the rest are sent their questions. The answers are
// handled later by handle_screening_judge.
Json handle_screening(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                      const HandlerServices& services) {
  if (!pipeline_enabled("PIPELINE_SCREEN_FLOW_ENABLED", false))
    return {{"status", "skipped_by_pipeline_toggle"}, {"step", "screen_flow"}};
  auto row = candidate_interaction(c);
  // Passing this check also proves that the row exists, since a missing row yields an empty
  // status; the dereferences below rely on it.
  if (handlers_status(row) != status::kEvaluated) return {{"status", "not_evaluated_yet"}};
  if (row->contains("ai_recommendation") && (*row)["ai_recommendation"] == "no")
    return do_reject(agent, c, "简历画像匹配度低", false, services);

  auto questions = resolve_screening_questions(c.job);
  if (questions.empty()) {
    // Guards against a second invitation when the handler runs again while the row is still in the
    // evaluated state.
    if (repo::has_action(c.data_id, "send_invite_interview"))
      return {{"status", "already_invited_no_questions"}};
    if (!pipeline_enabled("PIPELINE_AUTO_INVITE_INTERVIEW", true)) {
      // With automatic invitations off, the candidate still passes, but no message is sent.
      repo::move_interaction_status(c.data_id, status::kScreeningPass,
                                    Json{{"screening_passed", true}});
      handlers_mirror(services, c.data_id);
      return {{"status", "no_questions_pass_no_auto_invite"}};
    }
    agent.open_candidate(c.data_id, c.name);
    auto sent = safe_send_message(agent, c.data_id, c.name, std::string(kInviteAfterScreening),
                                  "invite_interview", std::string("send_invite_interview"),
                                  services.gates);
    // The pass is recorded only when the invitation counts as delivered. After a dry run the row
    // stays evaluated, so the next call comes back here.
    if (handlers_moved(sent)) {
      repo::move_interaction_status(c.data_id, status::kScreeningPass,
                                    Json{{"screening_passed", true}});
      handlers_mirror(services, c.data_id);
    }
    return {{"status", sent.sent ? "no_questions_direct_invite" : "no_questions_invite_skipped"}};
  }
  if (repo::has_action(c.data_id, "send_screening")) return {{"status", "screening_already_sent"}};
  agent.open_candidate(c.data_id, c.name);
  auto sent = safe_send_message(agent, c.data_id, c.name, screening_text(questions), "screening",
                                std::string("send_screening"), services.gates);
  if (handlers_moved(sent)) {
    // Stores the questions as they were asked. The judge reads this copy back, so editing the
    // job's questions afterwards does not change what the answers are measured against.
    repo::move_interaction_status(c.data_id, status::kScreeningSent,
                                  Json{{"screening_questions_text", dump_stored(Json(questions))},
                                       {"screening_sent_at", handlers_now()}});
    handlers_mirror(services, c.data_id);
  }
  return {{"status", sent.sent ? "screening_sent" : "screening_dry_or_skipped"}};
}

// Has the model judge the candidate's messages against the stored questions. The verdict has three
// outcomes: pass leads to the invitation, fail to do_reject, and null leaves the row in
// kScreeningSent to be judged again later.
Json handle_screening_judge(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                            const HandlerServices& services) {
  if (!pipeline_enabled("PIPELINE_SCREEN_FLOW_ENABLED", false))
    return {{"status", "skipped_by_pipeline_toggle"}};
  auto row = repo::get_interaction(c.data_id);
  if (handlers_status(row) != status::kScreeningSent) return {{"status", "not_in_screening"}};
  std::vector<std::string> questions;
  if (row->contains("screening_questions_text") && (*row)["screening_questions_text"].is_string()) {
    // Parsing with exceptions disabled turns broken text into a discarded value, which is not an
    // array. The list then stays empty and the handler returns instead of judging against nothing.
    Json parsed = Json::parse((*row)["screening_questions_text"].get<std::string>(), nullptr, false);
    if (parsed.is_array())
      for (const auto& q : parsed)
        if (q.is_string()) questions.push_back(q.get<std::string>());
  }
  if (questions.empty()) return {{"status", "no_screening_questions_record"}};
  agent.open_candidate(c.data_id, c.name);
  auto messages = agent.get_candidate_messages(10);
  if (messages.empty()) return {{"status", "no_candidate_msgs"}};
  // Taken before the model call, which can be slow, so that a message arriving meanwhile is
  // noticed before the verdict is acted on.
  std::string baseline = capture_last_candidate_hash(agent).second;
  Json judgement = services.judge_screening(questions, messages);
  // The verdict is saved before the null and stale checks, so it remains on the row even when the
  // handler then declines to act on it.
  repo::update_interaction(c.data_id, Json{{"screening_answers_json", dump_stored(judgement)},
                                           {"screening_judged_at", handlers_now()},
                                           {"reply_prompt_version", handlers_version(services)}});
  Json passed = judgement.is_object() && judgement.contains("passed") ? judgement["passed"] : Json();
  // A judgement that is no object, or has no "passed" field, also ends up here: an unusable model
  // answer counts as undecided, never as a failure.
  if (passed.is_null()) {
    handlers_mirror(services, c.data_id);
    return {{"status", "screening_pending_more_answers"}};
  }
  // On a mismatch the status is still kScreeningSent, so a later call judges again with the new
  // message included.
  auto [unchanged, current] = conversation_unchanged(agent, baseline);
  if (!unchanged)
    return {{"status", "skipped_stale_hash_before_commit"}, {"baseline", baseline}, {"current", current}};
  // Only JSON true passes. Any other non-null value, such as the string "true", falls through to
  // the failure branch.
  if (passed == true) {
    repo::move_interaction_status(c.data_id, status::kScreeningPass,
                                  Json{{"screening_passed", true}});
    handlers_mirror(services, c.data_id);
    if (!pipeline_enabled("PIPELINE_AUTO_INVITE_INTERVIEW", true))
      return {{"status", "screening_passed_no_auto_invite"}};
    safe_send_message(agent, c.data_id, c.name, std::string(kInviteAfterScreening),
                      "invite_interview", std::string("send_invite_interview"), services.gates);
    return {{"status", "screening_passed_and_invited"}};
  }
  // The failure is stored before do_reject, so it holds even if the closing message is not sent.
  // do_reject then either adds the silent close text or moves the row on to kRejected.
  repo::move_interaction_status(c.data_id, status::kScreeningFail,
                                Json{{"screening_passed", false}});
  handlers_mirror(services, c.data_id);
  std::string reason = judgement.contains("reason") && judgement["reason"].is_string() &&
                               !judgement["reason"].get<std::string>().empty()
                           ? judgement["reason"].get<std::string>()
                           : std::string("初筛条件不匹配");
  return do_reject(agent, c, reason, false, services);
}

// Sends one short acknowledgement after a resume arrives, without changing the row's status. It
// does not open the candidate itself, so the caller must already have the right conversation open.
Json handle_resume_ack(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                       const HandlerServices& services) {
  if (!pipeline_enabled("PIPELINE_SMART_REPLY_ENABLED", true))
    return {{"status", "skipped_by_pipeline_toggle"}};
  if (!pipeline_enabled("PIPELINE_AUTO_TRANSITION_REPLY", true))
    return {{"status", "skipped_by_transition_toggle"}};
  // handle_candidate_reply uses the same action key for its transition reply, so whichever runs
  // first keeps the other from acknowledging again.
  if (repo::has_action(c.data_id, "send_resume_ack")) return {{"status", "already_acked"}};
  if (!repo::quota_ok("send_message").allowed) return {{"status", "quota_exceeded"}};
  auto [message, baseline] = capture_last_candidate_hash(agent);
  // Only the prompt text is replaced. The baseline keeps the hash of what was really on the page,
  // which the later comparison needs.
  if (message.empty()) message = std::string(kAckPlaceholder);
  std::string reply;
  try {
    reply = services.transition_reply(message);
  } catch (const std::exception& e) {
    handlers_log()->warn("[{}] 简历确认回复生成失败，用默认文本: {}", c.data_id, e.what());
    reply = std::string(kAckFallback);
  }
  // An empty model answer gets the same default text as an exception, so a blank message is never
  // passed to the gate.
  if (reply.empty()) reply = std::string(kAckFallback);
  auto [unchanged, current] = conversation_unchanged(agent, baseline);
  if (!unchanged)
    return {{"status", "skipped_stale_hash_on_ack"}, {"baseline", baseline}, {"current", current}};
  auto sent = safe_send_message(agent, c.data_id, c.name, reply, std::nullopt,
                                std::string("send_resume_ack"), services.gates);
  if (sent.sent) {
    repo::update_interaction(c.data_id, Json{{"reply_prompt_version", handlers_version(services)}});
    return {{"status", "resume_acked"}};
  }
  return {{"status", "ack_skipped"}, {"reply", reply}};
}

namespace {

// Hands the message to the server's invitation dialogue; true when it did
// (no local answer then). Failures are warnings and answer false.
std::optional<Json> handlers_invite_handoff(browser::BrowserAgent& agent,
                                            const browser::UnreadItem& c,
                                            const HandlerServices& services) {
  // Every nullopt from here on means "not handed over", and handle_candidate_reply goes on to
  // answer locally.
  if (!services.invite_session) return std::nullopt;
  try {
    auto session = services.invite_session(c.data_id);
    if (!session) return std::nullopt;
    agent.open_candidate(c.data_id, c.name);
    auto conversation = agent.fetch_conversation();
    // An interview response is pushed before the empty check and independently of the inbound
    // message, so the two hooks can be supplied separately.
    auto response = browser::invite::detect_interview_response_in_messages(conversation);
    // The reader reports only the site's own notices; push what it found.
    if (response.response != "none" && services.push_interview_response)
      services.push_interview_response(c.data_id, response.response, response.text);
    if (conversation.empty()) return std::nullopt;
    std::string last;
    for (auto it = conversation.rbegin(); it != conversation.rend(); ++it)
      if (it->role == "candidate") {
        last = it->text;
        break;
      }
    Json session_id = session->value("id", Json());
    if (services.push_invite_inbound)
      services.push_invite_inbound(c.data_id, session_id, last, msg_hash(last));
    return Json{{"status", "auto_invite_inbound_pushed"}, {"session_id", session_id}};
  } catch (const std::exception& e) {
    // A std::exception from a hook or the browser ends the handover, not the reply: the caller
    // continues with its local answer.
    handlers_log()->warn("[{}] 邀约对话转交失败: {}", c.data_id, e.what());
    return std::nullopt;
  }
}

// Returns nothing unless the row has an integer job_id, so a null stored for an unmatched
// candidate is simply treated as no job.
std::optional<Json> handlers_job_of(const std::optional<Json>& row) {
  if (!row || !row->contains("job_id") || !(*row)["job_id"].is_number_integer()) return std::nullopt;
  return repo::get_job((*row)["job_id"].get<int64_t>());
}

}  // namespace

// Answers the newest candidate message. The invitation dialogue gets the first chance, then a
// pending screening is sent to the judge; otherwise the reply is a one-time transition text after
// a resume or an answer drawn from recent history and the job.
Json handle_candidate_reply(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                            const std::optional<Json>& job_override,
                            std::optional<int64_t> owner_user_id,
                            const HandlerServices& services) {
  if (!pipeline_enabled("PIPELINE_SMART_REPLY_ENABLED", true))
    return {{"status", "skipped_by_pipeline_toggle"}, {"step", "smart_reply"}};
  if (auto pushed = handlers_invite_handoff(agent, c, services)) return *pushed;

  auto row = candidate_interaction(c);
  std::string status = handlers_status(row);
  if (status == status::kScreeningSent) return handle_screening_judge(agent, c, services);
  if (status == status::kRejected) return {{"status", "already_rejected_no_reply"}};
  // Checked before the page is read and the model called, since without quota the generated reply
  // could not be sent.
  if (!repo::quota_ok("send_message").allowed) return {{"status", "quota_exceeded"}};

  agent.open_candidate(c.data_id, c.name);
  auto conversation = agent.fetch_conversation();
  if (conversation.empty()) return {{"status", "no_conversation"}};
  std::string message;
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it)
    if (it->role == "candidate") {
      message = it->text;
      break;
    }
  if (message.empty()) return {{"status", "no_candidate_msg"}};

  // Records the visible conversation before any decision to stay silent, so messages that get no
  // reply are kept too. Each append has its own catch, so one failure does not lose the rest.
  for (const auto& m : conversation) {
    if (m.role != "self" && m.role != "candidate" && m.role != "system") continue;
    try {
      repo::append_candidate_message({.data_id = c.data_id,
                                      .role = m.role == "self" ? std::string(repo::kRoleBot) : m.role,
                                      .text = m.text,
                                      .msg_hash = msg_hash(m.text)});
    } catch (const std::exception& e) {
      handlers_log()->warn("[{}] 消息记录失败: {}", c.data_id, e.what());
    }
  }

  std::string h = msg_hash(message);
  // The hash covers the text alone, so if a candidate sends the same words again right after a
  // reply, the repeat counts as already answered.
  if (row && row->value("last_replied_msg_hash", Json()) == h)
    return {{"status", "already_replied_to_this_msg"}};

  // Any one sign is enough: the resume on the page or either of the two later statuses. The page
  // check covers a row that has not caught up yet.
  bool after_resume = agent.candidate_has_sent_resume() || status == status::kResumeReceived ||
                      status == status::kEvaluated;
  std::string reply, scene, key;
  // The transition text is used once. When its action is recorded, later messages take the other
  // branch; while its toggle is off, the handler returns here without an ordinary reply.
  if (after_resume && !repo::has_action(c.data_id, "send_resume_ack")) {
    if (!pipeline_enabled("PIPELINE_AUTO_TRANSITION_REPLY", true))
      return {{"status", "transition_skipped_by_toggle"}};
    reply = services.transition_reply(message);
    scene = "transition";
    key = "send_resume_ack";
  } else {
    std::string history;
    // Keeps the last six entries: with ten messages, indexes 4 to 9. System entries take up a
    // place in the six but add no line to the history.
    size_t from = conversation.size() > 6 ? conversation.size() - 6 : 0;
    for (size_t i = from; i < conversation.size(); ++i) {
      const auto& m = conversation[i];
      if (m.role == "self") history += "[我] " + m.text + "\n";
      else if (m.role == "candidate") history += "[候选人] " + m.text + "\n";
    }
    if (!history.empty()) history.pop_back();

    // The job is sought in order of certainty: the caller's override, the id stored on the row,
    // then the title on the item. A title match is saved, so the next call finds it by id.
    std::optional<Json> job = job_override;
    if (!job) job = handlers_job_of(row);
    bool have_active = repo::active_jobs_count() > 0;
    if (!job && !c.job.empty() && have_active) {
      job = repo::find_job_by_title(c.job, {}, owner_user_id);
      if (job)
        repo::update_interaction(c.data_id, Json{{"job_id", (*job)["id"]}, {"boss_job_title", c.job}});
      else
        repo::update_interaction(c.data_id, Json{{"boss_job_title", c.job}});
    }
    if (!job && have_active && !job_override) {
      handlers_log()->warn("[{}] 岗位未匹配（{}），不回复", c.name, c.job);
      return {{"status", "skipped_job_unmatched"}, {"boss_job", c.job}};
    }
    Json scope_only = config::read_business_key("SMART_REPLY_JOB_SCOPE_ONLY", true, "bool");
    // A setting that is not a boolean counts as on, so a malformed value leads to the narrower,
    // job-bound replies.
    if (!scope_only.is_boolean() || scope_only.get<bool>()) {
      std::string description =
          job && job->contains("description") && (*job)["description"].is_string()
              ? (*job)["description"].get<std::string>()
              : std::string();
      // Without a job or a text description the model gets an empty string, and its category then
      // decides whether anything is said.
      Json answer = services.job_scoped_reply(history, message, description);
      std::string category = answer.value("category", std::string("off_topic"));
      reply = answer.value("reply", std::string());
      if (category == "off_topic" || reply.empty()) {
        try {
          // Silence is logged as an event with a hash and an 80-character preview.
          // last_replied_msg_hash is not set here, so the same message is considered again on the
          // next call.
          repo::write_event({.event_type = "reply_skipped_off_topic",
                             .data_id = c.data_id,
                             .payload = Json{{"category", category},
                                             {"msg_hash", h},
                                             {"msg_preview", handlers_head(message, 80)}}});
        } catch (const std::exception& e) {
          handlers_log()->warn("[{}] 事件写入失败: {}", c.data_id, e.what());
        }
        if (category == "off_topic") return {{"status", "skipped_off_topic"}};
        return {{"status", "skipped_out_of_job_scope"}, {"category", category}};
      }
      scene = category == "job_specific" ? "job_scoped_reply" : "company_general_reply";
    } else {
      reply = services.reply(history, message, job ? *job : Json(nullptr));
      scene = "smart_reply";
    }
    // The key contains the message hash, so the action is recorded per message text and a new
    // question can get its own reply, unlike the once-only resume acknowledgement.
    key = "send_reply_" + h;
  }

  // Compares against the very message the reply was written for. If the candidate has written
  // since, the reply is dropped and nothing is marked as answered.
  auto [unchanged, current] = conversation_unchanged(agent, h);
  if (!unchanged)
    return {{"status", "skipped_stale_hash"}, {"old_hash", h}, {"new_hash", current}, {"scene", scene}};
  auto sent = safe_send_message(agent, c.data_id, c.name, reply, std::nullopt, key, services.gates);
  // Saving the hash together with the status is what makes the earlier already-replied check work.
  // A dry run saves neither, so the message stays open for another try.
  if (handlers_moved(sent)) {
    repo::move_interaction_status(
        c.data_id, status::kReplied,
        Json{{"last_replied_msg_hash", h}, {"reply_prompt_version", handlers_version(services)}});
  }
  return {{"status", sent.sent ? "replied" : "replied_skipped"},
          {"scene", scene},
          {"hash", h},
          {"reply", reply}};
}

}  // namespace korvana::site_pipeline
