import { describe, it, expect } from 'vitest'
import { excerpt } from '../src/lib/text.js'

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
