import { describe, it, expect } from 'vitest'
import { webLink } from '../src/lib/links.js'

describe('a link made from stored text', () => {
  it.each([
    ['https://www.zhipin.com/job_detail/1.html', 'https://www.zhipin.com/job_detail/1.html'],
    ['http://127.0.0.1:8780/exam/s/abc', 'http://127.0.0.1:8780/exam/s/abc'],
    ['HTTPS://Example.com/x', 'https://example.com/x'],
    ['javascript:alert(1)', ''],
    ['JavaScript:alert(1)', ''],
    ['  javascript:alert(1)', ''],
    ['java\tscript:alert(1)', ''],
    ['data:text/html,<script>alert(1)</script>', ''],
    ['vbscript:msgbox(1)', ''],
    ['blob:https://x/1', ''],
    ['//evil.example/x', ''],
    ['/api/profiles/1/pdf', ''],
    ['not a url', ''],
    ['', ''],
    [null, ''],
    [42, ''],
  ])('%j gives %j', (given, expected) => {
    expect(webLink(given)).toBe(expected)
  })
})
