// Words the candidate pages show for the server's values.

export const DECISIONS = [
  { value: 'hire', label: '录用', type: 'success' },
  { value: 'reject', label: '拒绝', type: 'danger' },
  { value: 'pending', label: '待定', type: 'warning' },
  { value: 'dropped', label: '放弃', type: 'info' },
]

export function decisionLabel(v) {
  return DECISIONS.find((d) => d.value === v)?.label || v || '—'
}

export function decisionType(v) {
  return DECISIONS.find((d) => d.value === v)?.type || 'info'
}

const RECOMMENDATIONS = {
  strong_yes: '强烈推荐',
  yes: '推荐',
  neutral: '中立',
  maybe: '待定',
  no: '不推荐',
  strong_no: '强烈不推荐',
}

export function recommendationLabel(v) {
  return RECOMMENDATIONS[v] || v || '—'
}

// Interaction statuses in which the automation has handed the candidate to HR.
export const BLOCKED_STATUSES = ['awaiting_hr', 'needs_human_followup', 'skipped_scope_mismatch', 'redirected_to_real_job']

const STATUSES = {
  new: '新候选人',
  greeted: '已打招呼',
  replied: '已回复',
  resume_requested: '已索要简历',
  resume_received: '已收到简历',
  resume_pooled: '入库待岗',
  evaluated: '已评估',
  screening_sent: '已发筛选问题',
  invite_sent: '已发邀约',
  invite_replied: '邀约已回复',
  interview_scheduled: '已约面试',
  interview_done: '已面试',
  rejected: '已拒绝',
  closed: '已关闭',
  awaiting_hr: '待 HR 介入',
  needs_human_followup: '需人工跟进',
  skipped_scope_mismatch: '岗位不符已跳过',
  redirected_to_real_job: '已改派岗位',
}

export function statusLabel(v) {
  return STATUSES[v] || v || '—'
}

const INTERVIEW_STATUSES = {
  scheduled: '已预约',
  exam_done: '测评完成',
  interview_active: '面试中',
  completed: '已完成',
  cancelled: '已取消',
  rejected_after_exam: '测评后淘汰',
  needs_review: '待核对',
}

export function interviewStatusLabel(v) {
  return INTERVIEW_STATUSES[v] || v || '—'
}

const ACTION_STATUSES = {
  pending: '排队中',
  running: '执行中',
  done: '已完成',
  failed: '失败',
  needs_payment: '需付费',
}

export function actionStatusLabel(v) {
  return ACTION_STATUSES[v] || v || '—'
}

export function actionStatusType(v) {
  if (v === 'done') return 'success'
  if (v === 'failed') return 'danger'
  if (v === 'needs_payment') return 'warning'
  if (v === 'running') return 'primary'
  return 'info'
}

// Site actions HR may queue for one candidate (the action queue's allowed
// candidate types; "browser." types are the agent's own primitives and are
// never offered).
export const SITE_ACTIONS = [
  { value: 'send_greeting', label: '发送消息', needs: 'text' },
  { value: 'request_resume', label: '索要简历', needs: null },
  { value: 'send_invite_interview_rpa', label: '发送面试邀请卡', needs: 'invite' },
  { value: 'confirm_prepared_invite_rpa', label: '确认待发送的邀请卡', needs: null },
]

const ACTION_TYPES = {
  process_one_candidate: '立即处理',
  send_rejection: '发送拒绝',
  publish_job: '发布岗位',
  edit_published_job: '修改已发布岗位',
  process_candidates: '处理岗位候选人',
  scan_inbound: '扫描新消息',
}

export function actionTypeLabel(v) {
  return SITE_ACTIONS.find((a) => a.value === v)?.label || ACTION_TYPES[v] || v || '—'
}

const ROLES = { candidate: '候选人', bot: '我方', hr: 'HR', system: '系统', assistant: '我方' }

export function messageRoleLabel(v) {
  return ROLES[v] || v || '—'
}
