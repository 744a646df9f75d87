import { describe, it, expect, beforeEach, vi } from 'vitest'
import { api, configureApi, detailText, session, setToken, ApiError } from '../src/api/index.js'

function reply(status, body, type = 'application/json') {
  return {
    status,
    ok: status >= 200 && status < 300,
    headers: { get: (k) => (k.toLowerCase() === 'content-type' ? type : null) },
    json: async () => body,
    text: async () => (typeof body === 'string' ? body : JSON.stringify(body)),
    blob: async () => new Blob([JSON.stringify(body)]),
  }
}

describe('the API client', () => {
  let fetch
  let onUnauthorized
  let publicView
  beforeEach(() => {
    fetch = vi.fn()
    onUnauthorized = vi.fn()
    publicView = false
    configureApi({ fetch, onUnauthorized, isPublicView: () => publicView })
    setToken('tok-1')
  })

  it('sends the token as a bearer header and the query without empty values', async () => {
    fetch.mockResolvedValue(reply(200, { items: [] }))
    await api.get('/api/jobs', { show_all: 1, q: '', job_id: null, tags: ['a', 'b'] })
    const [url, init] = fetch.mock.calls[0]
    expect(url).toBe('/api/jobs?show_all=1&tags=a&tags=b')
    expect(init.headers.Authorization).toBe('Bearer tok-1')
    expect(init.method).toBe('GET')
  })

  it('on a 401 forgets the token and hands over to sign-in', async () => {
    fetch.mockResolvedValue(reply(401, { detail: '未登录或 token 无效' }))
    const err = await api.get('/api/auth/me').catch((e) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect(err.status).toBe(401)
    expect(err.message).toBe('未登录或 token 无效')
    expect(session.token).toBe('')
    expect(onUnauthorized).toHaveBeenCalledTimes(1)
  })

  it('leaves the session alone on a 401 of a public call or while a public page shows', async () => {
    fetch.mockResolvedValue(reply(401, { detail: '手机号或密码错误' }))
    const err = await api.post('/api/auth/login', { phone: '1' }, { public: true }).catch((e) => e)
    expect(err.message).toBe('手机号或密码错误')
    expect(session.token).toBe('tok-1')
    publicView = true
    await api.get('/api/exam/sessions/by-token/x').catch((e) => e)
    expect(session.token).toBe('tok-1')
    expect(onUnauthorized).not.toHaveBeenCalled()
  })

  it('does not treat a 403 as a lost session and shows its detail as written', async () => {
    fetch.mockResolvedValue(reply(403, { detail: '只读角色无权管理客户端凭证' }))
    const err = await api.post('/api/auth/agent-tokens', {}).catch((e) => e)
    expect(err.status).toBe(403)
    expect(err.message).toBe('只读角色无权管理客户端凭证')
    expect(session.token).toBe('tok-1')
    expect(onUnauthorized).not.toHaveBeenCalled()
  })

  it('keeps the Retry-After of a failure in seconds, null when absent or not a number', async () => {
    const withHeader = (status, body, retry) => {
      const r = reply(status, body)
      r.headers = { get: (k) => (k.toLowerCase() === 'content-type' ? 'application/json' : k.toLowerCase() === 'retry-after' ? retry : null) }
      return r
    }
    for (const [retry, expected] of [['7', 7], [' 12 ', 12], [null, null], ['Wed, 21 Oct 2026 07:28:00 GMT', null], ['-1', null]]) {
      fetch.mockResolvedValue(withHeader(503, { detail: '文档读取繁忙，请稍后重试' }, retry))
      const err = await api.get('/api/resumes/x/intended-position').catch((e) => e)
      expect(err.status).toBe(503)
      expect(err.message).toBe('文档读取繁忙，请稍后重试')
      expect(err.retryAfter).toBe(expected)
    }
  })

  it('reads a failure without JSON body as its status and text', async () => {
    fetch.mockResolvedValue(reply(502, 'Bad Gateway', 'text/html'))
    const err = await api.get('/api/jobs').catch((e) => e)
    expect(err.message).toBe('HTTP 502: Bad Gateway')
  })

  it('sends JSON bodies and multipart forms as they are', async () => {
    fetch.mockResolvedValue(reply(200, { ok: true }))
    await api.post('/api/jobs', { title: '后端' })
    expect(fetch.mock.calls[0][1].headers['Content-Type']).toBe('application/json')
    expect(fetch.mock.calls[0][1].body).toBe('{"title":"后端"}')
    const form = new FormData()
    await api.upload('/api/resumes/upload', form)
    expect(fetch.mock.calls[1][1].body).toBe(form)
    expect(fetch.mock.calls[1][1].headers['Content-Type']).toBeUndefined()
  })

  it('turns a network failure into a readable error', async () => {
    fetch.mockRejectedValue(new TypeError('Failed to fetch'))
    const err = await api.get('/api/jobs').catch((e) => e)
    expect(err.status).toBe(0)
    expect(err.message).toBe('无法连接服务器，请检查网络后重试')
  })
})

describe('detail texts', () => {
  it.each([
    ['岗位不存在', '岗位不存在'],
    [{ code: 'quota', message: '今日额度已用完' }, '今日额度已用完'],
    [
      [
        { loc: ['body', 'phone'], msg: 'field required', type: 'missing' },
        { loc: ['query', 'page'], msg: 'must be a number', type: 'int' },
      ],
      '手机号：必填；页码：须为数字',
    ],
    [null, ''],
  ])('%j -> %s', (detail, text) => {
    expect(detailText(detail)).toBe(text)
  })
})

import { prefetch, takePrefetched } from '../src/lib/prefetch.js'

describe('prefetched reads', () => {
  it('hands a fresh answer over once and drops a stale one', async () => {
    prefetch('k', () => Promise.resolve(1), 1000)
    expect(await takePrefetched('k', 2000)).toBe(1)
    expect(takePrefetched('k', 2000)).toBeUndefined()
    prefetch('k', () => Promise.resolve(2), 1000)
    expect(takePrefetched('k', 7000)).toBeUndefined()
  })
})
