// The value vocabularies of the HR tables: the words stored in status,
// stage, type and action columns, with the ranks that writers compare.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace korvana::domains::hr {

struct RankedWord {
  std::string_view word;
  int rank;
};

// ---- interactions.status ----
// A pushed status never lowers the rank (a null status ranks 0).
inline constexpr std::array<RankedWord, 18> kInteractionStatuses = {{
    {"new", 1},
    {"discovered", 1},
    {"greeted", 2},
    {"replied", 3},
    {"resume_requested", 4},
    {"resume_received", 5},
    {"profiling", 6},
    {"evaluated", 7},
    {"screening_sent", 8},
    {"screening_pass", 9},
    {"screening_fail", 9},
    {"rejected", 10},
    {"skipped_scope_mismatch", 10},
    {"redirected_to_real_job", 10},
    {"awaiting_hr", 10},
    {"needs_human_followup", 10},
    {"hard_filter_rejected", 10},
    {"resume_pooled", 10},
}};
// The states that stop automation until HR resolves them (a row whose
// wait_action is "escalate" counts as blocked too).
inline constexpr std::array<std::string_view, 4> kBlockedStatuses = {
    "awaiting_hr", "needs_human_followup", "skipped_scope_mismatch", "redirected_to_real_job"};
inline constexpr std::string_view kWaitActionEscalate = "escalate";
inline constexpr std::array<std::string_view, 3> kWaitActions = {"escalate", "remind", "abandon"};
inline constexpr std::array<std::string_view, 5> kAiRecommendations = {
    "strong_yes", "yes", "neutral", "no", "strong_no"};
inline constexpr std::array<std::string_view, 4> kHrFinalDecisions = {"hire", "reject", "pending",
                                                                      "dropped"};

// Rank of an interaction status: 0 for null/empty, nothing for an unknown word.
std::optional<int> interaction_status_rank(std::optional<std::string_view> status);
// True for the four blocked states or an "escalate" wait.
bool is_blocked(std::string_view status, std::string_view wait_action = {});

// ---- candidates.source ----
inline constexpr std::array<std::string_view, 5> kCandidateSources = {"boss", "recommend", "mail",
                                                                      "upload", "exam_walk_in"};

// ---- data_id: the forms of the candidate key ----
// The chat list's candidates are keyed by the recruiting site's id as it is
// (source "boss"); every other channel marks its keys with a prefix.
inline constexpr std::string_view kRecommendIdPrefix = "geek:";  // + the feed card's site id
// + mail uid "-" name (client intake), or + name (server mail sync)
inline constexpr std::string_view kMailIdPrefix = "mail:";
inline constexpr std::string_view kMailUidIdPrefix = "mail:u";          // + mail uid, no name known
inline constexpr std::string_view kSelfApplyIdPrefix = "mail:sa:";      // + sender address
inline constexpr std::string_view kSelfApplyUidIdPrefix = "mail:sa:u";  // + mail uid
inline constexpr std::string_view kUploadIdPrefix = "upload:";          // + kRandomIdHexLength hex
inline constexpr std::string_view kExamWalkInIdPrefix = "exam:";        // + kRandomIdHexLength hex
// Lower-case hexadecimal characters of a random UUID after "upload:"/"exam:".
inline constexpr std::size_t kRandomIdHexLength = 12;

struct DataIdForm {
  std::string_view prefix;
  std::string_view source;  // candidates.source of such keys
};
// The prefixed forms, a longer prefix before any shorter prefix of it, so
// the first match names the form.
inline constexpr std::array<DataIdForm, 5> kDataIdForms = {{
    {kRecommendIdPrefix, "recommend"},
    {kSelfApplyIdPrefix, "mail"},
    {kMailIdPrefix, "mail"},
    {kUploadIdPrefix, "upload"},
    {kExamWalkInIdPrefix, "exam_walk_in"},
}};

