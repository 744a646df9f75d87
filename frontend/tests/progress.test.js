import { describe, it, expect } from 'vitest'
import { progressSummary, percentOf } from '../src/lib/progress.js'

const failures = [
  { data_id: 'a', name: '孙七', reason: '简历文件中没有可识别的文字' },
  { data_id: 'b', name: '', reason: '模型暂不可用，下一轮再画像' },
]

describe('a run says what happened, failures as failures', () => {
  it.each([
    ['a counted run under way', { status: 'running', current: 1, total: 3, succeeded: 0, failed: 1, failures: failures.slice(0, 1) },
      '进行中 1/3，失败 1：孙七：简历文件中没有可识别的文字'],
    ['a counted run done with a failure', { status: 'done', current: 3, total: 3, succeeded: 2, failed: 1, failures: failures.slice(0, 1) },
      '已完成 2/3，失败 1：孙七：简历文件中没有可识别的文字'],
    ['failures of candidates out of sight are counted, not named', { status: 'done', current: 3, total: 3, succeeded: 1, failed: 2, failures: [] },
      '已完成 1/3，失败 2'],
    ['more failures than the list holds', { status: 'done', current: 5, total: 5, succeeded: 1, failed: 4, failures },
      '已完成 1/5，失败 4：孙七：简历文件中没有可识别的文字；候选人：模型暂不可用，下一轮再画像；另有 2 人'],
    ['a counted run with nothing failed', { status: 'done', current: 2, total: 2, succeeded: 2, failed: 0, failures: [] }, '已完成 2/2'],
    ['a run that counts no outcomes', { status: 'done', current: 4, total: 4 }, '已完成 4/4'],
    ['a run that stopped', { status: 'failed', error: '数据库不可用' }, '失败：数据库不可用'],
  ])('%s', (_, state, text) => {
    expect(progressSummary(state)).toBe(text)
  })

  it('fills its bar by outcomes, failed ones included', () => {
    expect(percentOf({ status: 'running', current: 1, total: 4 })).toBe(25)
    expect(percentOf({ status: 'done', current: 0, total: 0 })).toBe(100)
  })
})
