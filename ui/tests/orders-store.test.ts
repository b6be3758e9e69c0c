import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { computed } from 'vue'
import { i18n } from '@/i18n'
import { useAuthStore } from '@/stores/auth'
import { MANUAL_SYNC_COOLDOWN_MS, useOrdersStore } from '@/stores/orders'
import { resetAccountState } from '@/stores/session'
import { useUiStore } from '@/stores/ui'
import { deferred, flush, installFakeShell, type FakeShell } from './support/fakeShell'
import { makeOrder } from './support/orders'

let shell: FakeShell

const order = (id: string) => makeOrder(id)

const statusList = [
  { key: 'paid', value: 'Opłacone' },
  { key: 'sent', value: 'Wysłane' },
]
const licenseList = [{ id: '11', name: 'Sklep A' }]

const listCalls = () =>
  shell.calls.filter((c) => c.cmd === 'list_orders').map((c) => c.args?.params as Record<string, unknown>)

beforeEach(() => {
  setActivePinia(createPinia())
  i18n.global.locale.value = 'en'
  shell = installFakeShell()
    .on('list_orders', () => ({ orders: [order('1')], total: 1 }))
    .on('get_order_statuses', () => statusList)
    .on('get_licenses', () => licenseList)
    .on('sync_now', () => null)
})

afterEach(() => {
  vi.useRealTimers()
})

describe('derived values', () => {
  it.each([
    [0, 1],
    [10, 1],
    [11, 2],
    [25, 3],
  ])('total %i gives %i pages', (total, pages) => {
    const store = useOrdersStore()
    store.total = total
    expect(store.pageCount).toBe(pages)
  })

  it('statusLabel shows the key until the names arrive, then the name', async () => {
    const store = useOrdersStore()
    expect(store.statusLabel('paid')).toBe('paid')
    await store.init()
    await flush()
    expect(store.statusLabel('paid')).toBe('Opłacone')
    expect(store.statusLabel('unknown_key')).toBe('unknown_key')
  })
})

describe('fetchPage', () => {
  it('sends the page and filters exactly, an empty search as null', async () => {
    const store = useOrdersStore()
    await store.fetchPage()
    store.filters.search = 'ZAM-7'
    store.filters.status = 'paid'
    store.filters.onlyNotDownloaded = true
    await store.fetchPage()
    expect(listCalls()).toEqual([
      { page: 1, pageSize: 10, status: null, licenseId: null, search: null, onlyNotDownloaded: false },
      { page: 1, pageSize: 10, status: 'paid', licenseId: null, search: 'ZAM-7', onlyNotDownloaded: true },
    ])
    expect(store.orders.map((o) => o.id)).toEqual(['1'])
    expect(store.total).toBe(1)
  })

  it('a failure keeps the page, clears loading and reaches the caller', async () => {
    const store = useOrdersStore()
    await store.fetchPage()
    const failure = { code: 'db', message: 'Błąd bazy' }
    shell.on('list_orders', () => {
      throw failure
    })
    const run = store.fetchPage()
    expect(store.loading).toBe(true)
    await expect(run).rejects.toEqual(failure)
    expect(store.loading).toBe(false)
    expect(store.orders.map((o) => o.id)).toEqual(['1'])
    expect(store.total).toBe(1)
  })

  it('overlapping reloads: each answer replaces the page as it arrives, loading ends with the first', async () => {
    const first = deferred<unknown>()
    const second = deferred<unknown>()
    const answers = [first, second]
    shell.on('list_orders', () => answers.shift()!.promise)
    const store = useOrdersStore()
    const a = store.fetchPage()
    const b = store.fetchPage()
    second.resolve({ orders: [order('2')], total: 2 })
    await b
    expect(store.loading).toBe(false)
    expect(store.orders.map((o) => o.id)).toEqual(['2'])
    first.resolve({ orders: [order('1')], total: 1 })
    await a
    expect(store.orders.map((o) => o.id)).toEqual(['1'])
  })
})

