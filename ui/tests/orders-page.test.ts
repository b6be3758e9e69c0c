import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { pageItems } from '@/components/orders/list/rules'
import { i18n } from '@/i18n'
import OrdersPage from '@/pages/OrdersPage.vue'
import { useOrdersStore } from '@/stores/orders'
import { useSettingsStore } from '@/stores/settings'
import { useUiStore } from '@/stores/ui'
import type { OrderView, Settings } from '@/types'
import { deferred, flush, installFakeShell, sampleSettings, type FakeShell } from './support/fakeShell'
import { makeOrder } from './support/orders'

const order = (id: string, extra: Partial<OrderView> = {}) =>
  makeOrder(id, { createdAt: '2026-03-02 10:15:00', size: 2048, licenseName: 'Studio Główne', ...extra })

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>
let pageOrders: OrderView[]
let pageTotal: number
let mounted: { unmount(): void }[] = []

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  pageOrders = [order('1'), order('2'), order('3')]
  pageTotal = 3
  shell = installFakeShell()
    .on('list_orders', () => ({ orders: pageOrders, total: pageTotal }))
    .on('get_order_statuses', () => [
      { key: 'paid', value: 'Paid' },
      { key: 'sent', value: 'Sent' },
    ])
    .on('get_licenses', () => [{ id: '7', name: 'Studio' }])
  useSettingsStore().settings = { ...sampleSettings }
})

afterEach(() => {
  for (const wrapper of mounted) wrapper.unmount()
  mounted = []
  vi.useRealTimers()
})

function setSettings(patch: Partial<Settings>): void {
  useSettingsStore().settings = { ...sampleSettings, ...patch }
}

