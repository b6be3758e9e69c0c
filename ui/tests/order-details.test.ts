import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import OrderDetailDrawer from '@/components/orders/details/OrderDetailDrawer.vue'
import { i18n } from '@/i18n'
import { useOrdersStore } from '@/stores/orders'
import { useUiStore } from '@/stores/ui'
import type { FileView, OrderView } from '@/types'
import { deferred, flush, installFakeShell, type FakeShell } from './support/fakeShell'
import { makeFile, makeOrder } from './support/orders'

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>

const file = (cart: number, status: FileView['status'], extra: Partial<FileView> = {}) =>
  makeFile('5', cart, { status, ...extra })

const order = (extra: Partial<OrderView> = {}) =>
  makeOrder('5', {
    totalPhotos: 24,
    size: 5 * 1024 * 1024,
    licenseName: 'Sklep A',
    files: [file(0, 'pending')],
    ...extra,
  })

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  shell = installFakeShell().on('list_orders', () => ({ orders: [], total: 0 }))
})

afterEach(() => {
  document.body.innerHTML = ''
})

function drawer(shown: OrderView | null = order()) {
  return mount(OrderDetailDrawer, {
    props: { order: shown },
    global: { plugins: [pinia, i18n] },
    attachTo: document.body,
  })
}

const $ = <T extends HTMLElement = HTMLElement>(selector: string) => document.body.querySelector<T>(selector)
const $$ = (selector: string) => [...document.body.querySelectorAll<HTMLElement>(selector)]
const toasts = () => useUiStore().toasts.map((toast) => [toast.kind, toast.message])
const FOOTER = ['.drawer-preparing', '.drawer-retry', '.drawer-download', '.drawer-redownload', '.drawer-open-folder']
const footer = () => FOOTER.filter((selector) => $(selector) !== null)

async function click(selector: string) {
  $(selector)!.click()
  await flush()
}

describe('order details drawer: what it offers', () => {
  it.each([
    ['not downloaded yet', {}, ['.drawer-download'], true],
    ['done', { downloadState: 'done' }, ['.drawer-redownload', '.drawer-open-folder'], true],
    ['expired and downloaded', { expired: true, downloadState: 'done' }, ['.drawer-open-folder'], false],
    ['expired, never downloaded', { expired: true }, [], false],
    ['still being prepared (size 0)', { size: 0 }, ['.drawer-preparing'], true],
    ['failed', { downloadState: 'failed' }, ['.drawer-retry'], true],
    [
      'failed, downloaded before',
      { downloadState: 'failed', downloadedAt: '2025-03-02 08:00:00' },
      ['.drawer-retry', '.drawer-redownload', '.drawer-open-folder'],
      true,
    ],
  ] as const)('%s', async (_, extra, expected, cardButton) => {
    const wrapper = drawer(order(extra as Partial<OrderView>))
    await flush()
    expect(footer()).toEqual(expected)
    expect($('.drawer-open-card') !== null).toBe(cardButton)
    expect($('.drawer-expired-note') !== null).toBe(!cardButton)
    expect($('.drawer-change-status')).not.toBeNull()
    wrapper.unmount()
  })

  it('draws nothing without an order', async () => {
    const wrapper = drawer(null)
    await flush()
    expect($('.drawer-panel')).toBeNull()
    wrapper.unmount()
  })

  it('shows the details, the name as selectable text, and a dash for what is missing', async () => {
    const wrapper = drawer(order({ name: 'ZAM-<b>5</b>', totalPhotos: null, licenseName: null }))
    await flush()
    const name = $('.drawer-name')!
    expect(name.textContent).toBe('ZAM-<b>5</b>')
    expect(name.hasAttribute('data-selectable')).toBe(true)
    expect($('.drawer-photos')!.textContent).toBe('—')
    expect($('.drawer-license')!.textContent).toBe('—')
    expect($('.drawer-size')!.textContent).toBe('5 MB')
    expect($('.status-badge')).not.toBeNull()
    wrapper.unmount()
  })
})