describe('init', () => {
  it('reads the page first, then both lists at once without waiting for them', async () => {
    const names = deferred<unknown>()
    shell.on('get_order_statuses', () => names.promise)
    const store = useOrdersStore()
    await store.init()
    expect(shell.commands()).toEqual(['list_orders', 'get_order_statuses', 'get_licenses'])
    expect(store.statuses).toEqual([])
    names.resolve(statusList)
    await flush()
    expect(store.statuses).toEqual(statusList)
    expect(store.licenses).toEqual(licenseList)
  })

  it('a failed page read fails init and requests neither list', async () => {
    shell.on('list_orders', () => {
      throw { code: 'db', message: 'x' }
    })
    await expect(useOrdersStore().init()).rejects.toEqual({ code: 'db', message: 'x' })
    await flush()
    expect(shell.commands()).toEqual(['list_orders'])
  })

  it('failed lists are swallowed and keep the previous ones', async () => {
    const store = useOrdersStore()
    await store.init()
    await flush()
    shell
      .on('get_order_statuses', () => {
        throw { code: 'http', message: 'offline' }
      })
      .on('get_licenses', () => {
        throw { code: 'http', message: 'offline' }
      })
    await store.init()
    await flush()
    expect(store.statuses).toEqual(statusList)
    expect(store.licenses).toEqual(licenseList)
  })
})

describe('paging and filters', () => {
  it.each([
    [7, 3, true],
    [0, 1, false],
    [-4, 1, false],
    [2, 2, true],
  ])('with 25 orders setPage(%i) shows page %i; hint stays: %s', async (asked, shown, hintStays) => {
    const store = useOrdersStore()
    store.total = 25
    store.newOrdersHint = true
    shell.on('list_orders', () => ({ orders: [], total: 25 }))
    await store.setPage(asked)
    expect(store.page).toBe(shown)
    expect(listCalls().at(-1)?.page).toBe(shown)
    expect(store.newOrdersHint).toBe(hintStays)
  })

  it('applyFilters goes to page 1 and leaves the hint alone', async () => {
    const store = useOrdersStore()
    store.total = 25
    store.page = 3
    store.newOrdersHint = true
    store.filters.search = 'ZAM'
    await store.applyFilters()
    expect(store.page).toBe(1)
    expect(listCalls().at(-1)).toMatchObject({ page: 1, search: 'ZAM' })
    expect(store.newOrdersHint).toBe(true)
  })

  it('a reload with fewer orders does not move the page', async () => {
    const store = useOrdersStore()
    store.total = 25
    await store.setPage(3)
    shell.on('list_orders', () => ({ orders: [], total: 3 }))
    await store.fetchPage()
    expect(store.page).toBe(3)
  })
})

describe('selection', () => {
  it('toggles, adds and removes ids by value and sends nothing', () => {
    const store = useOrdersStore()
    store.toggleSelect('1')
    store.selectMany(['2', '3', '1'], true)
    expect([...store.selection].sort()).toEqual(['1', '2', '3'])
    store.toggleSelect('1')
    store.selectMany(['2', '9'], false)
    expect([...store.selection]).toEqual(['3'])
    store.clearSelection()
    expect(store.selection.size).toBe(0)
    expect(shell.commands()).toEqual([])
  })

  it('is reactive for what the screens read of it, also after a reset replaced it', () => {
    const store = useOrdersStore()
    const ticked = computed(() => store.selection.has('1'))
    const count = computed(() => store.selection.size)
    store.toggleSelect('1')
    expect([ticked.value, count.value]).toEqual([true, 1])
    resetAccountState()
    expect([ticked.value, count.value]).toEqual([false, 0])
    store.selectMany(['1'], true)
    expect(ticked.value).toBe(true)
  })

  it('survives page and filter changes', async () => {
    const store = useOrdersStore()
    store.toggleSelect('1')
    store.total = 30
    await store.setPage(2)
    store.filters.status = 'sent'
    await store.applyFilters()
    expect(store.selection.has('1')).toBe(true)
  })
})

