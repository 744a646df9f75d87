#include "src/domains/hr/services/work_queue.hpp"

#include <algorithm>
#include <stdexcept>

#include "src/core/text.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"

namespace korvana::domains::hr::services {

namespace {

bool work_queue_in(const std::string& v, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}

}  // namespace

const std::vector<WorkQueueStage>& work_queue_stages() {
  static const std::vector<WorkQueueStage> stages = {
      {"needs_followup", "RPA 中断待跟进", "urgent", "RPA 处理中断，人工核对 + 接手"},
      {"awaiting_hr", "待 HR 介入", "urgent", "澄清/邀约异常，需 HR 处理"},
      {"drift", "跨岗位偏移待核对", "urgent", "候选人被改派，确认归属"},
      {"needs_attention", "面试状态异常", "urgent", "面试记录状态异常，请核对"},
      {"awaiting_resume", "等候选人发简历", "waiting", "候选人未回，等他发简历"},
      {"awaiting_eval", "AI 画像中", "waiting", "AI 分析进行中"},
      {"awaiting_booking", "待预约面试", "pending", "审阅画像 + 预约面试"},
      {"awaiting_exam", "已预约·等到场", "waiting", "等候选人到场扫码答题"},
      {"awaiting_decision", "测评完·待决策", "urgent", "HR 决策是否进入 1:1 面试"},
      {"awaiting_transcript", "1:1 中·等转写", "waiting", "等面试实时转写录入"},
      {"awaiting_stage3", "待综合分析", "pending", "生成最终建议"},
      {"awaiting_final_decision", "待最终决定", "pending", "HR 录用 / 拒绝 / 待定"},
      {"pending_review", "已待定·可改判", "pending", "HR 已标待定，可改录用/拒绝"},
  };
  return stages;
}

const WorkQueueStage& work_queue_stage(const std::string& key) {
  for (const auto& s : work_queue_stages()) {
    if (key == s.key) return s;
  }
  throw std::logic_error("unknown stage " + key);
}

bool work_queue_blocked(const std::string& status) { return is_blocked(status); }

bool work_queue_filled(const Json& row, const char* key) {
  const Json& v = row.value(key, Json());
  if (v.is_null()) return false;
  if (v.is_string()) return !core::trim(v.get<std::string>()).empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

WorkQueueClass classify_work_queue(const Json& inter, const std::vector<Json>& records,
                                   const std::function<bool()>& has_profile_signals) {
  const Json* latest = nullptr;
  for (const Json& r : records) {
    if (json_str(r, "status") != "needs_review") latest = &r;
  }
  const std::string decision = json_str(inter, "hr_final_decision");
  const std::string status = json_str(inter, "status");
  if (work_queue_in(decision, {"hire", "reject", "dropped"})) return {"closed"};
  if (status == status::kResumePooled) return {"closed"};
  if (decision == "pending") {
    return {"pending_review", {"mark_hire", "mark_reject", "view_candidate"}, latest};
  }
  if (work_queue_blocked(status)) {
    std::string stage = status == status::kNeedsHumanFollowup    ? "needs_followup"
                        : status == status::kRedirectedToRealJob ? "drift"
                                                                 : "awaiting_hr";
    return {stage, {"resolve_block", "mark_dropped", "view_candidate"}, latest};
  }
  if (latest) {
    const std::string iv = json_str(*latest, "status");
    const bool transcript = work_queue_filled(*latest, "transcript_text");
    if (iv == "scheduled") return {"awaiting_exam", {"view_candidate"}, latest};
    if (iv == "exam_done") {
      return {"awaiting_decision",
              {"enter_1on1", "reject_after_exam", "view_exam_board", "view_candidate"},
              latest};
    }
    if (iv == "interview_active" && !transcript) {
      return {"awaiting_transcript", {"view_candidate"}, latest, latest->value("match_code", Json())};
    }
    if (iv == "completed" || iv == "interview_active") {
      if (!work_queue_filled(inter, "stage3_analysis_json")) {
        return {"awaiting_stage3", {"trigger_stage3", "view_candidate"}, latest};
      }
      return {"awaiting_final_decision",
              {"mark_hire", "mark_reject", "mark_pending", "view_candidate"},
              latest};
    }
    if (iv == "cancelled" || iv == "rejected_after_exam") return {"closed"};
    return {"needs_attention", {"view_candidate"}, latest};
  }
  if (!has_profile_signals()) {
    if (status == status::kResumeReceived) return {"awaiting_eval", {"view_candidate"}};
    return {"awaiting_resume", {"view_candidate"}};
  }
  return {"awaiting_booking", {"book_interview", "view_candidate"}};
}

Json work_queue_flow_stage(const std::string& stage, const Json& inter) {
  if (stage == "awaiting_hr") return "澄清/邀约环节";
  if (stage == "drift") return "岗位改派核对";
  if (stage == "needs_attention") return "面试记录状态";
  if (stage != "needs_followup") return nullptr;
  const std::pair<const char*, const char*> steps[] = {{"screening_sent_at", "初筛答题"},
                                                       {"resume_received_at", "画像评估"},
                                                       {"resume_requested_at", "索要简历"},
                                                       {"greeted_at", "打招呼后等回复"}};
  for (const auto& [key, label] : steps) {
    if (inter.is_object() && work_queue_filled(inter, key)) return label;
  }
  return "初次接触";
}

}  // namespace korvana::domains::hr::services
