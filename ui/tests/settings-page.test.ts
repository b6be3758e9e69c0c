import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import BaseToggle from '@/components/settings/BaseToggle.vue'
import { i18n } from '@/i18n'
import SettingsPage from '@/pages/SettingsPage.vue'
import { useSettingsStore } from '@/stores/settings'
import { useUiStore } from '@/stores/ui'
import type { License, Settings } from '@/types'
import { deferred, flush, installFakeShell, sampleSettings, type FakeShell } from './support/fakeShell'

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>
let wrapper: VueWrapper | null = null
let stored: Settings

const licenses: License[] = [
  { id: 'A', name: 'Sklep A' },
  { id: 'B', name: 'Sklep B' },
  { id: 'C', name: 'Sklep C' },
]

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  stored = { ...sampleSettings, locale: 'en' }
  shell = installFakeShell()
    .on('get_app_version', () => '3.1.1')
    .on('get_licenses', () => licenses)
    .on('check_folder', () => ({ available: true, path: stored.downloadFolder }))
    .on('get_printers', () => ({ printers: ['Biuro', 'Lab'], default: 'Biuro' }))
    .on('update_settings', (args) => {
      stored = { ...stored, ...(args.patch as Partial<Settings>) }
      return stored
    })
    .on('list_orders', () => ({ orders: [], total: 0 }))
    .on('get_order_statuses', () => [])
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