describe('order details drawer: files', () => {
  it('titles each file by its cart and shows its status, size and failure text', async () => {
    const files = [
      file(0, 'done', { bytesTotal: 1536 }),
      file(2, 'failed_terminal', { error: 'Archiwum uszkodzone', bytesTotal: 0 }),
      file(3, 'canceled'),
      file(4, 'paused_by_future_backend' as FileView['status']),
    ]
    const wrapper = drawer(order({ files, carts: [0, 2, 3, 4] }))
    await flush()
    expect($('.drawer-panel')!.textContent).toContain('ZIP files (4)')
    const rows = $$('.drawer-file').map((row) => [
      row.querySelector('.drawer-file-title')!.textContent!.trim(),
      row.querySelector('.drawer-file-status')!.textContent!.trim(),
      row.querySelector('.drawer-file-status')!.getAttribute('title'),
    ])
    expect(rows).toEqual([
      ['Entire order', 'Ready · 1,5 KB', null],
      ['Cart 2', 'Failed', 'Archiwum uszkodzone'],
      ['Cart 3', 'Cancel', null],
      ['Cart 4', 'paused_by_future_backend', null],
    ])
    const dots = $$('.drawer-file-dot').map((dot) => dot.className)
    expect(dots[0]).toContain('bg-emerald-500')
    expect(dots[1]).toContain('bg-rose-500')
    expect(dots[3]).not.toMatch(/bg-/)
    wrapper.unmount()
  })

  it.each([
    ['queued', 'bg-brand-500', true],
    ['downloading', 'bg-brand-500', true],
    ['extracting', 'bg-brand-500', true],
    ['throttled', 'bg-amber-500', false],
    ['pending', 'bg-slate-300', false],
  ] as const)('a %s file has a %s dot (pulsing: %s)', async (status, colour, pulsing) => {
    const wrapper = drawer(order({ files: [file(0, status)] }))
    await flush()
    const dot = $('.drawer-file-dot')!
    expect(dot.classList.contains(colour)).toBe(true)
    expect(dot.classList.contains('animate-pulse')).toBe(pulsing)
    wrapper.unmount()
  })

  it('reads a canceled file in Polish as "Anuluj"', async () => {
    i18n.global.locale.value = 'pl'
    const wrapper = drawer(order({ files: [file(1, 'canceled')] }))
    await flush()
    expect($('.drawer-file-title')!.textContent!.trim()).toBe('Koszyk 1')
    expect($('.drawer-file-status')!.textContent!.trim()).toBe('Anuluj')
    wrapper.unmount()
  })
})

describe('order details drawer: follows the page', () => {
  it('changes its buttons when a reload brings the finished download, and keeps the last copy once the order leaves the page', async () => {
    const store = useOrdersStore()
    const clicked = order()
    store.orders = [clicked]
    const wrapper = drawer(clicked)
    await flush()
    expect(footer()).toEqual(['.drawer-download'])

    store.orders = [order({ downloadState: 'done', files: [file(0, 'done')] })]
    await flush()
    expect(footer()).toEqual(['.drawer-redownload', '.drawer-open-folder'])

    // Filtered away: the drawer shows the order as it was when it left, not as it was clicked.
    store.orders = [order({ id: '6', name: 'ZAM-6' })]
    await flush()
    expect($('.drawer-name')!.textContent).toBe('ZAM-5')
    expect(footer()).toEqual(['.drawer-redownload', '.drawer-open-folder'])
    wrapper.unmount()
  })

  it('a newly opened order does not inherit the last copy of the previous one', async () => {
    const store = useOrdersStore()
    store.orders = [order({ downloadState: 'done' })]
    const wrapper = drawer(order())
    await flush()
    store.orders = []
    await wrapper.setProps({ order: order({ id: '9', name: 'ZAM-9' }) })
    await flush()
    expect($('.drawer-name')!.textContent).toBe('ZAM-9')
    expect(footer()).toEqual(['.drawer-download'])
    wrapper.unmount()
  })
})

