/*
 * Decides the next step for a candidate from the stage, the recent messages and the context, by
 * asking a language model and falling back on keyword rules. judge_transition drives it:
 * judge_user_prompt builds the user message, the model answers it under the system prompt, and
 * parse_transition turns the reply into a verdict. An exception on that path hands the same inputs
 * to fallback_transition. Both routes build their result through ai_decision_verdict, so callers
 * find the same keys. The verdict is then written as an event, and the event's id is added to it.
 */
#include "src/domains/hr/pipeline/ai_decision.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "src/ai/llm_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/events.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

auto ai_decision_log() { return core::logger("hr.ai_decision"); }

// Sent when the model asks for clarification but supplies no question.
constexpr std::string_view kAiDecisionDefaultQuestion =
    "方便确认一下您的具体需求或意向吗？这样我可以更准确地为您介绍。";

// The JSON keys named in this prompt are the ones parse_transition reads, so a key renamed here
// must be renamed there too. The same holds for the words allowed as transition and action: an
// unknown one is replaced by "stay" or "none". The line titles quoted under the input priority
// match those written by judge_user_prompt.
constexpr std::string_view kAiDecisionSystemPrompt = R"(你是招聘助手，负责阅读候选人的最新消息并判断其当前状态。
招聘流程固定为：discovered → greeted → replied → resume_received → profiled → evaluated → invite_sent → interview_done。

【输入优先级】
"列表最新消息"一行是触发本轮判断的事实，以它为准；"候选人最近消息"下较早的内容只作背景。
历史系统卡片（例如"接受了面试邀请"）不能推翻列表最新消息。

【你需要判断】
1. intent：一句话概括候选人的意图；
2. transition：停留、推进还是关闭；
3. action：系统下一步动作；
4. confidence：置信度，它决定是否先澄清；
5. 是否需要先向候选人澄清。

【输出 JSON】
{"intent": "一句话意图", "has_interest": true/false, "transition": "stay|advance|close", "action": "reply|wait|download_resume|accept_resume|request_resume|send_invite|close|none|ask", "reply_hint": "回复方向（不是回复原文）", "confidence": 0.0-1.0, "clarification_needed": true/false, "clarification_question": "直接发给候选人的问题"}

【置信度】不要随意给高分：
- 0.9-1.0：意图毫无疑问（接受面试、发送附件简历、明确拒绝）；
- 0.7-0.9：清楚但略有歧义（"好的"、"行"、"考虑下"）；
- 0.5-0.7：含糊（"再说吧"、"我看看"、问其他岗位等跑题问题）；
- 0.5 以下：无法判断（闲聊、表情、自相矛盾）。

【澄清】宁可问，不要猜。以下情况 clarification_needed 必须为 true：
- 候选人推翻之前的明确表态（已同意面试，现在说"算了"）；
- 候选人问其他岗位或公司其他事务；
- 含糊敷衍（"考虑下"、"再说"、"看情况"）；
- 同时出现多个相互矛盾的说法。
澄清问题直接发给候选人，只问一件事，礼貌、不施压、给对方留余地。例如："想确认一下，您是对这个岗位还有兴趣，只是最近时间不方便吗？"

