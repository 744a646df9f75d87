// Messages and confirmations with the server's own texts.
import { h } from 'vue'
import { ElMessage, ElMessageBox } from 'element-plus'
import 'element-plus/es/components/message/style/css'
import 'element-plus/es/components/message-box/style/css'
import { refusalText } from './text.js'
import { splitRefusal } from './fieldErrors.js'

export { errorText } from './text.js'


// Shows a failed call's detail text; returns it. Every failure a page
// tells as a message goes through here. A refusal of fields names each
// field by the page's own label (`labels`: key -> label) where the page
// has one, else by the label table's word, else by none.
//
//   showError(e, { labels: { name: '凭证名称' } })   // '凭证名称：最多 64 字'
export function showError(e, { labels = {} } = {}) {
  if (e && e.name === 'AbortError') return ''
  const { main, detail } = refusalText(e, labels)
  const message = detail ? h('div', [h('div', main), h('div', { class: 'ok-detail' }, detail)]) : main
  ElMessage({ type: 'error', message, showClose: true, duration: 6000, customClass: 'api-error' })
  return main
}

// Tells a form's failed call: each item of a refusal naming a field the
// form shows goes under that field (into `errors`, the form's messages by
// key; see splitRefusal for `shown`, `within` and `as`); every other item,
// and any other failure, is told as one message naming fields by the
// page's `labels`. A refusal nothing of which could be placed is told
// whole: no refusal is ever silent. `whole` tells every item as a message
// too (a long form whose field may be out of view). Returns the message
// shown ('' when everything stands under its field).
//
//   showRefusal(e, serverErrors, { shown: ['title', 'city'], labels: { keywords: '关键词' } })
export function showRefusal(e, errors, { shown = [], labels = {}, within = '', as = {}, whole = false } = {}) {
  const { placed, left, refusal } = splitRefusal(e, shown, { within, as })
  Object.assign(errors, placed)
  if (refusal && !e.detail.length) return showError({ message: '提交的内容未通过检查，请核对后重试' })
  if (!refusal || whole || !Object.keys(placed).length) return showError(e, { labels })
  if (!left.length) return ''
  return showError({ status: e.status, detail: left, message: e.message }, { labels })
}

// `detail`: the server's own words, shown small under the page's text (a
// server text may carry internal words; the page says it for HR).
export function showOk(text, detail) {
  const main = text || '已完成'
  const message = detail && detail !== main ? h('div', [h('div', main), h('div', { class: 'ok-detail' }, String(detail))]) : main
  ElMessage({ type: 'success', message })
}

// true when confirmed.
export async function confirmAction(text, title = '请确认', type = 'warning') {
  try {
    await ElMessageBox.confirm(text, title, { type, confirmButtonText: '确定', cancelButtonText: '取消' })
    return true
  } catch {
    return false
  }
}

// Runs fn, shows its failure; returns its result or undefined.
export async function attempt(fn, okText) {
  try {
    const r = await fn()
    if (okText) showOk(typeof okText === 'function' ? okText(r) : okText)
    return r
  } catch (e) {
    showError(e)
    return undefined
  }
}
