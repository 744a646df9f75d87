/*
 * Builds a system and a user prompt from an invitation dialogue, makes one chat call and lets the
 * answer through only as a JSON object whose intent is on a fixed list. Absent slots, free times
 * and interview details become fixed Chinese phrases, so the model reads an explicit statement
 * instead of a gap. The confirmed time comes back as the model wrote it; parse_invite_time and
 * is_time_in_slots are separate steps for the caller. The code keeps no state between calls, and
 * an unusable answer leaves as an exception.
 */
#include "src/domains/hr/invite/intent.hpp"

#include <array>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "src/ai/llm_client.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"

namespace korvana::domains::hr::invite {

namespace {

// The same ten names stand in the system prompt's output format. A name added to only one of the
// two places is either never offered to the model or rejected by call_llm_for_intent when the
// model uses it.
constexpr std::array<std::string_view, 10> kInviteIntents = {"confirm_time",
                                                             "propose_time",
                                                             "decline",
                                                             "ask_question",
                                                             "ambiguous",
                                                             "decline_reason_reschedule",
                                                             "decline_reason_no_interest",
                                                             "decline_reason_ambiguous",
                                                             "accepted_question",
                                                             "out_of_scope"};

// Indexed by weekday with 0 as Monday, the numbering that slots and civil times also use here:
// index 2 gives "三", Wednesday.
constexpr std::array<std::string_view, 7> kInviteWeekdayChars = {"一", "二", "三", "四",
                                                                 "五", "六", "日"};

// The system text; "{available_slots_text}" and "{today_iso}" are filled,
// every other brace is literal.
constexpr std::string_view kInviteIntentSystemPrompt =
    R"PROMPT(你就是公司的招聘负责人本人，正在招聘网站的聊天窗口里和候选人约面试时间。请用第一人称说话，像真人 HR 一样自然。回复里绝对不能出现「AI」「助手」「机器人」「系统」「自动」「智能」「招聘小助手」这些词。

# 任务
理解候选人最新的一句回复，输出严格 JSON。

# 输出格式（只输出 JSON，JSON 之外不要有任何文字）
{
  "intent": "confirm_time | propose_time | decline | ask_question | ambiguous | decline_reason_reschedule | decline_reason_no_interest | decline_reason_ambiguous | accepted_question | out_of_scope",
  "confirmed_time": "ISO-8601 时间，例如 2026-05-10T10:00:00；没有则为 null",
  "desired_date": "候选人提到的日期 YYYY-MM-DD（下周二、明天等相对说法按当前时间换算）；没有则为 null",
  "ai_reply": "发给候选人的下一条消息：中文，日常 HR 口吻，不超过 60 字，只写一行（招聘网站输入框里每个换行都会单独发成一条消息）",
  "ai_reasoning": "判断理由，不超过 30 字，给 HR 后台看"
}

# 意图含义（约时间阶段）
- confirm_time：候选人完整接受我方提出的时间（精确到分钟）。
- propose_time：候选人提出或更改时间，完整或不完整都算；只有日期和钟点都给出时才填 confirmed_time。
- decline：候选人不想来面试，confirmed_time 为 null。
- ask_question：约时间过程中候选人提问，confirmed_time 为 null；简短回答后再邀约时间。
- ambiguous：回答含糊，confirmed_time 为 null；礼貌地再问一次。

# 意图含义（候选人拒绝面试邀请之后，仅在询问拒绝原因的阶段）
- decline_reason_reschedule：时间不合适，想改时间。
- decline_reason_no_interest：没有意向；回复礼貌收尾。
- decline_reason_ambiguous：原因不明确；回复给对方留有余地。

# 改时间但信息不完整时强制排期（propose_time 或 decline_reason_reschedule）
- 不要让候选人自己挑时间。
- 取「当前还有空位的面试时段」列表里的第一个锚点（最早的优先）；候选人有偏好日期时取该日期的第一个锚点。
- 果断地问：「那您看 {M月D日（周X）上午/下午 HH:MM} 这个时间方便吗？」，并把该锚点的完整 ISO 时间填进 confirmed_time。
- 绝对不要自己编默认钟点（比如 09:00、10:00）。

# 接受邀请之后的跟进阶段（仅在候选人已接受面试邀请时）
- accepted_question：根据已知的面试信息回答候选人的实际问题。

# out_of_scope（超出预设逻辑，一律转人工）
- 要求线上、视频或电话面试（默认是现场面试）；
- 要求换地点、换面试官，或者不能到公司来；
- 问薪资、福利、加班、社保；
- 情绪化的抱怨、投诉或威胁；
- 要求找真人 HR。
此时 ai_reply 必须是统一话术「您的问题我让 HR 同事单独和您详细沟通，稍后会有人联系您。」，ai_reasoning 必须写明原因。

# 防止编造
- 没说钟点：confirmed_time 为 null。
- 只说了某一天：confirmed_time 为 null，intent 为 propose_time，回复里给出两三个可选时段。
- 只说了上午/下午/晚上：confirmed_time 为 null，回复里给出一两个具体钟点。
- 日期和钟点都说了：填 confirmed_time，intent 为 propose_time。
- 完整时间在公司时段内且和我方提出的一致：confirm_time；是新的时间：propose_time。

# 公司可面试时段
{available_slots_text}

# 时间解析
- 相对说法（明天、下周二、后天等）按 当前时间 = {today_iso} 换算。
- 只说钟点没说日期：按明天算（明天是周日则顺延到周一）。
- 时间在公司时段之外：intent 为 propose_time，并建议一个相近的可面试时段。
- 不要猜。

# 回复风格
- 自然、简短、礼貌；不要复述候选人的话。
- 时间敲定后，说稍后会发面试邀请；不要承诺发「详细信息」或「详细地址」（招聘网站自带的面试邀请卡片里都有）。例如：「好的，那 5月13日 上午9点见，稍后给您发送面试邀请。」「OK，5月13日9点，稍后发面试邀请给您。」
- 时间在时段之外：礼貌地给出替代时间。
- 候选人提问：先回答，再问时间。
- 候选人拒绝：表示理解，并留有余地。

输出严格 JSON。)PROMPT";

// The leading zero matters beyond looks: is_time_in_slots compares clock times as text, and
// "09:30" sorts before "10:00" where "9:30" would not.
std::string invite_two_digits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%02d", v);
  return buf;
}

