/*
 * Builds the prompts for candidate messages and screening judgements, calls the model and checks
 * the answer before it is returned. The tasks that write an event share one path inside ai_event:
 * build the messages, call record_meta, chat, then clean or parse the answer. Because the checks
 * run inside that wrapper, a rejected answer is recorded as a failed decision before the exception
 * reaches the caller. generate_transition_reply stays outside the wrapper and falls back to fixed
 * texts.
 */
#include "src/domains/hr/pipeline/llm_tasks.hpp"

#include <mutex>
#include <random>
#include <stdexcept>

#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"
#include "src/domains/hr/pipeline/prompt_builders.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

auto text_tasks_log() { return core::logger("src.domains.hr.pipeline.llm_tasks"); }

// The job text for candidate-facing tasks: never the internal criteria or
// budget; the single-job settings when the job has no title.
std::string text_tasks_candidate_context(const Json& job) {
  JobRecord record = build_job_dict(job);
  // With no job given and an active job present, build_job_dict returns an empty record, so that
  // case also ends at the configured text below.
  if (!record.title.empty()) return job_context_v2(record, false);
  return config::config().job_context();
}

// The engine is seeded once and shared by all threads. Each draw changes its state, hence the
// lock.
double text_tasks_shared_uniform() {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Expects a draw from 0 up to 1. With 12 templates, 0.5 gives index 6 and 0.99 gives index 11.
std::string text_tasks_pick_template(const UniformSource& uniform) {
  double u = uniform();
  auto i = static_cast<size_t>(u * static_cast<double>(TRANSITION_TEMPLATES.size()));
  // A source that returns exactly 1.0 would give index 12, one past the end; the minimum keeps it
  // at 11.
  return std::string(TRANSITION_TEMPLATES[std::min(i, TRANSITION_TEMPLATES.size() - 1)]);
}

}  // namespace

// Expects text that is already stripped, because a leading blank would hide the opening bracket.
// The first and last characters are compared before parsing, so ordinary text is not parsed at
// all. A bracketed phrase such as [微笑] fails to parse and passes as plain text; an empty answer
// also passes.
std::string candidate_text_answer(const std::string& task, std::string text) {
  if (!text.empty() && (text.front() == '{' || text.front() == '[') && text.size() >= 2 &&
      (text.back() == '}' || text.back() == ']') && !parse_json_or(text, Json()).is_null())
    throw std::runtime_error(task + ": 模型返回的是 JSON 而不是纯文本，拒绝作为候选人消息: " +
                             core::utf8_prefix(text, 80));
  return text;
}

// The size is part of the type here and in the header. Removing a line without changing it would
// leave an empty view at the end, which text_tasks_pick_template could then return as a reply.
const std::array<std::string_view, 12> TRANSITION_TEMPLATES = {
    "收到您的简历，我先认真看一下，有进展第一时间和您同步",
    "好的，简历已收到，我先看下您的经历，有匹配的进展会主动联系您",
    "感谢您的简历，我先了解一下您的背景，稍后回复您",
    "好的，简历收到了，我先看一下，有合适的进展会及时和您同步",
    "收到，我先认真看下您的经历，有进展会第一时间联系您",
    "好的，您的简历我先看一下，有结果尽快和您同步",
    "简历收到，我先认真过一下您的经历，有匹配的机会会主动联系您",
    "收到您的简历，辛苦了，我先看一下再回复您",
    "好的，简历已收到，我先看下您的资历，有进展会和您同步",
    "收到了，我先认真看一下您的资料，稍后会和您同步进展",
    "好的，简历看到了，我先了解一下您的背景，有结果第一时间告诉您",
    "感谢您发来简历，我先看一下，有匹配的机会会主动联系您",
};

Json JobScopedReply::to_json() const {
  return Json{{"category", category}, {"is_job_related", is_job_related}, {"reply", reply}};
}

// ai_event finds this overload through the argument's namespace. Going through the JSON form gives
// the event the type "dict".
AiOutput ai_output(const JobScopedReply& reply) { return ai_output(reply.to_json()); }

std::string generate_greeting(std::string_view candidate_info, std::string_view first_message,
                              const Json& job, const core::CancelToken& cancel) {
  return ai_event("generate_greeting", [&] {
    Json messages = system_user_messages(
        system_text("GREETING_SYSTEM"),
        greeting_user_prompt(text_tasks_candidate_context(job), candidate_info, first_message));
    // Recorded before the chat call, so the event of a failed call still carries this prompt's
    // name and version.
    record_meta("greeting");
    return candidate_text_answer("generate_greeting",
                                 strip_answer(task_chat(messages, 0.9, 200, cancel), kAnswerQuotes));
  });
}

