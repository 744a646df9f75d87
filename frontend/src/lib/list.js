// A list paged on the server with its filters and page in the URL query, so a
// link can be shared and the back button works.
//
//   const list = useServerList(
//     (q) => api.get('/api/hr/profiles/list', q),        // q: the query, page numbers as numbers
//     { defaults: { page: 1, page_size: 20, job_id: '' }, // every key the page uses
//       choices: { page_size: [20, 50, 100] },            // the selector's sizes
//       pick: (r) => ({ items: r.items, total: r.total }) })
//   list.state.items / .total / .loading / .error / .loaded
//   list.query.page ...            (read only: change it with setFilters / setPage)
//   list.setFilters({ job_id: 3 })  (goes back to page 1)
//   list.setPage(2); list.reload()
import { reactive, computed, watch, onBeforeUnmount } from 'vue'
import { useRoute, useRouter } from 'vue-router'

// `choices` names the values a key may take (a page size: its selector's
// sizes); any other value in the URL reads as the default. A page number is
// a whole number from 1.
export function queryFrom(routeQuery, defaults, choices = {}) {
  const q = {}
  for (const [key, def] of Object.entries(defaults)) {
    let v = routeQuery[key]
    if (Array.isArray(v)) v = v[0]
    if (v === undefined || v === null || v === '') {
      q[key] = def
    } else if (typeof def === 'number') {
      const n = Number(v)
      q[key] = Number.isFinite(n) ? n : def
      if (key === 'page' && !(Number.isInteger(q[key]) && q[key] >= 1)) q[key] = def
    } else if (typeof def === 'boolean') {
      q[key] = v === 'true' || v === '1'
    } else {
      q[key] = String(v)
    }
    if (choices[key] && !choices[key].includes(q[key])) q[key] = def
  }
  return q
}

// The URL query for `q`: keys at their default are left out.
export function urlQueryFor(q, defaults, keep = {}) {
  const out = { ...keep }
  for (const key of Object.keys(defaults)) delete out[key]
  for (const [key, v] of Object.entries(q)) {
    if (!(key in defaults)) continue
    if (v === undefined || v === null || v === '' || v === defaults[key]) continue
    out[key] = String(v)
  }
  return out
}

export function useServerList(loader, { defaults = { page: 1, page_size: 20 }, pick, choices = {} } = {}) {
  const route = useRoute()
  const router = useRouter()
  const routeName = route.name
  const state = reactive({ items: [], total: 0, loading: false, error: '', loaded: false, raw: null })
  const query = computed(() => queryFrom(route.query, defaults, choices))
  let seq = 0
  let alive = true

  async function load() {
    const mine = ++seq
    state.loading = true
    state.error = ''
    try {
      const raw = await loader({ ...query.value })
      if (mine !== seq || !alive) return
      const picked = pick ? pick(raw) : { items: raw?.items ?? raw ?? [], total: raw?.total }
      state.raw = raw
      state.items = picked.items || []
      state.total = picked.total ?? state.items.length
      state.loaded = true
    } catch (e) {
      if (mine !== seq || !alive) return
      state.error = e?.message || String(e)
      state.items = []
      state.total = 0
    } finally {
      if (mine === seq) state.loading = false
    }
  }

  function go(next) {
    return router.push({ query: urlQueryFor(next, defaults, route.query) })
  }

  function setFilters(patch) {
    const next = { ...query.value, ...patch }
    if ('page' in defaults && !('page' in patch)) next.page = defaults.page
    return go(next)
  }

  function setPage(page) {
    return go({ ...query.value, page })
  }

  watch(
    () => route.query,
    () => {
      if (alive && route.name === routeName) load()
    },
    { immediate: true, deep: true }
  )
  onBeforeUnmount(() => {
    alive = false
  })

  return { state, query, load, reload: load, setFilters, setPage }
}
