import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import OrderDetailDrawer from '@/components/orders/details/OrderDetailDrawer.vue'
import { backendEventHandlers } from '@/events'
import { i18n } from '@/i18n'
import OrdersPage from '@/pages/OrdersPage.vue'
import { usePrintStore } from '@/stores/print'
import { useSettingsStore } from '@/stores/settings'
import { useUiStore } from '@/stores/ui'
import type { PrintFailure } from '@/types'
import { flush, installFakeShell, sampleSettings } from './support/fakeShell'
import { makeOrder } from './support/orders'

let pinia: ReturnType<typeof createPinia>
let mounted: { unmount(): void }[] = []
let stored: PrintFailure[]

const refused: PrintFailure = {
  orderId: '2',
  orderName: 'ZAM-2',
  code: 'other',
  message: 'lp zakończył się błędem: lp: Destination "Biuro" is not accepting jobs.',
}
const stopped: PrintFailure = {
  orderId: '3',
  orderName: 'ZAM-3',
  code: 'print_service_stopped',
  message: 'Usługa drukowania CUPS nie działa — uruchom ją, aby drukować karty.',
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  stored = [refused]
  installFakeShell()
    .on('list_orders', () => ({ orders: ['1', '2', '3'].map((id) => makeOrder(id)), total: 3 }))
    .on('get_order_statuses', () => [])
    .on('get_licenses', () => [])
    .on('get_print_failures', () => stored)
  useSettingsStore().settings = { ...sampleSettings, printerName: 'Biuro', printingEnabled: true, autoPrint: true }
})

afterEach(() => {
  for (const wrapper of mounted) wrapper.unmount()
  mounted = []
  document.body.innerHTML = ''
})

async function ordersScreen() {
  await usePrintStore().reload()
  const wrapper = mount(OrdersPage, {
    global: {
      plugins: [pinia, i18n],
      stubs: { StatusInlineMenu: true, DownloadStateCell: true, OrderDetailDrawer: true, BatchStatusDialog: true },
    },
    attachTo: document.body,
  })
  mounted.push(wrapper)
  await flush()
  return wrapper
}

const lineOf = (id: string) =>
  document.body.querySelector(`tr[data-order-id="${id}"] .card-print-failed`)?.textContent?.trim() ?? null

describe('a card that failed to print', () => {
  it.each([
    [
      'en',
      'Card not printed: lp zakończył się błędem: lp: Destination "Biuro" is not accepting jobs.',
      'Card not printed: The print service (CUPS) is not running — start it to print cards.',
    ],
    [
      'pl',
      'Karta niewydrukowana: lp zakończył się błędem: lp: Destination "Biuro" is not accepting jobs.',
      'Karta niewydrukowana: Usługa drukowania CUPS nie działa — uruchom ją, aby drukować karty.',
    ],
  ] as const)('is said in its row until it prints (%s)', async (locale, refusedLine, stoppedLine) => {
    i18n.global.locale.value = locale
    await ordersScreen()
    expect([lineOf('1'), lineOf('2'), lineOf('3')]).toEqual([null, refusedLine, null])

    backendEventHandlers['print-failed']!(stopped)
    await flush()
    expect(lineOf('3')).toBe(stoppedLine)
    expect(useUiStore().toasts.at(-1)?.message).toContain(stoppedLine.slice(stoppedLine.indexOf(': ') + 2))

    backendEventHandlers['print-completed']!({ orderId: '2', orderName: 'ZAM-2' })
    await flush()
    expect([lineOf('2'), lineOf('3')]).toEqual([null, stoppedLine])
  })

  it.each([
    ['en', 'Card not printed: The print service (CUPS) is not responding — restart it.'],
    ['pl', 'Karta niewydrukowana: Usługa drukowania CUPS nie odpowiada — uruchom ją ponownie.'],
  ] as const)('is said in its drawer until it prints (%s)', async (locale, text) => {
    i18n.global.locale.value = locale
    stored = [{ ...stopped, orderId: '5', code: 'print_service_not_responding', message: 'nie odpowiada' }]
    await usePrintStore().reload()
    const wrapper = mount(OrderDetailDrawer, {
      props: { order: makeOrder('5') },
      global: { plugins: [pinia, i18n] },
      attachTo: document.body,
    })
    mounted.push(wrapper)
    await flush()
    expect(document.body.querySelector('.drawer-print-failed')?.textContent?.trim()).toBe(text)
    backendEventHandlers['print-completed']!({ orderId: '5', orderName: 'ZAM-5' })
    await flush()
    expect(document.body.querySelector('.drawer-print-failed')).toBeNull()
  })
})