std::string generate_reply(std::string_view history, std::string_view candidate_msg,
                           const Json& job, const core::CancelToken& cancel) {
  return ai_event("generate_reply", [&] {
    Json messages = system_user_messages(
        system_text("REPLY_SYSTEM"),
        reply_user_prompt(text_tasks_candidate_context(job), history, candidate_msg));
    record_meta("reply");
    // Stripping runs first so that the JSON check sees the answer's real first and last
    // characters.
    return candidate_text_answer("generate_reply",
                                 strip_answer(task_chat(messages, 0.8, 300, cancel), kAnswerQuotes));
  });
}

JobScopedReply generate_job_scoped_reply(std::string_view history, std::string_view candidate_msg,
                                         std::string_view job_description,
                                         const core::CancelToken& cancel) {
  return ai_event("generate_job_scoped_reply", [&] {
    Json messages =
        system_user_messages(system_text("JOB_SCOPED_REPLY_SYSTEM"),
                             job_scoped_reply_user_prompt(job_description, history, candidate_msg));
    record_meta("job_scoped_reply");
    std::string answer = task_chat(messages, 0.3, 400, cancel);

    // Starts as off_topic with no reply, and is returned that way when the answer holds no JSON
    // object.
    JobScopedReply out;
    Json data = extract_json(answer, nullptr);
    if (data.is_object()) {
      std::string category;
      if (auto it = data.find("category"); it != data.end() && !it->is_null())
        category = it->is_string() ? it->get<std::string>() : dump_python(*it);
      // Without a category, the model's is_job_related flag chooses between job_specific and
      // off_topic.
      if (category.empty()) {
        category = json_bool(data, "is_job_related") ? "job_specific" : "off_topic";
      }
      // Unknown labels count as off_topic, so callers see three possible values. A category of
      // "salary", or a number such as 1, ends here.
      if (category != "job_specific" && category != "company_general") category = "off_topic";
      out.category = category;
      // Derived from the final category rather than copied from the answer, so the two fields
      // cannot disagree: company_general gives false even if the model said true.
      out.is_job_related = category == "job_specific";
      out.reply = strip_answer(json_str(data, "reply"), kAnswerQuotes);
    }
    return out;
  });
}

Json judge_screening(const std::vector<std::string>& questions,
                     const std::vector<std::string>& candidate_messages,
                     const core::CancelToken& cancel) {
  return ai_event("judge_screening", [&] {
    Json messages =
        system_user_messages(system_text("SCREENING_JUDGE_SYSTEM"),
                             screening_judge_user_prompt(questions, candidate_messages));
    record_meta("screening_judge");
    std::string answer = task_chat(messages, 0.2, 800, cancel);
    // Uses brace_span rather than extract_json because a default value would hide an unusable
    // answer; here it has to surface as an exception.
    auto span = brace_span(answer);
    if (!span) {
      throw std::runtime_error("判断初筛模型未返回 JSON: " + core::utf8_prefix(answer, 200));
    }
    return Json::parse(*span);  // a span that is not JSON raises its parse error
  });
}

// Takes no job, so the prompt is built from the candidate information and the reason alone.
std::string generate_rejection(std::string_view candidate_info, std::string_view reason,
                               const core::CancelToken& cancel) {
  return ai_event("generate_rejection", [&] {
    Json messages = system_user_messages(system_text("REJECTION_SYSTEM"),
                                         rejection_user_prompt(candidate_info, reason));
    record_meta("rejection");
    return candidate_text_answer("generate_rejection",
                                 strip_answer(task_chat(messages, 0.8, 200, cancel), kAnswerQuotes));
  });
}

std::string generate_transition_reply(std::string_view candidate_msg, const UniformSource& uniform,
                                      const core::CancelToken& cancel) {
  const UniformSource& draw = uniform ? uniform : UniformSource(text_tasks_shared_uniform);
  // The choice of path and the choice of template use separate draws. Reusing the first one, which
  // is below 0.8 here, would leave the last templates out of reach. Draws of 0.5 and then 0.25
  // give the template at index 3.
  if (draw() < 0.8) return text_tasks_pick_template(draw);
  try {
    Json messages = system_user_messages(system_text("TRANSITION_REPLY_SYSTEM"),
                                         transition_reply_user_prompt(candidate_msg));
    record_meta("transition_reply");
    // The mark set adds 。 and . to the usual quote marks, and they are removed from both ends. The
    // length is measured after this, so removed marks do not count towards the 40.
    std::string text = strip_answer(task_chat(messages, 0.85, 120, cancel), "「」\"'。.");
    if (!text.empty() && core::utf8_length(text) <= 40) return text;
  } catch (const std::exception& e) {
    text_tasks_log()->warn("[transition_reply] LLM failed, using a template: {}", e.what());
  }
  // Reached after a caught failure and also, without a log entry, when the model's text was empty
  // or too long.
  return text_tasks_pick_template(draw);
}

}  // namespace korvana::domains::hr::pipeline
