// Words the candidate pages show for the server's values (from the one
// label table, lib/labels.js).
import { label } from '../../lib/labels.js'

export const DECISIONS = [
  { value: 'hire', label: label('decision', 'hire'), type: 'success' },
  { value: 'reject', label: label('decision', 'reject'), type: 'danger' },
  { value: 'pending', label: label('decision', 'pending'), type: 'warning' },
  { value: 'dropped', label: label('decision', 'dropped'), type: 'info' },
]

export function decisionLabel(v) {
  return label('decision', v)
}

export function decisionType(v) {
  return DECISIONS.find((d) => d.value === v)?.type || 'info'
}

export function recommendationLabel(v) {
  return label('recommendation', v)
}

// Interaction statuses in which the automation has handed the candidate to HR.
export const BLOCKED_STATUSES = ['awaiting_hr', 'needs_human_followup', 'skipped_scope_mismatch', 'redirected_to_real_job']

export function statusLabel(v) {
  return label('status', v)
}

export function interviewStatusLabel(v) {
  return label('interviewStatus', v)
}

export function actionStatusLabel(v) {
  return label('actionStatus', v)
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
  { value: 'send_greeting', label: label('actionType', 'send_greeting'), needs: 'text' },
  { value: 'request_resume', label: label('actionType', 'request_resume'), needs: null },
  { value: 'send_invite_interview_rpa', label: label('actionType', 'send_invite_interview_rpa'), needs: 'invite' },
  { value: 'confirm_prepared_invite_rpa', label: label('actionType', 'confirm_prepared_invite_rpa'), needs: null },
]

export function actionTypeLabel(v) {
  return label('actionType', v)
}

export function messageRoleLabel(v) {
  return label('messageRole', v)
}

export function eventLabel(v) {
  return label('event', v)
}