// The prompt has the model resolve "明天" or "下周二" against this value, so it must come from the
// China clock; another zone's date would shift every relative day around midnight.
std::string invite_today_iso() {
  auto c = core::civil(core::now_cn());
  return std::to_string(c.year) + "-" + invite_two_digits(c.month) + "-" +
         invite_two_digits(c.day) + "T" + invite_two_digits(c.hour) + ":" +
         invite_two_digits(c.minute) + ":" + invite_two_digits(c.second);
}

// Keeps the caller's order, and the system prompt tells the model to offer the first line when a
// candidate's time is incomplete, so the earliest time must come first. A line such as "-
// 05月13日（周三）09:00" carries no year; the model has only today's date to infer it from.
std::string invite_anchor_lines(const std::vector<invite::Anchor>& anchors) {
  if (anchors.empty()) return "（系统未提供候选锚点）";
  std::vector<std::string> lines;
  for (const auto& a : anchors) lines.push_back("- " + invite_day_label(a) + invite_clock_text(a));
  return core::join(lines, "\n");
}

// Text of nothing but whitespace counts as unfilled; other text is returned trimmed.
std::string invite_or_unfilled(std::string_view s) {
  auto t = core::trim(s);
  return t.empty() ? "（未填）" : std::string(t);
}

// Gives the model the facts it may quote once an interview is arranged, followed by rules that
// apply to this stage alone. A missing time, address or phone shows as "（未填）", which tells the
// model that the detail is not known.
std::string invite_followup_block(const FollowupContext& f) {
  std::string when = "（未填）";
  if (f.scheduled_at) {
    auto c = core::civil(*f.scheduled_at);
    when = std::to_string(c.year) + "-" + invite_two_digits(c.month) + "-" +
           invite_two_digits(c.day) + " " + invite_two_digits(c.hour) + ":" +
           invite_two_digits(c.minute);
  }
  // The work address wins over the location whenever it has visible text; the location is the
  // fallback, and only when both are blank does the line read "（未填）".
  std::string address =
      !core::trim(f.work_address).empty() ? f.work_address : invite_or_unfilled(f.location);
  std::string out = "# 面试已安排（候选人接受邀请后的跟进阶段）\n";
  out += "- 时间: " + when + "\n";
  out += "- 地址: " + address + "\n";
  out += "- 联系人电话: " + invite_or_unfilled(f.contact_phone) + "\n";
  // The field counts rounds already answered, so 0 is shown to the model as round 1.
  out += "- 跟进轮次: 第 " + std::to_string(f.followup_round + 1) + " 轮\n\n";
  out += "# 跟进阶段补充规则（仅当候选人已接受面试邀请时适用）\n";
  out += "- 问地点、楼层、几点到、联系电话：按上面的面试信息回答（accepted_question）。\n";
  out += "- 说会迟到 N 分钟且 N ≤ 30：表示收到，不改时间（accepted_question）。\n";
  out += "- 要改时间或来不了：propose_time。\n";
  out += "- 复杂或情绪化的诉求：accepted_question，回复说会让同事单独和您沟通。\n";
  return out;
}

}  // namespace

