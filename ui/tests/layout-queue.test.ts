import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import ActivityBar from '@/components/layout/ActivityBar.vue'
import DownloadItem from '@/components/layout/DownloadItem.vue'
import QueuePanel from '@/components/layout/QueuePanel.vue'
import { formatDate } from '@/format'
import { i18n } from '@/i18n'
import { useDownloadsStore } from '@/stores/downloads'
import { useSettingsStore } from '@/stores/settings'
import type { FileStatus, QueueItem, QueueSnapshot } from '@/types'
import { flush, installFakeShell, sampleSettings, type FakeShell } from './support/fakeShell'

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  shell = installFakeShell()
})

const plugins = () => ({ global: { plugins: [pinia, i18n] } })

function qi(status: FileStatus, extra: Partial<QueueItem> = {}): QueueItem {
  return { orderId: 'o1', orderName: 'ZAM-1', cart: 0, status, bytesDone: 0, bytesTotal: null, ...extra }
}

function setQueue(items: QueueItem[], extra: Partial<QueueSnapshot> = {}): void {
  useDownloadsStore().onQueueUpdated({ items, active: 0, paused: false, ...extra })
}

const failedAt = '2026-03-01 10:15:00'

describe('activity bar', () => {
  it('is hidden without a snapshot and with an empty one', async () => {
    const wrapper = mount(ActivityBar, plugins())
    expect(wrapper.find('.activity-bar').exists()).toBe(false)
    setQueue([])
    await nextTick()
    expect(wrapper.find('.activity-bar').exists()).toBe(false)
  })

  it.each([
    ['only failed items', [qi('failed_terminal'), qi('extract_failed', { cart: 1 })], {}, [], 'Queued: 2', null],
    [
      'paused by the user while a download runs',
      [qi('downloading')],
      { active: 1, paused: true, pausedReason: 'user' },
      [],
      'Paused',
      'spinner',
    ],
    [
      'paused for the folder, nothing running',
      [qi('queued')],
      { paused: true, pausedReason: 'folder' },
      [],
      'Paused — download folder unavailable',
      'paused',
    ],
    [
      'running with a speed',
      [
        qi('downloading'),
        qi('downloading', { cart: 1 }),
        qi('queued', { orderId: 'o2' }),
        qi('queued', { orderId: 'o3' }),
        qi('throttled', { orderId: 'o4' }),
      ],
      { active: 2 },
      [1024, 512],
      'Downloading 2 of 4 · 1,5 KB/s',
      'spinner',
    ],
    ['running without a speed', [qi('downloading')], { active: 1 }, [], 'Downloading 1 of 1', 'spinner'],
  ] as const)('%s', async (_case, items, extra, speeds, label, icon) => {
    setQueue([...items], extra as Partial<QueueSnapshot>)
    speeds.forEach((speedBps, cart) =>
      useDownloadsStore().onProgress({ orderId: 'o1', cart, bytesDone: 1, bytesTotal: null, speedBps }),
    )
    const wrapper = mount(ActivityBar, plugins())
    expect(wrapper.get('.activity-label').text()).toBe(label)
    expect(wrapper.find('.activity-spinner').exists()).toBe(icon === 'spinner')
    expect(wrapper.find('.activity-paused').exists()).toBe(icon === 'paused')
  })

  // A download added later would otherwise wait without a word.
  it('stays while the operator has paused an empty queue, and goes once it is resumed', async () => {
    setQueue([], { paused: true, pausedReason: 'user' })
    const wrapper = mount(ActivityBar, plugins())
    expect(wrapper.get('.activity-label').text()).toBe('Paused')
    expect(wrapper.find('.activity-paused').exists()).toBe(true)
    await wrapper.get('.activity-toggle').trigger('click')
    expect(wrapper.get('.queue-panel .queue-toggle').text()).toBe('Resume')
    expect(wrapper.get('.queue-panel .queue-empty').text()).toBe('No active downloads')

    setQueue([], { paused: false })
    await nextTick()
    expect(wrapper.find('.activity-bar').exists()).toBe(false)
  })

  it('opens the panel, which disappears with the last item and comes back open with the next', async () => {
    setQueue([qi('queued')])
    const wrapper = mount(ActivityBar, plugins())
    expect(wrapper.find('.queue-panel').exists()).toBe(false)
    await wrapper.get('.activity-toggle').trigger('click')
    expect(wrapper.find('.queue-panel').exists()).toBe(true)
    expect(wrapper.get('.activity-toggle').attributes('aria-expanded')).toBe('true')

    setQueue([])
    await nextTick()
    expect(wrapper.find('.activity-bar').exists()).toBe(false)
    setQueue([qi('queued', { orderId: 'o2', orderName: 'ZAM-2' })])
    await nextTick()
    expect(wrapper.get('.queue-panel').text()).toContain('ZAM-2')

    await wrapper.get('.activity-toggle').trigger('click')
    expect(wrapper.find('.queue-panel').exists()).toBe(false)
  })
})

