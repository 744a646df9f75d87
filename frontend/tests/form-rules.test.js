import { describe, it, expect } from 'vitest'
import { clockTimeError, rangeError, ruleOf } from '../src/lib/formRules.js'

describe('form checks before sending', () => {
  it.each([
    ['09:30', ''],
    [' 23:59 ', ''],
    ['', '必填'],
    [null, '必填'],
    ['9:30', '请按 HH:MM 填写，如 09:30'],
    ['24:00', '请按 HH:MM 填写，如 09:30'],
    ['10:60', '请按 HH:MM 填写，如 09:30'],
  ])('a clock time %o', (value, message) => {
    expect(clockTimeError(value)).toBe(message)
  })

  it.each([
    ['10:00', '11:30', ''],
    ['10:00', '09:00', '开始时间须早于结束时间'],
    ['10:00', '10:00', '开始时间须早于结束时间'],
    [9, 18, ''],
    [20, 8, '开始时间须早于结束时间'],
    [9, 10, ''],
    ['', '09:00', ''],
  ])('a range from %o to %o', (start, end, message) => {
    expect(rangeError(start, end)).toBe(message)
  })

  it('reports through the form library callback', () => {
    const seen = []
    const rule = ruleOf((v) => (v ? '' : '必填'))
    rule.validator(null, '', (e) => seen.push(e?.message))
    rule.validator(null, 'x', (e) => seen.push(e?.message))
    expect(seen).toEqual(['必填', undefined])
  })
})
