import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import ToastHost from '@/components/ToastHost.vue'
import { backendEventHandlers, bindBackendEvents } from '@/events'
import { i18n } from '@/i18n'
import { router } from '@/router'
import { useAuthStore } from '@/stores/auth'
import { useDownloadsStore } from '@/stores/downloads'
import { useOrdersStore } from '@/stores/orders'
import { registerAccountState } from '@/stores/session'
import { useUiStore } from '@/stores/ui'
import { deferred, flush, installFakeShell, type FakeShell } from './support/fakeShell'

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  shell = installFakeShell()
  vi.spyOn(router, 'replace').mockResolvedValue(undefined)
})

afterEach(() => {
  registerAccountState('probe', {})
})

const item = { orderId: 'o1', orderName: 'ZAM-1', cart: 2, status: 'queued', bytesDone: 0, bytesTotal: null }

const toasts = () => useUiStore().toasts.map((t) => [t.kind, t.message])

describe('event wiring', () => {
  it('subscribes to twelve events, then reads the state they update', async () => {
    const listenAnswer = deferred<null>()
    shell.on('plugin:event|listen', () => listenAnswer.promise)
    shell.on('get_queue_state', () => ({ items: [item], active: 1, paused: false }))
    const reload = vi.fn()
    registerAccountState('probe', { reload })

    const binding = bindBackendEvents()
    await flush()
    const subscribed = shell.calls.filter((c) => c.cmd === 'plugin:event|listen').map((c) => c.args.event)
    expect(subscribed.sort()).toEqual(
      [
        'auth-expired',
        'sync-status',
        'orders-updated',
        'queue-updated',
        'download-started',
        'download-progress',
        'download-completed',
        'extract-completed',
        'download-failed',
        'folder-status',
        'print-completed',
        'print-failed',
      ].sort(),
    )
    expect(reload).not.toHaveBeenCalled()
    expect(shell.commands()).toEqual([])

    listenAnswer.resolve(null)
    await binding
    expect(reload).toHaveBeenCalledOnce()
    expect(useDownloadsStore().queue?.items).toEqual([item])
  })

  it('a snapshot that arrives while the queue is being read is not undone by the older answer', async () => {
    const answer = deferred<unknown>()
    shell.on('get_queue_state', () => answer.promise)
    const binding = bindBackendEvents()
    await flush()
    const newer = { items: [{ ...item, status: 'downloading' }], active: 1, paused: false }
    shell.emit('queue-updated', newer)
    answer.resolve({ items: [item], active: 0, paused: false })
    await binding
    expect(useDownloadsStore().queue).toEqual(newer)
  })

  it('a failed queue read leaves no snapshot and does not stop the boot', async () => {
    shell.on('get_queue_state', () => {
      throw { code: 'db', message: 'baza zajęta' }
    })
    await expect(bindBackendEvents()).resolves.toBeUndefined()
    expect(useDownloadsStore().queue).toBeNull()
    expect(useDownloadsStore().hasActivity).toBe(false)
  })

  it('a refused subscription does not stop the boot', async () => {
    shell.on('plugin:event|listen', () => {
      throw 'Command plugin:event|listen not allowed by ACL'
    })
    await expect(bindBackendEvents()).resolves.toBeUndefined()
  })

  it.each([
    [
      'folder-status',
      { available: false, path: '/mnt/lab' },
      [['error', "This folder can't be reached — make sure the drive is connected."]],
    ],
    // No folder was ever chosen: no disk to advise about.
    ['folder-status', { available: false, path: '' }, [['error', 'No folder selected']]],
    ['folder-status', { available: true, path: '/mnt/lab' }, []],
    ['print-completed', { orderId: 'o1', orderName: 'ZAM-12' }, [['success', 'Card ZAM-12 sent to the printer.']]],
    [
      'print-failed',
      { orderId: 'o1', orderName: 'ZAM-12', message: 'lp: brak drukarki' },
      [['error', "Couldn't print card ZAM-12: lp: brak drukarki"]],
    ],
  ])('%s %j raises %j', (event, payload, expected) => {
    backendEventHandlers[event]!(payload)
    expect(toasts()).toEqual(expected)
  })

  const printFailed = (names: string[], message = 'lp: brak drukarki') => {
    for (const name of names) backendEventHandlers['print-failed']!({ orderId: name, orderName: name, message })
  }
  const zam = (count: number) => Array.from({ length: count }, (_, n) => `ZAM-${n + 1}`)

  // A run of refused cards is one toast that names the cards (a long run: how many and the first
  // ones), so it never reads as one card failing many times.
  it.each([
    ['en', zam(2), "Couldn't print the cards of ZAM-1 and ZAM-2: lp: brak drukarki"],
    ['pl', zam(4), 'Nie udało się wydrukować kart zamówień ZAM-1, ZAM-2, ZAM-3 i ZAM-4: lp: brak drukarki'],
    ['en', zam(10), "Couldn't print the cards of 10 orders (ZAM-1, ZAM-2, ZAM-3, and 7 others): lp: brak drukarki"],
    ['pl', zam(5), 'Nie udało się wydrukować kart 5 zamówień (ZAM-1, ZAM-2, ZAM-3 i 2 innych): lp: brak drukarki'],
    ['pl', ['ZAM-1', 'ZAM-1'], 'Nie udało się wydrukować karty ZAM-1: lp: brak drukarki'],
  ])('refused cards (%s, %j) show as one toast: %s', (locale, names, text) => {
    i18n.global.locale.value = locale as 'pl' | 'en'
    printFailed(names)
    const ui = useUiStore()
    expect(toasts()).toEqual([['error', text]])
    const host = mount(ToastHost, { global: { plugins: [pinia] } })
    expect(host.find('.toast-count').exists()).toBe(false)
    host.unmount()
    expect(ui.toasts).toHaveLength(1)
  })

  it('cards refused for another reason get a toast of their own, beside the other toasts', () => {
    for (let n = 1; n <= 3; n++) {
      printFailed([`ZAM-${n}`])
      backendEventHandlers['print-completed']!({ orderId: 'o0', orderName: 'ZAM-0' })
    }
    printFailed(['ZAM-9'], 'lp: brak papieru')
    expect(toasts()).toEqual([
      ['error', "Couldn't print the cards of ZAM-1, ZAM-2, and ZAM-3: lp: brak drukarki"],
      ['success', 'Card ZAM-0 sent to the printer.'],
      ['error', "Couldn't print card ZAM-9: lp: brak papieru"],
    ])
  })

  it('looks texts up in the language active when the event arrives', () => {
    i18n.global.locale.value = 'pl'
    backendEventHandlers['folder-status']!({ available: false, path: '/mnt/lab' })
    backendEventHandlers['folder-status']!({ available: false, path: '' })
    expect(toasts()).toEqual([
      ['error', 'Folder jest niedostępny — sprawdź, czy dysk jest podłączony.'],
      ['error', 'Nie wybrano folderu'],
    ])
  })

  it('"auth-expired" while signed out changes nothing', async () => {
    shell.on('restore_session', () => null)
    await useAuthStore().restore()
    backendEventHandlers['auth-expired']!({})
    await flush()
    expect(toasts()).toEqual([])
    expect(router.replace).not.toHaveBeenCalled()
  })
})

