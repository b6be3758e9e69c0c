import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { router } from '@/router'
import { useAuthStore } from '@/stores/auth'
import { useDownloadsStore } from '@/stores/downloads'
import { useOrdersStore } from '@/stores/orders'
import { resetAccountState } from '@/stores/session'
import type { FileStatus, QueueItem, QueueSnapshot } from '@/types'
import { deferred, flush, installFakeShell, sampleSettings, type FakeShell } from './support/fakeShell'
import { makeFile, makeOrder } from './support/orders'

let shell: FakeShell

beforeEach(() => {
  setActivePinia(createPinia())
  shell = installFakeShell()
})

function qi(status: FileStatus, orderId = 'o1', cart = 0): QueueItem {
  return { orderId, orderName: `ZAM-${orderId}`, cart, status, bytesDone: 0, bytesTotal: null }
}

function snapshot(items: QueueItem[], extra: Partial<QueueSnapshot> = {}): QueueSnapshot {
  return { items, active: 0, paused: false, ...extra }
}

describe('downloads store', () => {
  it('without a snapshot it reports no activity and no counts', () => {
    const downloads = useDownloadsStore()
    expect([downloads.activeCount, downloads.queuedCount, downloads.totalSpeed, downloads.hasActivity]).toEqual([
      0,
      0,
      0,
      false,
    ])
    downloads.onQueueUpdated(snapshot([]))
    expect(downloads.hasActivity).toBe(false)
  })

  it('counts running downloads, queued items and the speed of every live file', () => {
    const downloads = useDownloadsStore()
    downloads.onQueueUpdated(
      snapshot(
        [
          qi('downloading', 'o1', 1),
          qi('queued', 'o2'),
          qi('queued', 'o3'),
          qi('throttled', 'o4'),
          qi('failed_retryable', 'o5'),
        ],
        {
          active: 1,
        },
      ),
    )
    downloads.onProgress({ orderId: 'o1', cart: 1, bytesDone: 100, bytesTotal: 1000, speedBps: 300 })
    downloads.onProgress({ orderId: 'o9', cart: 0, bytesDone: 5, bytesTotal: null, speedBps: 200 })
    // A later event of the same file replaces its entry.
    downloads.onProgress({ orderId: 'o1', cart: 1, bytesDone: 400, bytesTotal: 1000, speedBps: 100 })
    expect([downloads.activeCount, downloads.queuedCount, downloads.totalSpeed, downloads.hasActivity]).toEqual([
      1,
      2,
      300,
      true,
    ])
    expect(downloads.progress['o1:1']).toEqual({ bytesDone: 400, bytesTotal: 1000, speedBps: 100 })
  })

  it.each([
    ['download-completed', 'onDownloadCompleted'],
    ['download-failed', 'onDownloadFailed'],
  ] as const)('%s forgets only that file and reloads the order page', async (_event, action) => {
    useAuthStore().session = { userId: 1, licenses: [7] }
    shell.on('list_orders', () => ({ orders: [], total: 0 }))
    const downloads = useDownloadsStore()
    downloads.onProgress({ orderId: 'o1', cart: 1, bytesDone: 1, bytesTotal: 2, speedBps: 3 })
    downloads.onProgress({ orderId: 'o1', cart: 2, bytesDone: 1, bytesTotal: 2, speedBps: 3 })
    downloads[action]({ orderId: 'o1', cart: 1 })
    expect(Object.keys(downloads.progress)).toEqual(['o1:2'])
    await flush()
    expect(shell.commands()).toEqual(['list_orders'])
  })

  it('drops live entries of files that no longer download, e.g. a cancelled one', () => {
    const downloads = useDownloadsStore()
    for (const cart of [1, 2, 3])
      downloads.onProgress({ orderId: 'o1', cart, bytesDone: 1, bytesTotal: 2, speedBps: 100 })
    // Cart 2 was cancelled (gone from the queue), cart 3 is being unpacked.
    downloads.onQueueUpdated(snapshot([qi('downloading', 'o1', 1), qi('extracting', 'o1', 3)], { active: 1 }))
    expect(Object.keys(downloads.progress)).toEqual(['o1:1'])
    expect(downloads.totalSpeed).toBe(100)
  })

  it('a full snapshot may leave out running files: their entries stay', () => {
    const downloads = useDownloadsStore()
    downloads.onProgress({ orderId: 'old', cart: 0, bytesDone: 1, bytesTotal: 2, speedBps: 100 })
    const hundred = Array.from({ length: 100 }, (_, i) => qi('queued', `o${i}`))
    downloads.onQueueUpdated(snapshot(hundred, { active: 1 }))
    expect(downloads.totalSpeed).toBe(100)
  })

  it('records the folder status', () => {
    const downloads = useDownloadsStore()
    expect([downloads.folderAvailable, downloads.folderPath]).toEqual([true, null])
    downloads.onFolderStatus({ available: false, path: '/media/lab' })
    expect([downloads.folderAvailable, downloads.folderPath]).toEqual([false, '/media/lab'])
  })

  it('hydrate keeps the answer; a rejection leaves no snapshot', async () => {
    const downloads = useDownloadsStore()
    shell.on('get_queue_state', () => {
      throw { code: 'other', message: 'x' }
    })
    await expect(downloads.hydrate()).resolves.toBeUndefined()
    expect(downloads.queue).toBeNull()
    shell.on('get_queue_state', () => snapshot([qi('queued')]))
    await downloads.hydrate()
    expect(downloads.queue?.items).toHaveLength(1)
  })

  describe('enqueue', () => {
    it('sends the ids with force false by default, reloads the page without waiting and returns the answer', async () => {
      const result = { enqueued: ['o1'], skippedActive: ['o2'], skippedDownloaded: [] }
      shell.on('enqueue_downloads', () => result)
      shell.on('list_orders', () => new Promise(() => {}))
      useAuthStore().session = { userId: 1, licenses: [7] }
      const downloads = useDownloadsStore()
      await expect(downloads.enqueue(['o1', 'o2'])).resolves.toEqual(result)
      await downloads.enqueue(['o3'], true)
      const sent = shell.calls.filter((c) => c.cmd === 'enqueue_downloads').map((c) => c.args)
      expect(sent).toEqual([
        { orderIds: ['o1', 'o2'], force: false },
        { orderIds: ['o3'], force: true },
      ])
      expect(shell.commands().filter((c) => c === 'list_orders')).toHaveLength(2)
    })

    it('passes a rejection to the caller and reloads nothing', async () => {
      const refusal = { code: 'db', message: 'Baza danych jest zajęta.' }
      shell.on('enqueue_downloads', () => {
        throw refusal
      })
      await expect(useDownloadsStore().enqueue(['o1'])).rejects.toEqual(refusal)
      expect(shell.commands()).toEqual(['enqueue_downloads'])
    })
  })

  describe('the order page follows a cancel', () => {
    const signIn = () => (useAuthStore().session = { userId: 1, licenses: [7] })

    it.each([
      ['answered', () => null],
      [
        'refused',
        () => {
          throw { code: 'other', message: 'nie' }
        },
      ],
    ])('a cancel the page makes reloads the page once %s', async (_, answer) => {
      signIn()
      shell.on('cancel_download', answer).on('list_orders', () => ({ orders: [], total: 0 }))
      await expect(useDownloadsStore().cancel('o7', 2)).resolves.toBeUndefined()
      await flush()
      expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
        ['cancel_download', { orderId: 'o7', cart: 2 }],
        ['list_orders', expect.anything()],
      ])
    })

    // The list shows order o1 in the state given; a snapshot then arrives.
    const full = Array.from({ length: 100 }, (_, i) => qi('queued', `x${i}`))
    it.each([
      ['downloading', 'empty', true, []],
      ['queued', 'of another order', true, [qi('downloading', 'o2')]],
      ['extracting', 'empty', true, []],
      ['downloading', 'with one of its carts', false, [qi('downloading', 'o1', 2)]],
      ['queued', 'with it throttled', false, [qi('throttled', 'o1')]],
      ['none', 'empty', false, []],
      ['failed', 'empty', false, []],
      ['done', 'empty', false, []],
      // A full snapshot may leave out files that still run: it proves nothing.
      ['downloading', 'full of other orders', false, full],
    ] as const)('a row shown as %s and a snapshot %s: reload %s', async (state, _, reloads, items) => {
      signIn()
      shell.on('list_orders', () => ({ orders: [], total: 0 }))
      useOrdersStore().orders = [makeOrder('o1', { downloadState: state })]
      useDownloadsStore().onQueueUpdated(snapshot([...items]))
      await flush()
      expect(shell.commands()).toEqual(reloads ? ['list_orders'] : [])
    })

    it('a snapshot while signed out reads nothing', async () => {
      useOrdersStore().orders = [makeOrder('o1', { downloadState: 'downloading' })]
      useDownloadsStore().onQueueUpdated(snapshot([]))
      await flush()
      expect(shell.commands()).toEqual([])
    })
  })

  describe('the order page follows the queue whatever the row showed', () => {
    const signIn = () => (useAuthStore().session = { userId: 1, licenses: [7] })
    // Order o1 is listed with two carts in the statuses given.
    function listed(cart1: FileStatus, cart2: FileStatus) {
      useOrdersStore().orders = [
        makeOrder('o1', {
          carts: [1, 2],
          files: [makeFile('o1', 1, { status: cart1 }), makeFile('o1', 2, { status: cart2 })],
        }),
      ]
    }

    it.each([
      ['failed_retryable', 'done', 'runs again', true, [qi('downloading', 'o1', 1)]],
      ['failed_terminal', 'done', 'is queued by a retry', true, [qi('queued', 'o1', 1)]],
      ['queued', 'queued', 'runs', true, [qi('downloading', 'o1', 1), qi('queued', 'o1', 2)]],
      ['failed_retryable', 'failed_retryable', 'has left the queue', true, [qi('failed_retryable', 'o1', 2)]],
      ['downloading', 'queued', 'holds as listed', false, [qi('downloading', 'o1', 1), qi('queued', 'o1', 2)]],
      ['failed_terminal', 'done', 'holds as listed', false, [qi('failed_terminal', 'o1', 1)]],
      ['done', 'done', 'holds nothing of', false, []],
    ] as const)('carts listed %s and %s, a snapshot where cart 1 %s: reload %s', async (c1, c2, _, reloads, items) => {
      signIn()
      shell.on('list_orders', () => ({ orders: [], total: 0 }))
      listed(c1, c2)
      useDownloadsStore().onQueueUpdated(snapshot([...items]))
      await flush()
      expect(shell.commands()).toEqual(reloads ? ['list_orders'] : [])
    })

    it('a file reported running that the row shows otherwise reads the page once, also when more reports come meanwhile', async () => {
      signIn()
      let answer = deferred<unknown>()
      shell.on('list_orders', () => answer.promise)
      listed('failed_retryable', 'done')
      const downloads = useDownloadsStore()
      const progress = (cart: number) => ({ orderId: 'o1', cart, bytesDone: 10, bytesTotal: 100, speedBps: 5 })

      downloads.onProgress(progress(1))
      downloads.onProgress(progress(1))
      await flush()
      expect(shell.commands()).toEqual(['list_orders'])

      // The answer still shows the old state: the next report (a start too) asks again.
      answer.resolve({ orders: useOrdersStore().orders, total: 1 })
      await flush()
      answer = deferred<unknown>()
      downloads.onDownloadStarted({ orderId: 'o1', cart: 1 })
      await flush()
      expect(shell.commands()).toEqual(['list_orders', 'list_orders'])

      // Reports of a file shown running, or of an order not on the page, read nothing.
      answer.resolve({ orders: [], total: 0 })
      listed('downloading', 'done')
      downloads.onProgress(progress(1))
      downloads.onProgress({ ...progress(1), orderId: 'o9' })
      await flush()
      expect(shell.commands()).toHaveLength(2)
    })
  })

  it.each([
    [null, 'pause_queue'],
    [snapshot([]), 'pause_queue'],
    [snapshot([], { paused: true, pausedReason: 'user' }), 'resume_queue'],
    [snapshot([], { paused: true, pausedReason: 'folder' }), 'pause_queue'],
  ])('togglePaused with %j sends %s', async (queue, command) => {
    shell.on(command, () => null)
    const downloads = useDownloadsStore()
    if (queue) downloads.onQueueUpdated(queue)
    await downloads.togglePaused()
    expect(shell.commands()).toEqual([command])
  })

  it('a refused pause shows nothing and keeps the snapshot', async () => {
    shell.on('pause_queue', () => {
      throw 'Command pause_queue not allowed'
    })
    const downloads = useDownloadsStore()
    const queue = snapshot([qi('queued')])
    downloads.onQueueUpdated(queue)
    await expect(downloads.togglePaused()).resolves.toBeUndefined()
    expect(downloads.queue).toEqual(queue)
  })

  it('survives the end of a session', () => {
    const downloads = useDownloadsStore()
    downloads.onQueueUpdated(snapshot([qi('queued')]))
    downloads.onProgress({ orderId: 'o1', cart: 0, bytesDone: 1, bytesTotal: 2, speedBps: 3 })
    downloads.panelOpen = true
    useAuthStore()
    resetAccountState()
    expect([downloads.hasActivity, downloads.totalSpeed, downloads.panelOpen]).toEqual([true, 3, true])
  })

  describe('a new session reads the queue afresh', () => {
    // Account A's failed file, still offering retry and cancel, must not stay in B's bar.
    const ofA = snapshot([qi('failed_retryable', 'a1')], { active: 0 })
    const ofB = snapshot([qi('downloading', 'b1')], { active: 1 })
    const session = { userId: 2, licenses: [20] }

    it.each([
      ['a sign-in', () => useAuthStore().login('lab-b@example.com', 'haslo')],
      ['a restored session', () => useAuthStore().restore()],
    ])('after %s', async (_, start) => {
      vi.spyOn(router, 'replace').mockResolvedValue(undefined)
      shell
        .on('get_queue_state', () => ofA)
        .on('login', () => session)
        .on('restore_session', () => session)
        .on('get_settings', () => sampleSettings)
        .on('list_orders', () => ({ orders: [], total: 0 }))
        .on('get_order_statuses', () => [])
        .on('get_licenses', () => [])
      const downloads = useDownloadsStore()
      await downloads.hydrate()
      expect(downloads.queue).toEqual(ofA)

      shell.on('get_queue_state', () => ofB)
      await start()
      await flush()
      expect(downloads.queue).toEqual(ofB)
      expect(shell.commands().filter((c) => c === 'get_queue_state')).toHaveLength(2)
    })
  })
})
