import { createI18n } from 'vue-i18n'
import en from './locales/en.json'
import pl from './locales/pl.json'

export type PageLocale = 'pl' | 'en'
export type MessageSchema = typeof en

/**
 * Picks the form of a text with plural alternatives. Two forms: the first for a count of
 * exactly 1 (sign ignored), the second for anything else, 0 included. Three forms: 0, 1,
 * then every other count.
 */
export function pluralIndex(choice: number, choicesLength: number): number {
  const count = Math.abs(choice)
  if (choicesLength === 2) return count === 1 ? 0 : 1
  if (choicesLength >= 3) return count === 0 ? 0 : count === 1 ? 1 : 2
  return 0
}

export const i18n = createI18n<[MessageSchema], PageLocale, false>({
  legacy: false,
  locale: 'en',
  fallbackLocale: 'en',
  messages: { en, pl },
  pluralRules: { en: pluralIndex, pl: pluralIndex },
  missingWarn: false,
  fallbackWarn: false,
})

/** The web view's language; WebKit reports "C" under a C locale. */
function viewLanguage(): string {
  return typeof navigator !== 'undefined' && typeof navigator.language === 'string' ? navigator.language : ''
}

export function resolveLocale(value: string | null | undefined, language: string = viewLanguage()): PageLocale {
  if (value === 'pl' || value === 'en') return value
  return language.toLowerCase().startsWith('pl') ? 'pl' : 'en'
}

export function applyLocale(value: string | null | undefined): void {
  i18n.global.locale.value = resolveLocale(value)
}

/** Looks a text up in the active language, for code outside components (stores, events). */
export const t = i18n.global.t
