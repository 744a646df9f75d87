// Progress of a long run from /api/ops/progress?task=...
//
//   const rescore = useOpsProgress('rescore', { onDone: () => list.reload() })
//   await api.post('/api/hr/candidates/rescore', {...}); rescore.watch()
//   <OpsProgress :progress="rescore.state" />   (components/OpsProgress.vue)
//
// state: {status: 'idle'|'unknown'|'running'|'done'|'failed', current, total,
// current_item, note, result, error, percent}. Polling stops when the run
// ends or the page goes away.
import { reactive, onBeforeUnmount, getCurrentInstance } from 'vue'
import { api } from '../api/index.js'

export function percentOf(s) {
  if (!s || !s.total) return s && s.status === 'done' ? 100 : 0
  return Math.max(0, Math.min(100, Math.round((100 * (s.current || 0)) / s.total)))
}

export function useOpsProgress(task, { interval = 1000, onDone, onFailed } = {}) {
  const state = reactive({
    status: 'idle',
    current: 0,
    total: 0,
    current_item: '',
    note: '',
    result: null,
    error: null,
    percent: 0,
    watching: false,
  })
  let timer = null
  let stopped = false

  async function poll() {
    timer = null
    if (stopped) return
    let s
    try {
      s = await api.get('/api/ops/progress', { task })
    } catch (e) {
      state.error = e.message
      state.status = 'failed'
      state.watching = false
      return
    }
    if (stopped) return
    Object.assign(state, s, { percent: percentOf(s) })
    if (s.status === 'running') {
      timer = setTimeout(poll, interval)
      return
    }
    state.watching = false
    if (s.status === 'done') onDone?.(s)
    if (s.status === 'failed') onFailed?.(s)
  }

  // Reads once; keeps polling while the run is running.
  function watchRun() {
    if (timer) clearTimeout(timer)
    stopped = false
    state.watching = true
    return poll()
  }

  function stop() {
    stopped = true
    if (timer) clearTimeout(timer)
    timer = null
    state.watching = false
  }

  if (getCurrentInstance()) onBeforeUnmount(stop)
  return { state, watch: watchRun, stop }
}
