/*
 * Formats the clock, the scene record and the conversation timeline as prompt text. The block
 * builders share two value forms: prompt_value leaves text bare, while prompt_literal quotes it,
 * and scene values and timeline texts go through the quoted form. The scene and timeline builders
 * work from their arguments alone; the now header also reads the clock and the active-hours gate,
 * and carries on when that gate throws.
 */
#include "src/agent_service/prompt_blocks.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <exception>

#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/services/interview_slot.hpp"

namespace korvana::agent_service {

namespace {

std::shared_ptr<spdlog::logger> prompt_blocks_log() {
  return core::logger("src.agent_service.prompt_blocks");
}

// Line breaks turned into spaces, then trimmed.
std::string prompt_one_line(std::string_view text) {
  // Each break becomes one space, so "\r\n" in the middle of a text leaves two.
  std::string out(text);
  for (char& ch : out) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return std::string(core::trim(out));
}

// Left-aligned in `width` code points (longer text is kept whole).
std::string prompt_pad(const std::string& text, size_t width) {
  // Measured in code points, because a byte count would pad Chinese text too little. The
  // comparison also keeps the unsigned subtraction from wrapping.
  const size_t n = core::utf8_length(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

std::string prompt_timeline_time(const Json& ts) {
  if (ts.is_string()) {
    if (auto t = core::parse_timestamp(ts.get<std::string>())) {
      const core::CivilTime c = core::civil(*t);
      return fmt::format("{:02d}-{:02d} {:02d}:{:02d}", c.month, c.day, c.hour, c.minute);
    }
  }
  return "\?\?-\?\? \?\?:\?\?";
}

constexpr const char* kPromptTimelineHeader =
    "以下是该候选人的完整会话时间线（候选人消息、BOSS 站内事件、阶段流转，按时间先后排列）。"
    "请结合历史记录和现场态判断下一步动作，不要重复已经做过的事；"
    "若候选人推送了附件简历卡片而时间线里没有对应的接收成功事件，应调用 "
    "boss.accept_encrypted_resume 接收。";

constexpr const char* kPromptSceneDegradedNote =
    "本轮未能拿到候选人在 BOSS 上的真实状态（简历、对话、邀约、阶段、时间戳均未知）。"
    "现场态缺失期间禁止任何对外发送动作（打招呼、求简历、发消息、发邀约卡、发面试卡），"
    "本轮什么都不要做，等待下一轮；你可以自行调用 boss.scan_state_bundle 重试获取现场态，"
    "若仍然缺失，直接给出最终答复，说明因现场态缺失本轮未做任何动作。";

constexpr const char* kPromptSceneHardRule =
    "硬规则生效中：has_pending_encrypted 为 True 时发消息工具会被拒绝；"
    "看到待接收的附件简历卡片时，先调用 boss.accept_encrypted_resume。";

}  // namespace

std::string prompt_value(const Json& value) {
  if (value.is_null()) return kMissingValue;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Integers are written apart from floats so that they get no decimal part and large ones do not
  // lose digits through a double.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return core::format_float(value.get<double>());
  return dump_python(value);
}

std::string prompt_literal(const Json& value) {
  // A null prints as a bare None, whereas the text "None" comes out in quotes, so the two stay
  // distinct.
  if (value.is_null()) return kMissingValue;
  return dump_python(value);
}

const char* weekday_cn(int weekday) {
  static constexpr std::array<const char*, 7> kNames = {"周一", "周二", "周三", "周四",
                                                        "周五", "周六", "周日"};
  // The double modulo brings any number into 0..6: -1 gives (-1 + 7) % 7 = 6, Sunday, and 7 gives
  // Monday.
  return kNames[static_cast<size_t>(((weekday % 7) + 7) % 7)];
}

Json InterviewSlotSuggestion::to_json() const {
  return Json{{"date", date},
              {"start_time", start_time},
              {"end_time", end_time},
              {"weekday_cn", weekday_cn},
              {"lead_hours", lead_hours}};
}

InterviewSlotSuggestion suggest_interview_slot(core::Timestamp now_cn) {
  const domains::hr::services::InterviewSlot slot =
      domains::hr::services::suggest_interview_slot(now_cn);
  // Filled by position, so this order must follow the member order of InterviewSlotSuggestion.
  return {slot.date, slot.start_time, slot.end_time, weekday_cn(slot.weekday), slot.lead_hours};
}

std::string build_now_header_text() {
  // Read once, so the printed time and the slot's lead hours refer to the same moment.
  const core::Timestamp now = core::now_cn();
  const core::CivilTime c = core::civil(now);
  // Set before the try: when the check throws, the gate keeps this value and the header reports it
  // as open.
  bool open = true;
  try {
    open = domains::hr::repo::in_active_hours();
  } catch (const std::exception& e) {
    prompt_blocks_log()->warn("[agent_runner] in_active_hours 判定失败，按放行处理: {}", e.what());
  }
  const InterviewSlotSuggestion slot = suggest_interview_slot(now);
  std::string out =
      fmt::format("当前真实时间(中国时区 +08:00): {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} ({})\n",
                  c.year, c.month, c.day, c.hour, c.minute, c.second, weekday_cn(c.weekday));
  out += std::string("active_hours_open: ") + (open ? "是" : "否") + " (系统判定的可操作时段——" +
         (open ? "放行,正常推进对外动作" : "不放行,不生成对外消息") +
         "; **以此值为准,不要自己按钟点判断工作时段**)\n";
  out += fmt::format(
      "推荐面试场次(调 boss.send_invite 且未指定时间时直接用): date={}({}) start_time={} "
      "end_time={} 距当前{:.1f}h(≥6h lead)",
      slot.date, slot.weekday_cn, slot.start_time, slot.end_time, slot.lead_hours);
  return out;
}

std::string format_scene_for_prompt(const Json& scene) {
  if (!scene.is_object() || scene.empty()) return "";
  // A degraded scene yields the warning alone; its other keys are left out, so the model sees no
  // partial state.
  if (json_bool(scene, "scan_degraded")) {
    const std::string reason = json_str(scene, "degrade_reason", "pre_assembly_scan_failed");
    // The default above serves an absent reason; this test covers one that is present but empty.
    return "⚠️ 现场态获取失败(降级 · " +
           (reason.empty() ? "pre_assembly_scan_failed" : reason) +
           "): " + kPromptSceneDegradedNote;
  }
  std::string out = "BOSS 现场态 (装配前 scan 拿到, 真态):";
  for (const auto& [key, value] : scene.items()) {
    out += "\n  " + key + " = " + prompt_literal(value);
  }
  out += "\n";
  out += kPromptSceneHardRule;
  return out;
}

std::string format_timeline_for_prompt(const std::vector<Json>& timeline) {
  if (timeline.empty()) return "";
  std::string out = kPromptTimelineHeader;
  for (const Json& item : timeline) {
    const std::string time = prompt_timeline_time(item.value("ts", Json()));
    if (json_str(item, "kind") == "event") {
      const std::string type = json_str(item, "event_type", "?");
      // Flattened, then cut to 80 characters, and quoted last, so the cut cannot remove the
      // closing quote.
      const std::string payload = core::utf8_prefix(prompt_one_line(json_str(item, "text")), 80);
      out += "\n[" + time + "] " + (json_bool(item, "success") ? "✓" : "✗") +
             " event=" + prompt_pad(type.empty() ? "?" : type, 30) + " " +
             prompt_literal(Json(payload));
    } else {
      // Every kind other than "event" is treated as a message. Its text is flattened and quoted
      // but, unlike an event's, not shortened.
      const std::string role = json_str(item, "role", "?");
      out += "\n[" + time + "] " + prompt_pad(role.empty() ? "?" : role, 10) + " " +
             prompt_literal(Json(prompt_one_line(json_str(item, "text"))));
    }
  }
  return out;
}

}  // namespace korvana::agent_service
