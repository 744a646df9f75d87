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
