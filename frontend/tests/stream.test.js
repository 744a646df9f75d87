import { describe, it, expect, vi } from 'vitest'
import { parseSse, dispatchEvent, live, subscribe, riskState } from '../src/api/stream.js'

describe('the event stream', () => {
  it('parses events split across chunks and skips comments', () => {
    const seen = []
    let rest = parseSse(': connected\n\ndata: {"type":"hello","data":{}}\n\ndata: {"type":"al', (e) => seen.push(e))
    expect(seen.map((e) => e.type)).toEqual(['hello'])
    rest = parseSse(rest + 'ert","data":{"level":"info"}}\r\n\r\n: ping\n\n', (e) => seen.push(e))
    expect(seen.map((e) => e.type)).toEqual(['hello', 'alert'])
    expect(rest).toBe('')
  })

  it('keeps the latest alerts for the bell and tells listeners', () => {
    const fn = vi.fn()
    const off = subscribe(fn)
    for (let i = 0; i < 40; i++) dispatchEvent({ type: 'alert', ts: 't', data: { title: `a${i}` } })
    dispatchEvent({ type: 'candidate_action', data: { stage: 'greeted' } })
    off()
    dispatchEvent({ type: 'task_done', data: {} })
    expect(live.alerts.length).toBe(30)
    expect(live.alerts[0].data.title).toBe('a39')
    expect(live.lastEvent.type).toBe('task_done')
    expect(fn).toHaveBeenCalledTimes(41)
  })

  it('follows the risk pause from the client alerts', () => {
    dispatchEvent({ type: 'alert', data: { scope: 'rpa_paused', title: 'RPA 已暂停 1800s', message: '原因: 验证', paused_until_ts: 1700 } })
    expect(live.riskPaused).toBe(true)
    expect(live.riskUntil).toBe(1700)
    dispatchEvent({ type: 'alert', data: { scope: 'dialog', title: 'BOSS 弹出风控提示' } })
    expect(live.riskPaused).toBe(true)
    dispatchEvent({ type: 'alert', data: { level: 'info', title: 'RPA 已恢复', message: 'BOSS 风控已解除，自动化恢复运行。' } })
    expect(live.riskPaused).toBe(false)
    expect(riskState({ type: 'progress', data: { scope: 'rpa_paused' } })).toBe(null)
  })
})
