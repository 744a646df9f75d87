// A refusal of fields in Chinese, at the field. The server's 422 detail is a
// list of {loc, msg, type}; its messages are the validation layer's English
// ("ensure this value has at most 255 characters"), which no page shows.
//
//   const errors = fieldErrorsOf(e)   // { title: '最多 255 字' } ({} for other failures)
//   <el-form-item prop="title" :error="errors.title">

// The Chinese message of one item.
export function fieldMessage(item) {
  const m = String(item?.msg ?? '')
  const type = String(item?.type ?? '')
  let r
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
export function fieldOf(item) {
  const loc = Array.isArray(item?.loc) ? item.loc : []
  const at = ['body', 'query', 'path'].includes(loc[0]) ? 1 : 0
  return typeof loc[at] === 'string' ? loc[at] : ''
}

export function fieldErrorsOf(e) {
  const out = {}
  if (!e || e.status !== 422 || !Array.isArray(e.detail)) return out
  for (const item of e.detail) {
    const field = fieldOf(item)
    if (field && !out[field]) out[field] = fieldMessage(item)
  }
  return out
}
