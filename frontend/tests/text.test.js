import { describe, it, expect } from 'vitest'
import { excerpt, pageText, refusalText } from '../src/lib/text.js'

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

describe('a failure in a page of its own', () => {
  it.each([
    ['a text naming internals: HR words, the server text below', { status: 404, message: 'data_id c-wang 未画像' }, '该候选人还没有 AI 画像\ndata_id c-wang 未画像'],
    ['any other text as it is', { status: 404, message: '暂无简历文件' }, '暂无简历文件'],
    ['no connection', { status: 0, message: '无法连接服务器，请检查网络后重试' }, '无法连接服务器，请检查网络后重试'],
  ])('%s', (_, e, text) => {
    expect(pageText(e)).toBe(text)
  })
})