// ---- candidate_work_pool ----
inline constexpr std::array<RankedWord, 11> kPoolStages = {{
    {"discovered", 0},
    {"greeted", 1},
    {"resume_requested", 2},
    {"resume_received", 3},
    {"profiling", 4},
    {"evaluated", 5},
    {"invite_sent", 6},
    {"invite_replied", 7},
    {"interview_scheduled", 8},
    {"interview_done", 9},
    {"closed", 10},
}};
// Nothing for an unknown stage.
std::optional<int> pool_stage_rank(std::string_view stage);
inline constexpr std::array<std::string_view, 3> kHrIntents = {"unknown", "interested",
                                                               "no_interest"};
inline constexpr std::array<std::string_view, 2> kPoolNextActions = {"send_invite", "close"};
inline constexpr std::array<std::string_view, 4> kPriorityTiers = {"P1", "P2", "P3", "P4"};
inline constexpr std::array<std::string_view, 2> kCloseReasons = {"no_interest", "completed"};

// ---- events.event_type ----
inline constexpr std::array<std::string_view, 25> kEventTypes = {
    "rpa_action_executed",
    "ai_decision_made",
    "stage_transitioned",
    "clarification_asked",
    "human_takeover_requested",
    "hard_filter_rejected",
    "block_resolved",
    "boss_interview_state_synced",
    "reply_skipped_off_topic",
    "candidate_message",
    "task_notification",
    "interview_invite_email",
    "interview_auto_booked",
    "resume_requeued",
    "hr_takeover",
    "hr_release_ai",
    "hr_test_send",
    "accept_encrypted_resume_success",
    "profile_retry",
    "rpa_interrupted",
    "candidate_pushed_resume_card",
    "candidate_invite_accepted",
    "candidate_invite_declined",
    "candidate_invite_reschedule",
    "candidate_interview_arrived",
};
inline constexpr std::array<std::string_view, 3> kEventTargets = {"interaction", "interview",
                                                                  "hard_filter"};

// ---- candidate_messages.role ----
inline constexpr std::array<std::string_view, 3> kMessageRoles = {"candidate", "bot", "system"};

// ---- action_log.action ----
// Fixed names; replies and clarifying questions use the prefixes below.
inline constexpr std::array<std::string_view, 10> kActionNames = {
    "send_greeting",   "send_screening", "send_invite_interview",   "send_rejection",
    "send_resume_ack", "request_resume", "accept_encrypted_resume", "click_candidate",
    "active_greeting", "send_message"};
inline constexpr std::string_view kActionReplyPrefix = "send_reply_";  // + message hash
inline constexpr std::string_view kActionClarifyPrefix = "clarify_";   // + 1-based number
inline constexpr std::string_view kDetailDetectedExisting = "DETECTED_EXISTING";
inline constexpr std::string_view kDetailDedupContentPrefix = "DEDUP_CONTENT:";

// ---- job_title_mapping.source ----
inline constexpr std::array<std::string_view, 3> kTitleMappingSources = {"manual", "ai",
                                                                         "ai_unsure"};

// ---- pending_action ----
inline constexpr std::array<std::string_view, 5> kPendingActionStatuses = {
    "pending", "running", "done", "failed", "needs_payment"};
inline constexpr std::array<std::string_view, 14> kPendingActionTypes = {
    "publish_job",
    "edit_published_job",
    "process_candidates",
    "process_one_candidate",
    "scan_inbound",
    "scan_state_bundle",
    "accept_encrypted_resume",
    "open_candidate",
    "fetch_resume_pdf",
    "send_rejection",
    "send_greeting",
    "request_resume",
    "confirm_prepared_invite_rpa",
    "send_invite_interview_rpa",
};
inline constexpr std::string_view kBrowserActionPrefix = "browser.";
inline constexpr std::array<std::string_view, 9> kBrowserActions = {
    "scan", "type", "batch", "click", "scroll", "navigate", "read_dom", "wait_for", "screenshot"};
inline constexpr int kDefaultActionPriority = 100;
inline constexpr std::string_view kJobTargetPrefix = "job:";
inline constexpr std::string_view kBatchTargetPrefix = "batch:";

// ---- agent_runs ----
inline constexpr std::array<std::string_view, 5> kAgentRunTriggers = {
    "hr_adhoc", "inbound", "scheduled", "no_show_check", "boss_poll_remote"};
