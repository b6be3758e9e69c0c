import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import type { UpdateInfo } from '@/bridge'
import { i18n } from '@/i18n'
import { useDownloadsStore } from '@/stores/downloads'
import { failureText, useUpdaterStore } from '@/stores/updater'
import { useUiStore } from '@/stores/ui'
import type { QueueItem, QueueSnapshot } from '@/types'
import { deferred, flush, installFakeShell, type FakeShell } from './support/fakeShell'

const found: UpdateInfo = { rid: 4, currentVersion: '3.1.1', version: '3.2.0', body: 'Poprawki' }
let shell: FakeShell

beforeEach(() => {
  setActivePinia(createPinia())
  i18n.global.locale.value = 'en'
  shell = installFakeShell()
})

const toasts = () => useUiStore().toasts.map(({ kind, message }) => ({ kind, message }))
const logs = () =>
  shell.calls.filter((c) => c.cmd === 'plugin:log|log').map((c) => c.args as { level: number; message: string })
const callsOf = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd)

function item(status: QueueItem['status'], cart = 1): QueueItem {
  return { orderId: `o${cart}`, orderName: `Z/${cart}`, cart, status, bytesDone: 0, bytesTotal: null }
}

function queue(items: QueueItem[], active = 0, paused = false): QueueSnapshot {
  return { items, active, paused }
}

/** Answers the install call by sending the given progress events, then `result`. */
function installReplies(events: unknown[], result: () => unknown = () => null) {
  shell.on('plugin:updater|download_and_install', async (args) => {
    for (const event of events) shell.emit(args.onEvent as string, event)
    return result()
  })
}

describe('checkForUpdates', () => {
  it.each([
    ['silent, update found', false, () => found, [{ kind: 'info', message: 'Update 3.2.0 available' }]],
    ['manual, update found', true, () => found, [{ kind: 'info', message: 'Update 3.2.0 available' }]],
    ['silent, nothing found', false, () => null, []],
    ['manual, nothing found', true, () => null, [{ kind: 'success', message: "You're on the latest version." }]],
  ])('%s', async (_, manual, answer, expectedToasts) => {
    shell.on('plugin:updater|check', answer)
    const store = useUpdaterStore()
    await store.checkForUpdates(manual)
    expect(store.update).toEqual(answer())
    expect(toasts()).toEqual(expectedToasts)
    expect(store.checking).toBe(false)
    expect(logs()).toEqual([])
  })

  it.each([
    [false, []],
    [true, [{ kind: 'error', message: "Couldn't check for or download the update." }]],
  ])('a failed check (manual %s) logs a warning and toasts only when manual', async (manual, expectedToasts) => {
    shell.on('plugin:updater|check', () => {
      throw 'network unreachable'
    })
    const store = useUpdaterStore()
    await store.checkForUpdates(manual)
    expect(store.update).toBeNull()
    expect(store.checking).toBe(false)
    expect(toasts()).toEqual(expectedToasts)
    expect(logs()).toEqual([{ level: 4, message: 'updater check: network unreachable' }])
  })

  it('runs one check at a time and none while installing', async () => {
    const answer = deferred<UpdateInfo | null>()
    shell.on('plugin:updater|check', () => answer.promise)
    const store = useUpdaterStore()
    const first = store.checkForUpdates(false)
    expect(store.checking).toBe(true)
    await store.checkForUpdates(true)
    answer.resolve(found)
    await first
    expect(callsOf('plugin:updater|check')).toHaveLength(1)

    store.installing = true
    await store.checkForUpdates(true)
    expect(callsOf('plugin:updater|check')).toHaveLength(1)
    expect(store.checking).toBe(false)
  })

  it('after the later button the next check offers the update again', async () => {
    shell.on('plugin:updater|check', () => found)
    const store = useUpdaterStore()
    await store.checkForUpdates(false)
    store.dismiss()
    expect(store.update).toBeNull()
    await store.checkForUpdates(false)
    expect(store.update?.version).toBe('3.2.0')
  })
})