【各阶段规则】
greeted：
- 候选人表达兴趣/打招呼 → advance, reply, has_interest=true, 0.85
- 候选人直接发简历 → advance, download_resume, has_interest=true, 0.95
- 候选人问薪资/工作内容 → stay, reply, has_interest=true, 0.85
- 候选人明确拒绝/不感兴趣 → close, close, has_interest=false, 0.9
- 模棱两可 → stay, ask, 0.5, clarification_needed=true 并给出问题
- 无实质内容/表情/系统消息 → stay, none, 0.8
replied：
- 候选人表达积极意向 → advance, request_resume, 0.85
- 候选人发了简历文件 → advance, download_resume, 0.95
- 候选人还在问问题 → stay, reply, 0.8
- 候选人犹豫/拒绝 → close, close, has_interest=false, 0.85
- 含糊敷衍 → stay, ask, 0.5, clarification_needed=true
resume_requested：
- 消息含 .doc / .pdf 或附件 → advance, download_resume, 0.95
- 想发送附件简历 → advance, accept_resume, 0.9
- 候选人问其他问题 → stay, reply, 0.85
- 长时间无回复 → stay, none, 0.7
evaluated：
- AI评分 ≥ 60 → advance, send_invite, 0.9
- AI评分 < 60 → close, close, 0.9
invite_sent：
- 接受了面试邀请 → advance, none, 0.95
- 候选人问时间/地点 → stay, reply, 0.85
- 候选人拒绝面试 → close, close, 0.9
- 候选人改主意 → stay, ask, 0.5, clarification_needed=true
interview_scheduled：
- 页面读取尚未处理的站点系统消息（到面、拒绝、取消） → advance, none, 0.95
- 候选人只是再次表达想面试/想面试某岗位/还想面试 → stay, none, intent="候选人再次表达面试意向", 0.85
- 候选人问面试时间、地点、方式、联系人 → stay, reply, 0.85
- 候选人要求改期/换时间 → stay, reply, 0.85
- 候选人明确不来了/拒绝/取消 → close, close, has_interest=false, 0.9
- 语义不清 → stay, ask, 0.5, clarification_needed=true
其他阶段：stay, none, 0.7

只输出 JSON，不要任何解释。)";

// Python truth of a JSON value.
bool ai_decision_truth(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // Any non-empty string is true, "false" and "0" included, as in Python.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Strings come back without JSON quotes and null as empty text; other types are serialised, so a
// number given where text is expected still works.
std::string ai_decision_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return dump_python(v);
}

// The single place where the verdict's keys are written, which keeps the model route and the rule
// route alike.
Json ai_decision_verdict(std::string intent, bool has_interest, std::string transition,
                         std::string action, std::string reply_hint, double confidence,
                         bool clarification_needed, std::string clarification_question) {
  return Json{{"intent", std::move(intent)},
              {"has_interest", has_interest},
              {"transition", std::move(transition)},
              {"action", std::move(action)},
              {"reply_hint", std::move(reply_hint)},
              {"confidence", confidence},
              {"clarification_needed", clarification_needed},
              {"clarification_question", std::move(clarification_question)}};
}

// Stays, does nothing and keeps the interest flag true, so an unreadable reply neither advances
// nor closes a candidate. The reason travels in the intent field.
Json ai_decision_empty(const std::string& reason) {
  return ai_decision_verdict(reason, true, "stay", "none", "", 0.3, false, "");
}

std::vector<std::string> ai_decision_last(const std::vector<std::string>& messages, size_t n) {
  // The comparison comes first because the sizes are unsigned and 3 - 5 would wrap. Seven messages
  // with n = 5 start at index 2; three start at 0.
  const size_t from = messages.size() > n ? messages.size() - n : 0;
  return {messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()};
}

// Missing, null, empty and zero values all count as not set.
bool ai_decision_set(const Json& context, const char* key) {
  return context.is_object() && context.contains(key) && ai_decision_truth(context[key]);
}

// Compares bytes, with no folding of case: the caller passes lowered text, and Latin words in the
// list must be lower case.
bool ai_decision_contains_any(const std::string& text,
                              std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

}  // namespace