async function screen(initial: Partial<Settings> = {}) {
  stored = { ...stored, ...initial }
  useSettingsStore().settings = { ...stored }
  wrapper = mount(SettingsPage, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await flush()
  return wrapper
}

const patches = () => shell.calls.filter((c) => c.cmd === 'update_settings').map((c) => c.args.patch)
const toasts = () => useUiStore().toasts.map((t) => [t.kind, t.message])
const toggle = (w: VueWrapper, key: string) => w.get(`[data-setting="${key}"]`)
const switchOf = (w: VueWrapper, key: string) => toggle(w, key).get('[role="switch"]')
const dialogButton = (cls: string) => document.body.querySelector<HTMLButtonElement>(`.${cls}`)

describe('showing the settings screen', () => {
  it('shows only the title until the settings are loaded', async () => {
    wrapper = mount(SettingsPage, { global: { plugins: [pinia, i18n] } })
    await flush()
    expect(wrapper.find('.folder-card').exists()).toBe(false)
    expect(wrapper.get('h1').text()).toBe('Settings')
  })

  it('reads version, licenses, folder and printers in that order', async () => {
    const w = await screen({ downloadFolder: '/mnt/zdjecia' })
    expect(shell.commands()).toEqual(['get_app_version', 'get_licenses', 'check_folder', 'get_printers'])
    expect(w.get('.app-version').text()).toBe('3.1.1')
    expect(w.get('.app-version').attributes()).toHaveProperty('data-selectable')
  })

  it('does not check a folder that is not set', async () => {
    const w = await screen({ downloadFolder: null })
    expect(shell.commands()).toEqual(['get_app_version', 'get_licenses', 'get_printers'])
    expect(w.get('.folder-path').text()).toBe('No folder selected')
    expect(w.find('.folder-unavailable').exists()).toBe(false)
  })

  it.each([
    ['get_app_version', []],
    ['check_folder', ['get_app_version', 'get_licenses', 'check_folder']],
  ])('a failed %s ends the sequence quietly', async (failing, expected) => {
    shell.on(failing, () => {
      throw { code: 'io', message: 'x' }
    })
    const w = await screen({ downloadFolder: '/mnt/zdjecia' })
    const sent = shell.commands().filter((c) => c !== failing)
    expect(sent).toEqual(expected.filter((c) => c !== failing))
    expect(toasts()).toEqual([])
    expect(w.find('.download-card').exists()).toBe(true)
  })

  it('shows an unreachable folder in rose with its message', async () => {
    shell.on('check_folder', () => ({ available: false, path: '/mnt/usb', reason: 'missing' }))
    const w = await screen({ downloadFolder: '/mnt/usb' })
    expect(w.get('.folder-path').text()).toBe('/mnt/usb')
    expect(w.get('.folder-path').attributes()).toHaveProperty('data-selectable')
    expect(w.get('.folder-unavailable').text()).toBe("This folder can't be reached — make sure the drive is connected.")
  })
})

describe('download folder', () => {
  it('opens the picker in the current folder, stores the choice and checks it again', async () => {
    shell.on('plugin:dialog|open', () => '/mnt/nowy')
    let answer = true
    shell.on('check_folder', () => ({ available: answer, path: stored.downloadFolder }))
    const w = await screen({ downloadFolder: '/mnt/stary' })
    answer = false
    await w.get('.choose-folder').trigger('click')
    await flush()
    const picker = shell.calls.find((c) => c.cmd === 'plugin:dialog|open')
    expect(picker?.args.options).toMatchObject({ directory: true, defaultPath: '/mnt/stary' })
    expect(patches()).toEqual([{ downloadFolder: '/mnt/nowy' }])
    expect(shell.commands().slice(-2)).toEqual(['update_settings', 'check_folder'])
    expect(w.get('.folder-path').text()).toBe('/mnt/nowy')
    expect(w.find('.folder-unavailable').exists()).toBe(true)
  })

  it.each([null, ''])('a cancelled picker (%j) changes nothing; with no folder it starts nowhere', async (picked) => {
    shell.on('plugin:dialog|open', () => picked)
    const w = await screen({ downloadFolder: null })
    await w.get('.choose-folder').trigger('click')
    await flush()
    const picker = shell.calls.find((c) => c.cmd === 'plugin:dialog|open')
    expect(picker?.args.options).not.toHaveProperty('defaultPath')
    expect(patches()).toEqual([])
  })
})

describe('automatic download and the backlog question', () => {
  it('switching off sends the patch at once', async () => {
    const w = await screen({ autoDownload: true })
    await toggle(w, 'autoDownload').trigger('click')
    await flush()
    expect(patches()).toEqual([{ autoDownload: false }])
    expect(shell.commands()).not.toContain('count_pending_backlog')
  })

  it('with nothing pending it switches on without a question', async () => {
    shell.on('count_pending_backlog', () => 0)
    const w = await screen()
    await toggle(w, 'autoDownload').trigger('click')
    await flush()
    expect(patches()).toEqual([{ autoDownload: true }])
    expect(dialogButton('backlog-cancel')).toBeNull()
    expect(switchOf(w, 'autoDownload').attributes('aria-checked')).toBe('true')
  })

  it('with a backlog it asks first; cancel and the backdrop leave it off', async () => {
    shell.on('count_pending_backlog', () => 12)
    const w = await screen()
    for (const close of [
      () => dialogButton('backlog-cancel')!.click(),
      () => document.body.querySelector<HTMLElement>('.dialog-overlay')!.click(),
    ]) {
      await toggle(w, 'autoDownload').trigger('click')
      await flush()
      expect(document.body.querySelector('.backlog-body')?.textContent).toContain('You have 12 orders')
      expect(dialogButton('backlog-with-old')?.textContent?.trim()).toBe('Also download the backlog (12)')
      expect(switchOf(w, 'autoDownload').attributes('aria-checked')).toBe('false')
      close()
      await flush()
      expect(dialogButton('backlog-cancel')).toBeNull()
    }
    expect(patches()).toEqual([])
    expect(switchOf(w, 'autoDownload').attributes('aria-checked')).toBe('false')
  })

  it('"new orders only" switches on without queuing the backlog', async () => {
    shell.on('count_pending_backlog', () => 12)
    const w = await screen()
    await toggle(w, 'autoDownload').trigger('click')
    await flush()
    dialogButton('backlog-only-new')!.click()
    await flush()
    expect(patches()).toEqual([{ autoDownload: true }])
    expect(shell.commands()).not.toContain('enqueue_backlog')
    expect(dialogButton('backlog-cancel')).toBeNull()
  })

  it('"also the backlog" stores the switch first, then queues, and reports what the core queued', async () => {
    shell.on('count_pending_backlog', () => 12).on('enqueue_backlog', () => 9)
    const w = await screen()
    await toggle(w, 'autoDownload').trigger('click')
    await flush()
    dialogButton('backlog-with-old')!.click()
    await flush()
    expect(shell.commands().slice(-2)).toEqual(['update_settings', 'enqueue_backlog'])
    expect(patches()).toEqual([{ autoDownload: true }])
    expect(toasts()).toEqual([['success', 'Added 9 orders to the download queue.']])
  })

  it.each([
    ['count_pending_backlog', []],
    ['enqueue_backlog', [{ autoDownload: true }]],
  ])('a failed %s is not shown', async (failing, expectedPatches) => {
    shell.on('count_pending_backlog', () => 4).on('enqueue_backlog', () => 4)
    shell.on(failing, () => {
      throw { code: 'db', message: 'x' }
    })
    const w = await screen()
    await toggle(w, 'autoDownload').trigger('click')
    await flush()
    dialogButton('backlog-with-old')?.click()
    await flush()
    expect(patches()).toEqual(expectedPatches)
    expect(toasts()).toEqual([])
  })

  it('does not queue the backlog when the switch could not be stored', async () => {
    shell
      .on('count_pending_backlog', () => 4)
      .on('update_settings', () => {
        throw { code: 'other', message: 'x' }
      })
    const w = await screen()
    await toggle(w, 'autoDownload').trigger('click')
    await flush()
    dialogButton('backlog-with-old')!.click()
    await flush()
    expect(shell.commands()).not.toContain('enqueue_backlog')
    expect(switchOf(w, 'autoDownload').attributes('aria-checked')).toBe('false')
  })
})

describe('download options', () => {
  it('the delete-ZIP switch shows its stored value but cannot change while extraction is off', async () => {
    const w = await screen({ autoExtract: false, deleteZipAfterExtract: true })
    expect(switchOf(w, 'deleteZipAfterExtract').attributes('aria-checked')).toBe('true')
    await toggle(w, 'deleteZipAfterExtract').trigger('click')
    await flush()
    expect(patches()).toEqual([])

    await toggle(w, 'autoExtract').trigger('click')
    await flush()
    await toggle(w, 'deleteZipAfterExtract').trigger('click')
    await flush()
    expect(patches()).toEqual([{ autoExtract: true }, { deleteZipAfterExtract: false }])
  })

  it('sends every concurrency click, the highlighted value included', async () => {
    const w = await screen({ concurrency: 3 })
    expect(w.get('.concurrency [aria-pressed="true"]').text()).toBe('3')
    await w.get('.concurrency [data-value="3"]').trigger('click')
    await w.get('.concurrency [data-value="5"]').trigger('click')
    await flush()
    expect(patches()).toEqual([{ concurrency: 3 }, { concurrency: 5 }])
    expect(w.get('.concurrency [aria-pressed="true"]').text()).toBe('5')
  })

  it('a refused change keeps showing the stored value', async () => {
    shell.on('update_settings', () => {
      throw { code: 'other', message: 'x' }
    })
    const w = await screen({ autoExtract: true })
    await toggle(w, 'autoExtract').trigger('click')
    await flush()
    expect(switchOf(w, 'autoExtract').attributes('aria-checked')).toBe('true')
    expect(toasts()).toEqual([])
  })
})

describe('printing', () => {
  const options = (w: VueWrapper) => w.findAll('.printer-select option').map((o) => [o.attributes('value'), o.text()])

  it('lists the printers after the empty entry and keeps a stored printer that is gone', async () => {
    const w = await screen({ printerName: 'Stara' })
    expect(options(w)).toEqual([
      ['', '— choose a printer —'],
      ['Stara', 'Stara (not found)'],
      ['Biuro', 'Biuro'],
      ['Lab', 'Lab'],
    ])
    expect(w.get<HTMLSelectElement>('.printer-select').element.value).toBe('Stara')
  })

  it('calls a stored printer loading, not missing, until the list has come', async () => {
    const answer = deferred<{ printers: string[]; default: null }>()
    shell.on('get_printers', () => answer.promise)
    const w = await screen({ printerName: 'Biuro' })
    expect(options(w)).toEqual([
      ['', '— choose a printer —'],
      ['Biuro', 'Biuro (loading…)'],
    ])
    answer.resolve({ printers: ['Biuro', 'Lab'], default: null })
    await flush()
    expect(options(w).map(([, text]) => text)).toEqual(['— choose a printer —', 'Biuro', 'Lab'])
  })

  it.each([
    [
      'en',
      'print_service_stopped',
      "Couldn't load the printer list. The print service (CUPS) is not running — start it to print cards.",
    ],
    [
      'pl',
      'print_service_stopped',
      'Nie udało się pobrać listy drukarek. Usługa drukowania CUPS nie działa — uruchom ją, aby drukować karty.',
    ],
    [
      'en',
      'print_service_not_responding',
      "Couldn't load the printer list. The print service (CUPS) is not responding — restart it.",
    ],
  ] as const)('a list refused by the print service names it (%s, %s)', async (locale, code, text) => {
    i18n.global.locale.value = locale
    shell.on('get_printers', () => {
      throw { code, message: 'Usługa drukowania CUPS…' }
    })
    const w = await screen({ printerName: 'Biuro', locale })
    expect(toasts()).toEqual([['error', text]])
    // Nothing says the printer is gone: the service is.
    expect(options(w)[1]).toEqual(['Biuro', 'Biuro'])
  })

  it.each([
    [
      'the empty entry clears the printer and both switches',
      '',
      { printerName: null, printingEnabled: false, autoPrint: false },
    ],
    ['a printer is chosen without switching printing on', 'Lab', { printerName: 'Lab' }],
  ])('%s', async (_, value, patch) => {
    const w = await screen({ printerName: 'Biuro', printingEnabled: true, autoPrint: true })
    await w.get('.printer-select').setValue(value)
    await flush()
    expect(patches()).toEqual([patch])
  })

  it.each([
    [{ printerName: null, printingEnabled: false }, true, true],
    [{ printerName: 'Biuro', printingEnabled: false }, false, true],
    [{ printerName: 'Biuro', printingEnabled: true }, false, false],
  ])('with %j printing disabled=%s, automatic printing disabled=%s', async (initial, printingOff, autoOff) => {
    const w = await screen(initial)
    expect(switchOf(w, 'printingEnabled').attributes('disabled') !== undefined).toBe(printingOff)
    expect(switchOf(w, 'autoPrint').attributes('disabled') !== undefined).toBe(autoOff)
  })

  it.each([
    [false, { printingEnabled: true }],
    [true, { printingEnabled: false, autoPrint: false }],
  ])('printing switch from %s sends %j', async (on, patch) => {
    const w = await screen({ printerName: 'Biuro', printingEnabled: on, autoPrint: on })
    await toggle(w, 'printingEnabled').trigger('click')
    await flush()
    expect(patches()).toEqual([patch])
  })

  it('refresh reads the list again with a spinner; a failure keeps the old list and shows a toast', async () => {
    const w = await screen()
    const answer = deferred<never>()
    shell.on('get_printers', () => answer.promise)
    await w.get('.printer-refresh').trigger('click')
    expect(w.get('.printer-refresh').attributes('disabled')).toBeDefined()
    expect(w.find('.printer-refresh .spinner').exists()).toBe(true)
    answer.reject({ code: 'other', message: 'lpstat failed' })
    await flush()
    expect(w.get('.printer-refresh').attributes('disabled')).toBeUndefined()
    expect(options(w).map(([v]) => v)).toEqual(['', 'Biuro', 'Lab'])
    expect(toasts()).toEqual([['error', "Couldn't load the printer list."]])
  })
})

describe('licenses', () => {
  const box = (w: VueWrapper, id: string) => w.get(`.license[data-id="${id}"]`)
  const ticked = (w: VueWrapper) =>
    w.findAll<HTMLInputElement>('.licenses-card input[type="checkbox"]').map((input) => input.element.checked)

  it.each([
    ['nothing selected, untick B', [], 'B', [['A', 'C']]],
    ['A and C selected, tick B (all)', ['A', 'C'], 'B', [[]]],
    ['A selected, tick C', ['A'], 'C', [['A', 'C']]],
    ['only C selected, untick C', ['C'], 'C', []],
    ['C selected, the all box', ['C'], 'all', [[]]],
    ['nothing selected, the all box', [], 'all', []],
  ])('%s', async (_, selected, click, expected) => {
    const w = await screen({ selectedLicenses: selected as string[] })
    await (click === 'all' ? w.get('.license-all') : box(w, click)).trigger('click')
    await flush()
    expect(patches()).toEqual(expected.map((list) => ({ selectedLicenses: list })))
  })

  it('the boxes follow the stored record, not the click', async () => {
    const w = await screen({ selectedLicenses: ['A'] })
    expect(ticked(w)).toEqual([false, true, false, false])
    shell.on('update_settings', () => {
      throw { code: 'other', message: 'x' }
    })
    await box(w, 'B').trigger('click')
    await flush()
    expect(ticked(w)).toEqual([false, true, false, false])
  })

  it('a change of licenses reloads the order list', async () => {
    const w = await screen({ selectedLicenses: ['C'] })
    await w.get('.license-all').trigger('click')
    await flush()
    expect(shell.commands().slice(-2)).toEqual(['update_settings', 'list_orders'])
    expect(ticked(w)).toEqual([true, true, true, true])
  })

  it.each([
    ['one license', () => [{ id: 'A', name: 'Sklep A' }]],
    [
      'a failed read',
      () => {
        throw { code: 'api', message: 'x' }
      },
    ],
  ])('no licenses card with %s', async (_, answer) => {
    shell.on('get_licenses', answer)
    const w = await screen()
    expect(w.find('.licenses-card').exists()).toBe(false)
  })
})

describe('language, theme and version', () => {
  it('choosing a language switches every text at once; the language names never change', async () => {
    const w = await screen({ locale: 'en' })
    const names = () => w.findAll('.locale-select option').map((o) => o.text())
    expect(names()).toEqual(['System', 'Polski', 'English'])
    await w.get('.locale-select').setValue('pl')
    await flush()
    expect(patches()).toEqual([{ locale: 'pl' }])
    expect(w.get('h1').text()).toBe('Ustawienia')
    expect(w.get('.choose-folder').text()).toBe('Wybierz folder…')
    expect(names()).toEqual(['Systemowy', 'Polski', 'English'])
    expect(shell.commands()).toContain('list_orders')
  })

  it('the theme toggle highlights the stored theme and sends the chosen one', async () => {
    const w = await screen({ theme: 'system' })
    expect(w.get('.theme-toggle [aria-pressed="true"]').attributes('data-theme')).toBe('system')
    await w.get('.theme-toggle [data-theme="dark"]').trigger('click')
    await flush()
    expect(patches()).toEqual([{ theme: 'dark' }])
    expect(w.get('.theme-toggle [aria-pressed="true"]').attributes('data-theme')).toBe('dark')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    document.documentElement.classList.remove('dark')
  })

  it('the update button runs a manual check, disabled and spinning while it runs', async () => {
    const check = deferred<null>()
    shell.on('plugin:updater|check', () => check.promise)
    const w = await screen()
    await w.get('.check-updates').trigger('click')
    expect(w.get('.check-updates').attributes('disabled')).toBeDefined()
    expect(w.find('.check-updates .spinner').exists()).toBe(true)
    await w.get('.check-updates').trigger('click')
    check.resolve(null)
    await flush()
    expect(shell.calls.filter((c) => c.cmd === 'plugin:updater|check')).toHaveLength(1)
    expect(w.get('.check-updates').attributes('disabled')).toBeUndefined()
    expect(toasts()).toEqual([['success', "You're on the latest version."]])
  })
})

describe('BaseToggle', () => {
  it.each([
    [false, false, [[true]]],
    [true, false, [[false]]],
    [true, true, undefined],
  ])('value %s, disabled %s: a click on the row reports %j', async (value, disabled, expected) => {
    const w = mount(BaseToggle, { props: { label: 'L', description: 'D', modelValue: value, disabled } })
    await w.trigger('click')
    expect(w.emitted('update:modelValue')).toEqual(expected)
    expect(w.get('[role="switch"]').attributes('aria-checked')).toBe(String(value))
    w.unmount()
  })

  it('a click on the switch itself reports once', async () => {
    const w = mount(BaseToggle, { props: { label: 'L', modelValue: false } })
    await w.get('button').trigger('click')
    expect(w.emitted('update:modelValue')).toEqual([[true]])
    w.unmount()
  })
})
