import { describe, it, expect } from 'vitest'
import { formatUtc, formatWall, formatScore, scoreType, ago, seenWithin, chinaToday, parseUtc, formatDuration } from '../src/lib/format.js'

describe('times', () => {
  it.each([
    ['2026-12-14T16:30:00', '2026-12-15 00:30'],
    ['2026-12-14T04:05:06.250000', '2026-12-14 12:05'],
    ['2026-12-14 04:05:06', '2026-12-14 12:05'],
    ['2026-12-14T04:05:06Z', '2026-12-14 12:05'],
    [null, '—'],
    ['', '—'],
  ])('record time %s shows as China time %s', (iso, shown) => {
    expect(formatUtc(iso)).toBe(shown)
  })

  it('keeps business times on the wall clock they were given in', () => {
    expect(formatWall('2026-12-16T15:00:00')).toBe('2026-12-16 15:00')
    expect(formatWall('2026-12-16 15:00:00.000000', { seconds: true })).toBe('2026-12-16 15:00:00')
    expect(formatWall('明天下午')).toBe('明天下午')
  })

  it('reads microseconds without rounding into the next second', () => {
    expect(parseUtc('2026-01-01T00:00:00.999999')).toBe(Date.UTC(2026, 0, 1, 0, 0, 0, 999))
  })

  it('tells how long ago and whether within a window', () => {
    const now = Date.UTC(2026, 11, 14, 12, 0, 0)
    expect(ago('2026-12-14T11:59:30', now)).toBe('刚刚')
    expect(ago('2026-12-14T11:55:00', now)).toBe('5 分钟前')
    expect(ago('2026-12-14T09:00:00', now)).toBe('3 小时前')
    expect(ago('2026-12-12T12:00:00', now)).toBe('2 天前')
    expect(seenWithin('2026-12-14T11:59:01', 60, now)).toBe(true)
    expect(seenWithin('2026-12-14T11:58:59', 60, now)).toBe(false)
    expect(seenWithin(null, 60, now)).toBe(false)
  })

  it('takes today on the China calendar', () => {
    expect(chinaToday(Date.UTC(2026, 11, 14, 16, 30))).toBe('2026-12-15')
    expect(chinaToday(Date.UTC(2026, 11, 14, 15, 59))).toBe('2026-12-14')
  })
})

describe('scores', () => {
  it.each([
    [86, '86'],
    [68.0, '68'],
    [72.46, '72.5'],
    ['81.25', '81.3'],
    [0, '0'],
    [null, '—'],
    [undefined, '—'],
    ['', '—'],
    ['abc', '—'],
  ])('%j shows as %s', (v, shown) => {
    expect(formatScore(v)).toBe(shown)
  })

  it.each([
    [92, 'success'],
    [80, 'success'],
    [65, 'primary'],
    [45, 'warning'],
    [10, 'danger'],
    [0, 'danger'],
    [null, 'info'],
  ])('%j is coloured %s', (v, type) => {
    expect(scoreType(v)).toBe(type)
  })

  it('writes durations for people', () => {
    expect(formatDuration(0.85)).toBe('850 ms')
    expect(formatDuration(12.46)).toBe('12.5 s')
    expect(formatDuration(200)).toBe('3 分 20 秒')
    expect(formatDuration(null)).toBe('—')
  })
})
