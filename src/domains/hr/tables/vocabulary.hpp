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
// The status words by name (`status::kResumeReceived`); the words are what
// the column, the API and the client push carry.
namespace status {
inline constexpr std::string_view kNew = "new";
inline constexpr std::string_view kDiscovered = "discovered";
inline constexpr std::string_view kGreeted = "greeted";
inline constexpr std::string_view kReplied = "replied";
inline constexpr std::string_view kResumeRequested = "resume_requested";
inline constexpr std::string_view kResumeReceived = "resume_received";
inline constexpr std::string_view kProfiling = "profiling";
inline constexpr std::string_view kEvaluated = "evaluated";
inline constexpr std::string_view kScreeningSent = "screening_sent";
inline constexpr std::string_view kScreeningPass = "screening_pass";
inline constexpr std::string_view kScreeningFail = "screening_fail";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kSkippedScopeMismatch = "skipped_scope_mismatch";
inline constexpr std::string_view kRedirectedToRealJob = "redirected_to_real_job";
inline constexpr std::string_view kAwaitingHr = "awaiting_hr";
inline constexpr std::string_view kNeedsHumanFollowup = "needs_human_followup";
inline constexpr std::string_view kHardFilterRejected = "hard_filter_rejected";
inline constexpr std::string_view kResumePooled = "resume_pooled";
// Not a rank of the table: an HR decision that older rows carry as a
// status; it closes the candidate like "rejected".
inline constexpr std::string_view kDropped = "dropped";
}  // namespace status

// The one rank table of interaction statuses. A status never lowers the
// rank (a null or empty status ranks 0); see status_move_allowed.
inline constexpr std::array<RankedWord, 18> kInteractionStatuses = {{
    {status::kNew, 1},
    {status::kDiscovered, 1},
    {status::kGreeted, 2},
    {status::kReplied, 3},
    {status::kResumeRequested, 4},
    {status::kResumeReceived, 5},
    {status::kProfiling, 6},
    {status::kEvaluated, 7},
    {status::kScreeningSent, 8},
    {status::kScreeningPass, 9},
    {status::kScreeningFail, 9},
    {status::kRejected, 10},
    {status::kSkippedScopeMismatch, 10},
    {status::kRedirectedToRealJob, 10},
    {status::kAwaitingHr, 10},
    {status::kNeedsHumanFollowup, 10},
    {status::kHardFilterRejected, 10},
    {status::kResumePooled, 10},
}};
// The states that stop automation until HR resolves them (a row whose
// wait_action is "escalate" counts as blocked too).
inline constexpr std::array<std::string_view, 4> kBlockedStatuses = {
    status::kAwaitingHr, status::kNeedsHumanFollowup, status::kSkippedScopeMismatch,
    status::kRedirectedToRealJob};
inline constexpr std::string_view kWaitActionEscalate = "escalate";
inline constexpr std::array<std::string_view, 3> kWaitActions = {"escalate", "remind", "abandon"};
inline constexpr std::array<std::string_view, 5> kAiRecommendations = {
    "strong_yes", "yes", "neutral", "no", "strong_no"};
inline constexpr std::array<std::string_view, 4> kHrFinalDecisions = {"hire", "reject", "pending",
                                                                      "dropped"};

// Rank of an interaction status: 0 for null/empty, nothing for an unknown word.
std::optional<int> interaction_status_rank(std::optional<std::string_view> status);
// The rank rule every automatic status writer follows: `to` may replace the
// stored `from` when it ranks at least as high (a move within one rank is
// taken). A word outside the table ranks 0 on either side: it never replaces
// a ranked status, and a stored one gives way to any move. Deliberate moves
// back (HR releasing a block, requeueing a pooled resume, a conversation
// that starts over on the site) do not ask this.
bool status_move_allowed(std::optional<std::string_view> from, std::string_view to);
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
// The pool stage words by name (`stage::kInviteSent`); several share the
// spelling of an interaction status but belong to current_stage.
namespace stage {
inline constexpr std::string_view kDiscovered = "discovered";
inline constexpr std::string_view kGreeted = "greeted";
inline constexpr std::string_view kResumeRequested = "resume_requested";
inline constexpr std::string_view kResumeReceived = "resume_received";
inline constexpr std::string_view kProfiling = "profiling";
inline constexpr std::string_view kEvaluated = "evaluated";
inline constexpr std::string_view kInviteSent = "invite_sent";
inline constexpr std::string_view kInviteReplied = "invite_replied";
inline constexpr std::string_view kInterviewScheduled = "interview_scheduled";
inline constexpr std::string_view kInterviewDone = "interview_done";
inline constexpr std::string_view kClosed = "closed";
}  // namespace stage

// The one rank table of pool stages: the mirror never moves a row to a
// lower rank.
inline constexpr std::array<RankedWord, 11> kPoolStages = {{
    {stage::kDiscovered, 0},
    {stage::kGreeted, 1},
    {stage::kResumeRequested, 2},
    {stage::kResumeReceived, 3},
    {stage::kProfiling, 4},
    {stage::kEvaluated, 5},
    {stage::kInviteSent, 6},
    {stage::kInviteReplied, 7},
    {stage::kInterviewScheduled, 8},
    {stage::kInterviewDone, 9},
    {stage::kClosed, 10},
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
