import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import ToastHost from '@/components/ToastHost.vue'
import { backendEventHandlers, bindBackendEvents } from '@/events'
import { i18n } from '@/i18n'
import { router } from '@/router'
import { useAuthStore } from '@/stores/auth'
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

const toasts = () => useUiStore().toasts.map((t) => [t.kind, t.message])

describe('event wiring', () => {
  it('subscribes to twelve events, then reads the state they update', async () => {
    const listenAnswer = deferred<null>()
    shell.on('plugin:event|listen', () => listenAnswer.promise)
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

    listenAnswer.resolve(null)
    await binding
    expect(reload).toHaveBeenCalledOnce()
  })

  it('a refused subscription does not stop the boot', async () => {
    shell.on('plugin:event|listen', () => {
      throw 'Command plugin:event|listen not allowed by ACL'
    })
    await expect(bindBackendEvents()).resolves.toBeUndefined()
  })

  it.each([
    ['folder-status', { available: false, path: '/mnt/lab' }, [['error', "This folder can't be reached — make sure the drive is connected."]]],
    ['folder-status', { available: true, path: '/mnt/lab' }, []],
    ['print-completed', { orderId: 'o1', orderName: 'ZAM-12' }, [['success', 'Card ZAM-12 sent to the printer.']]],
    ['print-failed', { orderId: 'o1', orderName: 'ZAM-12', message: 'lp: brak drukarki' }, [['error', "Couldn't print card ZAM-12: lp: brak drukarki"]]],
  ])('%s %j raises %j', (event, payload, expected) => {
    backendEventHandlers[event]!(payload)
    expect(toasts()).toEqual(expected)
  })

  it('looks texts up in the language active when the event arrives', () => {
    i18n.global.locale.value = 'pl'
    backendEventHandlers['folder-status']!({ available: false, path: '' })
    expect(toasts()).toEqual([['error', 'Folder jest niedostępny — sprawdź, czy dysk jest podłączony.']])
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
