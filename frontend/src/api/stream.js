// The company's live event feed (/api/events/stream), read with fetch so the
// bearer header goes along (an EventSource cannot send it, and the token never
// goes into a URL). One connection per open application; pages subscribe:
//
//   import { onLiveEvent } from '@/api/stream'
//   onLiveEvent(['candidate_action', 'task_done'], () => list.reload())  // inside setup()
//
// `live` holds what the top bar shows: connection state, the last event, a
// risk pause, and the latest alerts for the bell.
import { reactive, onBeforeUnmount, getCurrentInstance } from 'vue'
import { authHeader, session } from './index.js'

const ALERTS_KEPT = 30

export const live = reactive({
  connected: false,
  lastEvent: null, // {type, ts, data}
  riskPaused: false,
  riskText: '',
  riskUntil: null, // epoch seconds, when the client said
  alerts: [], // newest first: {type, ts, data}
  unread: 0,
})

function freshLive() {
  return { connected: false, lastEvent: null, riskPaused: false, riskText: '', riskUntil: null, alerts: [], unread: 0 }
}

// Forgets everything the stream showed to the user who signed out.
export function resetLive() {
  Object.assign(live, freshLive())
}

const listeners = new Set()

export function subscribe(fn) {
  listeners.add(fn)
  return () => listeners.delete(fn)
}

// Calls fn(event) for the given event types ('*' for all) while the calling
// component lives.
export function onLiveEvent(types, fn) {
  const wanted = types === '*' ? null : new Set([].concat(types))
  const off = subscribe((ev) => {
    if (!wanted || wanted.has(ev.type)) fn(ev)
  })
  if (getCurrentInstance()) onBeforeUnmount(off)
  return off
}

// A client's pause for the site's risk control ("rpa_paused" alerts, with the
// end of the pause when known), and its end ("rpa_resumed", or the server's
// "RPA 已恢复" after a resume). null: the event says nothing about it.
export function riskState(ev) {
  if (!ev || ev.type !== 'alert') return null
  const d = ev.data || {}
  if (d.scope === 'rpa_paused') {
    return { paused: true, text: d.message || d.title || '', until: Number(d.paused_until_ts) || null }
  }
  if (d.scope === 'rpa_resumed' || d.title === 'RPA 已恢复') return { paused: false, text: '', until: null }
  return null
}

export function dispatchEvent(ev) {
  if (!ev || typeof ev !== 'object' || !ev.type) return
  // The server subscribed this stream before it sent "hello".
  if (ev.type === 'hello') {
    live.connected = true
    return
  }
  live.lastEvent = ev
  const risk = riskState(ev)
  if (risk) {
    live.riskPaused = risk.paused
    live.riskText = risk.text
    live.riskUntil = risk.until
  }
  if (ev.type === 'alert') {
    live.alerts.unshift(ev)
    if (live.alerts.length > ALERTS_KEPT) live.alerts.length = ALERTS_KEPT
    live.unread += 1
  }
  for (const fn of [...listeners]) {
    try {
      fn(ev)
    } catch (e) {
      console.warn('[live] listener failed', e)
    }
  }
}

// Parses server-sent-event text; returns the unparsed rest.
export function parseSse(buffer, onData) {
  let idx
  while ((idx = buffer.search(/\r?\n\r?\n/)) >= 0) {
    const block = buffer.slice(0, idx)
    buffer = buffer.slice(idx + (buffer[idx] === '\r' ? 4 : 2))
    const data = block
      .split(/\r?\n/)
      .filter((l) => l.startsWith('data:'))
      .map((l) => l.slice(5).replace(/^ /, ''))
      .join('\n')
    if (!data) continue
    try {
      onData(JSON.parse(data))
    } catch {
      /* not JSON: ignored */
    }
  }
  return buffer
}

let controller = null
let retryTimer = null
let attempts = 0

async function connectOnce(signal) {
  const res = await fetch('/api/events/stream', { headers: authHeader(), signal })
  // Not signed in, or signed in without the right to the feed: asking
  // again would only be refused again.
  if (res.status === 401 || res.status === 403) return 'unauthorized'
  if (!res.ok || !res.body) return 'failed'
  attempts = 0
  const reader = res.body.getReader()
  const decoder = new TextDecoder()
  let buffer = ''
  for (;;) {
    const { value, done } = await reader.read()
    if (done) break
    buffer = parseSse(buffer + decoder.decode(value, { stream: true }), dispatchEvent)
  }
  return 'ended'
}

export function startLive() {
  if (controller || !session.token) return
  controller = new AbortController()
  const mine = controller
  const loop = async () => {
    let outcome
    try {
      outcome = await connectOnce(mine.signal)
    } catch {
      outcome = 'failed'
    }
    live.connected = false
    if (mine.signal.aborted || outcome === 'unauthorized' || controller !== mine) {
      if (controller === mine) controller = null
      return
    }
    attempts += 1
    const delay = Math.min(30000, 1000 * 2 ** Math.min(attempts, 5))
    retryTimer = setTimeout(loop, delay)
  }
  loop()
}

export function stopLive() {
  clearTimeout(retryTimer)
  retryTimer = null
  if (controller) controller.abort()
  controller = null
  live.connected = false
}
