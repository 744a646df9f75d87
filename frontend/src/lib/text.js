import { hrWords } from './serverTexts.js'
import { refusedFieldsText } from './fieldErrors.js'

// Outside text as the pages show it: a bounded excerpt (counted in code
// points, so no character is cut in half) and names shown with their
// writing direction kept to themselves.
//
//   excerpt(alert.message, 200)   // "…" at the end when cut
export function excerpt(text, max) {
  if (text == null) return ''
  const s = String(text)
  if (s.length <= max) return s
  const points = Array.from(s)
  return points.length <= max ? s : points.slice(0, max).join('') + '…'
}

// A failure's text. A refusal of fields (the 422 list) names each field
// by the page's own label in `labels` (key -> label) where it has one.
export function errorText(e, labels = {}) {
  if (!e) return ''
  if (Array.isArray(e.detail)) return refusedFieldsText(e.detail, labels) || e.message || String(e)
  return e.message || String(e)
}

// A refusal whose text names internals (role or permission keys, class
// names, ids, settings: the table in serverTexts.js) is told in HR's words;
// the server's text stays as its detail line. Other texts are shown as
// written.
export function refusalText(e, labels = {}) {
  const text = errorText(e, labels)
  const words = hrWords(text)
  return words ? { main: words, detail: text } : { main: text, detail: '' }
}

// A failure as one text for a page's own alert, empty state or cell: HR's
// words and, when they stand for a server text, that text on a line of its
// own below (the page shows line breaks in these texts: styles.css).
//
//   error.value = pageText(e)   // "岗位不存在或已删除\n岗位 12 不存在"
export function pageText(e, labels = {}) {
  const { main, detail } = refusalText(e, labels)
  return detail ? `${main}\n${detail}` : main
}