async function screen() {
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

type Screen = Awaited<ReturnType<typeof screen>>

const listCalls = () =>
  shell.calls.filter((c) => c.cmd === 'list_orders').map((c) => c.args.params as Record<string, unknown>)
const argsOf = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
const toasts = () => useUiStore().toasts.map((t) => [t.kind, t.message])
const row = (wrapper: Screen, id: string) => wrapper.get(`tr[data-order-id="${id}"]`)
const bodyButton = (cls: string) => document.body.querySelector<HTMLButtonElement>(`.${cls}`)

async function tick(wrapper: Screen, id: string) {
  await row(wrapper, id).get('.row-tick').setValue(true)
}

describe('order list: loading and content', () => {
  it('reads the page on mount and lists the orders in the order of the answer, then the names and licenses', async () => {
    pageOrders = [order('9'), order('4')]
    const wrapper = await screen()
    expect(shell.commands()).toEqual(['list_orders', 'get_order_statuses', 'get_licenses'])
    expect(wrapper.findAll('.order-name').map((n) => n.text())).toEqual(['ZAM-9', 'ZAM-4'])
    expect(wrapper.find('.orders-empty').exists()).toBe(false)
  })

  it('shows the loading card only while the first page is on its way, then the empty state', async () => {
    const answer = deferred<{ orders: OrderView[]; total: number }>()
    shell.on('list_orders', () => answer.promise)
    const wrapper = await screen()
    expect(wrapper.get('.orders-loading').text()).toBe('Loading…')
    answer.resolve({ orders: [], total: 0 })
    await flush()
    expect(wrapper.find('.orders-loading').exists()).toBe(false)
    expect(wrapper.get('.orders-empty').text()).toContain('No orders')
  })

  it('keeps the rows on screen while a reload runs', async () => {
    const wrapper = await screen()
    shell.on('list_orders', () => new Promise(() => {}))
    void useOrdersStore().fetchPage()
    await flush()
    expect(wrapper.findAll('.order-row')).toHaveLength(3)
    expect(wrapper.find('.orders-loading').exists()).toBe(false)
  })

  it('a failed first read shows no toast and leaves the empty state', async () => {
    shell.on('list_orders', () => {
      throw { code: 'db', message: 'locked' }
    })
    const wrapper = await screen()
    expect(toasts()).toEqual([])
    expect(wrapper.find('.orders-empty').exists()).toBe(true)
  })

  it('shows the carts pill only for orders with more than one cart', async () => {
    pageOrders = [order('1', { carts: [1, 2, 3] }), order('2', { carts: [0] })]
    const wrapper = await screen()
    const pill = row(wrapper, '1').get('.carts-pill')
    expect(pill.text()).toBe('×3')
    expect(pill.attributes('title')).toBe('3 koszyki (osobne pliki ZIP)')
    expect(row(wrapper, '2').find('.carts-pill').exists()).toBe(false)
  })

  it('shows "—" for unknown photos and an empty size', async () => {
    pageOrders = [order('1', { totalPhotos: null, size: 0 })]
    const wrapper = await screen()
    expect(row(wrapper, '1').get('.photos-cell').text()).toBe('—')
    expect(row(wrapper, '1').get('.bytes-cell').text()).toBe('—')
  })
})

describe('order list: row controls', () => {
  it('an order of size 0 or an expired one gets no tick box, and the expired one no card buttons', async () => {
    setSettings({ printingEnabled: true, printerName: 'Lab' })
    pageOrders = [order('1'), order('2', { size: 0 }), order('3', { expired: true })]
    const wrapper = await screen()
    expect(['1', '2', '3'].map((id) => row(wrapper, id).find('.row-tick').exists())).toEqual([true, false, false])
    expect(row(wrapper, '3').find('.open-card').exists()).toBe(false)
    expect(row(wrapper, '3').find('.print-card').exists()).toBe(false)
    expect(row(wrapper, '2').find('.open-card').exists()).toBe(true)
  })

  it('the page tick box ticks and unticks only this page’s selectable orders', async () => {
    pageOrders = [order('1'), order('2'), order('3', { expired: true })]
    const wrapper = await screen()
    const store = useOrdersStore()
    store.selectMany(['other-page'], true)
    const pageTick = wrapper.get<HTMLInputElement>('.page-tick')

    await pageTick.setValue(true)
    expect([...store.selection]).toEqual(['other-page', '1', '2'])
    expect(pageTick.element.checked).toBe(true)

    await pageTick.setValue(false)
    expect([...store.selection]).toEqual(['other-page'])
    expect(pageTick.element.checked).toBe(false)
  })

  it('the page tick box reads ticked once every selectable order is ticked by hand', async () => {
    pageOrders = [order('1'), order('2', { size: 0 })]
    const wrapper = await screen()
    expect(wrapper.get<HTMLInputElement>('.page-tick').element.checked).toBe(false)
    await tick(wrapper, '1')
    expect(wrapper.get<HTMLInputElement>('.page-tick').element.checked).toBe(true)
  })

  it('on a page without selectable orders the page tick box stays unticked and changes nothing', async () => {
    pageOrders = [order('1', { size: 0 }), order('2', { expired: true })]
    const wrapper = await screen()
    const pageTick = wrapper.get<HTMLInputElement>('.page-tick')
    await pageTick.setValue(true)
    expect(pageTick.element.checked).toBe(false)
    expect(useOrdersStore().selection.size).toBe(0)
  })

  it('a row click opens the drawer with that order; the tick and card cells do not', async () => {
    const wrapper = await screen()
    const drawer = () => wrapper.findComponent({ name: 'OrderDetailDrawer' })
    expect(drawer().props('order')).toBeNull()
    await row(wrapper, '2').get('.tick-cell').trigger('click')
    await row(wrapper, '2').get('.card-cell').trigger('click')
    expect(drawer().props('order')).toBeNull()
    await row(wrapper, '2').get('.order-name').trigger('click')
    expect(drawer().props('order')).toMatchObject({ id: '2' })
    drawer().vm.$emit('close')
    await flush()
    expect(drawer().props('order')).toBeNull()
  })

  it.each([
    [{ printingEnabled: true, printerName: 'Lab' }, true],
    [{ printingEnabled: false, printerName: 'Lab' }, false],
    [{ printingEnabled: true, printerName: null }, false],
    [{ printingEnabled: true, printerName: '' }, false],
  ])('with printing %j the print buttons show: %s', async (patch, shown) => {
    setSettings(patch)
    const wrapper = await screen()
    expect(row(wrapper, '1').find('.print-card').exists()).toBe(shown)
    await tick(wrapper, '1')
    expect(wrapper.find('.batch-print').exists()).toBe(shown)
  })

  it.each([
    [
      ['7'],
      [
        { id: '7', name: 'A' },
        { id: '8', name: 'B' },
        { id: '9', name: 'C' },
      ],
      false,
    ],
    [['7', '8'], [{ id: '7', name: 'A' }], true],
    [
      [],
      [
        { id: '7', name: 'A' },
        { id: '8', name: 'B' },
      ],
      true,
    ],
    [[], [{ id: '7', name: 'A' }], false],
  ])('selected licenses %j with account licenses %j show the license column: %s', async (selected, licenses, shown) => {
    setSettings({ selectedLicenses: selected })
    shell.on('get_licenses', () => licenses)
    const wrapper = await screen()
    expect(wrapper.find('.license-head').exists()).toBe(shown)
    expect(row(wrapper, '1').find('.license-cell').exists()).toBe(shown)
  })
})

describe('order list: order card and single print', () => {
  it('the open-card button opens its row’s card and is disabled with a spinner meanwhile', async () => {
    const answer = deferred<null>()
    shell.on('open_summary_pdf', () => answer.promise)
    const wrapper = await screen()
    const button = () => row(wrapper, '2').get('.open-card')
    await button().trigger('click')
    await button().trigger('click')
    expect(button().attributes('disabled')).toBeDefined()
    expect(button().find('.spinner').exists()).toBe(true)
    expect(row(wrapper, '1').get('.open-card').attributes('disabled')).toBeUndefined()
    answer.resolve(null)
    await flush()
    expect(argsOf('open_summary_pdf')).toEqual([{ orderId: '2' }])
    expect(button().attributes('disabled')).toBeUndefined()
  })

  it('prints an unprinted card at once and reports what was queued', async () => {
    setSettings({ printingEnabled: true, printerName: 'Lab' })
    shell.on('print_cards', () => ({ queued: ['1'], skippedPrinted: [], skippedUnavailable: [] }))
    const wrapper = await screen()
    const button = row(wrapper, '1').get('.print-card')
    expect(button.attributes('title')).toBe('Print card')
    await button.trigger('click')
    await flush()
    expect(argsOf('print_cards')).toEqual([{ orderIds: ['1'], force: false }])
    expect(toasts()).toEqual([['info', 'Sent to printer: 1']])
  })

  it('a printed card asks first, then prints again with force', async () => {
    setSettings({ printingEnabled: true, printerName: 'Lab' })
    pageOrders = [order('1', { cardPrintedAt: '2026-03-02 11:00:00' })]
    shell.on('print_cards', () => ({ queued: ['1'], skippedPrinted: [], skippedUnavailable: [] }))
    const wrapper = await screen()
    await row(wrapper, '1').get('.print-card').trigger('click')
    expect(document.body.querySelector('.reprint-body')?.textContent).toContain('ZAM-1')
    expect(argsOf('print_cards')).toEqual([])
    bodyButton('reprint-confirm')!.click()
    await flush()
    expect(document.body.querySelector('.reprint-body')).toBeNull()
    expect(argsOf('print_cards')).toEqual([{ orderIds: ['1'], force: true }])
  })
})

describe('order list: batch actions', () => {
  it('counts the whole selection across pages and sends every ticked id in ticking order', async () => {
    shell.on('enqueue_downloads', () => ({ enqueued: [], skippedActive: [], skippedDownloaded: [] }))
    const wrapper = await screen()
    useOrdersStore().selectMany(['p2-a', 'p2-b'], true)
    for (const id of ['3', '1', '2']) await tick(wrapper, id)
    expect(wrapper.get('.batch-download').text()).toBe('Download selected (5)')
    expect(wrapper.get('.batch-status').text()).toBe('Change status (5)')
    await wrapper.get('.batch-download').trigger('click')
    await flush()
    expect(argsOf('enqueue_downloads')).toEqual([{ orderIds: ['p2-a', 'p2-b', '3', '1', '2'], force: false }])
  })

  it('a batch download reports both outcomes, asks about the downloaded ones and clears the selection', async () => {
    shell.on('enqueue_downloads', (args) =>
      args.force
        ? { enqueued: ['3', '4'], skippedActive: [], skippedDownloaded: [] }
        : { enqueued: ['1'], skippedActive: ['2'], skippedDownloaded: ['3', '4'] },
    )
    const wrapper = await screen()
    useOrdersStore().selectMany(['1', '2', '3', '4'], true)
    await flush()
    await wrapper.get('.batch-download').trigger('click')
    await flush()
    expect(toasts()).toEqual([
      ['success', 'Added to the queue: 1'],
      ['info', 'Skipped (in progress or unavailable): 1'],
    ])
    expect(useOrdersStore().selection.size).toBe(0)
    expect(wrapper.find('.selection-bar').exists()).toBe(false)
    expect(document.body.querySelector('.redownload-body')?.textContent).toContain('2')

    bodyButton('redownload-confirm')!.click()
    await flush()
    expect(document.body.querySelector('.redownload-body')).toBeNull()
    expect(argsOf('enqueue_downloads')[1]).toEqual({ orderIds: ['3', '4'], force: true })
    expect(toasts().at(-1)).toEqual(['success', 'Added to the queue: 2'])
  })

  it('a failed batch download shows its error and keeps the selection', async () => {
    shell.on('enqueue_downloads', () => {
      throw { code: 'db', message: 'locked' }
    })
    const wrapper = await screen()
    await tick(wrapper, '1')
    await wrapper.get('.batch-download').trigger('click')
    await flush()
    expect(toasts()).toEqual([['error', 'locked']])
    expect([...useOrdersStore().selection]).toEqual(['1'])
    expect(document.body.querySelector('.redownload-body')).toBeNull()
  })

  it('a batch print reports queued and unavailable cards, asks about printed ones; skipping sends nothing', async () => {
    setSettings({ printingEnabled: true, printerName: 'Lab' })
    shell.on('print_cards', () => ({ queued: ['1', '2'], skippedPrinted: ['3', '4', '5'], skippedUnavailable: ['6'] }))
    const wrapper = await screen()
    useOrdersStore().selectMany(['1', '2', '3', '4', '5', '6'], true)
    await flush()
    await wrapper.get('.batch-print').trigger('click')
    await flush()
    expect(toasts()).toEqual([
      ['info', 'Sent to printer: 2'],
      ['info', 'Skipped (unavailable): 1'],
    ])
    expect(useOrdersStore().selection.size).toBe(0)
    expect(bodyButton('batch-reprint-confirm')?.textContent?.trim()).toBe('Print again (3)')
    bodyButton('batch-reprint-skip')!.click()
    await flush()
    expect(document.body.querySelector('.batch-reprint-body')).toBeNull()
    expect(argsOf('print_cards')).toHaveLength(1)
  })

  it('confirming the batch reprint sends the printed ones with force', async () => {
    setSettings({ printingEnabled: true, printerName: 'Lab' })
    shell.on('print_cards', (args) =>
      args.force
        ? { queued: ['3', '4'], skippedPrinted: [], skippedUnavailable: [] }
        : { queued: [], skippedPrinted: ['3', '4'], skippedUnavailable: [] },
    )
    const wrapper = await screen()
    useOrdersStore().selectMany(['3', '4'], true)
    await flush()
    await wrapper.get('.batch-print').trigger('click')
    await flush()
    bodyButton('batch-reprint-confirm')!.click()
    await flush()
    expect(argsOf('print_cards')[1]).toEqual({ orderIds: ['3', '4'], force: true })
    expect(toasts()).toEqual([['info', 'Sent to printer: 2']])
    expect(document.body.querySelector('.batch-reprint-body')).toBeNull()
  })

  it('a failed batch print shows the message and still clears the selection', async () => {
    setSettings({ printingEnabled: true, printerName: 'Lab' })
    shell.on('print_cards', () => {
      throw 'Drukarka niedostępna'
    })
    const wrapper = await screen()
    await tick(wrapper, '1')
    await wrapper.get('.batch-print').trigger('click')
    await flush()
    expect(toasts()).toEqual([['error', 'Drukarka niedostępna']])
    expect(useOrdersStore().selection.size).toBe(0)
  })

  it.each([
    [30, true],
    [31, false],
  ])('the status change with %i ticked orders opens the dialog: %s', async (count, opens) => {
    const wrapper = await screen()
    const ids = Array.from({ length: count }, (_, i) => `o${i}`)
    useOrdersStore().selectMany(ids, true)
    await flush()
    await wrapper.get('.batch-status').trigger('click')
    const dialog = wrapper.findComponent({ name: 'BatchStatusDialog' })
    expect(dialog.props('open')).toBe(opens)
    expect(dialog.props('orderIds')).toEqual(opens ? ids : [])
    expect(toasts()).toEqual(opens ? [] : [['error', 'You can change the status of up to 30 orders at a time.']])
    expect(useOrdersStore().selection.size).toBe(count)
    if (opens) {
      dialog.vm.$emit('close')
      await flush()
      expect(dialog.props('open')).toBe(false)
    }
  })

  it('the clear button empties the selection and hides the bar', async () => {
    const wrapper = await screen()
    await tick(wrapper, '1')
    await wrapper.get('.clear-selection').trigger('click')
    expect(useOrdersStore().selection.size).toBe(0)
    expect(wrapper.find('.selection-bar').exists()).toBe(false)
  })
})

describe('order list: filters, pager, hint and folder', () => {
  it('typing reloads once, 300 ms after the last key, with the trimmed text on page 1', async () => {
    const wrapper = await screen()
    const store = useOrdersStore()
    store.page = 2
    vi.useFakeTimers()
    const input = wrapper.get('.filter-search')
    await input.setValue(' 12')
    vi.advanceTimersByTime(200)
    await input.setValue(' 1234 ')
    vi.advanceTimersByTime(299)
    expect(listCalls()).toHaveLength(1)
    vi.advanceTimersByTime(1)
    vi.useRealTimers()
    await flush()
    expect(listCalls()).toHaveLength(2)
    expect(listCalls()[1]).toMatchObject({ search: '1234', page: 1 })
  })

  it('the search box starts from the stored search', async () => {
    useOrdersStore().filters.search = '777'
    const wrapper = await screen()
    expect(wrapper.get<HTMLInputElement>('.filter-search').element.value).toBe('777')
  })

  it('the status list offers all statuses first, and a choice or the tick box reloads at once', async () => {
    const wrapper = await screen()
    const select = wrapper.get<HTMLSelectElement>('.filter-status')
    expect(select.findAll('option').map((o) => o.text())).toEqual(['All statuses', 'Paid', 'Sent'])
    await select.setValue('sent')
    await flush()
    expect(listCalls().at(-1)).toMatchObject({ status: 'sent', page: 1 })
    await select.setValue(null)
    await flush()
    expect(listCalls().at(-1)).toMatchObject({ status: null })
    await wrapper.get('.filter-not-downloaded').setValue(true)
    await flush()
    expect(listCalls().at(-1)).toMatchObject({ onlyNotDownloaded: true })
    expect(listCalls()).toHaveLength(4)
  })

  it.each([
    [10, 1, [1, 2, '…', 10]],
    [10, 3, [1, 2, 3, 4, '…', 10]],
    [10, 4, [1, '…', 3, 4, 5, '…', 10]],
    [10, 5, [1, '…', 4, 5, 6, '…', 10]],
    [10, 8, [1, '…', 7, 8, 9, 10]],
    [10, 10, [1, '…', 9, 10]],
    [8, 1, [1, 2, '…', 8]],
    [7, 4, [1, 2, 3, 4, 5, 6, 7]],
  ])('with %i pages on page %i the pager shows %j', (count, page, items) => {
    expect(pageItems(count, page)).toEqual(items)
  })

  it('the pager shows only with more than one page and moves with its buttons', async () => {
    pageTotal = 10
    let wrapper = await screen()
    expect(wrapper.find('.pagination-bar').exists()).toBe(false)
    wrapper.unmount()
    mounted = []

    pageTotal = 25
    wrapper = await screen()
    expect(wrapper.get('.pager-info').text()).toBe('25 orders · page 1 of 3')
    expect(wrapper.get('.pager-prev').attributes('disabled')).toBeDefined()
    await wrapper.get('.pager-next').trigger('click')
    await flush()
    expect(listCalls().at(-1)).toMatchObject({ page: 2 })
    const third = wrapper.findAll('.pager-page').find((b) => b.text() === '3')!
    await third.trigger('click')
    await flush()
    expect(listCalls().at(-1)).toMatchObject({ page: 3 })
    expect(wrapper.get('.pager-next').attributes('disabled')).toBeDefined()
    expect(wrapper.get('[aria-current="page"]').text()).toBe('3')
  })

  it('the new-orders hint shows page 1 and disappears', async () => {
    pageTotal = 30
    const wrapper = await screen()
    const store = useOrdersStore()
    store.page = 3
    store.newOrdersHint = true
    await flush()
    await wrapper.get('.new-orders-hint').trigger('click')
    await flush()
    expect(listCalls().at(-1)).toMatchObject({ page: 1 })
    expect(wrapper.find('.new-orders-hint').exists()).toBe(false)
  })

  it('the open-download-folder button shows only with a folder, with its path as tooltip; a failure is a toast', async () => {
    let wrapper = await screen()
    expect(wrapper.find('.open-download-folder').exists()).toBe(false)
    wrapper.unmount()
    mounted = []

    setSettings({ downloadFolder: '/home/lab/Zamówienia' })
    shell.on('open_download_folder', () => {
      throw { code: 'other', message: 'Folder nie istnieje na dysku.' }
    })
    wrapper = await screen()
    const button = wrapper.get('.open-download-folder')
    expect(button.attributes('title')).toBe('/home/lab/Zamówienia')
    await button.trigger('click')
    await flush()
    expect(argsOf('open_download_folder')).toEqual([{}])
    expect(toasts()).toEqual([['error', 'Folder nie istnieje na dysku.']])
  })
})

describe('order list: with the real cells, drawer and dialog', () => {
  it('shows each row’s status, opens the drawer for a clicked row and the batch dialog for the selection', async () => {
    const wrapper = mount(OrdersPage, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
    mounted.push(wrapper)
    await flush()
    expect(row(wrapper, '1').text()).toContain('Paid')

    await row(wrapper, '2').get('.order-name').trigger('click')
    await flush()
    // The drawer is drawn outside the page element.
    const outside = [...document.body.children].filter((el) => !el.contains(wrapper.element))
    expect(outside.map((el) => el.textContent).join(' ')).toContain('ZAM-2')

    await tick(wrapper, '1')
    await tick(wrapper, '3')
    await wrapper.get('.batch-status').trigger('click')
    await flush()
    expect(document.body.textContent).toContain('Change the status of 2 orders')
  })
})
