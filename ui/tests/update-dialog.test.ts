import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import App from '@/App.vue'
import type { UpdateInfo } from '@/bridge'
import UpdateDialog from '@/components/UpdateDialog.vue'
import { i18n } from '@/i18n'
import { useDownloadsStore } from '@/stores/downloads'
import { useUiStore } from '@/stores/ui'
import { useUpdaterStore } from '@/stores/updater'
import { deferred, flush, installFakeShell, type FakeShell } from './support/fakeShell'

const found: UpdateInfo = {
  rid: 9,
  currentVersion: '3.1.1',
  version: '3.2.0',
  body: '<b>Nowe</b> funkcje\n- szybsze pobieranie',
}

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>
let wrapper: VueWrapper | null = null

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  shell = installFakeShell()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

async function dialogWith(update: UpdateInfo | null) {
  useUpdaterStore().update = update
  wrapper = mount(UpdateDialog, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await nextTick()
}

const panel = () => document.body.querySelector('[role="dialog"]')
const overlay = () => document.body.querySelector<HTMLElement>('.dialog-overlay')
const button = (selector: string) => document.body.querySelector<HTMLButtonElement>(selector)

describe('update dialog', () => {
  it('is closed while no update is held', async () => {
    await dialogWith(null)
    expect(panel()).toBeNull()
  })

  it('offers the update with its version and release notes shown as plain text', async () => {
    await dialogWith(found)
    expect(panel()?.querySelector('h2')?.textContent).toBe('Update 3.2.0')
    expect(panel()?.textContent).toContain('A new version of the app is ready to download.')
    const notes = panel()?.querySelector('.update-notes')
    expect(notes?.textContent).toBe('<b>Nowe</b> funkcje\n- szybsze pobieranie')
    expect(notes?.querySelector('b')).toBeNull()
    expect(notes?.classList.contains('whitespace-pre-line')).toBe(true)
    expect(button('.update-later')?.textContent?.trim()).toBe('Later')
    expect(button('.update-install')?.textContent?.trim()).toBe('Install')
  })

  it.each([
    ['absent', undefined],
    ['null', null],
    ['empty', ''],
  ])('with release notes %s shows only the body text', async (_, body) => {
    await dialogWith({ ...found, body })
    expect(panel()?.querySelector('.update-notes')).toBeNull()
    expect(panel()?.textContent).toContain('A new version of the app is ready to download.')
  })

  it.each([
    ['the later button', () => button('.update-later')!.click()],
    ['a click beside the panel', () => overlay()!.click()],
  ])('%s drops the update', async (_, act) => {
    await dialogWith(found)
    act()
    await nextTick()
    expect(useUpdaterStore().update).toBeNull()
    expect(panel()).toBeNull()
  })

  it('while installing shows the percentage and a filled bar, no buttons, and cannot be closed', async () => {
    await dialogWith(found)
    const store = useUpdaterStore()
    store.installing = true
    store.progress = 42
    await nextTick()
    expect(panel()?.querySelector('.update-progress p')?.textContent).toBe('Downloading update… 42%')
    expect(panel()?.querySelector<HTMLElement>('.update-bar')?.style.width).toBe('42%')
    expect(panel()?.querySelector('.update-bar-pulse')).toBeNull()
    expect(panel()?.querySelector('.update-notes')).toBeNull()
    expect(panel()?.querySelectorAll('button')).toHaveLength(0)

    overlay()!.click()
    await nextTick()
    expect(store.update).toBe(found)
    expect(panel()).not.toBeNull()
  })

  it('while the size is unknown shows no percentage and a pulsing bar', async () => {
    await dialogWith(found)
    const store = useUpdaterStore()
    store.installing = true
    store.progress = null
    await nextTick()
    expect(panel()?.querySelector('.update-progress p')?.textContent).toBe('Downloading update…')
    expect(panel()?.querySelector('.update-bar-pulse')?.classList.contains('animate-pulse')).toBe(true)
    expect(panel()?.querySelector('.update-bar')).toBeNull()
  })

  it('the install button downloads with live progress and restarts', async () => {
    const gate = deferred<null>()
    shell.on('plugin:updater|download_and_install', async (args) => {
      shell.emit(args.onEvent as string, { event: 'Started', data: { contentLength: 200 } })
      shell.emit(args.onEvent as string, { event: 'Progress', data: { chunkLength: 50 } })
      return gate.promise
    })
    await dialogWith(found)
    button('.update-install')!.click()
    await flush()
    expect(panel()?.querySelector('.update-progress p')?.textContent).toBe('Downloading update… 25%')
    gate.resolve(null)
    await flush()
    expect(shell.calls.map((c) => c.cmd)).toEqual(['plugin:updater|download_and_install', 'plugin:process|restart'])
  })

  it('the install button with a download running keeps the offer open', async () => {
    useDownloadsStore().onQueueUpdated({
      items: [{ orderId: 'a', orderName: 'Z/1', cart: 1, status: 'downloading', bytesDone: 0, bytesTotal: 10 }],
      active: 1,
      paused: false,
    })
    await dialogWith(found)
    button('.update-install')!.click()
    await flush()
    expect(useUiStore().toasts.map((toast) => toast.message)).toEqual([
      'Wait for order downloads to finish before updating.',
    ])
    expect(button('.update-install')).not.toBeNull()
    expect(shell.calls).toEqual([])
  })

  it('a failed installation shows the offer and its buttons again', async () => {
    shell.on('plugin:updater|download_and_install', () => {
      throw 'signature mismatch'
    })
    await dialogWith(found)
    button('.update-install')!.click()
    await flush()
    expect(useUpdaterStore().installing).toBe(false)
    expect(panel()?.querySelector('.update-progress')).toBeNull()
    expect(button('.update-install')).not.toBeNull()
    expect(panel()?.textContent).toContain('A new version of the app is ready to download.')
  })
})

it('the application root hosts the dialog', async () => {
  useUpdaterStore().update = found
  wrapper = mount(App, {
    global: { plugins: [pinia, i18n], stubs: { RouterView: true } },
    attachTo: document.body,
  })
  await nextTick()
  expect(panel()?.querySelector('h2')?.textContent).toBe('Update 3.2.0')
})
