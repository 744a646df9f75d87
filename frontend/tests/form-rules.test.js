import { describe, it, expect } from 'vitest'
import { clockTimeError, mailHostError, oneLineError, portError, rangeError, ruleOf } from '../src/lib/formRules.js'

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

  it.each([
    ['993', ''],
    [' 465 ', ''],
    ['', ''],
    [null, ''],
    [1, ''],
    ['65535', ''],
    ['0', '须为 1-65535 的端口号'],
    ['65536', '须为 1-65535 的端口号'],
    ['99999999', '须为 1-65535 的端口号'],
    ['-1', '须为 1-65535 的端口号'],
    ['9 93', '须为 1-65535 的端口号'],
    ['993.5', '须为 1-65535 的端口号'],
    ['abc', '须为 1-65535 的端口号'],
  ])('a port %o', (value, message) => {
    expect(portError(value)).toBe(message)
  })

  it.each([
    ['imap.example.com', ''],
    ['10.0.0.5', ''],
    ['[::1]', '须为主机名或 IP 地址，如 imap.example.com'],
    ['fe80::1', ''],
    ['', ''],
    ['imap.example.com/inbox', '须为主机名或 IP 地址，如 imap.example.com'],
    ['imap example.com', '须为主机名或 IP 地址，如 imap.example.com'],
    ['邮箱.公司.cn', '须为主机名或 IP 地址，如 imap.example.com'],
    ['a'.repeat(253), ''],
    ['a'.repeat(254), '最多 253 个字符'],
  ])('a mail server %o', (value, message) => {
    expect(mailHostError(value)).toBe(message)
  })

  it.each([
    ['INBOX', ''],
    ['', ''],
    [null, ''],
    ['INBOX\r\nA1 LOGOUT', '不能包含换行'],
    ['a\nb', '不能包含换行'],
  ])('a one-line setting %o', (value, message) => {
    expect(oneLineError(value)).toBe(message)
  })
})
