// The one load state of a page that shows one record named by its address
// (a candidate, a job, a 场次, a paper, an interview) or one read a role may
// not make (the logs): 'loading' until the read answered, then 'ready',
// 'missing' (deleted, never there, or another company's), 'forbidden' (not
// this role's) or 'failed'. A page offers its actions only while ready.
//
//   const record = useRecordState()
//   await record.load(() => api.get(`/api/exam/sessions/${sid}`))
//   <el-button v-if="record.ready.value" ...>
//   await record.write(() => api.patch(`/api/exam/sessions/${sid}`, body))
import { computed, ref } from 'vue'
import { pageText } from './text.js'

export const RECORD_STATES = ['loading', 'ready', 'missing', 'forbidden', 'failed']

// Whether an answer says the record is no more (deleted, never there).
export function isGone(e) {
  return e?.status === 404 || e?.status === 410
}

// The state a failed read leaves: by its status only.
export function stateOfFailure(e) {
  if (isGone(e)) return 'missing'
  if (e?.status === 403) return 'forbidden'
  return 'failed'
}

export function useRecordState() {
  const state = ref('loading')
  const message = ref('')
  const ready = computed(() => state.value === 'ready')

  // Runs `read`; its answer, or undefined when it failed (the state says
  // why). A page already shown stays shown while it is read again.
  async function load(read) {
    if (state.value !== 'ready') state.value = 'loading'
    try {
      const answer = await read()
      message.value = ''
      state.value = 'ready'
      return answer
    } catch (e) {
      message.value = pageText(e)
      state.value = stateOfFailure(e)
      return undefined
    }
  }

  // The record went away while the page was open (an action answered 404).
  function lost(e) {
    message.value = pageText(e)
    state.value = stateOfFailure(e)
  }

  // Runs `write` (a save, a decision, a delete) on the shown record and
  // gives its answer. A write answered "gone" (404, 410) means the record
  // went away while the page was open: the page goes to its missing state
  // and offers no action on it any more. Throws what the write threw.
  async function write(run) {
    try {
      return await run()
    } catch (e) {
      if (isGone(e)) lost(e)
      throw e
    }
  }

  return { state, message, ready, load, lost, write }
}
