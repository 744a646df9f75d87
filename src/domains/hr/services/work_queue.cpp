/*
 * Places a candidate in the HR work queue by running an ordered list of rules in which the first
 * match wins. classify_work_queue boils the JSON rows down to WorkQueueFacts,
 * work_queue_stage_index turns those into a position in the stage table, and that position picks
 * both the stage key and its action list. The stage table, the resolved indexes and the action
 * lists are function-local statics, each built on first use from the ones before it. The rules
 * refer to stages by index, while the outside sees the string key.
 */
#include "src/domains/hr/services/work_queue.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "src/core/text.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"

namespace korvana::domains::hr::services {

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

// A missing key reads as null and so counts as empty. Text is judged as text and not parsed, so a
// stored string "{}" is filled while an empty JSON object is not.
bool work_queue_filled(const Json& row, const char* key) {
  const Json& v = row.value(key, Json());
  if (v.is_null()) return false;
  if (v.is_string()) return !core::trim(v.get<std::string>()).empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

namespace {

// Compares characters through string_view, since == on two const char* would compare addresses.
// With the table as it stands, "awaiting_eval" gives 5.
int stage_index_of(const char* key) {
  const auto& all = work_queue_stages();
  for (size_t i = 0; i < all.size(); ++i)
    if (std::string_view(all[i].key) == key) return static_cast<int>(i);
  throw std::logic_error(std::string("unknown stage ") + key);
}

// Looks up each position by key, so table rows can be reordered without touching the rules. A key
// renamed only in the table throws when this is first built.
struct StageIndexes {
  int needs_followup = stage_index_of("needs_followup");
  int awaiting_hr = stage_index_of("awaiting_hr");
  int drift = stage_index_of("drift");
  int needs_attention = stage_index_of("needs_attention");
  int awaiting_resume = stage_index_of("awaiting_resume");
  int awaiting_eval = stage_index_of("awaiting_eval");
  int awaiting_booking = stage_index_of("awaiting_booking");
  int awaiting_exam = stage_index_of("awaiting_exam");
  int awaiting_decision = stage_index_of("awaiting_decision");
  int awaiting_transcript = stage_index_of("awaiting_transcript");
  int awaiting_stage3 = stage_index_of("awaiting_stage3");
  int awaiting_final_decision = stage_index_of("awaiting_final_decision");
  int pending_review = stage_index_of("pending_review");
};
const StageIndexes& stage_indexes() {
  static const StageIndexes indexes;
  return indexes;
}

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

int work_queue_stage_index(const WorkQueueFacts& f,
                           const std::function<bool()>& has_profile_signals) {
  const StageIndexes& s = stage_indexes();
  if (is_one_of(f.decision, {"hire", "reject", "dropped"})) return kWorkQueueClosed;
  if (f.status == status::kResumePooled) return kWorkQueueClosed;
  // Comes before the block check: a candidate marked "pending" whose status is also a blocking one
  // lands in pending_review.
  if (f.decision == "pending") return s.pending_review;
  // awaiting_hr is the fallback, so a status newly accepted by is_blocked goes there until it gets
  // its own branch.
  if (is_blocked(f.status)) {
    return f.status == status::kNeedsHumanFollowup    ? s.needs_followup
           : f.status == status::kRedirectedToRealJob ? s.drift
                                                      : s.awaiting_hr;
  }
  if (f.has_latest) {
    const std::string_view iv = f.latest_status;
    if (iv == "scheduled") return s.awaiting_exam;
    if (iv == "exam_done") return s.awaiting_decision;
    // An active interview that already has a transcript falls through to the next test and is
    // treated like a completed one. "completed" itself never waits for a transcript.
    if (iv == "interview_active" && !f.latest_transcript) return s.awaiting_transcript;
    if (iv == "completed" || iv == "interview_active")
      return f.stage3 ? s.awaiting_final_decision : s.awaiting_stage3;
    if (iv == "cancelled" || iv == "rejected_after_exam") return kWorkQueueClosed;
    // Catches every other interview status, an empty one included, so an unexpected value stays
    // visible in the queue.
    return s.needs_attention;
  }
  // The probe runs at most once, and only for candidates that no earlier rule settled.
  if (!has_profile_signals()) {
    if (f.status == status::kResumeReceived) return s.awaiting_eval;
    return s.awaiting_resume;
  }
  return s.awaiting_booking;
}

const std::vector<std::string>& work_queue_action_keys(int stage_index) {
  static const std::vector<std::vector<std::string>> keys = [] {
    const StageIndexes& s = stage_indexes();
    // Every stage starts with view_candidate alone; the assignments below replace the whole list,
    // so each must name view_candidate again.
    std::vector<std::vector<std::string>> k(work_queue_stages().size(), {"view_candidate"});
    for (int blocked : {s.needs_followup, s.drift, s.awaiting_hr})
      k[blocked] = {"resolve_block", "mark_dropped", "view_candidate"};
    k[s.pending_review] = {"mark_hire", "mark_reject", "view_candidate"};
    k[s.awaiting_decision] = {"enter_1on1", "reject_after_exam", "view_exam_board", "view_candidate"};
    k[s.awaiting_stage3] = {"trigger_stage3", "view_candidate"};
    k[s.awaiting_final_decision] = {"mark_hire", "mark_reject", "mark_pending", "view_candidate"};
    k[s.awaiting_booking] = {"book_interview", "view_candidate"};
    return k;
  }();
  // kWorkQueueClosed (-1) becomes a huge size_t here and at() throws std::out_of_range, so callers
  // must rule out closed first.
  return keys.at(static_cast<size_t>(stage_index));
}

WorkQueueClass classify_work_queue(const Json& inter, const std::vector<Json>& records,
                                   const std::function<bool()>& has_profile_signals) {
  const Json* latest = nullptr;
  for (const Json& r : records) {
    // Later records overwrite earlier ones: "scheduled" followed by "needs_review" leaves the
    // scheduled one. If all are "needs_review", latest stays null and the candidate is treated as
    // having no interview.
    if (json_str(r, "status") != "needs_review") latest = &r;
  }
  // These named strings own the text that the string_view members of facts point to, so they must
  // live until work_queue_stage_index returns.
  const std::string decision = json_str(inter, "hr_final_decision");
  const std::string status = json_str(inter, "status");
  const std::string latest_status = latest ? json_str(*latest, "status") : std::string();
  WorkQueueFacts facts;
  facts.status = status;
  facts.decision = decision;
  facts.stage3 = work_queue_filled(inter, "stage3_analysis_json");
  facts.has_latest = latest != nullptr;
  facts.latest_status = latest_status;
  facts.latest_transcript = latest && work_queue_filled(*latest, "transcript_text");
  const int index = work_queue_stage_index(facts, has_profile_signals);
  // Must precede the table access below, which -1 would overrun. A closed result carries no
  // actions and a null interview, even when records exist.
  if (index == kWorkQueueClosed) return {"closed"};
  const std::string key = work_queue_stages()[static_cast<size_t>(index)].key;
  // latest is not null when dereferenced, because awaiting_transcript is returned only when
  // has_latest is set.
  return {key, work_queue_action_keys(index), latest,
          index == stage_indexes().awaiting_transcript ? latest->value("match_code", Json())
                                                       : Json()};
}

Json work_queue_flow_stage(const std::string& stage, const Json& inter) {
  if (stage == "awaiting_hr") return "澄清/邀约环节";
  if (stage == "drift") return "岗位改派核对";
  if (stage == "needs_attention") return "面试记录状态";
  if (stage != "needs_followup") return nullptr;
  // Checked top to bottom, first filled time wins: a row with both greeted_at and
  // resume_requested_at gives "索要简历", not the greeting label.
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
