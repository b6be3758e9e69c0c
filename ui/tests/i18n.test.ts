import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, nextTick } from 'vue'
import { useI18n } from 'vue-i18n'
import { applyLocale, i18n, pluralIndex, resolveLocale } from '@/i18n'
import en from '@/locales/en.json'
import pl from '@/locales/pl.json'

// The JSON modules are compiled for the runtime, so the raw texts are read from disk.
const localesDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'locales')
const readCatalogue = (name: string) => readFileSync(join(localesDir, `${name}.json`), 'utf8')
const plRaw = readCatalogue('pl')
const enRaw = readCatalogue('en')

function leaves(tree: Record<string, unknown>, prefix = ''): Map<string, unknown> {
  const out = new Map<string, unknown>()
  for (const [key, value] of Object.entries(tree)) {
    if (value && typeof value === 'object') {
      for (const [k, v] of leaves(value as Record<string, unknown>, `${prefix}${key}.`)) out.set(k, v)
    } else {
      out.set(prefix + key, value)
    }
  }
  return out
}

const t = i18n.global.t

afterEach(() => {
  i18n.global.locale.value = 'en'
})

describe('catalogues', () => {
  const plTexts = leaves(JSON.parse(plRaw))
  const enTexts = leaves(JSON.parse(enRaw))

  it('have the same 155 keys in twelve groups, each with a text', () => {
    expect([...plTexts.keys()].sort()).toEqual([...enTexts.keys()].sort())
    expect(plTexts.size).toBe(155)
    expect(Object.keys(JSON.parse(plRaw))).toHaveLength(12)
    for (const [key, text] of [...plTexts, ...enTexts]) {
      expect(typeof text === 'string' && text.length > 0, key).toBe(true)
    }
  })

  it('never fall back to English while Polish is active', () => {
    expect(Object.keys(pl)).toEqual(Object.keys(en))
    for (const key of plTexts.keys()) expect(i18n.global.te(key, 'pl'), key).toBe(true)
  })

  it('write the sample address with a literal at sign', () => {
    applyLocale('pl')
    expect(t('auth.loginPlaceholder')).toBe('twoj@poczta.pl')
    applyLocale('en')
    expect(t('auth.loginPlaceholder')).toBe('you@example.com')
  })

  it('fill placeholders with the values as plain text', () => {
    applyLocale('pl')
    expect(t('orders.pageInfo', { total: 25, page: 2, count: 3 })).toBe('25 zamówień · strona 2 z 3')
    expect(t('print.failed', { name: 'A & <b>B</b>', message: '{x}' })).toBe(
      'Nie udało się wydrukować karty A & <b>B</b>: {x}',
    )
  })
})

describe('plural forms', () => {
  it.each([
    [1, 2, 0],
    [-1, 2, 0],
    [0, 2, 1],
    [2, 2, 1],
    [1.5, 2, 1],
    [0, 3, 0],
    [1, 3, 1],
    [7, 3, 2],
  ])('count %s with %s forms takes form %s', (count, forms, index) => {
    expect(pluralIndex(count, forms)).toBe(index)
  })

  it.each([
    ['pl', 1, 'Zmieniono status zamówienia.'],
    ['pl', 0, 'Zmieniono statusy dla 0 zamówień.'],
    ['pl', 2, 'Zmieniono statusy dla 2 zamówień.'],
    ['en', 1, 'Order status updated.'],
    ['en', 2, 'Updated the status of 2 orders.'],
  ])('status.batchChanged in %s for %s', (locale, count, text) => {
    applyLocale(locale)
    expect(t('status.batchChanged', { count }, count)).toBe(text)
  })

  it('a text with one form ignores the count', () => {
    applyLocale('en')
    const partial = (count: number) => t('status.batchPartial', { changed: count, total: 5 }, count)
    expect(partial(1)).toBe('Updated 1 of 5 orders — the remaining changes failed.')
    expect(partial(2)).toBe('Updated 2 of 5 orders — the remaining changes failed.')
  })
})

describe('page language', () => {
  it.each([
    ['system', 'pl-PL', 'pl'],
    ['system', 'pl', 'pl'],
    ['system', 'PL', 'pl'],
    ['system', 'en-US', 'en'],
    ['system', 'de-DE', 'en'],
    ['system', 'uk-UA', 'en'],
    ['system', 'C', 'en'],
    [undefined, 'pl-PL', 'pl'],
    ['pl', 'en-US', 'pl'],
    ['en', 'pl-PL', 'en'],
  ])('setting %s on a web view in %s gives %s', (setting, language, locale) => {
    expect(resolveLocale(setting, language)).toBe(locale)
  })

  it('a change shows at once in every text on screen', async () => {
    const Probe = defineComponent({
      setup: () => ({ t: useI18n().t }),
      template: '<p>{{ t("nav.orders") }} / {{ t("queue.paused") }}</p>',
    })
    const wrapper = mount(Probe, { global: { plugins: [i18n] } })
    expect(wrapper.text()).toBe('Orders / Paused')
    applyLocale('pl')
    await nextTick()
    expect(wrapper.text()).toBe('Zamówienia / Wstrzymano')
  })
})