describe('queue panel', () => {
  it.each([
    [{}, 'Pause', 'pause_queue', false],
    [{ paused: true, pausedReason: 'user' }, 'Resume', 'resume_queue', false],
    [{ paused: true, pausedReason: 'folder' }, 'Pause', 'pause_queue', true],
  ] as const)('with %j offers %s, sends %s; folder banner: %s', async (extra, text, command, banner) => {
    shell.on(command, () => null)
    setQueue([qi('queued')], extra as Partial<QueueSnapshot>)
    const wrapper = mount(QueuePanel, plugins())
    const button = wrapper.get('.queue-toggle')
    expect(button.text()).toBe(text)
    await button.trigger('click')
    await flush()
    expect(shell.commands()).toEqual([command])
    expect(wrapper.find('.queue-folder-banner').exists()).toBe(banner)
  })

  it('lists the items in the snapshot order, or says it is empty', async () => {
    setQueue([qi('queued', { orderName: 'B' }), qi('failed_terminal', { orderName: 'A', cart: 2 })])
    const wrapper = mount(QueuePanel, plugins())
    expect(wrapper.findAllComponents(DownloadItem).map((item) => item.props('item').orderName)).toEqual(['B', 'A'])
    expect(wrapper.find('.queue-empty').exists()).toBe(false)
    setQueue([])
    await nextTick()
    expect(wrapper.get('.queue-empty').text()).toBe('No active downloads')
  })
})

describe('queue panel order', () => {
  it('lists the carts of one order together in cart order, the orders as the snapshot has them', () => {
    const item = (orderId: string, cart: number) => qi('queued', { orderId, orderName: `ZAM-${orderId}`, cart })
    setQueue([item('o2', 2), item('o1', 0), item('o2', 1), item('o3', 1), item('o2', 3), item('o3', 0)])
    const wrapper = mount(QueuePanel, plugins())
    const shown = wrapper
      .findAllComponents(DownloadItem)
      .map((i) => `${i.props('item').orderId}#${i.props('item').cart}`)
    expect(shown).toEqual(['o2#1', 'o2#2', 'o2#3', 'o1#0', 'o3#0', 'o3#1'])
  })
})

describe('paused for the folder', () => {
  // What the page knows of the folder: the settings it loaded, else the last "folder-status".
  it.each([
    ['no folder chosen', { ...sampleSettings, downloadFolder: null }, null, 'Paused — no download folder selected'],
    [
      'a chosen folder out of reach',
      { ...sampleSettings, downloadFolder: '/mnt/lab' },
      null,
      'Paused — download folder unavailable',
    ],
    ['settings unread, the folder event names none', null, '', 'Paused — no download folder selected'],
    ['settings unread, the folder event names one', null, '/mnt/lab', 'Paused — download folder unavailable'],
  ] as const)('%s: the bar and the banner say so', async (_, settings, eventPath, text) => {
    useSettingsStore().settings = settings
    if (eventPath !== null) useDownloadsStore().onFolderStatus({ available: false, path: eventPath })
    setQueue([qi('queued')], { paused: true, pausedReason: 'folder' })
    useDownloadsStore().panelOpen = true
    const wrapper = mount(ActivityBar, plugins())
    expect(wrapper.get('.activity-label').text()).toBe(text)
    expect(wrapper.get('.queue-folder-banner').text()).toBe(text)
  })

  it('in Polish too', async () => {
    i18n.global.locale.value = 'pl'
    useSettingsStore().settings = { ...sampleSettings, downloadFolder: null }
    setQueue([qi('queued')], { paused: true, pausedReason: 'folder' })
    const wrapper = mount(ActivityBar, plugins())
    expect(wrapper.get('.activity-label').text()).toBe('Wstrzymano — nie wybrano folderu pobierania')
  })
})

