// The hint sentences that tell a candidate run why it was started; they
// follow the candidate line of the user query.
#pragma once

namespace korvana::agent_service {

inline constexpr const char* kTriggerHintInbound =
    "这是【候选人刚发了消息】。对话 timeline 已在上方装好, 据此决定怎么回, 无需重复拉消息。";

inline constexpr const char* kTriggerHintScheduled =
    "这是【主动 tick】：到了之前用 schedule.followup_in "
    "约定的时间被唤醒。现场态和历史已在上方装好，"
    "无需再查库或扫描 BOSS。没有推进信号时，默认什么都不做，或用 schedule.followup_in "
    "顺延，不要打扰候选人；但如果 Pool.next_action 是系统已决定、尚未执行的主动动作（例如 "
    "send_invite），那就是待推进的进展，不适用“默认不做”，应按该阶段的 skill 把这一步执行掉。";

inline constexpr const char* kTriggerHintNoShow =
    "面试预约时间已过且候选人未到(no-show)。按 hr-invite-handle-no-show 处理：温和催1次 / "
    "已催过且超 "
    "2h 无回应 → 转 ended_no_show + 通知 HR。";

}  // namespace korvana::agent_service