std::string judge_user_prompt(const std::string& stage, const std::vector<std::string>& messages,
                              const Json& context) {
  const Json ctx = context.is_object() ? context : Json::object();
  auto or_unknown = [&](const char* key) {
    // A missing or null field reads "未知"; an empty string is kept as it is.
    return ctx.contains(key) && !ctx[key].is_null() ? ai_decision_text(ctx[key]) : std::string("未知");
  };
  std::vector<std::string> lines = {"候选人: " + or_unknown("name"),
                                    "岗位: " + or_unknown("job_title"), "当前stage: " + stage};
  // The system prompt ranks this line above the message history, so it is written apart from the
  // messages and names its source.
  if (ai_decision_set(ctx, "latest_message")) {
    const std::string source = ctx.contains("latest_message_source") &&
                                       !ctx["latest_message_source"].is_null()
                                   ? ai_decision_text(ctx["latest_message_source"])
                                   : "unknown";
    lines.push_back("列表最新消息(source=" + source +
                    "): " + ai_decision_text(ctx["latest_message"]));
  }
  if (ai_decision_set(ctx, "existing_interview"))
    lines.push_back("已有面试记录: " + dump_stored(ctx["existing_interview"]));
  // Tested for null and not with ai_decision_set, because a score of 0 is a real result that the
  // model must see.
  if (ctx.contains("ai_score") && !ctx["ai_score"].is_null())
    lines.push_back("AI评分: " + ai_decision_text(ctx["ai_score"]));
  if (ai_decision_set(ctx, "ai_recommendation"))
    lines.push_back("AI推荐: " + ai_decision_text(ctx["ai_recommendation"]));
  lines.push_back("");
  lines.push_back("候选人最近消息:");
  const auto recent = ai_decision_last(messages, 5);
  // States outright that there are no messages, so the heading above is not left without content.
  if (recent.empty()) lines.push_back("(无消息)");
  for (const auto& m : recent) lines.push_back("- " + m);
  return core::join(lines, "\n");
}

// Turns a model reply into a verdict. Text without usable JSON gives the "parse_error" verdict,
// while valid JSON of another type than object throws, which sends judge_transition to the keyword
// rules. Single fields that are missing or odd are replaced by defaults and do not reject the
// reply.
Json parse_transition(std::string_view reply) {
  std::string text(core::trim(reply));
  // Unwraps a Markdown code block: the first line, with its optional language word, is dropped,
  // and the text is cut at the last fence. A block without a closing fence is kept to its end.
  if (text.rfind("```", 0) == 0) {
    const auto nl = text.find('\n');
    std::string body = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    const auto fence = body.rfind("```");
    if (fence != std::string::npos) body = body.substr(0, fence);
    text = std::string(core::trim(body));
  }
  // The discarded value marks a failed parse, which a null could not do, as null is valid JSON.
  Json data = parse_json_or(text, Json(Json::value_t::discarded));
  if (data.is_discarded()) {
    // Second attempt for JSON surrounded by prose: 'Result: {"action": "wait"} done' is cut to the
    // part from the first "{" to the last "}". The order of the two is checked because the length
    // below is unsigned.
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open)
      return ai_decision_empty("parse_error");
    data = parse_json_or(std::string_view(text).substr(open, close - open + 1),
                         Json(Json::value_t::discarded));
    if (data.is_discarded()) return ai_decision_empty("parse_error");
  }
  if (!data.is_object()) throw std::runtime_error("reply is not a JSON object");

  std::string transition = data.contains("transition") ? ai_decision_text(data["transition"]) : "stay";
  // An unknown word becomes "stay", so a misspelt transition cannot move or close a candidate.
  if (transition != "stay" && transition != "advance" && transition != "close") transition = "stay";
  std::string action = data.contains("action") ? ai_decision_text(data["action"]) : "none";
  if (std::find(kJudgeActions.begin(), kJudgeActions.end(), action) == kJudgeActions.end())
    action = "none";

  // Used when the field is missing, null or text that is no number. The text "0.85" is accepted as
  // 0.85.
  double confidence = 0.7;
  if (data.contains("confidence")) {
    const Json& c = data["confidence"];
    if (c.is_number() && !c.is_boolean()) {
      confidence = c.get<double>();
    } else if (c.is_boolean()) {
      confidence = c.get<bool>() ? 1.0 : 0.0;
    } else if (c.is_string()) {
      confidence = core::parse_double(core::trim(c.get<std::string>())).value_or(0.7);
    }
  }
  // Brings a figure on another scale into range: 85 becomes 1.0, -1 becomes 0.0.
  confidence = std::clamp(confidence, 0.0, 1.0);

  const bool clarify =
      data.contains("clarification_needed") && ai_decision_truth(data["clarification_needed"]);
  std::string question = core::utf8_prefix(
      data.contains("clarification_question") ? ai_decision_text(data["clarification_question"])
                                              : "",
      300);
  // A request to clarify must leave here with a question and an action. An empty question gets the
  // default and "none" becomes "ask", but another action, such as "reply", is kept.
  if (clarify && question.empty()) question = std::string(kAiDecisionDefaultQuestion);
  if (clarify && action == "none") action = "ask";

  // A missing field counts as interested; a null one counts as not interested.
  const bool has_interest = !data.contains("has_interest") || ai_decision_truth(data["has_interest"]);
  return ai_decision_verdict(
      core::utf8_prefix(data.contains("intent") ? ai_decision_text(data["intent"]) : "", 200),
      has_interest, transition, action,
      core::utf8_prefix(data.contains("reply_hint") ? ai_decision_text(data["reply_hint"]) : "",
                        200),
      confidence, clarify, question);
}

