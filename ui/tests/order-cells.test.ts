import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import DownloadStateCell from '@/components/orders/cells/DownloadStateCell.vue'
import StatusBadge from '@/components/orders/cells/StatusBadge.vue'
import StatusInlineMenu from '@/components/orders/cells/StatusInlineMenu.vue'
import { formatDate } from '@/format'
import { i18n } from '@/i18n'
import { useDownloadsStore } from '@/stores/downloads'
import { useOrdersStore } from '@/stores/orders'
import { useUiStore } from '@/stores/ui'
import type { FileView, OrderView } from '@/types'
import { deferred, flush, installFakeShell, type FakeShell } from './support/fakeShell'
import { makeFile, makeOrder } from './support/orders'

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>

const eightStatuses = [
  'active',
  'waiting_for_payment',
  'in_progress',
  'paid',
  'sent',
  'ready_for_pickup',
  'done',
  'canceled',
].map((key) => ({ key, value: `Name of ${key}` }))

const file = (cart: number, extra: Partial<FileView> = {}) => makeFile('o1', cart, extra)

const order = (extra: Partial<OrderView> = {}) =>
  makeOrder('o1', { name: 'ZAM-1', totalPhotos: 10, size: 5000, carts: [1], ...extra })

const toasts = () => useUiStore().toasts.map((toast) => [toast.kind, toast.message])

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  shell = installFakeShell().on('list_orders', () => ({ orders: [], total: 0 }))
})

afterEach(() => {
  document.body.innerHTML = ''
})

function mountWith<P extends object>(component: unknown, props: P) {
  return mount(component as never, {
    props: props as never,
    global: { plugins: [pinia, i18n] },
    attachTo: document.body,
  })
}

describe('StatusBadge', () => {
  it.each([
    ['paid', 'bg-emerald-50 text-emerald-800'],
    ['in_progress', 'bg-brand-50 text-brand-700'],
    ['canceled', 'bg-rose-50 text-rose-800'],
    ['done', 'bg-slate-100 text-slate-600'],
    ['archived_by_service', 'bg-slate-100 text-slate-700'],
    ['constructor', 'bg-slate-100 text-slate-700'],
  ])('%s gets %s', (status, classes) => {
    const badge = mountWith(StatusBadge, { status }).get('.status-badge')
    for (const name of classes.split(' ')) expect(badge.classes()).toContain(name)
  })

  it('shows the key until the status names arrive, then the name', async () => {
    const wrapper = mountWith(StatusBadge, { status: 'paid' })
    expect(wrapper.text()).toBe('paid')
    useOrdersStore().statuses = [{ key: 'paid', value: 'Opłacone' }]
    await flush()
    expect(wrapper.text()).toBe('Opłacone')
  })

  // The page lays nothing out here: the widths stand in for a name cut by its column or not.
  it.each([
    ['cut', 160, 98, 'Gotowe do odbioru w punkcie'],
    ['whole', 40, 40, undefined],
  ])('a %s name under the pointer', async (_, scrollWidth, clientWidth, title) => {
    useOrdersStore().statuses = [{ key: 'ready_for_pickup', value: 'Gotowe do odbioru w punkcie' }]
    const badge = mountWith(StatusBadge, { status: 'ready_for_pickup' }).get('.status-badge')
    Object.defineProperty(badge.element, 'scrollWidth', { configurable: true, value: scrollWidth })
    Object.defineProperty(badge.element, 'clientWidth', { configurable: true, value: clientWidth })
    expect(badge.attributes('title')).toBeUndefined()
    await badge.trigger('mouseenter')
    expect(badge.attributes('title')).toBe(title)
  })
})

