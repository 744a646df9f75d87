import { describe, it, expect, vi } from 'vitest'
import { retryWhenBusy, isBusy } from '../src/pages/library/busyRetry.js'
import { ApiError } from '../src/api/index.js'

const busy = (retryAfter = 5) => new ApiError(503, '文档读取繁忙，请稍后重试', '文档读取繁忙，请稍后重试', retryAfter)

// A call that fails with the given errors in turn, then answers `value`.
function failing(errors, value = { position: '运营', source: 'matched' }) {
  let n = 0
  return vi.fn(async () => {
    if (n < errors.length) throw errors[n++]
    return value
  })
}

describe('reads tried again while the readers are busy', () => {
  const cases = [
    { name: 'busy once, then served', errors: [busy(2)], calls: 2, waits: [2000], answered: true },
    { name: 'busy three times, then served', errors: [busy(1), busy(1), busy(1)], calls: 4, waits: [1000, 1000, 1000], answered: true },
    { name: 'busy four times: handed back after three retries', errors: [busy(), busy(), busy(), busy()], calls: 4, waits: [5000, 5000, 5000], answered: false, status: 503 },
    { name: 'no Retry-After: five seconds', errors: [busy(null)], calls: 2, waits: [5000], answered: true },
    { name: 'a huge Retry-After is capped at a minute', errors: [busy(86400)], calls: 2, waits: [60000], answered: true },
    { name: 'another failure is handed back at once', errors: [new ApiError(404, '简历不存在', '简历不存在')], calls: 1, waits: [], answered: false, status: 404 },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      const call = failing(c.errors)
      const waits = []
      const busySeen = []
      const run = retryWhenBusy(call, { sleep: async (ms) => { waits.push(ms) }, onBusy: (_e, n) => busySeen.push(n) })
      if (c.answered) {
        await expect(run).resolves.toEqual({ position: '运营', source: 'matched' })
      } else {
        await expect(run).rejects.toMatchObject({ status: c.status })
      }
      expect(call).toHaveBeenCalledTimes(c.calls)
      expect(waits).toEqual(c.waits)
      expect(busySeen).toEqual(c.waits.map((_w, i) => i + 1))
    })
  }

  it('stops when the dialog was closed meanwhile', async () => {
    let current = true
    const call = failing([busy(1), busy(1)])
    const run = retryWhenBusy(call, { sleep: async () => { current = false }, isCurrent: () => current })
    await expect(run).rejects.toMatchObject({ status: 503 })
    expect(call).toHaveBeenCalledTimes(1)
  })

  it('tells a busy answer from others', () => {
    expect(isBusy(busy())).toBe(true)
    expect(isBusy(new ApiError(500, 'x', 'x'))).toBe(false)
    expect(isBusy(null)).toBe(false)
  })
})
