import { describe, it, expect } from 'vitest'
import { changedSettings } from '../src/lib/settingsForm.js'

const MASKED = '***FILLED***'
const FIELDS = [
  { key: 'IMAP_HOST' },
  { key: 'IMAP_USER' },
  { key: 'IMAP_PASSWORD', secret: true },
  { key: 'SMTP_PASSWORD', secret: true },
]
const loaded = { IMAP_HOST: 'imap.a.cn', IMAP_USER: 'hr@a.cn', IMAP_PASSWORD: '', SMTP_PASSWORD: '' }

// A save sends what changed, and a stored code left empty goes as the
// masked value, so the server refuses a server change that needs it again
// instead of dropping it.
describe('a settings save never leaves a stored code out', () => {
  it.each([
    ['the host changed, the code untouched', { IMAP_HOST: 'imap.b.cn' }, { IMAP_PASSWORD: true }, { IMAP_HOST: 'imap.b.cn', IMAP_PASSWORD: MASKED }],
    ['both codes stored and untouched', { IMAP_USER: 'x@a.cn' }, { IMAP_PASSWORD: true, SMTP_PASSWORD: true }, { IMAP_USER: 'x@a.cn', IMAP_PASSWORD: MASKED, SMTP_PASSWORD: MASKED }],
    ['a code typed again', { IMAP_HOST: 'imap.b.cn', IMAP_PASSWORD: 'new' }, { IMAP_PASSWORD: true }, { IMAP_HOST: 'imap.b.cn', IMAP_PASSWORD: 'new' }],
    ['a code never stored, left empty', { IMAP_HOST: 'imap.b.cn' }, {}, { IMAP_HOST: 'imap.b.cn' }],
    ['a host cleared', { IMAP_HOST: '' }, { IMAP_PASSWORD: true }, { IMAP_HOST: '', IMAP_PASSWORD: MASKED }],
    ['nothing changed: nothing sent, not even the mask', {}, { IMAP_PASSWORD: true }, {}],
    ['a value typed back to what it was', { IMAP_HOST: 'imap.a.cn' }, { IMAP_PASSWORD: true }, {}],
  ])('%s', (_, typed, stored, body) => {
    const values = { ...loaded, ...typed }
    expect(changedSettings(FIELDS, { values, loaded, stored, masked: MASKED })).toEqual(body)
  })

  it('reads a value the form never had as empty', () => {
    expect(changedSettings([{ key: 'NEW' }], { values: { NEW: 'x' }, loaded: {}, stored: {}, masked: MASKED })).toEqual({ NEW: 'x' })
    expect(changedSettings([{ key: 'NEW' }], { values: {}, loaded: {}, stored: {}, masked: MASKED })).toEqual({})
  })
})