// Keyword rules for when the model route fails. The first match wins, so the order matters: resume
// and acceptance phrases are tested before the stage, and a ".pdf" in the text gives
// "download_resume" even for a candidate in "evaluated".
Json fallback_transition(const std::string& stage, const std::vector<std::string>& messages,
                         const Json& context) {
  // Looks at the last three messages joined into one text, so words of one rule may come from
  // different messages. Lowering lets "CV.PDF" match ".pdf".
  const std::string text = core::lower(core::join(ai_decision_last(messages, 3), " "));
  // Verdicts of these rules carry no reply hint and never ask for clarification; a low confidence
  // is their one sign of doubt.
  auto v = [](const char* transition, const char* action, std::string intent, bool interest,
              double confidence) {
    return ai_decision_verdict(std::move(intent), interest, transition, action, "", confidence,
                               false, "");
  };
  // The site's accept card ("对方想发送附件简历给您") also holds "附件简历":
  // it asks to be accepted, there is no file to download yet.
  if (text.find("想发送") != std::string::npos && text.find("附件") != std::string::npos)
    return v("advance", "accept_resume", "请求发送加密简历", true, 0.85);
  if (ai_decision_contains_any(text, {".doc", ".pdf", ".docx", "附件简历", "点击预览"}))
    return v("advance", "download_resume", "发送了简历文件", true, 0.9);
  // Reached when no resume phrase matched; the stage stays out of it, as the phrase alone shows
  // the acceptance.
  if (ai_decision_contains_any(text, {"接受了面试邀请", "面试接受"}))
    return v("advance", "none", "接受了面试邀请", true, 0.95);
  if (stage == "interview_scheduled") {
    // A keyword is no proof the candidate cancels ("不会取消"): below the
    // advancing threshold, so the caller clarifies or hands over.
    if (ai_decision_contains_any(text, {"不来了", "取消", "拒绝", "不面试"}))
      return v("close", "close", "候选人取消或拒绝面试", false, 0.55);
    // Tested after the cancelling words, so "明天不来了" closes at 0.55 although it also holds "明天".
    if (ai_decision_contains_any(
            text, {"改期", "换时间", "明天", "后天", "下周", "几点", "地址", "地点", "线上"}))
      return v("stay", "reply", "候选人询问或调整面试安排", true, 0.85);
    // The broadest word comes last: "面试改期" has already been answered as a question about the
    // arrangements.
    if (text.find("面试") != std::string::npos)
      return v("stay", "none", "候选人再次表达面试意向", true, 0.85);
  }
  if (stage == "evaluated") {
    const std::string rec = context.is_object() && context.contains("ai_recommendation")
                                ? ai_decision_text(context["ai_recommendation"])
                                : "";
    // These two values close; any other advances, and an empty one is shown as "?" in the intent.
    if (rec == "no" || rec == "strong_no")
      return v("close", "close", "评分不达标(推荐 " + rec + ")", false, 0.85);
    return v("advance", "send_invite", "评分达标(推荐 " + (rec.empty() ? "?" : rec) + ")", true,
             0.85);
  }
  // New messages that matched no rule get a reply at 0.5, lower than the 0.7 for having no
  // messages, because their meaning is unknown.
  if (!messages.empty()) return v("stay", "reply", "有新消息需要回复（降级路径）", true, 0.5);
  return v("stay", "none", "无新消息", true, 0.7);
}