describe('order details drawer: actions', () => {
  const enqueueArgs = () => shell.calls.filter((c) => c.cmd === 'enqueue_downloads').map((c) => c.args)

  it('queues the order and reports it', async () => {
    shell.on('enqueue_downloads', () => ({ enqueued: ['5'], skippedActive: [], skippedDownloaded: [] }))
    const wrapper = drawer()
    await flush()
    await click('.drawer-download')
    expect(enqueueArgs()).toEqual([{ orderIds: ['5'], force: false }])
    expect(toasts()).toEqual([['success', 'Added to the queue: 1']])
    expect($('.drawer-question-body')).toBeNull()
    wrapper.unmount()
  })

  it('asks before downloading again when the core skipped it as downloaded, then forces it', async () => {
    shell.on('enqueue_downloads', ({ force }) =>
      force
        ? { enqueued: ['5'], skippedActive: [], skippedDownloaded: [] }
        : { enqueued: [], skippedActive: [], skippedDownloaded: ['5'] },
    )
    const wrapper = drawer()
    await flush()
    await click('.drawer-download')
    expect(toasts()).toEqual([])
    expect($('.drawer-question-body')!.textContent).toBe(
      'The 1 selected orders have already been downloaded. The server allows only 3 downloads per hour per file.',
    )
    await click('.drawer-question-confirm')
    expect(enqueueArgs()).toEqual([
      { orderIds: ['5'], force: false },
      { orderIds: ['5'], force: true },
    ])
    expect($('.drawer-question-body')).toBeNull()
    expect(toasts()).toEqual([['success', 'Added to the queue: 1']])
    wrapper.unmount()
  })

  it('the retry of a failed order queues it without force and asks nothing', async () => {
    shell.on('enqueue_downloads', () => ({ enqueued: ['5'], skippedActive: [], skippedDownloaded: [] }))
    const failed = order({
      downloadState: 'failed',
      downloadedAt: '2025-03-02 08:00:00',
      files: [file(1, 'done'), file(2, 'failed_terminal', { error: 'Plik archiwum nie jest dostępny.' })],
    })
    const wrapper = drawer(failed)
    await flush()
    expect($('.drawer-retry')!.textContent!.trim()).toBe('Retry download')
    await click('.drawer-retry')
    expect(enqueueArgs()).toEqual([{ orderIds: ['5'], force: false }])
    expect(toasts()).toEqual([['success', 'Added to the queue: 1']])
    expect($('.drawer-question-body')).toBeNull()
    wrapper.unmount()
  })

  it('the redownload button asks first; cancel sends nothing', async () => {
    const wrapper = drawer(order({ downloadState: 'done' }))
    await flush()
    await click('.drawer-redownload')
    expect($('.drawer-question-body')).not.toBeNull()
    await click('.drawer-question-cancel')
    expect($('.drawer-question-body')).toBeNull()
    expect(enqueueArgs()).toEqual([])
    wrapper.unmount()
  })

  it.each([
    [
      'skipped as active',
      () => ({ enqueued: [], skippedActive: ['5'], skippedDownloaded: [] }),
      ['info', 'Skipped (in progress or unavailable): 1'],
    ],
    [
      'refused',
      () => {
        throw { code: 'db', message: 'Błąd bazy' }
      },
      ['error', 'Błąd bazy'],
    ],
  ])('a download %s says so and asks nothing', async (_, answer, told) => {
    shell.on('enqueue_downloads', answer)
    const wrapper = drawer()
    await flush()
    await click('.drawer-download')
    expect(toasts()).toEqual([told])
    expect($('.drawer-question-body')).toBeNull()
    wrapper.unmount()
  })

  it('opens the card, disabled with a spinner meanwhile', async () => {
    const answer = deferred<null>()
    shell.on('open_summary_pdf', () => answer.promise)
    const wrapper = drawer()
    await flush()
    await click('.drawer-open-card')
    const button = $<HTMLButtonElement>('.drawer-open-card')!
    expect(button.disabled).toBe(true)
    expect(button.textContent!.trim()).toBe('Opening card…')
    button.dispatchEvent(new MouseEvent('click'))
    answer.resolve(null)
    await flush()
    expect(shell.calls.filter((c) => c.cmd === 'open_summary_pdf').map((c) => c.args)).toEqual([{ orderId: '5' }])
    expect($<HTMLButtonElement>('.drawer-open-card')!.disabled).toBe(false)
    expect(toasts()).toEqual([])
    wrapper.unmount()
  })

  it('a drawer moved on to another order while a card opens offers that order’s card at once', async () => {
    const first = deferred<null>()
    shell.on('open_summary_pdf', ({ orderId }) => (orderId === '5' ? first.promise : null))
    const wrapper = drawer()
    await flush()
    await click('.drawer-open-card')
    await wrapper.setProps({ order: order({ id: '6', name: 'ZAM-6' }) })
    await flush()
    const button = $<HTMLButtonElement>('.drawer-open-card')!
    expect(button.disabled).toBe(false)
    expect(button.textContent!.trim()).toBe('Order card (PDF)')
    await click('.drawer-open-card')
    expect(shell.calls.filter((c) => c.cmd === 'open_summary_pdf').map((c) => c.args)).toEqual([
      { orderId: '5' },
      { orderId: '6' },
    ])
    first.resolve(null)
    await flush()
    wrapper.unmount()
  })

  it.each([
    ['an error record', { code: 'other', message: 'Folder nie istnieje na dysku.' }, 'Folder nie istnieje na dysku.'],
    ['a plain text', 'invalid args', 'invalid args'],
  ])('opens the order folder; a failure (%s) is shown', async (_, failure, message) => {
    shell.on('open_order_folder', () => {
      throw failure
    })
    const wrapper = drawer(order({ downloadState: 'done' }))
    await flush()
    await click('.drawer-open-folder')
    expect(shell.calls.find((c) => c.cmd === 'open_order_folder')?.args).toEqual({ orderId: '5' })
    expect(toasts()).toEqual([['error', message]])
    wrapper.unmount()
  })

  it('the change-status button opens the dialog for this order', async () => {
    const wrapper = drawer()
    await flush()
    expect($('[role="dialog"]')).toBeNull()
    await click('.drawer-change-status')
    expect($('[role="dialog"] h2')!.textContent).toBe('Change status — ZAM-5')
    await click('.status-cancel')
    expect($('[role="dialog"]')).toBeNull()
    wrapper.unmount()
  })

  it('the close button and the backdrop emit close; a click inside the panel does not', async () => {
    const wrapper = drawer()
    await flush()
    await click('.drawer-panel')
    expect(wrapper.emitted('close')).toBeUndefined()
    await click('.drawer-close')
    await click('.drawer-backdrop')
    expect(wrapper.emitted('close')).toHaveLength(2)
    wrapper.unmount()
  })
})
