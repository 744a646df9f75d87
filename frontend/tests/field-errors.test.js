import { describe, it, expect } from 'vitest'
import { ApiError } from '../src/api/index.js'
import { fieldErrorsOf, fieldMessage, refusedFieldsText, splitRefusal } from '../src/lib/fieldErrors.js'
import { errorText, pageText } from '../src/lib/text.js'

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

  // Each refusal of the mailbox save, as the route sends it (loc inside
  // `updates`, its own text, a fixed rule word): at its field, in HR's words.
  const reenter = (key) => ({
    loc: ['body', 'updates', key],
    msg: `修改邮箱服务器、端口或账号后，请重新输入授权码（${key}）`,
    type: 'value_error.mailbox.reenter_password',
  })
  it.each([
    [reenter('IMAP_PASSWORD'), 'IMAP_PASSWORD', '修改邮箱服务器、端口或账号后，请重新输入授权码'],
    [reenter('SMTP_PASSWORD'), 'SMTP_PASSWORD', '修改邮箱服务器、端口或账号后，请重新输入授权码'],
    [
      {
        loc: ['body', 'updates', 'IMAP_HOST'],
        msg: '邮箱服务器 127.0.0.1 指向本机、内网、链路本地或未指定地址，云端不允许连接（MAIL_ALLOW_PRIVATE_HOSTS）',
        type: 'value_error.mailbox.internal_host',
        ctx: { host: '127.0.0.1' },
      },
      'IMAP_HOST',
      '邮箱服务器 127.0.0.1 指向本机或内网地址，云端不允许连接',
    ],
    [
      { loc: ['body', 'updates', 'SMTP_HOST'], msg: '邮箱服务器 x 指向本机…', type: 'value_error.mailbox.internal_host' },
      'SMTP_HOST',
      '该邮箱服务器指向本机或内网地址，云端不允许连接',
    ],
    [{ loc: ['body', 'updates', 'IMAP_PORT'], msg: 'IMAP_PORT 必须是 1-65535 的端口号', type: 'value_error.mailbox.port' }, 'IMAP_PORT', '须为 1-65535 的端口号'],
    [{ loc: ['body', 'updates', 'SMTP_PORT'], msg: 'SMTP_PORT 必须是 1-65535 的端口号', type: 'value_error.mailbox.port' }, 'SMTP_PORT', '须为 1-65535 的端口号'],
    [
      { loc: ['body', 'updates', 'SMTP_HOST'], msg: 'SMTP_HOST 必须是不超过 253 个字符的主机名或 IP 地址', type: 'value_error.mailbox.host' },
      'SMTP_HOST',
      '须为主机名或 IP 地址（最多 253 个字符），如 imap.example.com',
    ],
    [{ loc: ['body', 'updates', 'IMAP_FOLDER'], msg: 'IMAP_FOLDER 不能包含换行', type: 'value_error.mailbox.line_break' }, 'IMAP_FOLDER', '不能包含换行'],
    [
      { loc: ['body', 'updates', 'IMAP_PASSWORD'], msg: '服务器未配置主密钥，无法保存邮箱授权码', type: 'value_error.mailbox.no_master_key' },
      'IMAP_PASSWORD',
      '服务器未配置加密密钥，暂不能保存授权码，请联系系统管理员',
    ],
    [{ loc: ['body', 'updates', 'IMAP_USER'], msg: 'str type expected', type: 'type_error.str' }, 'IMAP_USER', '须为文字'],
  ])('a mailbox refusal %j is shown at %s', (item, field, text) => {
    const fields = fieldErrorsOf(new ApiError(422, [item], ''), { within: 'updates' })
    expect(fields).toEqual({ [field]: text })
    expect(text).not.toMatch(/[A-Z]{4}_[A-Z]/) // no setting key reaches the page
  })

  it('reads only the refusals inside the object the form edits', () => {
    const e = new ApiError(422, [
      { loc: ['body', 'updates'], msg: 'too many keys', type: 'value_error.too_many' },
      { loc: ['body', 'other', 'IMAP_HOST'], msg: 'x', type: 'value_error.mailbox.host' },
      reenter('IMAP_PASSWORD'),
    ], '')
    expect(fieldErrorsOf(e, { within: 'updates' })).toEqual({ IMAP_PASSWORD: '修改邮箱服务器、端口或账号后，请重新输入授权码' })
    // Read without `within`, the whole object is the field.
    expect(Object.keys(fieldErrorsOf(e))).toEqual(['updates', 'other'])
  })

  it.each([[new ApiError(400, '岗位不存在', '岗位不存在')], [new ApiError(422, 'text', 'text')], [null], [new Error('x')]])(
    'gives nothing for other failures (%#)',
    (e) => {
      expect(fieldErrorsOf(e)).toEqual({})
    }
  )
})

