// The taker's side of an exam up to the hand-in: the session information
// behind a link, starting (or resuming) an attempt, the consent steps,
// fetching and answering items and the end mark of each bank. No login is
// involved: the session token and the attempt secret (exam_access.hpp) are
// the taker's credentials.
//
// Starting never writes the name, phone or e-mail of a candidate already
// on record. A taker is matched only among the session's job candidates,
// the candidates with a scheduled interview and the company's earlier
// walk-ins of the same phone; a name never binds a taker whose phone
// differs from the candidate's, and anyone unmatched is recorded as a
// walk-in candidate. An unfinished attempt is resumed only with its secret,
// or with the same phone and the same name (another name under that phone
// is refused with 400 "该手机号已有未完成的测验，请用首次填写的姓名继续作答").
//
// Refusals are http::HttpException with the status and text the exam page
// shows.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::domains::exam {

// The first failing name rule's message, or "" for an acceptable name
// (checked on the trimmed name).
std::string taker_name_error(std::string_view name);

// {session_id, test_type, question_count, time_limit_minutes,
// phone_required, has_linked_job, is_promotion, employee_required,
// target_grade, display_title, intro}. 404 "测验链接无效"; 403 "该测验已关闭"
// / "该测验已过期".
Json public_session_info(const std::string& token);

struct StartAttemptInput {
  std::string token;
  std::string name;
  std::string phone;
  std::string employee_id;
  // The taker's address (consent_client_address); starts are rate-limited
  // by it.
  std::string client_address;
  // An earlier attempt of this session to resume, with its secret.
  std::optional<int64_t> attempt_id;
  std::string attempt_secret;
};
// {attempt_id, question_count, attempt_secret} plus resumed: true for a
// resumed attempt. 429 "请求过于频繁，请稍后再试" past the start rate of the
// address; 403 "该测验人数已满，请联系 HR" when the session already holds
// max_attempts_per_session() attempts (resuming is still possible).
inline constexpr long long kMaxAttemptsPerSessionDefault = 5000;
// EXAM_MAX_ATTEMPTS_PER_SESSION, default kMaxAttemptsPerSessionDefault.
int64_t max_attempts_per_session();
Json start_attempt(const StartAttemptInput& in);

// An attempt reached through its session token and secret.
struct AttemptRef {
  Json attempt;  // the exam_attempt row
  Json session;  // the exam_session row
};
// 404 `not_found_text` when the token names no session or the attempt is
// not one of its attempts; 403 "答题凭证无效" when the secret does not match.
// An open attempt is stamped active (last_answer_at) in a write of its
// own, unless `stamp_active` is false: for storing an answer, whose one
// write stamps it.
AttemptRef open_attempt(int64_t attempt_id, const std::string& token, std::string_view secret,
                        const std::string& not_found_text = "Not Found",
                        bool stamp_active = true);

// Most entries the consent log of one attempt keeps: EXAM_CONSENT_LOG_MAX,
// default kConsentLogMaxDefault (a taker makes a handful of steps, a few
// more with reloads).
inline constexpr long long kConsentLogMaxDefault = 100;
size_t consent_log_bound();

// Records one consent step. 400 "event 必须是 opened/general/sensitive/submitted".
// The first event of a kind sets its time column; events are appended to
// the log up to consent_log_bound() (one warning when it is reached).
Json record_consent(const AttemptRef& ref, const std::string& event, const std::string& ip,
                    const std::string& user_agent);

// The item at `seq` (1-based) for the taker.
Json fetch_item(const AttemptRef& ref, int64_t seq);

// Stores the answer to `seq`; a later answer replaces an earlier one. The
// attempt is stamped active with it, and also when the answer is refused.
void store_answer(const AttemptRef& ref, int64_t seq, std::optional<int64_t> answer,
                  std::optional<std::string> text);

// Sets the bank's end mark once; {ok, bank, checkpointed_at}.
// 400 "bank 非法: <bank>".
Json mark_bank_finished(const AttemptRef& ref, const std::string& bank);

// The essay texts for `n` essay items from the candidate's resume profile.
Json essay_texts_for(const std::string& data_id, const std::string& tenant_id, size_t n);

}  // namespace korvana::domains::exam