describe('download item', () => {
  const item = (props: QueueItem) => mount(DownloadItem, { props: { item: props }, ...plugins() })

  it.each([
    [
      'downloading with a live total',
      qi('downloading', { cart: 1 }),
      { bytesDone: 1024, bytesTotal: 2048, speedBps: 512 },
      '1 KB / 2 KB · 512 B/s',
      50,
    ],
    [
      'downloading without a total',
      qi('downloading', { cart: 1 }),
      { bytesDone: 1024, bytesTotal: null, speedBps: 512 },
      '1 KB · 512 B/s',
      null,
    ],
    [
      'downloading before any progress event',
      qi('downloading', { cart: 1, bytesDone: 250, bytesTotal: 1000 }),
      null,
      'Downloading…',
      25,
    ],
    [
      'downloading past its announced size',
      qi('downloading', { cart: 1 }),
      { bytesDone: 3000, bytesTotal: 2000, speedBps: 0 },
      '2,9 KB / 2 KB · —/s',
      100,
    ],
  ] as const)('%s', async (_case, props, live, status, percent) => {
    if (live) useDownloadsStore().onProgress({ orderId: props.orderId, cart: props.cart, ...live })
    const wrapper = item(props)
    expect(wrapper.get('.item-status').text()).toBe(status)
    if (percent === null) {
      expect(wrapper.find('.item-percent').exists()).toBe(false)
      expect(wrapper.find('.item-bar-pulse').exists()).toBe(true)
    } else {
      expect(wrapper.get('.item-percent').text()).toBe(`${percent}%`)
      expect(wrapper.get('.item-bar').attributes('style')).toContain(`width: ${percent}%`)
    }
  })

  it.each([
    [qi('queued'), 'Queued', 'slate', false, true],
    [qi('extracting'), 'Extracting…', 'slate', false, false],
    [
      qi('throttled', { nextRetryAt: failedAt }),
      `Download limit reached — retrying at ${formatDate(failedAt)}`,
      'amber',
      false,
      true,
    ],
    [qi('throttled'), 'Limit reached', 'amber', false, true],
    [
      qi('failed_retryable', { error: 'Przekroczono czas', nextRetryAt: failedAt }),
      `Przekroczono czas · retrying at ${formatDate(failedAt)}`,
      'slate',
      true,
      true,
    ],
    [qi('failed_retryable'), 'Failed · retrying at —', 'slate', true, true],
    // A file failed for good waits for the operator: retried, or taken off the queue.
    [qi('failed_terminal', { error: 'Plik usunięty' }), 'Plik usunięty', 'rose', true, true],
    [qi('extract_failed'), 'Failed', 'rose', true, true],
  ])('%j reads %j in %s; retry %s, cancel %s', (props, status, tone, retry, cancel) => {
    const wrapper = item(props)
    const line = wrapper.get('.item-status')
    expect(line.text()).toBe(status)
    expect(line.classes()).toContain(`text-${tone}-${tone === 'slate' ? 500 : 600}`)
    expect(line.attributes('title')).toBe(props.error ?? '')
    expect(wrapper.find('.item-retry').exists()).toBe(retry)
    expect(wrapper.find('.item-cancel').exists()).toBe(cancel)
    expect(wrapper.find('.item-percent').exists()).toBe(false)
  })

  it('shows the cart number only for a cart, not for the whole-order archive', () => {
    expect(
      item(qi('queued', { cart: 0 }))
        .find('.item-cart')
        .exists(),
    ).toBe(false)
    expect(
      item(qi('queued', { cart: 3 }))
        .get('.item-cart')
        .text(),
    ).toBe('#3')
  })

  it.each([
    ['.item-retry', 'retry_file', 'failed_retryable', 'Retry'],
    ['.item-cancel', 'cancel_download', 'failed_retryable', 'Cancel'],
    ['.item-cancel', 'cancel_download', 'failed_terminal', 'Remove from the queue'],
  ] as const)('%s sends %s for a %s file; a refusal shows nothing', async (button, command, status, title) => {
    shell.on(command, () => {
      throw { code: 'other', message: 'nie' }
    })
    const wrapper = item(qi(status, { orderId: 'o7', cart: 2 }))
    expect(wrapper.get(button).attributes('title')).toBe(title)
    await wrapper.get(button).trigger('click')
    await flush()
    expect(shell.calls.filter((c) => c.cmd === command).map((c) => c.args)).toEqual([{ orderId: 'o7', cart: 2 }])
  })

  it('shows service text as text, never as markup', () => {
    const wrapper = item(qi('failed_terminal', { orderName: '<b>ZAM</b>', error: '<i>zły</i>' }))
    expect(wrapper.find('b').exists()).toBe(false)
    expect(wrapper.find('i').exists()).toBe(false)
    expect(wrapper.get('.item-status').text()).toBe('<i>zły</i>')
  })
})
