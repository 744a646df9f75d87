import { describe, it, expect, beforeEach, vi } from 'vitest'
import { TOKEN_KEY, session, setToken } from '../src/api/index.js'
import { dispatchEvent, live } from '../src/api/stream.js'
import { prefetch, takePrefetched } from '../src/lib/prefetch.js'
import { rights } from '../src/lib/rights.js'
import { signOutHere, followOtherTabs } from '../src/lib/signout.js'

// What company A's administrator leaves behind in a tab.
function signedInWithState() {
  setToken('token-of-a')
  dispatchEvent({ type: 'hello', data: {} })
  dispatchEvent({ type: 'alert', ts: 't', data: { title: '甲公司机密告警', scope: 'rpa_paused', message: '候选人王某' } })
  prefetch('work-queue', () => Promise.resolve({ items: ['王某'] }))
  Object.assign(rights, { loaded: true, user: { id: 1, role: 'company_admin' }, company: { name: '甲公司' }, products: [{ name: 'hr', permissions: ['*:*'] }] })
}

function expectNothingLeft() {
  expect(live.alerts).toEqual([])
  expect(live.unread).toBe(0)
  expect(live.lastEvent).toBeNull()
  expect(live.riskPaused).toBe(false)
  expect(live.connected).toBe(false)
  expect(takePrefetched('work-queue')).toBeUndefined()
  expect(rights.loaded).toBe(false)
  expect(rights.user).toBeNull()
  expect(rights.company).toBeNull()
  expect(rights.products).toEqual([])
}

// A stand-in for the window's storage events.
function fakeWindow() {
  const handlers = new Set()
  return {
    addEventListener: (type, fn) => type === 'storage' && handlers.add(fn),
    removeEventListener: (type, fn) => handlers.delete(fn),
    fire: (e) => handlers.forEach((fn) => fn(e)),
  }
}

describe('leaving a signed-in session', () => {
  beforeEach(() => signedInWithState())

  it('signing out here forgets the alerts, prefetched reads, rights and token', () => {
    signOutHere()
    expect(session.token).toBe('')
    expectNothingLeft()
  })

  it.each([
    ['another tab signed out', { key: TOKEN_KEY, newValue: null }, 'out'],
    ['another tab cleared the storage', { key: null, newValue: null }, 'out'],
    ['another user signed in elsewhere', { key: TOKEN_KEY, newValue: 'token-of-b' }, 'changed'],
  ])('%s: this tab follows', (_, event, expected) => {
    const win = fakeWindow()
    const onSignedOut = vi.fn()
    const onUserChanged = vi.fn()
    const off = followOtherTabs({ onSignedOut, onUserChanged }, win)
    win.fire(event)
    off()
    expectNothingLeft()
    expect(session.token).toBe(event.newValue || '')
    expect(onSignedOut).toHaveBeenCalledTimes(expected === 'out' ? 1 : 0)
    expect(onUserChanged).toHaveBeenCalledTimes(expected === 'changed' ? 1 : 0)
  })

  it('changes of other keys, or the same token written again, leave the tab alone', () => {
    const win = fakeWindow()
    const onSignedOut = vi.fn()
    const off = followOtherTabs({ onSignedOut }, win)
    win.fire({ key: 'korvana.something_else', newValue: null })
    win.fire({ key: TOKEN_KEY, newValue: 'token-of-a' })
    off()
    expect(onSignedOut).not.toHaveBeenCalled()
    expect(live.alerts.length).toBe(1)
    expect(rights.loaded).toBe(true)
  })
})
