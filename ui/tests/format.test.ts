import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { formatBytes, formatDate, formatDateParts, formatSpeed, resetDateFormatter } from '@/format'

const KiB = 1024
const MiB = KiB * 1024
const TiB = MiB * 1024 * 1024

describe('formatBytes', () => {
  it.each([
    [undefined, '—'],
    [null, '—'],
    [0, '—'],
    [-5, '—'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1.5 * KiB, '1,5 KB'],
    [10.04 * KiB, '10 KB'],
    [99.5 * MiB, '99,5 MB'],
    [150 * MiB, '150 MB'],
    [2048 * TiB, '2048 TB'],
  ])('%s gives %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })

  it('formatSpeed appends /s without a space, also to the dash', () => {
    expect(formatSpeed(0)).toBe('—/s')
    expect(formatSpeed(1.5 * KiB)).toBe('1,5 KB/s')
  })
})

describe('formatDate', () => {
  const savedTz = process.env.TZ

  function systemLanguage(language: string) {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(language)
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue([language])
  }

  beforeEach(() => {
    process.env.TZ = 'Asia/Tokyo'
    resetDateFormatter()
  })

  afterEach(() => {
    process.env.TZ = savedTz
    resetDateFormatter()
  })

  it.each([
    [undefined, '—'],
    ['', '—'],
    ['yesterday', 'yesterday'],
    ['2024-02-30 10:00:00', '2024-02-30 10:00:00'],
    ['2024-03-01T10:00:00', '2024-03-01T10:00:00'],
  ])('%s is shown as %s', (text, shown) => {
    expect(formatDate(text)).toBe(shown)
  })

  it('shows a UTC time in the local zone in the system format', () => {
    systemLanguage('pl-PL')
    // 23:30 UTC on the 1st is the morning of the 2nd in Tokyo.
    expect(formatDate('2024-03-01 23:30:00')).toMatch(/^02\.03\.2024,? 08:30$/)
  })

  it.each([
    ['pl-PL', { day: '02.03.2024', time: '08:30' }],
    ['en-US', { day: '03/02/2024', time: '08:30 AM' }],
  ])('gives the day and the time apart in the system format (%s)', (language, parts) => {
    systemLanguage(language)
    expect(formatDateParts('2024-03-01 23:30:00')).toEqual(parts)
    // The same moment and form as the whole date.
    expect(formatDate('2024-03-01 23:30:00').replace(/\s+/g, ' ')).toMatch(
      new RegExp(`^${parts.day.replace(/[./]/g, '\\$&')},? ${parts.time}$`),
    )
  })

  it.each([undefined, '', 'yesterday', '2024-02-30 10:00:00'])('has no parts for %s', (text) => {
    expect(formatDateParts(text)).toBeNull()
  })

  it('keeps working when the web view reports the C locale', () => {
    systemLanguage('C')
    const shown = formatDate('2024-03-01 23:30:00')
    expect(shown).toContain('2024')
    expect(shown).toContain('08:30')
  })
})