bool is_invite_intent(std::string_view intent) {
  for (auto i : kInviteIntents)
    if (i == intent) return true;
  return false;
}

std::string build_available_slots_text(const std::vector<invite::TimeSlot>& slots) {
  if (slots.empty()) return "（HR 未配置可面试时段，按候选人提议时间灵活处理）";
  // Weekday 0..6; the slots without weekday sort last (key 7).
  std::map<int, std::vector<std::string>> by_day;
  // Disabled slots are skipped before grouping, so a day whose slots are all disabled gets no
  // line. Within one day the ranges keep the order of the input.
  for (const auto& s : slots) {
    if (!s.enabled) continue;
    by_day[s.weekday ? *s.weekday : 7].push_back(s.start_time + "-" + s.end_time);
  }
  if (by_day.empty()) return "（HR 配置的所有时段都已禁用，按候选人提议处理）";
  std::vector<std::string> lines;
  for (const auto& [day, ranges] : by_day) {
    // The range test keeps the array index valid; key 7, the slots without a weekday, takes the
    // general label instead.
    std::string name = (day >= 0 && day < 7) ? "周" + std::string(kInviteWeekdayChars[day])
                                             : std::string("所有工作日");
    lines.push_back("- " + name + ": " + core::join(ranges, " / "));
  }
  return core::join(lines, "\n");
}

// An empty list admits every time, but a list holding only disabled slots admits none. Seconds are
// ignored and both ends count: with a slot 09:00-12:00, 12:00:45 is in and 12:01 is out.
bool is_time_in_slots(core::Timestamp t, const std::vector<invite::TimeSlot>& slots) {
  if (slots.empty()) return true;
  auto c = core::civil(t);
  const std::string hhmm = invite_two_digits(c.hour) + ":" + invite_two_digits(c.minute);
  for (const auto& s : slots) {
    if (!s.enabled) continue;
    bool day_ok = s.weekday ? *s.weekday == c.weekday : c.weekday < 5;
    // Text comparison equals time order only while slot times are written as zero-padded "HH:MM".
    if (day_ok && s.start_time <= hhmm && hhmm <= s.end_time) return true;
  }
  return false;
}

