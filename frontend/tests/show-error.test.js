import { describe, it, expect, vi, beforeEach } from 'vitest'

const shown = []
vi.mock('element-plus', () => ({
  ElMessage: (options) => shown.push(options),
  ElMessageBox: { confirm: () => Promise.resolve() },
}))
vi.mock('element-plus/es/components/message/style/css', () => ({}))
vi.mock('element-plus/es/components/message-box/style/css', () => ({}))

const { showError, showRefusal, attempt } = await import('../src/lib/ui.js')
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

// A form's failed call: the items the form shows stand under their fields,
// everything else is one message; a refusal is never silent.
describe('no item of a refusal is swallowed', () => {
  beforeEach(() => {
    shown.length = 0
  })
  const refusal = (...detail) => new ApiError(422, detail, detailText(detail))
  const title = { loc: ['body', 'title'], msg: 'ensure this value has at most 255 characters', type: 'value_error.any_str.max_length' }
  const keywords = { loc: ['body', 'keywords'], msg: 'str type expected', type: 'type_error.str' }
  const session = { loc: ['body', 'exam_session_id'], msg: 'value is not a valid integer', type: 'type_error.integer' }
  const labels = { title: '岗位名称', keywords: '关键词' }
  it.each([
    ['every item at a shown field: no message', refusal(title), {}, { title: '最多 255 字' }, []],
    ['the only item names a field the form lacks', refusal(keywords), {}, {}, ['关键词：须为文字']],
    ['mixed: the rest in one message', refusal(title, keywords, session), {}, { title: '最多 255 字' }, ['关键词：须为文字；测评场次：须为整数']],
    ['an item with no place', refusal({ msg: '开始时间须早于结束时间' }), {}, {}, ['开始时间须早于结束时间']],
    ['an empty list', refusal(), {}, {}, ['提交的内容未通过检查，请核对后重试']],
    ['a long form tells every item', refusal(title, keywords), { whole: true }, { title: '最多 255 字' }, ['岗位名称：最多 255 字；关键词：须为文字']],
    ['another failure', new ApiError(400, '岗位不存在', '岗位不存在'), {}, {}, ['岗位不存在']],
  ])('%s', (_, e, options, placed, messages) => {
    const errors = {}
    const text = showRefusal(e, errors, { shown: ['title'], labels: { ...labels, exam_session_id: '测评场次' }, ...options })
    expect(errors).toEqual(placed)
    expect(shown.map((m) => m.message)).toEqual(messages)
    expect(text).toBe(messages[0] ?? '')
    // Something reaches the user, at a field or as a message.
    expect(Object.keys(errors).length + shown.length).toBeGreaterThan(0)
  })

  it('says nothing for a call the page cancelled', () => {
    const e = new Error('aborted')
    e.name = 'AbortError'
    expect(showRefusal(e, {}, { shown: ['title'] })).toBe('')
    expect(shown).toHaveLength(0)
  })
})
