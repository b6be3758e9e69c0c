import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '@/api'
import { t } from '@/i18n'
import type { License, OrdersUpdated, OrderStatusKv, OrderView, SyncStatus } from '@/types'
import { isSignedIn, registerAccountState } from './session'
import { useUiStore } from './ui'

export interface OrderFilters {
  status: string | null
  licenseId: string | null
  search: string
  onlyNotDownloaded: boolean
}

/** How long a manual sync stays unavailable after one was asked for. */
export const MANUAL_SYNC_COOLDOWN_MS = 120_000

const initialFilters = (): OrderFilters => ({ status: null, licenseId: null, search: '', onlyNotDownloaded: false })

export const useOrdersStore = defineStore('orders', () => {
  const orders = ref<OrderView[]>([])
  const total = ref(0)
  const page = ref(1)
  const pageSize = ref(10)
  const filters = ref<OrderFilters>(initialFilters())
  const selection = ref(new Set<string>())
  const loading = ref(false)
  const statuses = ref<OrderStatusKv[]>([])
  const licenses = ref<License[]>([])
  const sync = ref<SyncStatus>({ state: 'idle' })
  const manualSyncDisabledUntil = ref(0)
  const newOrdersHint = ref(false)

  // Raised by every reset: answers to requests sent for the previous account are dropped.
  let generation = 0

  const pageCount = computed(() => Math.max(1, Math.ceil(total.value / pageSize.value)))

  function statusLabel(key: string): string {
    return statuses.value.find((entry) => entry.key === key)?.value ?? key
  }

  async function fetchPage(): Promise<void> {
    const sentFor = generation
    loading.value = true
    try {
      const answer = await api.listOrders({
        page: page.value,
        pageSize: pageSize.value,
        status: filters.value.status ?? null,
        licenseId: filters.value.licenseId ?? null,
        search: filters.value.search === '' ? null : filters.value.search,
        onlyNotDownloaded: filters.value.onlyNotDownloaded,
      })
      if (sentFor !== generation) return
      orders.value = answer.orders
      total.value = answer.total
    } finally {
      loading.value = false
    }
  }

  /**
   * The reload that backend events ask for. While signed out it does nothing: the list was
   * cleared at sign-out, and the previous account's page would otherwise fill it again.
   */
  async function reloadIfSignedIn(): Promise<void> {
    if (isSignedIn()) await fetchPage()
  }

  /** Reads the page, then the status names and licences without waiting for them. */
  async function init(): Promise<void> {
    await fetchPage()
    const sentFor = generation
    api.getOrderStatuses().then(
      (list) => {
        if (sentFor === generation) statuses.value = list
      },
      () => {},
    )
    api.getLicenses().then(
      (list) => {
        if (sentFor === generation) licenses.value = list
      },
      () => {},
    )
  }

  async function setPage(n: number): Promise<void> {
    page.value = Math.min(Math.max(1, Math.trunc(n) || 1), pageCount.value)
    if (page.value === 1) newOrdersHint.value = false
    await fetchPage()
  }

  async function applyFilters(): Promise<void> {
    page.value = 1
    await fetchPage()
  }

  function toggleSelect(id: string): void {
    if (selection.value.has(id)) selection.value.delete(id)
    else selection.value.add(id)
  }

  function selectMany(ids: string[], selected: boolean): void {
    for (const id of ids) {
      if (selected) selection.value.add(id)
      else selection.value.delete(id)
    }
  }

  function clearSelection(): void {
    selection.value.clear()
  }

  function onSyncStatus(payload: SyncStatus): void {
    sync.value = payload
  }

  /** Asks for a sync unless one was asked for within the cool-down; the cool-down starts before the call. */
  async function syncNow(): Promise<void> {
    const now = Date.now()
    if (now < manualSyncDisabledUntil.value) return
    manualSyncDisabledUntil.value = now + MANUAL_SYNC_COOLDOWN_MS
    await api.syncNow()
  }

  /** Toast and hint come before the reload, so they stand when the reload fails. */
  async function onOrdersUpdated(payload: Pick<OrdersUpdated, 'newCount'>): Promise<void> {
    // A sync pass that ended after sign-out reports orders of the account that left.
    if (!isSignedIn()) return
    const count = payload?.newCount ?? 0
    if (count > 0) {
      if (page.value > 1) newOrdersHint.value = true
      useUiStore().toast('info', t('orders.newOrdersToast', { count }))
    }
    await fetchPage()
  }

  /** Forgets everything of the account that signed out. The sync cool-down stays: it guards the service. */
  function reset(): void {
    generation++
    orders.value = []
    total.value = 0
    page.value = 1
    filters.value = initialFilters()
    selection.value = new Set()
    loading.value = false
    statuses.value = []
    licenses.value = []
    sync.value = { state: 'idle' }
    newOrdersHint.value = false
  }

  // Nothing to read again for a new session here: the order list screen, which a sign-in and a
  // restored session open, reads its page, statuses and licences when it is shown.
  registerAccountState('orders', { reset })

  return {
    orders,
    total,
    page,
    pageSize,
    filters,
    selection,
    loading,
    statuses,
    licenses,
    sync,
    manualSyncDisabledUntil,
    newOrdersHint,
    pageCount,
    statusLabel,
    fetchPage,
    reloadIfSignedIn,
    init,
    setPage,
    applyFilters,
    toggleSelect,
    selectMany,
    clearSelection,
    onSyncStatus,
    syncNow,
    onOrdersUpdated,
    reset,
  }
})