describe('StatusInlineMenu', () => {
  let rect = { left: 100, top: 100, right: 180, bottom: 120, width: 80, height: 20 }

  beforeEach(() => {
    useOrdersStore().statuses = eightStatuses
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(1200)
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(800)
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(
      () => ({ ...rect, x: rect.left, y: rect.top }) as DOMRect,
    )
  })

  const menu = () => document.body.querySelector<HTMLElement>('.status-menu-list')

  async function openMenu(current = 'paid') {
    const rowClick = vi.fn()
    const Row = defineComponent(
      () => () =>
        h('div', { class: 'row', onClick: rowClick }, [h(StatusInlineMenu, { order: { id: 'o1', status: current } })]),
    )
    const wrapper = mountWith(Row, {})
    await wrapper.get('.status-trigger').trigger('click')
    return { wrapper, rowClick }
  }

  it.each([
    // 8 statuses need 8 × 38 + 64 = 368 px, plus 12 px of room.
    ['370 px below: upwards', 800 - 370, { bottom: `${800 - (800 - 370 - 20) + 6}px` }],
    ['400 px below: downwards', 800 - 400, { top: `${800 - 400 + 6}px` }],
  ])('placement with the trigger %s', async (_, bottom, expected) => {
    rect = { left: 100, top: bottom - 20, right: 180, bottom, width: 80, height: 20 }
    await openMenu()
    const style = menu()!.style
    expect(style.left).toBe('100px')
    if ('top' in expected) {
      expect(style.top).toBe(expected.top)
      expect(style.bottom).toBe('')
    } else {
      expect(style.bottom).toBe(expected.bottom)
      expect(style.top).toBe('')
    }
  })

  it('keeps 8 px to the right edge', async () => {
    rect = { left: 1100, top: 100, right: 1180, bottom: 120, width: 80, height: 20 }
    await openMenu()
    expect(menu()!.style.left).toBe('968px')
  })

  it('lists every status with the current one marked, and the notify note; clicks never reach the row', async () => {
    const { wrapper, rowClick } = await openMenu('sent')
    const options = [...menu()!.querySelectorAll<HTMLElement>('.status-option')]
    expect(options.map((o) => o.textContent?.trim())).toEqual(eightStatuses.map((s) => s.value))
    expect(options.filter((o) => o.dataset.current).map((o) => o.dataset.key)).toEqual(['sent'])
    expect(menu()!.textContent).toContain('The customer will be notified')
    expect(rowClick).not.toHaveBeenCalled()
    await wrapper.get('.status-trigger').trigger('click')
    await flush()
    expect(menu()).toBeNull()
    expect(rowClick).not.toHaveBeenCalled()
  })

  it.each([
    ['a mouse press outside', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    [
      'a scroll in an inner area',
      () => document.body.appendChild(document.createElement('div')).dispatchEvent(new Event('scroll')),
    ],
    ['a window resize', () => window.dispatchEvent(new Event('resize'))],
  ])('closes on %s', async (_, act) => {
    await openMenu()
    expect(menu()).not.toBeNull()
    act()
    await flush()
    expect(menu()).toBeNull()
  })

  it('a mouse press inside the menu keeps it open', async () => {
    await openMenu()
    menu()!
      .querySelector('.status-option')!
      .dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await flush()
    expect(menu()).not.toBeNull()
  })

  it('choosing the current status closes the menu and sends nothing', async () => {
    await openMenu('paid')
    menu()!.querySelector<HTMLElement>('[data-key="paid"]')!.click()
    await flush()
    expect(menu()).toBeNull()
    expect(shell.commands()).toEqual([])
  })

  it('choosing another status sends it, shows the spinner, toasts and reloads the page', async () => {
    const answer = deferred<null>()
    shell.on('set_order_status', () => answer.promise)
    const { wrapper } = await openMenu('paid')
    menu()!.querySelector<HTMLElement>('[data-key="sent"]')!.click()
    await flush()
    expect(menu()).toBeNull()
    expect(wrapper.find('.status-running').exists()).toBe(true)
    // A second choice while the first runs is dropped.
    await wrapper.get('.status-trigger').trigger('click')
    menu()!.querySelector<HTMLElement>('[data-key="done"]')!.click()
    answer.resolve(null)
    await flush()
    expect(shell.calls.filter((c) => c.cmd === 'set_order_status').map((c) => c.args)).toEqual([
      { orderId: 'o1', status: 'sent' },
    ])
    expect(shell.commands().at(-1)).toBe('list_orders')
    expect(toasts()).toEqual([['success', 'Order status updated.']])
    expect(wrapper.find('.status-running').exists()).toBe(false)
  })

  it.each([
    ['the status change', 'set_order_status'],
    ['the reload', 'list_orders'],
  ])('a failure of %s shows its message and clears the spinner', async (_, failing) => {
    shell.on('set_order_status', () => null)
    shell.on(failing, () => {
      throw { code: 'api', message: 'Service refused' }
    })
    const { wrapper } = await openMenu('paid')
    menu()!.querySelector<HTMLElement>('[data-key="sent"]')!.click()
    await flush()
    expect(toasts().at(-1)).toEqual(['error', 'Service refused'])
    expect(wrapper.find('.status-running').exists()).toBe(false)
  })

  it('takes its document and window listeners away when unmounted', async () => {
    const removed = vi.spyOn(document, 'removeEventListener')
    const removedWindow = vi.spyOn(window, 'removeEventListener')
    const { wrapper } = await openMenu()
    wrapper.unmount()
    expect(removed.mock.calls.map((c) => c[0])).toEqual(expect.arrayContaining(['mousedown', 'scroll']))
    expect(removedWindow.mock.calls.map((c) => c[0])).toContain('resize')
  })
})

describe('DownloadStateCell', () => {
  const cell = (o: OrderView) => mountWith(DownloadStateCell, { order: o })

  it.each([
    ['downloading', { downloadState: 'downloading' }, 'progress', 'Downloading…'],
    ['throttled', { downloadState: 'throttled' }, 'throttled', 'Limit reached'],
    ['failed', { downloadState: 'failed' }, 'failed', 'Failed'],
    ['done', { downloadState: 'done' }, 'finished', 'Ready'],
    ['downloaded', { downloadState: 'downloaded' }, 'finished', 'Downloaded'],
    ['queued', { downloadState: 'queued' }, 'busy', 'Queued'],
    ['extracting', { downloadState: 'extracting' }, 'busy', 'Extracting…'],
    ['expired', { expired: true }, 'expired', 'Expired'],
    ['not prepared yet', { size: 0, status: 'paid' }, 'preparing', 'Preparing files…'],
    ['canceled without files', { size: 0, status: 'canceled' }, 'nothing', '—'],
    ['ready to download', {}, 'button', 'Download'],
  ] as [string, Partial<OrderView>, string, string][])('%s reads as its case', (_, fields, shown, text) => {
    const wrapper = cell(order(fields))
    expect(wrapper.get('.download-cell').attributes('data-case')).toBe(shown)
    expect(wrapper.text()).toContain(text)
  })

  it('counts finished files at full size and prefers live progress', () => {
    const o = order({
      downloadState: 'downloading',
      files: [
        file(1, { status: 'done', bytesDone: 0, bytesTotal: 100 }),
        file(2, { status: 'downloading', bytesDone: 10, bytesTotal: 100 }),
      ],
    })
    useDownloadsStore().progress['o1:2'] = { bytesDone: 50, bytesTotal: 100, speedBps: 1 }
    const wrapper = cell(o)
    expect(wrapper.get('.download-percent').text()).toBe('75%')
    expect(wrapper.get('.download-bar').attributes('style')).toContain('width: 75%')
  })

  it('without any total the bar pulses and no percentage shows', () => {
    const o = order({ downloadState: 'downloading', files: [file(1, { status: 'downloading', bytesDone: 500 })] })
    useDownloadsStore().progress['o1:1'] = { bytesDone: 900, bytesTotal: null, speedBps: 1 }
    const wrapper = cell(o)
    expect(wrapper.find('.download-percent').exists()).toBe(false)
    expect(wrapper.find('.download-bar-pulse').exists()).toBe(true)
  })

  it('never shows more than 100 %', () => {
    const o = order({
      downloadState: 'downloading',
      files: [file(1, { status: 'downloading', bytesDone: 150, bytesTotal: 100 })],
    })
    expect(cell(o).get('.download-percent').text()).toBe('100%')
  })

  it.each([
    [
      'throttled file with a retry time',
      order({
        downloadState: 'throttled',
        files: [
          file(1, { status: 'queued', nextRetryAt: '2025-01-01 00:00:00' }),
          file(2, { status: 'throttled', nextRetryAt: '2025-03-01 23:30:00' }),
        ],
      }),
      `Download limit reached — retrying at ${formatDate('2025-03-01 23:30:00')}`,
    ],
    [
      'throttled without a retry time',
      order({ downloadState: 'throttled', files: [file(1, { status: 'throttled' })] }),
      undefined,
    ],
    [
      'failed with an error',
      order({ downloadState: 'failed', files: [file(1, { error: '' }), file(2, { error: 'HTTP 404' })] }),
      'HTTP 404',
    ],
    ['failed without an error', order({ downloadState: 'failed', files: [file(1)] }), undefined],
    [
      'downloaded at a time',
      order({ downloadState: 'downloaded', downloadedAt: '2025-03-02 08:00:00' }),
      formatDate('2025-03-02 08:00:00'),
    ],
    ['done without a time', order({ downloadState: 'done' }), undefined],
    ['expired', order({ expired: true }), 'Order files are kept for 28 days after the order is placed.'],
  ])('tooltip: %s', (_, o, title) => {
    expect(cell(o).get('.download-cell').attributes('title')).toBe(title)
  })

  it.each([
    ['queued', { enqueued: ['o1'], skippedActive: [], skippedDownloaded: [] }, [['success', 'Added to the queue: 1']]],
    [
      'already active',
      { enqueued: [], skippedActive: ['o1'], skippedDownloaded: [] },
      [['info', 'Skipped (in progress or unavailable): 1']],
    ],
    ['already downloaded', { enqueued: [], skippedActive: [], skippedDownloaded: ['o1'] }, []],
  ])('the download button: %s', async (_, answer, expected) => {
    shell.on('enqueue_downloads', () => answer)
    const rowClick = vi.fn()
    const Row = defineComponent(() => () => h('div', { onClick: rowClick }, [h(DownloadStateCell, { order: order() })]))
    const wrapper = mountWith(Row, {})
    await wrapper.get('.download-button').trigger('click')
    await flush()
    expect(shell.calls.find((c) => c.cmd === 'enqueue_downloads')?.args).toEqual({ orderIds: ['o1'], force: false })
    expect(toasts()).toEqual(expected)
    expect(rowClick).not.toHaveBeenCalled()
  })

  it.each([
    ['failed', {}, true],
    ['failed after an earlier download', { downloadedAt: '2025-03-02 08:00:00' }, true],
    // The service no longer keeps its files.
    ['failed and expired', { expired: true }, false],
  ] as [string, Partial<OrderView>, boolean][])('a %s order offers a retry: %s', (_, fields, offered) => {
    const wrapper = cell(order({ downloadState: 'failed', ...fields }))
    expect(wrapper.text()).toContain('Failed')
    expect(wrapper.find('.download-retry').exists()).toBe(offered)
  })

  it('the retry queues the failed files as a download does, without force; the row does not open', async () => {
    shell.on('enqueue_downloads', () => ({ enqueued: ['o1'], skippedActive: [], skippedDownloaded: [] }))
    const rowClick = vi.fn()
    const failed = order({
      downloadState: 'failed',
      files: [file(1, { status: 'done' }), file(2, { status: 'failed_terminal' })],
    })
    const Row = defineComponent(() => () => h('div', { onClick: rowClick }, [h(DownloadStateCell, { order: failed })]))
    const wrapper = mountWith(Row, {})
    expect(wrapper.get('.download-retry').text()).toBe('Retry')
    await wrapper.get('.download-retry').trigger('click')
    await flush()
    expect(shell.calls.filter((c) => c.cmd === 'enqueue_downloads').map((c) => c.args)).toEqual([
      { orderIds: ['o1'], force: false },
    ])
    expect(toasts()).toEqual([['success', 'Added to the queue: 1']])
    expect(rowClick).not.toHaveBeenCalled()
  })

  it('the button is disabled while its request runs, and usable again after a failure, which is shown', async () => {
    const answer = deferred<unknown>()
    shell.on('enqueue_downloads', () => answer.promise)
    const wrapper = cell(order())
    await wrapper.get('.download-button').trigger('click')
    expect(wrapper.get('.download-button').attributes('disabled')).toBeDefined()
    await wrapper.get('.download-button').trigger('click')
    answer.reject({ code: 'other', message: 'nope' })
    await flush()
    expect(shell.commands().filter((c) => c === 'enqueue_downloads')).toHaveLength(1)
    expect(toasts()).toEqual([['error', 'nope']])
    expect(wrapper.get('.download-button').attributes('disabled')).toBeUndefined()
  })
})
