import { describe, it, expect } from 'vitest'
import { excerpt, refusalText } from '../src/lib/text.js'

describe('an excerpt of outside text', () => {
  it.each([
    ['short text stays whole', '甲公司告警', 10, '甲公司告警'],
    ['exactly at the bound', 'abcde', 5, 'abcde'],
    ['cut at the bound with a mark', 'abcdef', 5, 'abcde…'],
    ['3,000 characters become the bound', 'x'.repeat(3000), 200, 'x'.repeat(200) + '…'],
    ['astral characters are not split', '😀'.repeat(6), 5, '😀'.repeat(5) + '…'],
    ['nothing gives empty text', null, 5, ''],
    ['numbers are shown as text', 123456, 3, '123…'],
  ])('%s', (_, given, max, expected) => {
    expect(excerpt(given, max)).toBe(expected)
  })
})

describe('refusals in HR words', () => {
  it.each([
    [{ status: 403, message: "权限不足，需要角色: ['super_admin']" }, '你的角色不能进行这项操作，如需要请联系公司管理员', "权限不足，需要角色: ['super_admin']"],
    [{ status: 403, message: '你没有权限操作该候选人' }, '你没有权限操作该候选人', ''],
    [{ status: 400, message: '需要角色说明' }, '需要角色说明', ''],
    [null, '', ''],
  ])('%o', (e, main, detail) => {
    expect(refusalText(e)).toEqual({ main, detail })
  })
})
