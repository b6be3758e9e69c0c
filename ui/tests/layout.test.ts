import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { h, nextTick } from 'vue'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import SyncIndicator from '@/components/layout/SyncIndicator.vue'
import { formatDate } from '@/format'
import { i18n } from '@/i18n'
import AppLayout from '@/pages/AppLayout.vue'
import { router as appRouter } from '@/router'
import { useAuthStore } from '@/stores/auth'
import { useDownloadsStore } from '@/stores/downloads'
import { useOrdersStore } from '@/stores/orders'
import { useUpdaterStore } from '@/stores/updater'
import type { SyncStatus } from '@/types'
import { flush, installFakeShell, type FakeShell } from './support/fakeShell'

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  shell = installFakeShell()
})

const CIRCUMFERENCE = 2 * Math.PI * 8.5
const NOW = Date.UTC(2026, 2, 1, 12, 0, 0)

describe('sync indicator', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: NOW })
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  function indicator(sync: SyncStatus) {
    useOrdersStore().onSyncStatus(sync)
    return mount(SyncIndicator, { global: { plugins: [pinia, i18n] } })
  }

  async function tooltip(wrapper: ReturnType<typeof indicator>): Promise<string[]> {
    await wrapper.get('[data-testid="sync-status"]').trigger('mouseenter')
    const tip = wrapper.find('[role="tooltip"]')
    return tip.exists() ? tip.findAll('div').map((line) => line.text()) : []
  }

  const ringOffset = (wrapper: ReturnType<typeof indicator>) =>
    Number(wrapper.get('[data-testid="sync-ring"] .ring-arc').attributes('stroke-dashoffset'))

  it.each([
    ['in the past', -30, 'Next sync in 0:00', CIRCUMFERENCE],
    ['125 s ahead', 125, 'Next sync in 2:05', 0],
    ['60 s ahead', 60, 'Next sync in 1:00', CIRCUMFERENCE / 2],
    ['half a second ahead', 0.5, 'Next sync in 0:00', CIRCUMFERENCE],
  ])('next sync %s: countdown and ring', async (_case, ahead, line, offset) => {
    const wrapper = indicator({ state: 'idle', nextSyncAt: NOW / 1000 + ahead })
    expect(ringOffset(wrapper)).toBeCloseTo(offset, 6)
    expect(await tooltip(wrapper)).toEqual([line])
  })

  it.each([
    ['no time reported', { state: 'idle' }],
    ['a time of 0', { state: 'idle', nextSyncAt: 0 }],
  ] as const)('with %s the ring is empty and there is no tooltip', async (_case, sync) => {
    const wrapper = indicator(sync)
    expect(ringOffset(wrapper)).toBeCloseTo(CIRCUMFERENCE, 6)
    expect(await tooltip(wrapper)).toEqual([])
  })

  it('counts down with the clock and stops when unmounted', async () => {
    const wrapper = indicator({ state: 'idle', nextSyncAt: NOW / 1000 + 65 })
    expect(await tooltip(wrapper)).toEqual(['Next sync in 1:05'])
    await vi.advanceTimersByTimeAsync(6000)
    expect(await tooltip(wrapper)).toEqual(['Next sync in 0:59'])
    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    [
      'syncing',
      { state: 'syncing', nextSyncAt: NOW / 1000 + 60, lastSyncAt: '2026-03-01 11:58:00' },
      ['Syncing…', `Last synced: ${formatDate('2026-03-01 11:58:00')}`],
      'sync-spinner',
    ],
    [
      'an error with its text',
      { state: 'error', error: 'Brak połączenia', nextSyncAt: NOW / 1000 + 60 },
      ['Brak połączenia'],
      'sync-error-dot',
    ],
    ['an error without text', { state: 'error', nextSyncAt: NOW / 1000 + 60 }, ['Next sync in 1:00'], 'sync-error-dot'],
  ] as const)('%s', async (_case, sync, lines, icon) => {
    const wrapper = indicator(sync)
    expect(wrapper.find(`[data-testid="${icon}"]`).exists()).toBe(true)
    expect(wrapper.find('[data-testid="sync-ring"]').exists()).toBe(false)
    expect(wrapper.text().includes('Sync failed')).toBe(sync.state === 'error')
    expect(await tooltip(wrapper)).toEqual(lines)
  })

  it('the manual sync stays disabled for 120 s after a click, also when the sync ends sooner', async () => {
    shell.on('sync_now', () => null)
    const orders = useOrdersStore()
    const wrapper = indicator({ state: 'idle', nextSyncAt: NOW / 1000 + 300 })
    const button = () => wrapper.get('button.sync-now')
    expect(button().attributes('title')).toBe('Sync now')
    expect(button().attributes('disabled')).toBeUndefined()

    await button().trigger('click')
    await button().trigger('click')
    expect(button().attributes('disabled')).toBeDefined()

    orders.onSyncStatus({ state: 'syncing' })
    await vi.advanceTimersByTimeAsync(3000)
    orders.onSyncStatus({ state: 'idle', nextSyncAt: NOW / 1000 + 400 })
    await vi.advanceTimersByTimeAsync(100_000)
    expect(button().attributes('disabled')).toBeDefined()

    await vi.advanceTimersByTimeAsync(18_000)
    expect(button().attributes('disabled')).toBeUndefined()
    expect(shell.commands()).toEqual(['sync_now'])
  })

  it('the manual sync is disabled while syncing', async () => {
    const wrapper = indicator({ state: 'syncing' })
    expect(wrapper.get('button.sync-now').attributes('disabled')).toBeDefined()
    useOrdersStore().onSyncStatus({ state: 'idle' })
    await nextTick()
    expect(wrapper.get('button.sync-now').attributes('disabled')).toBeUndefined()
  })

  it('a refused manual sync shows nothing and keeps the cool-down', async () => {
    shell.on('sync_now', () => {
      throw { code: 'network', message: 'Brak połączenia' }
    })
    const wrapper = indicator({ state: 'idle' })
    await wrapper.get('button.sync-now').trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    expect(wrapper.get('button.sync-now').attributes('disabled')).toBeDefined()
  })
})

