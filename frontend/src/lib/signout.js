// Leaving a signed-in session: by the 退出 button, by a 401 from any call, or
// because another tab of this browser signed out or in as someone else.
// Everything held for the user goes with the token: the live feed and its
// alerts, prefetched reads and rights (the frame closes its notifications
// when it goes).
//
//   import { signOutHere, followOtherTabs } from '@/lib/signout'
//   signOutHere()                          // then route to the sign-in page
//   followOtherTabs({ onSignedOut, onUserChanged })   // once, at start
import { TOKEN_KEY, session, setToken } from '../api/index.js'
import { resetLive, stopLive } from '../api/stream.js'
import { clearPrefetched } from './prefetch.js'
import { clearRights } from './rights.js'

export function resetUserState() {
  stopLive()
  resetLive()
  clearPrefetched()
  clearRights()
}

// Signs this tab out; the other tabs follow through the storage event.
export function signOutHere() {
  setToken('')
  resetUserState()
}

// Reacts to a change of the stored token made by another tab.
export function tokenChangedElsewhere(newToken, { onSignedOut, onUserChanged }) {
  const next = newToken || ''
  if (next === session.token) return
  session.token = next
  resetUserState()
  if (!next) onSignedOut?.()
  else onUserChanged?.()
}

export function followOtherTabs(handlers, target = globalThis.window) {
  if (!target?.addEventListener) return () => {}
  const onStorage = (e) => {
    // key null: the other tab cleared the whole storage.
    if (e.key !== TOKEN_KEY && e.key !== null) return
    tokenChangedElsewhere(e.key === null ? '' : e.newValue, handlers)
  }
  target.addEventListener('storage', onStorage)
  return () => target.removeEventListener('storage', onStorage)
}
