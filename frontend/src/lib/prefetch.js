// A read started before its page has loaded its code: the router starts the
// page's main request while the page's chunks download, and the page takes
// the answer if it is recent.
//
//   prefetch('work-queue', () => api.get('/api/dashboard/work-queue', { limit: 20 }))    // router
//   const r = await takePrefetched('work-queue') ?? await api.get(...)                     // page
const pending = new Map() // key -> { promise, at }
const FRESH_MS = 5000

export function prefetch(key, load, now = Date.now()) {
  const promise = load()
  promise.catch(() => {}) // a failure is the page's to show when it asks again
  pending.set(key, { promise, at: now })
}

// The prefetched promise when fresh (once), else undefined.
export function takePrefetched(key, now = Date.now()) {
  const entry = pending.get(key)
  pending.delete(key)
  if (!entry || now - entry.at > FRESH_MS) return undefined
  return entry.promise
}

// Drops every read started for the user who signed out.
export function clearPrefetched() {
  pending.clear()
}
