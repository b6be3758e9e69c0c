import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { i18n } from '@/i18n'
import { useSettingsStore } from '@/stores/settings'
import { watchSystemTheme } from '@/theme'
import { deferred, flush, installFakeShell, mockSystemDark, sampleSettings, type FakeShell } from './support/fakeShell'

let shell: FakeShell
let system: ReturnType<typeof mockSystemDark>
const isDark = () => document.documentElement.classList.contains('dark')

beforeEach(() => {
  setActivePinia(createPinia())
  document.documentElement.classList.remove('dark')
  i18n.global.locale.value = 'en'
  system = mockSystemDark(false)
  watchSystemTheme({ matchMedia: system.matchMedia } as unknown as Window)
  shell = installFakeShell()
})

function backendSettings(initial: Partial<typeof sampleSettings>) {
  let current = { ...sampleSettings, ...initial }
  shell
    .on('get_settings', () => current)
    .on('update_settings', (args) => {
      current = { ...current, ...(args.patch as object) }
      return current
    })
}

describe('settings store', () => {
  it('load applies theme and language', async () => {
    backendSettings({ theme: 'dark', locale: 'pl' })
    const store = useSettingsStore()
    expect(store.theme).toBe('system')
    await store.load()
    expect(store.theme).toBe('dark')
    expect(isDark()).toBe(true)
    expect(i18n.global.locale.value).toBe('pl')
  })

  it('update sends only the patch and takes the answer as the new settings', async () => {
    backendSettings({ theme: 'light', locale: 'en' })
    const store = useSettingsStore()
    await store.load()
    await store.update({ theme: 'dark' })
    expect(shell.calls.at(-1)).toEqual({ cmd: 'update_settings', args: { patch: { theme: 'dark' } } })
    expect(store.settings?.theme).toBe('dark')
    expect(isDark()).toBe(true)
    expect(i18n.global.locale.value).toBe('en')

    await store.update({ locale: 'pl' })
    expect(i18n.global.locale.value).toBe('pl')
  })

  it('a refused update changes nothing and reaches the caller', async () => {
    backendSettings({ theme: 'light' })
    const store = useSettingsStore()
    await store.load()
    const refusal = { code: 'other', message: 'Nieprawidłowe ustawienia.' }
    shell.on('update_settings', () => {
      throw refusal
    })
    await expect(store.update({ theme: 'dark' })).rejects.toEqual(refusal)
    expect(store.settings?.theme).toBe('light')
    expect(isDark()).toBe(false)
  })
})

describe('settings store: the order list follows the change', () => {
  const orderReads = () =>
    shell.commands().filter((c) => ['list_orders', 'get_order_statuses', 'get_licenses'].includes(c))

  it.each([
    ['an empty license list reloads the page', { selectedLicenses: [] }, ['list_orders']],
    ['a license list reloads the page', { selectedLicenses: ['7'] }, ['list_orders']],
    [
      'a new language reads the page, statuses and licenses again',
      { locale: 'pl' as const },
      ['list_orders', 'get_order_statuses', 'get_licenses'],
    ],
    ['a theme alone reads nothing', { theme: 'dark' as const }, []],
    ['a folder alone reads nothing', { downloadFolder: '/srv/zdjecia' }, []],
  ])('%s', async (_, patch, expected) => {
    backendSettings({ locale: 'en' })
    shell
      .on('list_orders', () => ({ orders: [], total: 0 }))
      .on('get_order_statuses', () => [])
      .on('get_licenses', () => [])
    const store = useSettingsStore()
    await store.load()
    await store.update(patch)
    await flush()
    expect(orderReads()).toEqual(expected)
  })

  it('returns only after the reload, and the new language is active when the page is read', async () => {
    backendSettings({ locale: 'en' })
    const page = deferred<{ orders: never[]; total: number }>()
    let localeAtRead = ''
    shell
      .on('list_orders', () => {
        localeAtRead = i18n.global.locale.value
        return page.promise
      })
      .on('get_order_statuses', () => [])
      .on('get_licenses', () => [])
    const store = useSettingsStore()
    await store.load()
    let done = false
    const updating = store.update({ locale: 'pl' }).then(() => (done = true))
    await flush()
    expect(localeAtRead).toBe('pl')
    expect(done).toBe(false)
    page.resolve({ orders: [], total: 0 })
    await updating
  })

  it('a failed reload does not make the stored change fail', async () => {
    backendSettings({ selectedLicenses: ['1'] })
    shell.on('list_orders', () => {
      throw { code: 'db', message: 'x' }
    })
    const store = useSettingsStore()
    await store.load()
    await expect(store.update({ selectedLicenses: [] })).resolves.toBeUndefined()
    expect(store.settings?.selectedLicenses).toEqual([])
  })

  it('a refused change reloads nothing', async () => {
    backendSettings({})
    shell.on('update_settings', () => {
      throw { code: 'other', message: 'x' }
    })
    const store = useSettingsStore()
    await store.load()
    await expect(store.update({ selectedLicenses: [] })).rejects.toBeTruthy()
    expect(orderReads()).toEqual([])
  })
})

describe('theme switch', () => {
  it('follows a live change of the system preference while the theme is "system"', async () => {
    backendSettings({ theme: 'system' })
    const store = useSettingsStore()
    await store.load()
    expect(isDark()).toBe(false)
    system.set(true)
    expect(isDark()).toBe(true)
    system.set(false)
    expect(isDark()).toBe(false)

    await store.update({ theme: 'light' })
    system.set(true)
    expect(isDark()).toBe(false)
  })

  it('starts dark on a dark system', async () => {
    system.set(true)
    backendSettings({ theme: 'system' })
    await useSettingsStore().load()
    expect(isDark()).toBe(true)
  })

  it('stays light after a failed load, whatever the system does', async () => {
    shell.on('get_settings', () => {
      throw { code: 'io', message: 'x' }
    })
    await expect(useSettingsStore().load()).rejects.toBeTruthy()
    system.set(true)
    expect(isDark()).toBe(false)
    expect(i18n.global.locale.value).toBe('en')
  })
})
