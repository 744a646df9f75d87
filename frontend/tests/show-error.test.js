import { describe, it, expect, vi, beforeEach } from 'vitest'

const shown = []
vi.mock('element-plus', () => ({
  ElMessage: (options) => shown.push(options),
  ElMessageBox: { confirm: () => Promise.resolve() },
}))
vi.mock('element-plus/es/components/message/style/css', () => ({}))
vi.mock('element-plus/es/components/message-box/style/css', () => ({}))

const { showError, attempt } = await import('../src/lib/ui.js')
const { ApiError, detailText } = await import('../src/api/index.js')

// Every failure a page tells as a message goes through showError: a refusal
// of fields names each field by the page's label, else the label table's
// word, else none, and never by its place in the body.
describe('a refusal of fields as a toast names the field in HR words', () => {
  beforeEach(() => {
    shown.length = 0
  })
  const refused = (loc, msg, type = '') => {
    const detail = [{ loc, msg, type }]
    return new ApiError(422, detail, detailText(detail))
  }
  it.each([
    ['the page labels it', refused(['body', 'name'], 'ensure this value has at most 64 characters'), { name: '凭证名称' }, '凭证名称：最多 64 字'],
    ['the label table knows it', refused(['body', 'updates', 'IMAP_PORT'], 'IMAP_PORT 必须是 1-65535 的端口号', 'value_error.mailbox.port'), {}, 'IMAP 端口：须为 1-65535 的端口号'],
    ['nobody knows it', refused(['body', 'updates', 'JOB_CITY'], 'str type expected'), {}, '须为文字'],
  ])('%s', (_, e, labels, text) => {
    expect(showError(e, { labels })).toBe(text)
    expect(shown).toHaveLength(1)
    expect(shown[0].message).toBe(text)
    expect(shown[0].type).toBe('error')
  })

  it('tells the same words through the pages\' shared helper', async () => {
    await attempt(() => Promise.reject(refused(['query', 'page'], 'value is not a valid integer')))
    expect(shown.map((m) => m.message)).toEqual(['页码：须为整数'])
  })
})
