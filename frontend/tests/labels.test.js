import { describe, it, expect } from 'vitest'
import { label, known, choices, UNKNOWN } from '../src/lib/labels.js'
import { statusLabel, eventLabel, actionTypeLabel, SITE_ACTIONS, DECISIONS } from '../src/pages/candidates/labels.js'
import { channelLabel } from '../src/pages/library/labels.js'

describe('one label table: no internal word reaches a page', () => {
  it.each([
    ['status', 'greeted', '已打招呼'],
    ['status', 'needs_human_followup', '需人工跟进'],
    ['stage', 'awaiting_booking', '待预约面试'],
    ['event', 'stage_transitioned', '阶段变化'],
    ['source', 'manual_upload', '手动上传'],
    ['interviewStatus', 'exam_done', '测评完成'],
    ['runStatus', 'max_turns_reached', '达到轮数上限'],
    // unknown and empty values
    ['status', 'ui_manual', UNKNOWN],
    ['status', 'constructor', UNKNOWN],
    ['status', '', '—'],
    ['status', null, '—'],
  ])('%s %s reads %s', (kind, value, text) => {
    expect(label(kind, value)).toBe(text)
  })

  it('refuses a table it does not have', () => {
    expect(() => label('nope', 'x')).toThrow()
  })

  it('serves the candidate and library pages from the same table', () => {
    expect(statusLabel('greeted')).toBe(label('status', 'greeted'))
    expect(eventLabel('resume_received')).toBe('收到简历')
    expect(actionTypeLabel('browser.click')).toBe(UNKNOWN)
    for (const a of SITE_ACTIONS) expect(known('actionType', a.value)).toBe(true)
    for (const d of DECISIONS) expect(d.label).toBe(label('decision', d.value))
    expect(channelLabel({ channel: 'manual_upload' })).toBe('手动上传')
    expect(channelLabel({ channel: 'odd_channel' })).toBe(UNKNOWN)
  })

  it('holds every stage of the work queue, in its order', () => {
    expect(choices('stage').map((c) => c.value)).toEqual([
      'needs_followup', 'awaiting_hr', 'drift', 'needs_attention', 'awaiting_resume', 'awaiting_eval',
      'awaiting_booking', 'awaiting_exam', 'awaiting_decision', 'awaiting_transcript', 'awaiting_stage3',
      'awaiting_final_decision', 'pending_review',
    ])
  })
})
