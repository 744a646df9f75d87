// A read the server may answer with 503 while its document readers are
// busy: tried again after the server's Retry-After (at most `tries` more
// times), reporting each wait, before the 503 is handed back.
//
//   const r = await retryWhenBusy(() => api.get(url), {
//     onBusy: () => { row.busy = true },
//   })
//
// Any other failure is handed back at once. `sleep` is injectable for tests.
export const BUSY_TEXT = '读取繁忙，稍后重试'

export function isBusy(e) {
  return !!e && e.status === 503
}

const defaultSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

export async function retryWhenBusy(call, { tries = 3, onBusy = () => {}, sleep = defaultSleep, isCurrent = () => true } = {}) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      return await call()
    } catch (e) {
      if (!isBusy(e) || attempt >= tries || !isCurrent()) throw e
      onBusy(e, attempt + 1)
      const seconds = Number.isFinite(e.retryAfter) && e.retryAfter > 0 ? Math.min(e.retryAfter, 60) : 5
      await sleep(seconds * 1000)
      if (!isCurrent()) throw e
    }
  }
}
