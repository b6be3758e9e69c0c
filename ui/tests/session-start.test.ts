import { beforeEach, describe, expect, it, vi } from 'vitest'
import { makeOrder } from './support/orders'

// The whole page boots as in the window (fresh modules per case), so every path that reads
// account state on a new session takes part: the boot's event wiring, the sign-in or restore
// itself, and the order list screen being shown.

const session = { userId: 7, licenses: [11, 12] }
const accountReads = ['list_orders', 'get_order_statuses', 'get_licenses']

async function boot(restored: typeof session | null) {
  vi.resetModules()
  window.history.replaceState(null, '', '/')
  document.body.innerHTML = '<div id="app"></div>'
  const { installFakeShell, sampleSettings } = await import('./support/fakeShell')
  const shell = installFakeShell()
  // A session that starts starts the backend's sync, which reports itself at once.
  const starting = <T>(answer: T) => {
    shell.emit('sync-status', { state: 'syncing' })
    return answer
  }
  shell
    .on('restore_session', () => starting(restored))
    .on('login', () => starting(session))
    .on('get_settings', () => sampleSettings)
    .on('get_queue_state', () => ({ items: [], active: 0, paused: false }))
    .on('list_orders', () => ({ orders: [makeOrder('o1')], total: 1 }))
    .on('get_order_statuses', () => [{ key: 'paid', value: 'Opłacone' }])
    .on('get_licenses', () => [
      { id: '11', name: 'Sklep A' },
      { id: '12', name: 'Sklep B' },
    ])
  await import('@/main')
  return shell
}

/** How often each account read was sent from the `from`-th call on, once the list shows and all is quiet. */
async function readsAfter(shell: Awaited<ReturnType<typeof boot>>, from: number) {
  await vi.waitFor(() => expect(document.querySelector('tr[data-order-id="o1"]')).not.toBeNull(), { timeout: 15000 })
  // Late duplicates would come from work started without waiting: give it time to show.
  await new Promise((resolve) => setTimeout(resolve, 300))
  const sent = shell.calls.slice(from).map((c) => c.cmd)
  return accountReads.map((cmd) => sent.filter((c) => c === cmd).length)
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('a new session reads the order page, the statuses and the licenses once each', () => {
  it('after a restored session', async () => {
    const shell = await boot(session)
    expect(await readsAfter(shell, 0)).toEqual([1, 1, 1])
  }, 30000)

  it('after a sign-in', async () => {
    const shell = await boot(null)
    await vi.waitFor(() => expect(document.querySelector('#login')).not.toBeNull(), { timeout: 15000 })
    const before = shell.calls.length
    const login = document.querySelector<HTMLInputElement>('#login')!
    const password = document.querySelector<HTMLInputElement>('#password')!
    login.value = 'lab@foto.pl'
    login.dispatchEvent(new Event('input'))
    password.value = 'secret'
    password.dispatchEvent(new Event('input'))
    await vi.waitFor(() =>
      expect(document.querySelector<HTMLButtonElement>('button[type="submit"]')!.disabled).toBe(false),
    )
    document.querySelector<HTMLFormElement>('form')!.requestSubmit()
    expect(await readsAfter(shell, before)).toEqual([1, 1, 1])
  }, 30000)
})