describe('install', () => {
  async function holding(update: UpdateInfo = found) {
    shell.on('plugin:updater|check', () => update)
    const store = useUpdaterStore()
    await store.checkForUpdates(false)
    useUiStore().toasts.splice(0)
    return store
  }

  it.each([
    ['a running download', queue([item('downloading')], 1)],
    ['files queued in a paused queue', queue([item('queued', 1), item('queued', 2)], 0, true)],
  ])('is refused with %s and keeps the dialog state', async (_, snapshot) => {
    const store = await holding()
    useDownloadsStore().onQueueUpdated(snapshot)
    await store.install()
    expect(toasts()).toEqual([{ kind: 'error', message: 'Wait for order downloads to finish before updating.' }])
    expect(callsOf('plugin:updater|download_and_install')).toEqual([])
    expect(store.update).toBe(found)
    expect(store.installing).toBe(false)
  })

  it('starts when the queue holds only items waiting for a retry', async () => {
    const store = await holding()
    useDownloadsStore().onQueueUpdated(queue([item('throttled', 1), item('failed_retryable', 2)]))
    await store.install()
    expect(toasts()).toEqual([])
    expect(callsOf('plugin:updater|download_and_install')).toEqual([
      { cmd: 'plugin:updater|download_and_install', args: { rid: 4, onEvent: expect.any(String) } },
    ])
    expect(callsOf('plugin:process|restart')).toHaveLength(1)
  })

  it('does nothing without a held update', async () => {
    const store = useUpdaterStore()
    await store.install()
    expect(shell.calls).toEqual([])
  })

  it('reports progress in whole percent, never above 100, then restarts', async () => {
    const store = await holding()
    const seen: (number | null)[] = []
    const gate = deferred<null>()
    shell.on('plugin:updater|download_and_install', async (args) => {
      const send = (event: unknown) => {
        shell.emit(args.onEvent as string, event)
        seen.push(store.progress)
      }
      send({ event: 'Started', data: { contentLength: 3000 } })
      send({ event: 'Progress', data: { chunkLength: 1000 } })
      send({ event: 'Progress', data: { chunkLength: 1000 } })
      send({ event: 'Progress', data: { chunkLength: 1500 } })
      send({ event: 'Finished' })
      return gate.promise
    })
    const run = store.install()
    await flush()
    expect(store.installing).toBe(true)
    expect(seen).toEqual([null, 33, 67, 100, 100])
    expect(callsOf('plugin:process|restart')).toEqual([])
    gate.resolve(null)
    await run
    expect(callsOf('plugin:process|restart')).toHaveLength(1)
    expect(toasts()).toEqual([])
  })

  it.each([
    ['absent', {}],
    ['zero', { contentLength: 0 }],
  ])('with the total size %s the progress stays unknown', async (_, data) => {
    const store = await holding()
    installReplies([
      { event: 'Started', data },
      { event: 'Progress', data: { chunkLength: 512 } },
    ])
    await store.install()
    expect(store.progress).toBeNull()
    expect(store.installing).toBe(true)
  })

  it('a second press while installing starts nothing', async () => {
    const store = await holding()
    const gate = deferred<null>()
    shell.on('plugin:updater|download_and_install', () => gate.promise)
    const run = store.install()
    await store.install()
    gate.resolve(null)
    await run
    expect(callsOf('plugin:updater|download_and_install')).toHaveLength(1)
  })

  it.each([
    ['the download', 'download_and_install', 'no update is pending'],
    ['the restart', 'restart', 'restart failed: No such file'],
  ])('when %s fails it returns to the offer and logs an error', async (_, which, refusal) => {
    const store = await holding()
    installReplies([
      { event: 'Started', data: { contentLength: 100 } },
      { event: 'Progress', data: { chunkLength: 40 } },
    ])
    shell.on(`plugin:${which === 'restart' ? 'process|restart' : 'updater|download_and_install'}`, () => {
      throw refusal
    })
    await store.install()
    expect(store.installing).toBe(false)
    expect(store.progress).toBeNull()
    expect(store.update).toBe(found)
    expect(toasts()).toEqual([{ kind: 'error', message: "Couldn't check for or download the update." }])
    expect(logs()).toEqual([{ level: 5, message: `updater install: ${refusal}` }])
  })

  it('a failed attempt can be tried again', async () => {
    const store = await holding()
    let attempts = 0
    shell.on('plugin:updater|download_and_install', () => {
      if (++attempts === 1) throw 'connection reset'
      return null
    })
    await store.install()
    await store.install()
    expect(attempts).toBe(2)
    expect(callsOf('plugin:process|restart')).toHaveLength(1)
  })
})

describe('failureText', () => {
  const circular: Record<string, unknown> = {}
  circular.self = circular
  it.each([
    ['an Error', new Error('boom'), 'boom'],
    ['a text', 'plain refusal', 'plain refusal'],
    ['an error record', { code: 'http', message: 'Błąd' }, '{"code":"http","message":"Błąd"}'],
    ['undefined', undefined, 'undefined'],
    ['a circular object', circular, '[object Object]'],
  ])('of %s', (_, value, expected) => {
    expect(failureText(value)).toBe(expected)
  })
})