// A refusal of fields told as one message (a toast, an alert): each field by
// the page's own label, else by the label table's word, else by nothing;
// never a path or a setting key.
describe('a refusal of fields as a message names each field in HR words', () => {
  const port = { loc: ['body', 'updates', 'IMAP_PORT'], msg: 'IMAP_PORT 必须是 1-65535 的端口号', type: 'value_error.mailbox.port' }
  const city = { loc: ['body', 'updates', 'JOB_CITY'], msg: 'str type expected', type: 'type_error.str' }
  it.each([
    ['a key the page labels', [port], { IMAP_PORT: '收信端口（IMAP）' }, '收信端口（IMAP）：须为 1-65535 的端口号'],
    ['a key only the label table knows', [port], {}, 'IMAP 端口：须为 1-65535 的端口号'],
    ['an unknown key: the message alone', [city], {}, '须为文字'],
    ['an unknown key the page labels', [city], { JOB_CITY: '招聘城市' }, '招聘城市：须为文字'],
    ['a query parameter', [{ loc: ['query', 'page'], msg: 'value is not a valid integer', type: 'type_error.integer' }], {}, '页码：须为整数'],
    ['a nested place named by its list', [{ loc: ['body', 'job_ids', 3], msg: 'value is not a valid integer' }], {}, '岗位：须为整数'],
    [
      'a nested place named by the page at its outer part',
      [{ loc: ['body', 'weights', 'skill'], msg: 'value is not a valid float' }],
      { weights: '评分权重' },
      '评分权重：须为数字',
    ],
    [
      'the deepest named part wins',
      [{ loc: ['body', 'interviewer', 'phone'], msg: 'field required', type: 'value_error.missing' }],
      {},
      '手机号：必填',
    ],
    [
      'several items, in order',
      [port, city, { loc: ['body', 'updates', 'IMAP_PASSWORD'], msg: '修改…（IMAP_PASSWORD）', type: 'value_error.mailbox.reenter_password' }],
      {},
      'IMAP 端口：须为 1-65535 的端口号；须为文字；邮箱授权码：修改邮箱服务器、端口或账号后，请重新输入授权码',
    ],
    ['a place with no parts', [{ loc: [], msg: 'field required' }], {}, '必填'],
    ['no place at all', [{ msg: '名称至少 1 个字' }], {}, '名称至少 1 个字'],
    ["an object's own names are no labels", [{ loc: ['body', 'constructor'], msg: 'x' }, { loc: ['body', '__proto__'], msg: 'x' }], {}, '格式不正确；格式不正确'],
    ['an empty page label falls back', [port], { IMAP_PORT: '' }, 'IMAP 端口：须为 1-65535 的端口号'],
  ])('%s', (_, detail, labels, text) => {
    expect(refusedFieldsText(detail, labels)).toBe(text)
    // The same text reaches a toast and a page's alert.
    const e = new ApiError(422, detail, 'unused')
    expect(errorText(e, labels)).toBe(text)
    expect(pageText(e, labels)).toBe(text)
    expect(text).not.toMatch(/[A-Z]{4}_[A-Z]|updates|body|query/)
  })

  it('leaves other failures as they are', () => {
    expect(errorText(new ApiError(400, '岗位不存在', '岗位不存在'), { name: '名称' })).toBe('岗位不存在')
    expect(errorText(new Error('x'))).toBe('x')
    expect(refusedFieldsText('text')).toBe('')
  })
})

