// Progress of a long run from /api/ops/progress?task=...
//
//   const rescore = useOpsProgress('rescore', { onDone: () => list.reload() })
//   await api.post('/api/hr/candidates/rescore', {...}); rescore.watch()
//   <OpsProgress :progress="rescore.state" />   (components/OpsProgress.vue)
//
// state: {status: 'idle'|'unknown'|'running'|'done'|'failed', current, total,
// current_item, note, result, error, percent}, plus succeeded, failed and
// failures for a run that counts its items' outcomes. Polling stops when the run
// ends or the page goes away.
import { reactive, onBeforeUnmount, getCurrentInstance } from 'vue'
import { api } from '../api/index.js'

// What a run says of itself: "已完成 2/3，失败 1：孙七：简历文件中没有可识别的文字".
// A run that counts its items' outcomes (succeeded/failed present) says how
// many succeeded and names the failures it lists; other runs their count.
export function progressSummary(s) {
  if (!s) return ''
  const counted = typeof s.succeeded === 'number'
  if (s.status === 'failed') return `失败：${s.error || ''}`
  const head = s.status === 'running' ? '进行中' : '已完成'
  const done = counted && s.status !== 'running' ? s.succeeded : s.current || 0
  let text = `${head} ${done}/${s.total || 0}`
  if (counted && s.failed > 0) {
    text += `，失败 ${s.failed}`
    const named = (s.failures || []).map((f) => `${f.name || '候选人'}：${f.reason || ''}`)
    if (named.length) text += `：${named.join('；')}`
    const unnamed = s.failed - named.length
    if (named.length && unnamed > 0) text += `；另有 ${unnamed} 人`
  }
  return text
}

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
    succeeded: undefined,
    failed: undefined,
    failures: [],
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
