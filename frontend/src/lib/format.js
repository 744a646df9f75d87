// Times and scores as the pages show them.
//
// The server sends two kinds of naive ISO times: record times in UTC
// (created_at, last_seen_at, ...) and business times already on the China
// wall clock (interview times, quotas). formatUtc() turns the first into
// China time; formatWall() only tidies the second.

const CHINA_OFFSET_MS = 8 * 3600 * 1000
const NAIVE = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?(Z|[+-]\d{2}:?\d{2})?$/

// Milliseconds since the epoch of a naive UTC text (a zone, when given, wins).
export function parseUtc(text) {
  if (text == null || text === '') return null
  if (typeof text === 'number') return text
  const m = NAIVE.exec(String(text).trim())
  if (!m) {
    const t = Date.parse(text)
    return Number.isNaN(t) ? null : t
  }
  if (m[8]) return Date.parse(String(text).trim().replace(' ', 'T'))
  const ms = m[7] ? Math.floor(Number(m[7].padEnd(6, '0')) / 1000) : 0
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0), ms)
}

function pad(n) {
  return String(n).padStart(2, '0')
}

function wallParts(ms) {
  const d = new Date(ms + CHINA_OFFSET_MS)
  return {
    y: d.getUTCFullYear(),
    mo: pad(d.getUTCMonth() + 1),
    d: pad(d.getUTCDate()),
    h: pad(d.getUTCHours()),
    mi: pad(d.getUTCMinutes()),
    s: pad(d.getUTCSeconds()),
  }
}

// "2026-12-14 20:00" (China time) from a UTC record time; '—' when absent.
export function formatUtc(text, { seconds = false } = {}) {
  const ms = parseUtc(text)
  if (ms == null) return '—'
  const p = wallParts(ms)
  return `${p.y}-${p.mo}-${p.d} ${p.h}:${p.mi}${seconds ? ':' + p.s : ''}`
}

// "2026-12-14 20:00" from a business time already on the China wall clock.
export function formatWall(text, { seconds = false } = {}) {
  if (text == null || text === '') return '—'
  const m = NAIVE.exec(String(text).trim())
  if (!m) return String(text)
  return `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}${seconds ? ':' + (m[6] || '00') : ''}`
}

// "刚刚", "5 分钟前", "3 小时前", "2 天前", else the date.
export function ago(text, now = Date.now()) {
  const ms = parseUtc(text)
  if (ms == null) return '—'
  const s = Math.round((now - ms) / 1000)
  if (s < 60) return '刚刚'
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`
  if (s < 86400 * 30) return `${Math.floor(s / 86400)} 天前`
  return formatUtc(text)
}

// Seen within `windowSec` seconds before `now`.
export function seenWithin(text, windowSec, now = Date.now()) {
  const ms = parseUtc(text)
  return ms != null && now - ms <= windowSec * 1000 && ms - now <= windowSec * 1000
}

// Today's date on the China wall clock, "YYYY-MM-DD".
export function chinaToday(now = Date.now()) {
  const p = wallParts(now)
  return `${p.y}-${p.mo}-${p.d}`
}

// A score as people read it: at most one decimal, '—' when absent.
export function formatScore(v) {
  if (v === null || v === undefined || v === '') return '—'
  const n = Number(v)
  if (!Number.isFinite(n)) return '—'
  return String(Math.round(n * 10) / 10)
}

// Tag colour of a 0-100 score.
export function scoreType(v) {
  const n = Number(v)
  if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return 'info'
  if (n >= 80) return 'success'
  if (n >= 60) return 'primary'
  if (n >= 40) return 'warning'
  return 'danger'
}

// "12.5 s", "850 ms", "3 分 20 秒".
export function formatDuration(seconds) {
  if (seconds == null || !Number.isFinite(Number(seconds))) return '—'
  const s = Number(seconds)
  if (s < 1) return `${Math.round(s * 1000)} ms`
  if (s < 60) return `${Math.round(s * 10) / 10} s`
  const m = Math.floor(s / 60)
  return `${m} 分 ${Math.round(s - m * 60)} 秒`
}

export function formatPercent(v, digits = 1) {
  if (v == null || !Number.isFinite(Number(v))) return '—'
  const f = 10 ** digits
  return `${Math.round(Number(v) * 100 * f) / f}%`
}