describe('signed-in layout', () => {
  const stub = (text: string) => ({ render: () => h('p', { class: 'screen' }, text) })

  async function layout() {
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/login', name: 'login', component: stub('login') },
        {
          path: '/',
          component: AppLayout,
          children: [
            { path: '', name: 'orders', component: stub('orders screen') },
            { path: 'settings', name: 'settings', component: stub('settings screen') },
          ],
        },
      ],
    })
    await router.push('/')
    const root = { render: () => h(RouterView) }
    const wrapper = mount(root, { global: { plugins: [pinia, i18n, router] }, attachTo: document.body })
    await flush()
    return { wrapper, router }
  }

  it('checks for an update once on entering, not when moving between its screens', async () => {
    const check = vi.spyOn(useUpdaterStore(), 'checkForUpdates').mockResolvedValue(undefined)
    const { wrapper, router } = await layout()
    expect(wrapper.get('.screen').text()).toBe('orders screen')
    await router.push('/settings')
    await flush()
    expect(wrapper.get('.screen').text()).toBe('settings screen')
    await router.push('/')
    await flush()
    expect(check.mock.calls).toEqual([[false]])
    wrapper.unmount()
  })

  it('marks the current screen in the navigation', async () => {
    vi.spyOn(useUpdaterStore(), 'checkForUpdates').mockResolvedValue(undefined)
    const { wrapper, router } = await layout()
    const links = () => wrapper.findAll('nav a').map((a) => [a.text(), a.classes().includes('!bg-brand-50')])
    expect(links()).toEqual([
      ['Orders', true],
      ['Settings', false],
    ])
    await router.push('/settings')
    await flush()
    expect(links()).toEqual([
      ['Orders', false],
      ['Settings', true],
    ])
    wrapper.unmount()
  })

  it('signs out through the auth store', async () => {
    vi.spyOn(useUpdaterStore(), 'checkForUpdates').mockResolvedValue(undefined)
    const replace = vi.spyOn(appRouter, 'replace').mockResolvedValue(undefined)
    shell.on('logout', () => null)
    useAuthStore().session = { userId: 1, licenses: [] }
    const { wrapper } = await layout()
    await wrapper.get('button.logout').trigger('click')
    await flush()
    expect(shell.commands()).toEqual(['logout'])
    expect(useAuthStore().session).toBeNull()
    expect(replace).toHaveBeenCalledWith('/login')
    wrapper.unmount()
  })

  it('shows the activity bar last, only while the queue holds items', async () => {
    vi.spyOn(useUpdaterStore(), 'checkForUpdates').mockResolvedValue(undefined)
    const { wrapper } = await layout()
    expect(wrapper.find('.activity-bar').exists()).toBe(false)
    useDownloadsStore().onQueueUpdated({
      items: [{ orderId: 'o1', orderName: 'ZAM-1', cart: 0, status: 'queued', bytesDone: 0, bytesTotal: null }],
      active: 0,
      paused: false,
    })
    await nextTick()
    const frame = wrapper.get('header').element.parentElement!
    expect(frame.lastElementChild!.classList.contains('activity-bar')).toBe(true)
    wrapper.unmount()
  })
})