describe('events feed the stores', () => {
  const page = { orders: [], total: 0 }

  it('routes state events into the stores', () => {
    const snapshot = { items: [item], active: 0, paused: true, pausedReason: 'folder' }
    backendEventHandlers['queue-updated']!(snapshot)
    backendEventHandlers['download-progress']!({ orderId: 'o1', cart: 2, bytesDone: 10, bytesTotal: 40, speedBps: 5 })
    backendEventHandlers['sync-status']!({ state: 'error', error: 'Brak połączenia' })
    backendEventHandlers['folder-status']!({ available: false, path: '/mnt/lab' })
    backendEventHandlers['download-started']!({ orderId: 'o1', cart: 2 })

    const downloads = useDownloadsStore()
    expect(downloads.queue).toEqual(snapshot)
    expect(downloads.progress).toEqual({ 'o1:2': { bytesDone: 10, bytesTotal: 40, speedBps: 5 } })
    expect([downloads.folderAvailable, downloads.folderPath]).toEqual([false, '/mnt/lab'])
    expect(useOrdersStore().sync).toEqual({ state: 'error', error: 'Brak połączenia' })
    expect(shell.commands()).toEqual([])
  })

  const reloading: [string, object][] = [
    ['download-completed', { orderId: 'o1', cart: 2, path: '/mnt/lab/ZAM-1.zip' }],
    ['extract-completed', { orderId: 'o1', cart: 2 }],
    ['download-failed', { orderId: 'o1', cart: 2, kind: 'network', message: 'przerwano' }],
    ['print-completed', { orderId: 'o1', orderName: 'ZAM-1' }],
    ['orders-updated', { newCount: 0, changedIds: ['o1'] }],
  ]

  it.each(reloading)('%s reloads the order page while signed in', async (event, payload) => {
    useAuthStore().session = { userId: 1, licenses: [7] }
    shell.on('list_orders', () => page)
    backendEventHandlers[event]!(payload)
    await flush()
    expect(shell.commands()).toEqual(['list_orders'])
  })

  it.each(reloading)('%s while signed out leaves the cleared order list empty', async (event, payload) => {
    // The previous account's page would fill the store and flash at the next sign-in.
    const previous = { orders: [{ id: 'o1', name: 'ZAM-1' }], total: 1 }
    shell.on('list_orders', () => previous)
    backendEventHandlers[event]!(payload)
    await flush()
    expect(shell.commands()).toEqual([])
    expect([useOrdersStore().orders, useOrdersStore().total]).toEqual([[], 0])
  })

  it('"orders-updated" with new orders while signed out raises no toast and sets no hint', async () => {
    const orders = useOrdersStore()
    orders.page = 2
    backendEventHandlers['orders-updated']!({ newCount: 4, changedIds: [] })
    await flush()
    expect(toasts()).toEqual([])
    expect(orders.newOrdersHint).toBe(false)
  })

  it.each(['download-completed', 'extract-completed', 'download-failed', 'print-completed', 'orders-updated'])(
    'a failed reload after %s shows nothing and escapes nowhere',
    async (event) => {
      useAuthStore().session = { userId: 1, licenses: [7] }
      const unhandled = vi.fn()
      process.on('unhandledRejection', unhandled)
      shell.on('list_orders', () => {
        throw { code: 'auth_expired', message: 'Sesja wygasła' }
      })
      backendEventHandlers[event]!({ orderId: 'o1', cart: 2, orderName: 'ZAM-1', newCount: 0 })
      await flush()
      process.off('unhandledRejection', unhandled)
      expect(unhandled).not.toHaveBeenCalled()
      expect(toasts().filter(([kind]) => kind === 'error')).toEqual([])
    },
  )

  it('"orders-updated" with new orders raises the toast before the reload', async () => {
    useAuthStore().session = { userId: 1, licenses: [7] }
    shell.on('list_orders', () => page)
    backendEventHandlers['orders-updated']!({ newCount: 3, changedIds: [] })
    expect(toasts()).toEqual([['info', 'New orders: 3']])
    await flush()
    expect(shell.commands()).toEqual(['list_orders'])
  })
})

describe('text from the backend', () => {
  it('is shown exactly as received, never as markup', async () => {
    const wrapper = mount(ToastHost, { global: { plugins: [pinia] } })
    const name = 'A & <b>B</b>'
    backendEventHandlers['print-failed']!({ orderId: 'o1', orderName: name, message: '<i>x</i> &amp;' })
    await nextTick()
    const message = wrapper.get('.toast-message')
    expect(message.text()).toBe(`Couldn't print card ${name}: <i>x</i> &amp;`)
    expect(message.find('b').exists()).toBe(false)
    expect(message.find('i').exists()).toBe(false)
  })
})