std::string format_invite_transcript(const Json& transcript) {
  std::vector<std::string> lines;
  // Anything but an array, null included, gives an empty history instead of an error.
  if (!transcript.is_array()) return "";
  for (const auto& e : transcript) {
    std::string label = json_str(e, "role") == "bot" ? "招聘小助手" : "候选人";
    lines.push_back(label + ": " + json_str(e, "text"));
  }
  return core::join(lines, "\n");
}

std::optional<core::Timestamp> parse_invite_time(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_invite_time_text(value.get_ref<const std::string&>());
}

// Strips the zone step by step until only date and clock are left, then hands the rest to the
// timestamp parser. "2026-05-10T10:00:00+08:00" and "2026-05-10T10:00:00Z" both end as 10:00 on
// that day. Trimming comes first because the "Z" test looks at the last character alone.
std::optional<core::Timestamp> parse_invite_time_text(std::string_view text) {
  std::string s(core::trim(text));
  if (s.empty()) return std::nullopt;
  if (s.back() == 'Z' || s.back() == 'z') s.pop_back();
  if (auto plus = s.find('+'); plus != std::string::npos) s.erase(plus);
  // A negative offset after the time ("...T10:00:00-05:00") is dropped the
  // same way: the wall-clock time is kept as written.
  if (s.size() > 10) {
    // The search starts at position 10 to pass the date's own hyphens at 4 and 7. In
    // "2026-05-10T10:00:00-05:00" it finds the one at 19 and keeps "2026-05-10T10:00:00"; a bare
    // date has 10 characters and never gets here.
    auto minus = s.find('-', 10);
    if (minus != std::string::npos) s.erase(minus);
  }
  // Input such as "Z" or "+08:00" has nothing left once the zone is gone.
  if (s.empty()) return std::nullopt;
  return core::parse_timestamp(s);
}

// 13 May 2026 has weekday 2 and becomes "05月13日（周三）". The remainder by 7 keeps the index inside
// the array.
std::string invite_day_label(core::Timestamp t) {
  auto c = core::civil(t);
  return invite_two_digits(c.month) + "月" + invite_two_digits(c.day) + "日（周" +
         std::string(kInviteWeekdayChars[c.weekday % 7]) + "）";
}

std::string invite_clock_text(core::Timestamp t) {
  auto c = core::civil(t);
  return invite_two_digits(c.hour) + ":" + invite_two_digits(c.minute);
}

// Works on a copy, and plain text replacement leaves the braces of the JSON sample untouched.
// Today is read on each call, so a prompt should not be kept across days.
std::string invite_intent_system_prompt(const std::vector<invite::TimeSlot>& slots) {
  std::string text(kInviteIntentSystemPrompt);
  text = core::replace_all(std::move(text), "{available_slots_text}",
                           build_available_slots_text(slots));
  return core::replace_all(std::move(text), "{today_iso}", invite_today_iso());
}

// Puts the facts first and the task last. The interview block appears only when a follow-up
// context is given, which is what brings the follow-up rules into play for the model.
std::string invite_intent_user_prompt(const Json& transcript, std::string_view candidate_name,
                                      std::string_view job_title,
                                      const std::vector<invite::Anchor>& nearby_anchors,
                                      const std::optional<FollowupContext>& followup) {
  auto or_unknown = [](std::string_view s) {
    return s.empty() ? std::string("（未知）") : std::string(s);
  };
  std::string out = "# 候选人信息\n";
  out += "- 姓名: " + or_unknown(candidate_name) + "\n";
  out += "- 应聘岗位: " + or_unknown(job_title) + "\n\n";
  if (followup) out += invite_followup_block(*followup) + "\n";
  out += "# 当前对话历史（按时间正序）\n" + format_invite_transcript(transcript) + "\n\n";
  out +=
      "# 当前还有空位的面试时段（仅供你在「需要建议替代时间」时参考，不要主动报给候选人，"
      "候选人能接受其他窗口内时间也 OK）\n" +
      invite_anchor_lines(nearby_anchors) + "\n\n";
  out += "# 任务\n解析候选人最后一句话的意图，按规则输出 JSON。\n";
  out +=
      "- 候选人提出的时间在公司可面试时段内：intent=propose_time，confirmed_time "
      "填解析出的时间。\n";
  out += "- 在时段之外：intent=propose_time，ai_reply 里建议可面试时段。\n";
  out += "- 候选人接受我方提出的时间：intent=confirm_time。";
  return out;
}