inline constexpr std::array<std::string_view, 7> kAgentRunStatuses = {
    "running", "done", "failed", "max_turns_reached", "llm_error", "cancelled", "skipped_debounce"};

// ---- interview_record ----
inline constexpr std::array<std::string_view, 7> kInterviewStatuses = {
    "scheduled", "exam_done",    "interview_active",   "completed",
    "cancelled", "needs_review", "rejected_after_exam"};
inline constexpr std::array<std::string_view, 3> kInvitationChannels = {"boss", "email", "manual"};
inline constexpr std::array<std::string_view, 9> kInvitationStatuses = {
    "pending",   "prepared", "sent",       "accepted",    "declined",
    "cancelled", "arrived",  "rpa_failed", "needs_review"};
inline constexpr std::array<std::string_view, 3> kAsrStatuses = {"streaming", "done", "failed"};

// ---- interview_score_event ----
inline constexpr std::array<std::string_view, 4> kScoreEventKinds = {
    "realtime_update", "round_reconcile", "final_calibration", "manual_override"};
inline constexpr std::string_view kScoreEventApplied = "applied";
inline constexpr std::array<std::string_view, 2> kScoreActors = {"ai", "hr"};

// ---- auto_invite_rules / auto_process_settings ----
inline constexpr std::string_view kAutoModeName = "__auto_mode__";
inline constexpr std::string_view kActiveGreetingName = "__active_greeting__";
inline constexpr std::array<std::string_view, 2> kInviteSendModes = {"direct", "prepared"};
inline constexpr std::array<std::string_view, 2> kInviteModes = {"quick", "slow"};
inline constexpr std::array<std::string_view, 3> kQuickTiers = {"T1", "T2", "T3"};
inline constexpr std::array<int, 4> kRuleIntervals = {10, 15, 30, 60};

// ---- auto_invite_sessions.status ----
inline constexpr std::array<std::string_view, 14> kSessionStatuses = {
    "initiated",           "waiting_reply",
    "time_proposed",       "asking_decline_reason",
    "rescheduling",        "accepted_followup",
    "interview_created",   "human_takeover",
    "human_takeover_done", "ended_human_takeover",
    "ended_no_interest",   "ended_completed",
    "abandoned",           "failed"};
// A session in one of these states is not active (frees the candidate).
inline constexpr std::array<std::string_view, 7> kInactiveSessionStatuses = {
    "abandoned",         "failed",
    "interview_created", "human_takeover_done",
    "ended_no_interest", "ended_human_takeover",
    "ended_completed"};
bool is_active_session_status(std::string_view status);

// ---- available_time_slots ----
inline constexpr std::string_view kSlotNoteMorning = "上午";
inline constexpr std::string_view kSlotNoteAfternoon = "下午";
inline constexpr int kSaturday = 5;

// ---- boss_accounts.status ----
inline constexpr std::array<std::string_view, 5> kBossAccountStatuses = {
    "ok", "expired", "pending_login", "quota_exhausted", "archived"};
// Live accounts are bound by the owner's unique index.
bool is_live_account_status(std::string_view status);

// ---- exams ----
inline constexpr std::array<std::string_view, 8> kExamTestTypes = {
    "combined", "combined_full", "crt", "mbti", "holland", "essay", "promotion", "custom"};
inline constexpr std::array<std::string_view, 2> kExamSubjectTypes = {"candidate", "employee"};
inline constexpr std::array<std::string_view, 3> kPromotionDecisions = {"approved", "deferred",
                                                                        "rejected"};
inline constexpr std::array<std::string_view, 4> kPromotionPaperStatuses = {
    "draft", "reviewing", "degraded", "published"};
inline constexpr std::array<std::string_view, 4> kConsentEvents = {"opened", "general", "sensitive",
                                                                   "submitted"};
inline constexpr std::array<std::string_view, 4> kMbtiDimensions = {"EI", "SN", "TF", "JP"};
inline constexpr std::array<std::string_view, 6> kHollandTypes = {"R", "I", "A", "S", "E", "C"};

}  // namespace korvana::domains::hr
