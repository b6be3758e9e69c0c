const DASH = '—'
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const

function plNumber(value: number, maxDecimals: number): string {
  try {
    return new Intl.NumberFormat('pl-PL', { maximumFractionDigits: maxDecimals, minimumFractionDigits: 0 }).format(
      value,
    )
  } catch {
    // A web view without usable Intl data still gets a Polish decimal comma.
    const factor = 10 ** maxDecimals
    return String(Math.round(value * factor) / factor).replace('.', ',')
  }
}

export function formatBytes(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes <= 0) return DASH
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  return `${plNumber(value, value >= 100 ? 0 : 1)} ${UNITS[unit]}`
}

export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  return `${formatBytes(bytesPerSecond)}/s`
}

const STORE_TIME = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/

/** Reads the store's UTC time text "%Y-%m-%d %H:%M:%S"; null when it is not one. */
export function parseStoreTime(text: string): Date | null {
  const m = STORE_TIME.exec(text)
  if (!m) return null
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number) as [
    number,
    number,
    number,
    number,
    number,
    number,
  ]
  const ms = Date.UTC(year, month - 1, day, hour, minute, second)
  const date = new Date(ms)
  // Date.UTC rolls 31 February over into March; such a text is not a time.
  if (
    date.getUTCFullYear() !== year ||
    date.getUTCMonth() !== month - 1 ||
    date.getUTCDate() !== day ||
    date.getUTCHours() !== hour ||
    date.getUTCMinutes() !== minute ||
    date.getUTCSeconds() !== second
  ) {
    return null
  }
  return date
}

const DAY_OPTIONS: Intl.DateTimeFormatOptions = { day: '2-digit', month: '2-digit', year: 'numeric' }
const TIME_OPTIONS: Intl.DateTimeFormatOptions = { hour: '2-digit', minute: '2-digit' }

interface SystemFormats {
  full: Intl.DateTimeFormat
  day: Intl.DateTimeFormat
  time: Intl.DateTimeFormat
}

let cachedFormats: SystemFormats | null | undefined

/**
 * The system's own date format. Under a C locale WebKit reports the language "C", which
 * Intl rejects: then the first usable language of the list is taken, else a fixed form.
 */
function systemFormats(): SystemFormats | null {
  if (cachedFormats !== undefined) return cachedFormats
  const candidates: (string | undefined)[] = []
  if (typeof navigator !== 'undefined') {
    candidates.push(...(navigator.languages ?? []), navigator.language)
  }
  candidates.push(undefined)
  cachedFormats = null
  for (const candidate of candidates) {
    try {
      const full = new Intl.DateTimeFormat(candidate, { ...DAY_OPTIONS, ...TIME_OPTIONS })
      full.format(0)
      const locale = full.resolvedOptions().locale
      cachedFormats = {
        full,
        day: new Intl.DateTimeFormat(locale, DAY_OPTIONS),
        time: new Intl.DateTimeFormat(locale, TIME_OPTIONS),
      }
      break
    } catch {
      // try the next one
    }
  }
  return cachedFormats
}

/** Forgets the chosen formatter (tests change the language or the time zone). */
export function resetDateFormatter(): void {
  cachedFormats = undefined
}

function pad(n: number): string {
  return String(n).padStart(2, '0')
}

function fixedDay(date: Date): string {
  return `${pad(date.getDate())}.${pad(date.getMonth() + 1)}.${date.getFullYear()}`
}

function fixedTime(date: Date): string {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`
}

export function formatDate(text: string | null | undefined): string {
  if (text == null || text === '') return DASH
  const date = parseStoreTime(text)
  if (!date) return text
  const formats = systemFormats()
  if (formats) return formats.full.format(date)
  return `${fixedDay(date)} ${fixedTime(date)}`
}

/**
 * The moment `formatDate` shows, as its day and its time of day apart (for narrow places that
 * set one over the other); null where `formatDate` shows no time.
 */
export function formatDateParts(text: string | null | undefined): { day: string; time: string } | null {
  const date = text ? parseStoreTime(text) : null
  if (!date) return null
  const formats = systemFormats()
  if (formats) return { day: formats.day.format(date), time: formats.time.format(date) }
  return { day: fixedDay(date), time: fixedTime(date) }
}