// Sends both prompts, then narrows the answer in stages: empty text, invalid JSON, missing intent,
// unknown intent. Each stage throws, so a returned object has a listed intent. Times are neither
// parsed nor checked against the slots here.
Json call_llm_for_intent(const Json& transcript, const std::vector<invite::TimeSlot>& slots,
                         std::string_view candidate_name, std::string_view job_title,
                         const std::vector<invite::Anchor>& nearby_anchors,
                         const std::optional<FollowupContext>& followup,
                         const core::CancelToken& cancel) {
  Json messages = pipeline::system_user_messages(
      invite_intent_system_prompt(slots),
      invite_intent_user_prompt(transcript, candidate_name, job_title, nearby_anchors, followup));
  ai::ChatOptions options;
  options.temperature = 0.6;
  // An answer cut off in the middle of its object by this limit is not valid JSON and ends in the
  // throw below.
  options.max_tokens = 400;
  options.json_mode = true;
  options.cancel = cancel;
  const std::string raw = ai::chat(messages, options);

  std::string_view text = core::trim(raw);
  if (text.empty()) throw std::runtime_error("LLM 返回空");
  // Keeps the full answer for the error text, because the next step may narrow the parsed text to
  // the part in braces. This is a view into raw, which must therefore outlive it.
  const std::string_view whole = text;
  const auto span = pipeline::brace_span(text);
  if (span) text = *span;
  // With exceptions switched off, a parse failure comes back as a discarded value, which lets the
  // code throw its own message.
  Json answer = Json::parse(text, nullptr, false);
  if (answer.is_discarded())
    // A short description of our own (the parser's message quotes bytes cut
    // mid-character), then the start of the answer, so that the first 100
    // characters kept for HR show what the model said.
    throw std::runtime_error(std::string("LLM 输出非 JSON: ") + (span ? "JSON 格式错误" : "不是 JSON") +
                             "; raw=" + core::utf8_prefix(std::string(whole), 200));
  // The object test must stay first, since looking up a key in an array or a number would raise
  // the JSON library's own error.
  if (!answer.is_object() || !answer.contains("intent") || answer["intent"].is_null() ||
      (answer["intent"].is_string() && answer["intent"].get<std::string>().empty()))
    throw std::runtime_error("LLM 输出缺 intent: " + dump_python(answer));
  // An intent of another type is turned to text only so that the next check can name it: a number
  // 5 is rejected as "5".
  const std::string intent = answer["intent"].is_string() ? answer["intent"].get<std::string>()
                                                          : dump_python(answer["intent"]);
  if (!is_invite_intent(intent)) throw std::runtime_error("intent 非法: " + intent);
  // Fills the optional keys so callers can read them without testing for presence. Null is a valid
  // "no time" for the two dates, while null texts become empty strings.
  if (!answer.contains("confirmed_time")) answer["confirmed_time"] = nullptr;
  if (!answer.contains("desired_date")) answer["desired_date"] = nullptr;
  if (!answer.contains("ai_reply") || answer["ai_reply"].is_null()) answer["ai_reply"] = "";
  if (!answer.contains("ai_reasoning") || answer["ai_reasoning"].is_null())
    answer["ai_reasoning"] = "";
  return answer;
}

}  // namespace korvana::domains::hr::invite