// Asks the model, falls back on the rules if that throws, and records the outcome as an event.
// Callers get a verdict of the same shape from either route; the event's success flag and error
// text tell which one produced it.
Json judge_transition(const std::string& stage, const std::vector<std::string>& messages,
                      const Json& context) {
  // A context that is no object is replaced by an empty one, so the lookups below need no type
  // check.
  const Json ctx = context.is_object() ? context : Json::object();
  // Taken before the model call, so the recorded duration includes a failed call and the fallback
  // after it.
  const auto started = std::chrono::steady_clock::now();
  Json verdict;
  bool llm_ok = false;
  std::string error;
  // Stays null in the event unless the reply was both received and parsed.
  Json raw_text = nullptr;
  try {
    // Low temperature and JSON mode favour steady answers that parse_transition can read. A reply
    // cut off by the token limit may lack its closing brace and then ends as "parse_error".
    ai::ChatOptions options;
    options.temperature = 0.1;
    options.max_tokens = 400;
    options.json_mode = true;
    options.enable_thinking = false;
    options.timeout = 10.0;
    const std::string reply =
        ai::chat(Json::array({Json{{"role", "system"}, {"content", kAiDecisionSystemPrompt}},
                              Json{{"role", "user"},
                                   {"content", judge_user_prompt(stage, messages, ctx)}}}),
                 options);
    verdict = parse_transition(reply);
    // Set after parsing, so a reply that makes parse_transition throw is recorded as a failure. A
    // "parse_error" verdict does not throw and is recorded as a success.
    llm_ok = true;
    raw_text = core::utf8_prefix(reply, 500);
  } catch (const std::exception& e) {
    error = e.what();
    ai_decision_log()->warn("[ai-transition] AI 调用失败，降级规则: {}", error);
    verdict = fallback_transition(stage, messages, ctx);
  }
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();

  // Copies the listed fields that have a value, so other context keys do not reach the stored
  // event. data_id and correlation_id go into the event's own fields instead.
  Json input_context = Json::object();
  for (const char* key : {"name", "job_title", "ai_score", "ai_recommendation", "latest_message",
                          "latest_message_source", "existing_interview"}) {
    if (ctx.contains(key) && !ctx[key].is_null()) input_context[key] = ctx[key];
  }
  // The same five messages that the prompt showed, which lets the event be compared with what the
  // model saw.
  Json recent = Json::array();
  for (const auto& m : ai_decision_last(messages, 5)) recent.push_back(m);
  // Has its own handler, so an exception while storing the event does not cost the caller the
  // verdict; "_event_id" is then missing.
  try {
    repo::NewEvent ev;
    ev.event_type = "ai_decision_made";
    if (ctx.contains("data_id") && !ctx["data_id"].is_null())
      ev.data_id = ai_decision_text(ctx["data_id"]);
    if (ctx.contains("correlation_id") && !ctx["correlation_id"].is_null())
      ev.correlation_id = ai_decision_text(ctx["correlation_id"]);
    ev.success = llm_ok;
    // Holds the exception's text, as the fallback verdict itself does not say why the model route
    // failed.
    if (!llm_ok) ev.error = core::utf8_prefix(error, 200);
    ev.duration_ms = duration_ms;
    ev.payload = Json{{"task", "judge_transition"},
                      {"prompt_id", kJudgePromptId},
                      {"model", "deepseek-v4"},
                      {"input", {{"stage", stage}, {"messages", recent}, {"context", input_context}}},
                      {"output", verdict},
                      {"raw_text", raw_text}};
    auto id = repo::write_event(ev);
    // Added after the payload took its copy of the verdict, so the stored output lacks this key.
    // It is null when write_event returned no id.
    verdict["_event_id"] = id ? Json(*id) : Json(nullptr);
  } catch (const std::exception& e) {
    ai_decision_log()->warn("[ai-transition] write_event 失败（不阻塞）: {}", e.what());
  }
  return verdict;
}

}  // namespace korvana::domains::hr::pipeline
