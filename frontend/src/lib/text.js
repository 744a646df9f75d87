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
