import { describe, it, expect } from 'vitest'
import { funnelOption } from '../src/pages/workbench/funnel.js'

describe('the candidate funnel', () => {
  const funnel = [
    { stage: 'greeted', label: '已打招呼', count: 4 },
    { stage: 'awaiting_booking', label: '待预约面试', count: 1758 },
    { stage: 'awaiting_decision', label: '待决策', count: 0 },
    { stage: 'interview_scheduled', label: '已约面试', count: 12 },
  ]

  it('keeps the stages in their own order and draws each as long as its count', () => {
    const option = funnelOption(funnel)
    expect(option.yAxis.data).toEqual(['已打招呼', '待预约面试', '已约面试'])
    expect(option.series[0].type).toBe('bar')
    expect(option.series[0].data.map((d) => d.value)).toEqual([4, 1758, 12])
    // A click on a bar names its stage.
    expect(option.series[0].data.map((d) => d.stage)).toEqual(['greeted', 'awaiting_booking', 'interview_scheduled'])
  })

  it.each([[[]], [null], [[{ stage: 'greeted', label: '已打招呼', count: 0 }]]])('draws nothing without candidates in flight (%j)', (rows) => {
    expect(funnelOption(rows)).toBeNull()
  })
})