describe('sync', () => {
  it('onSyncStatus takes the payload as it is, dropping keys it lacks', () => {
    const store = useOrdersStore()
    store.onSyncStatus({ state: 'error', error: 'Brak połączenia', lastSyncAt: '2025-03-01 10:00:00' })
    store.onSyncStatus({ state: 'idle', nextSyncAt: 1700000000 })
    expect(store.sync).toEqual({ state: 'idle', nextSyncAt: 1700000000 })
  })

  it('syncNow sends once within two minutes and again after them', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(1_000_000)
    const store = useOrdersStore()
    await store.syncNow()
    expect(store.manualSyncDisabledUntil).toBe(1_000_000 + MANUAL_SYNC_COOLDOWN_MS)
    vi.setSystemTime(1_000_000 + 30_000)
    await store.syncNow()
    expect(shell.commands()).toEqual(['sync_now'])
    vi.setSystemTime(1_000_000 + 120_000)
    await store.syncNow()
    expect(shell.commands()).toEqual(['sync_now', 'sync_now'])
  })

  it('a failed syncNow reaches the caller and keeps the cool-down', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(5_000)
    shell.on('sync_now', () => {
      throw { code: 'other', message: 'busy' }
    })
    const store = useOrdersStore()
    await expect(store.syncNow()).rejects.toEqual({ code: 'other', message: 'busy' })
    expect(store.manualSyncDisabledUntil).toBe(5_000 + MANUAL_SYNC_COOLDOWN_MS)
  })
})

describe('onOrdersUpdated', () => {
  beforeEach(() => {
    useAuthStore().session = { userId: 1, licenses: [7] }
  })

  it.each([
    [0, 2, false, []],
    [3, 2, true, ['New orders: 3']],
    [3, 1, false, ['New orders: 3']],
  ])(
    'newCount %i on page %i: hint %s, toasts %j, the shown page reloaded',
    async (newCount, shownPage, hint, toasts) => {
      const store = useOrdersStore()
      store.total = 30
      store.page = shownPage
      await store.onOrdersUpdated({ newCount })
      expect(store.newOrdersHint).toBe(hint)
      expect(useUiStore().toasts.map((toast) => [toast.kind, toast.message])).toEqual(
        toasts.map((message) => ['info', message]),
      )
      expect(listCalls()).toEqual([expect.objectContaining({ page: shownPage })])
    },
  )

  it('toast and hint stand when the reload fails', async () => {
    shell.on('list_orders', () => {
      throw { code: 'db', message: 'x' }
    })
    const store = useOrdersStore()
    store.page = 2
    await expect(store.onOrdersUpdated({ newCount: 1 })).rejects.toBeTruthy()
    expect(store.newOrdersHint).toBe(true)
    expect(useUiStore().toasts).toHaveLength(1)
  })
})

describe('account change', () => {
  async function filledStore() {
    const store = useOrdersStore()
    await store.init()
    await flush()
    store.total = 30
    await store.setPage(2)
    store.filters.search = 'ZAM'
    store.toggleSelect('1')
    store.newOrdersHint = true
    store.onSyncStatus({ state: 'error', error: 'x', lastSyncAt: '2025-03-01 10:00:00' })
    return store
  }

  it('signing out forgets everything of the account', async () => {
    const store = await filledStore()
    resetAccountState()
    expect(store.orders).toEqual([])
    expect(store.total).toBe(0)
    expect(store.page).toBe(1)
    expect(store.filters).toEqual({ status: null, licenseId: null, search: '', onlyNotDownloaded: false })
    expect(store.selection.size).toBe(0)
    expect(store.statuses).toEqual([])
    expect(store.licenses).toEqual([])
    expect(store.sync).toEqual({ state: 'idle' })
    expect(store.newOrdersHint).toBe(false)
  })

  it('an answer sent for the previous account is dropped after signing out', async () => {
    const late = deferred<unknown>()
    const store = useOrdersStore()
    await store.init()
    shell.on('list_orders', () => late.promise)
    const run = store.fetchPage()
    resetAccountState()
    late.resolve({ orders: [order('old')], total: 1 })
    await run
    expect(store.orders).toEqual([])
    expect(store.loading).toBe(false)
  })
})