// Every item of a refusal reaches the user: at its field when the form shows
// that field, else among the items the page tells as one message.
describe('a refusal splits into the items the form places and the items it tells', () => {
  const title = { loc: ['body', 'title'], msg: 'ensure this value has at most 255 characters', type: 'value_error.any_str.max_length' }
  const city = { loc: ['body', 'city'], msg: 'str type expected', type: 'type_error.str' }
  const keywords = { loc: ['body', 'keywords'], msg: 'str type expected', type: 'type_error.str' }
  const weight = { loc: ['body', 'dimension_weights', 'skill'], msg: 'value is not a valid float', type: 'type_error.float' }
  const nowhere = { msg: '开始时间须早于结束时间', type: 'value_error' }
  const empty = { loc: [], msg: 'x' }
  const third = { loc: ['body', 'keywords', 3], msg: 'x' }
  const own = { loc: ['body', 'constructor'], msg: 'x' }
  const shown = ['title', 'city', 'dimension_weights']
  it.each([
    ['all placed', [title, city], { title: '最多 255 字', city: '须为文字' }, []],
    ['none placed', [keywords], {}, [keywords]],
    ['mixed, the left ones in order', [keywords, title, nowhere], { title: '最多 255 字' }, [keywords, nowhere]],
    ['an item without a place', [nowhere, empty], {}, [nowhere, empty]],
    ['a nested place naming a shown field', [weight], { dimension_weights: '须为数字' }, []],
    ['a nested place naming a field not shown', [third], {}, [third]],
    ['two messages of one field both stay', [title, { ...title, msg: 'field required' }, title], { title: '最多 255 字；必填' }, []],
    ['items that are no records', ['text', null], {}, ['text', null]],
    ["an object's own names are no fields", [own], {}, [own]],
  ])('%s', (_, detail, placed, left) => {
    const split = splitRefusal(new ApiError(422, detail, ''), shown)
    expect(split).toEqual({ placed, left, refusal: true })
    // Nothing is lost: every item is placed or left.
    const placedCount = detail.filter((item) => !left.includes(item)).length
    expect(placedCount + split.left.length).toBe(detail.length)
  })

  it('places inside the object the form edits, and renames a field the route names otherwise', () => {
    const port = { loc: ['body', 'updates', 'IMAP_PORT'], msg: 'IMAP_PORT 必须是 1-65535 的端口号', type: 'value_error.mailbox.port' }
    const whole = { loc: ['body', 'updates'], msg: 'too many keys', type: 'value_error.too_many' }
    const hidden = { loc: ['body', 'updates', 'SMTP_PASSWORD'], msg: '修改…', type: 'value_error.mailbox.reenter_password' }
    expect(splitRefusal(new ApiError(422, [whole, port, hidden], ''), ['IMAP_PORT'], { within: 'updates' })).toEqual({
      placed: { IMAP_PORT: '须为 1-65535 的端口号' },
      left: [whole, hidden],
      refusal: true,
    })
    const raw = { loc: ['body', 'raw_input'], msg: 'ensure this value has at most 50000 characters' }
    expect(splitRefusal(new ApiError(422, [raw], ''), ['eval_criteria'], { as: { raw_input: 'eval_criteria' } }).placed).toEqual({
      eval_criteria: '最多 50000 字',
    })
  })

  it.each([[new ApiError(400, '岗位不存在', '岗位不存在')], [new ApiError(422, 'text', 'text')], [null]])('other failures are no refusal (%#)', (e) => {
    expect(splitRefusal(e, shown)).toEqual({ placed: {}, left: [], refusal: false })
  })
})
