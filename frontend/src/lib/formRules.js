// Checks the forms state before sending, in the words shown under the field.
// Each returns '' when the value passes.

const HHMM = /^([01]\d|2[0-3]):[0-5]\d$/

// A wall-clock time "HH:MM".
export function clockTimeError(value) {
  if (value == null || String(value).trim() === '') return '必填'
  return HHMM.test(String(value).trim()) ? '' : '请按 HH:MM 填写，如 09:30'
}

// A range's end after its start ("HH:MM" texts or numbers such as hours).
export function rangeError(start, end) {
  if (start == null || end == null || start === '' || end === '') return ''
  const a = typeof start === 'number' ? start : String(start).trim()
  const b = typeof end === 'number' ? end : String(end).trim()
  return a < b ? '' : '开始时间须早于结束时间'
}

// An Element Plus rule from a check: `check(value)` gives '' or the message.
export function ruleOf(check, trigger = 'blur') {
  return {
    trigger,
    validator: (_rule, value, callback) => {
      const message = check(value)
      callback(message ? new Error(message) : undefined)
    },
  }
}

// A port number, 1-65535 ('' passes: the default port).
export function portError(value) {
  const v = value == null ? '' : String(value).trim()
  if (v === '') return ''
  if (!/^\d{1,5}$/.test(v) || Number(v) < 1 || Number(v) > 65535) return '须为 1-65535 的端口号'
  return ''
}

// A mail server: a host name or an IP address of at most 253 characters
// ('' passes: not set).
export function mailHostError(value) {
  const v = value == null ? '' : String(value).trim()
  if (v.length > 253) return '最多 253 个字符'
  return /^[A-Za-z0-9._:-]*$/.test(v) ? '' : '须为主机名或 IP 地址，如 imap.example.com'
}

// A single-line setting: the server refuses line breaks.
export function oneLineError(value) {
  return /[\r\n]/.test(String(value ?? '')) ? '不能包含换行' : ''
}
