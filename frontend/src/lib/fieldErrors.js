// A refusal of fields in Chinese, at the field. The server's 422 detail is a
// list of {loc, msg, type}; its messages are the validation layer's English
// ("ensure this value has at most 255 characters"), which no page shows.
//
//   const errors = fieldErrorsOf(e)   // { title: '最多 255 字' } ({} for other failures)
//   <el-form-item prop="title" :error="errors.title">

import { known, label } from './labels.js'

// Rules the server names by a fixed word, told in HR's words; the server's
// own text names setting keys ("（IMAP_PASSWORD）").
const BY_TYPE = {
  'value_error.mailbox.reenter_password': () => '修改邮箱服务器、端口或账号后，请重新输入授权码',
  'value_error.mailbox.internal_host': (ctx) =>
    ctx?.host ? `邮箱服务器 ${ctx.host} 指向本机或内网地址，云端不允许连接` : '该邮箱服务器指向本机或内网地址，云端不允许连接',
  'value_error.mailbox.port': () => '须为 1-65535 的端口号',
  'value_error.mailbox.host': () => '须为主机名或 IP 地址（最多 253 个字符），如 imap.example.com',
  'value_error.mailbox.line_break': () => '不能包含换行',
  'value_error.mailbox.no_master_key': () => '服务器未配置加密密钥，暂不能保存授权码，请联系系统管理员',
}

// The Chinese message of one item.
export function fieldMessage(item) {
  const m = String(item?.msg ?? '')
  const type = String(item?.type ?? '')
  let r
  if (Object.hasOwn(BY_TYPE, type)) return BY_TYPE[type](item?.ctx)
  if (/[\u4e00-\u9fff]/.test(m)) return m
  if (/field required/i.test(m) || /missing/.test(type)) return '必填'
  if ((r = /at least (\d+) (characters|items)/.exec(m))) return r[2] === 'items' ? `至少 ${r[1]} 项` : `至少 ${r[1]} 个字`
  if ((r = /at most (\d+) (characters|items)/.exec(m))) return r[2] === 'items' ? `最多 ${r[1]} 项` : `最多 ${r[1]} 字`
  if ((r = /less than or equal to (\S+)/.exec(m))) return `不能大于 ${r[1]}`
  if ((r = /greater than or equal to (\S+)/.exec(m))) return `不能小于 ${r[1]}`
  if (/valid integer/.test(m)) return '须为整数'
  if (/valid float|finite number|must be a number/.test(m)) return '须为数字'
  if (/valid list/.test(m)) return '须为列表'
  if (/str type expected|valid str/.test(m)) return '须为文字'
  if (/valid bool/.test(m)) return '须为是或否'
  return '格式不正确'
}

// The form field an item names: the first part of its place after where
// it was sent ("body", "query", "path"); a key inside it belongs to it.
// A form whose fields are keys of one object of the body (the settings'
// `updates`) names that object as `within`.
export function fieldOf(item, within = '') {
  const loc = Array.isArray(item?.loc) ? item.loc : []
  let at = ['body', 'query', 'path'].includes(loc[0]) ? 1 : 0
  if (within) {
    if (loc[at] !== within) return ''
    at += 1
  }
  return typeof loc[at] === 'string' ? loc[at] : ''
}

//   fieldErrorsOf(e)                          // { title: '最多 255 字' }
//   fieldErrorsOf(e, { within: 'updates' })   // { IMAP_PORT: '须为 1-65535 的端口号' }
export function fieldErrorsOf(e, { within = '' } = {}) {
  const out = {}
  if (!e || e.status !== 422 || !Array.isArray(e.detail)) return out
  for (const item of e.detail) {
    const field = fieldOf(item, within)
    if (field && !out[field]) out[field] = fieldMessage(item)
  }
  return out
}

// A refusal split by where the form can tell it: `placed`, the message of
// each item naming a field the form shows (`shown`: keys of the form's
// messages; `as` renames a field the route names otherwise, raw_input ->
// eval_criteria), several messages of one field joined by "；"; and `left`,
// every other item in its order (a field the form has no place for, a
// place outside `within`, an item with no place), which the page tells as
// one message. `refusal` is false for any failure other than a 422 list.
//
//   const { placed, left } = splitRefusal(e, ['title', 'city'])
export function splitRefusal(e, shown = [], { within = '', as = {} } = {}) {
  const placed = {}
  const left = []
  if (!e || e.status !== 422 || !Array.isArray(e.detail)) return { placed, left, refusal: false }
  const at = new Set(shown)
  for (const item of e.detail) {
    let field = item != null && typeof item === 'object' ? fieldOf(item, within) : ''
    if (field && Object.hasOwn(as, field)) field = as[field]
    if (!field || !at.has(field)) {
      left.push(item)
      continue
    }
    const msg = fieldMessage(item)
    if (!Object.hasOwn(placed, field)) placed[field] = msg
    else if (!placed[field].split('；').includes(msg)) placed[field] += `；${msg}`
  }
  return { placed, left, refusal: true }
}

// The words for the field an item names: the page's own label for it
// (`labels`, key -> label) where the page has one, else the label table's
// word, else '' (a setting key or a path never reaches a page). The deepest
// named part of the place wins: ["body", "updates", "IMAP_PORT"] is the
// port, not the updates.
export function fieldName(item, labels = {}) {
  const loc = Array.isArray(item?.loc) ? item.loc : []
  const parts = loc.slice(['body', 'query', 'path'].includes(loc[0]) ? 1 : 0).filter((p) => typeof p === 'string')
  const own = labels || {}
  for (const table of [own, null]) {
    for (let i = parts.length - 1; i >= 0; i -= 1) {
      if (table && Object.hasOwn(table, parts[i]) && table[parts[i]]) return String(table[parts[i]])
      if (!table && known('field', parts[i])) return label('field', parts[i])
    }
  }
  return ''
}

// A 422 list as one text for a message: each refusal as "field: message"
// in HR's words (the message alone where no field has words), joined by
// "；". The one way a refusal of fields becomes a toast or an alert.
//
//   refusedFieldsText(e.detail, { name: '凭证名称' })   // '凭证名称：最多 64 字'
export function refusedFieldsText(detail, labels = {}) {
  if (!Array.isArray(detail)) return ''
  return detail
    .map((item) => {
      if (item == null || typeof item !== 'object') return String(item ?? '')
      const msg = fieldMessage(item)
      const name = fieldName(item, labels)
      return name ? `${name}：${msg}` : msg
    })
    .filter(Boolean)
    .join('；')
}
