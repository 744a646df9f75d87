import { describe, it, expect } from 'vitest'
import { ApiError } from '../src/api/index.js'
import { fieldErrorsOf, fieldMessage } from '../src/lib/fieldErrors.js'

describe('a refused field in Chinese', () => {
  it.each([
    [{ msg: 'ensure this value has at least 1 characters', type: 'value_error.any_str.min_length' }, '至少 1 个字'],
    [{ msg: 'ensure this value has at most 100000 characters', type: 'value_error.any_str.max_length' }, '最多 100000 字'],
    [{ msg: 'ensure this value has at most 200 items', type: 'value_error.list.max_items' }, '最多 200 项'],
    [{ msg: 'field required', type: 'value_error.missing' }, '必填'],
    [{ msg: 'ensure this value is less than or equal to 100', type: 'value_error.number.not_le' }, '不能大于 100'],
    [{ msg: 'ensure this value is greater than or equal to 0', type: 'value_error.number.not_ge' }, '不能小于 0'],
    [{ msg: 'value is not a valid integer', type: 'type_error.integer' }, '须为整数'],
    [{ msg: '开始时间须早于结束时间', type: 'value_error' }, '开始时间须早于结束时间'],
    [{ msg: 'something else entirely', type: 'x' }, '格式不正确'],
  ])('%j -> %s', (item, text) => {
    expect(fieldMessage(item)).toBe(text)
  })

  it('places each refusal at its field, the first one winning', () => {
    const e = new ApiError(422, [
      { loc: ['body', 'title'], msg: 'ensure this value has at most 255 characters', type: 'value_error.any_str.max_length' },
      { loc: ['body', 'title'], msg: 'field required', type: 'value_error.missing' },
      { loc: ['body', 'dimension_weights', 'skill'], msg: 'value is not a valid float', type: 'type_error.float' },
      { loc: ['query', 'page'], msg: 'value is not a valid integer', type: 'type_error.integer' },
    ], '')
    expect(fieldErrorsOf(e)).toEqual({ title: '最多 255 字', dimension_weights: '须为数字', page: '须为整数' })
  })

  it.each([[new ApiError(400, '岗位不存在', '岗位不存在')], [new ApiError(422, 'text', 'text')], [null], [new Error('x')]])(
    'gives nothing for other failures (%#)',
    (e) => {
      expect(fieldErrorsOf(e)).toEqual({})
    }
  )
})
