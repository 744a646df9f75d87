// The one way the pages talk to the server.
//
//   import { api, ApiError } from '@/api'
//   const page = await api.get('/api/hr/profiles/list', { job_id: 3, page: 2 })
//   await api.post('/api/jobs/save', body)
//   await api.upload('/api/resumes/upload', formData)
//   const blob = await api.blob('/api/profiles/12/pdf')
//
// Every call sends the access token as the auth routes gave it ("Bearer ...").
// A failed call throws ApiError whose message is the route's `detail` text as
// the server wrote it. A 401 clears the token and hands over to the sign-in
// page (which brings the user back afterwards), except for calls marked
// `{ public: true }` and while a public page is shown.
import { reactive } from 'vue'
import { refusedFieldsText } from '../lib/fieldErrors.js'

export const TOKEN_KEY = 'korvana.access_token'

function storage() {
  try {
    return globalThis.localStorage || null
  } catch {
    return null
  }
}

export const session = reactive({ token: storage()?.getItem(TOKEN_KEY) || '' })

export function setToken(token) {
  session.token = token || ''
  const s = storage()
  if (!s) return
  if (token) s.setItem(TOKEN_KEY, token)
  else s.removeItem(TOKEN_KEY)
}

export function authHeader() {
  return session.token ? { Authorization: `Bearer ${session.token}` } : {}
}

export class ApiError extends Error {
  constructor(status, detail, message, retryAfter = null) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.detail = detail
    // Seconds the server asked to wait (its Retry-After), else null.
    this.retryAfter = retryAfter
  }
}

function retryAfterOf(res) {
  const raw = res?.headers?.get?.('retry-after')
  if (raw == null || !/^\d+$/.test(String(raw).trim())) return null
  return Number(String(raw).trim())
}

// The text of a `detail`: a plain text, {code, message}, or the 422 list of
// {loc, msg, type} (each message in Chinese, after its field's words).
export function detailText(detail) {
  if (detail == null) return ''
  if (typeof detail === 'string') return detail
  // A refused field is named in HR's words, never by its path.
  if (Array.isArray(detail)) return refusedFieldsText(detail)
  if (typeof detail === 'object') {
    if (typeof detail.message === 'string') return detail.message
    if (typeof detail.msg === 'string') return detail.msg
    return JSON.stringify(detail)
  }
  return String(detail)
}

const hooks = {
  fetch: (...args) => globalThis.fetch(...args),
  onUnauthorized: null, // () => void, set by the router
  isPublicView: () => false, // true while a page that needs no sign-in is shown
}

export function configureApi(options) {
  Object.assign(hooks, options)
}

function withQuery(path, query) {
  if (!query) return path
  const params = new URLSearchParams()
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null || v === '') continue
    if (Array.isArray(v)) v.forEach((x) => params.append(k, String(x)))
    else params.append(k, String(v))
  }
  const text = params.toString()
  if (!text) return path
  return path + (path.includes('?') ? '&' : '?') + text
}

async function readBody(res) {
  const type = res.headers.get('content-type') || ''
  if (type.includes('application/json')) {
    try {
      return await res.json()
    } catch {
      return null
    }
  }
  try {
    return await res.text()
  } catch {
    return ''
  }
}

function errorFrom(status, body, retryAfter = null) {
  if (body && typeof body === 'object' && 'detail' in body) {
    return new ApiError(status, body.detail, detailText(body.detail) || `HTTP ${status}`, retryAfter)
  }
  const text = typeof body === 'string' ? body.trim().slice(0, 300) : ''
  return new ApiError(status, text, text ? `HTTP ${status}: ${text}` : `HTTP ${status}`, retryAfter)
}

// method, path, { query, json, form, as: 'json' | 'blob' | 'response', public, signal, headers }
export async function request(method, path, options = {}) {
  const headers = { ...authHeader(), ...(options.headers || {}) }
  let body
  if (options.form !== undefined) {
    body = options.form
  } else if (options.json !== undefined) {
    headers['Content-Type'] = 'application/json'
    body = JSON.stringify(options.json)
  }
  let res
  try {
    res = await hooks.fetch(withQuery(path, options.query), {
      method,
      headers,
      body,
      signal: options.signal,
    })
  } catch (e) {
    if (e && e.name === 'AbortError') throw e
    throw new ApiError(0, null, '无法连接服务器，请检查网络后重试')
  }
  if (res.status === 401 && !options.public) {
    const err = errorFrom(401, await readBody(res))
    if (!hooks.isPublicView()) {
      setToken('')
      hooks.onUnauthorized?.()
    }
    throw err
  }
  if (!res.ok) throw errorFrom(res.status, await readBody(res), retryAfterOf(res))
  if (options.as === 'response') return res
  if (options.as === 'blob') return res.blob()
  return readBody(res)
}

export const api = {
  get: (path, query, options = {}) => request('GET', path, { ...options, query }),
  post: (path, json, options = {}) => request('POST', path, { ...options, json }),
  put: (path, json, options = {}) => request('PUT', path, { ...options, json }),
  patch: (path, json, options = {}) => request('PATCH', path, { ...options, json }),
  del: (path, query, options = {}) => request('DELETE', path, { ...options, query }),
  upload: (path, form, options = {}) => request('POST', path, { ...options, form }),
  blob: (path, query, options = {}) => request('GET', path, { ...options, query, as: 'blob' }),
}
