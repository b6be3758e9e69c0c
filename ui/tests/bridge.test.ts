import { types } from 'node:util'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { reactive, ref } from 'vue'
import {
  deliverEvent,
  downloadAndInstall,
  invoke,
  listen,
  pickFolder,
  setTransport,
  writeLog,
  type ShellMessage,
  type ShellReply,
  type UpdateProgressEvent,
} from '@/bridge'
import { installFakeShell } from './support/fakeShell'

afterEach(() => {
  setTransport(null)
  delete window.webkit
})

describe('invoke', () => {
  it.each([
    ['a value', { ok: true, value: { userId: 7 } }, { resolves: { userId: 7 } }],
    ['null', { ok: true, value: null }, { resolves: null }],
    [
      'an error record',
      { ok: false, error: { code: 'http', message: 'Błąd połączenia: x' } },
      { rejects: { code: 'http', message: 'Błąd połączenia: x' } },
    ],
    ['a refusal text', { ok: false, error: 'Command nope not found' }, { rejects: 'Command nope not found' }],
  ])('passes %s on unchanged', async (_, reply, outcome) => {
    setTransport(async () => reply as ShellReply)
    const call = invoke('anything')
    if ('resolves' in outcome) await expect(call).resolves.toEqual(outcome.resolves)
    else await expect(call).rejects.toEqual(outcome.rejects)
  })

  it('turns a channel failure into its text', async () => {
    setTransport(async () => {
      throw new Error('handler gone')
    })
    await expect(invoke('get_settings')).rejects.toBe('handler gone')
  })

  it('posts {cmd, args} to the window when it is there', async () => {
    const postMessage = vi.fn(async (_: ShellMessage): Promise<ShellReply> => ({ ok: true, value: '3.1.1' }))
    window.webkit = { messageHandlers: { nk: { postMessage } } }
    await expect(invoke('get_app_version')).resolves.toBe('3.1.1')
    expect(postMessage).toHaveBeenCalledWith({ cmd: 'get_app_version', args: {} })
  })

  // The window's postMessage never settles when a Proxy (a reactive value) lies anywhere in
  // its message; this stand-in does the same and answers plain data at once.
  function proxyShyWindow() {
    const holdsProxy = (value: unknown, seen = new Set<unknown>()): boolean => {
      if (typeof value !== 'object' || value === null || seen.has(value)) return false
      seen.add(value)
      return types.isProxy(value) || Object.values(value).some((inner) => holdsProxy(inner, seen))
    }
    const postMessage = vi.fn((message: ShellMessage) =>
      holdsProxy(message)
        ? new Promise<ShellReply>(() => {})
        : Promise.resolve<ShellReply>({ ok: true, value: message.args }),
    )
    window.webkit = { messageHandlers: { nk: { postMessage } } }
    return postMessage
  }

  /** The call's outcome, or 'pending' when it has not settled within a few turns. */
  async function settled(call: Promise<unknown>): Promise<unknown> {
    const pending = new Promise((resolve) => setTimeout(() => resolve('pending'), 50))
    return Promise.race([
      call.then(
        (value) => ({ value }),
        (error: unknown) => ({ error }),
      ),
      pending,
    ])
  }

  it.each([
    ['a reactive list', () => ({ orderIds: reactive(['5', '6']), force: true })],
    ['a ref value', () => ({ orderIds: ref(['5', '6']).value, force: true })],
    ['a reactive object', () => reactive({ orderIds: ['5', '6'], force: true })],
    ['a list deep inside', () => ({ patch: { nested: reactive({ orderIds: ['5', '6'] }) }, force: true })],
  ])('sends plain data when given %s', async (_, args) => {
    const postMessage = proxyShyWindow()
    const given = args()
    const outcome = (await settled(invoke('enqueue_downloads', given))) as { value: unknown }
    expect(outcome).toEqual({ value: JSON.parse(JSON.stringify(given)) })
    expect(postMessage).toHaveBeenCalledOnce()
  })

  it.each([
    [
      'a cycle',
      () => {
        const patch: Record<string, unknown> = { theme: 'dark' }
        patch.self = patch
        return { patch }
      },
    ],
    ['a big integer', () => ({ patch: { concurrency: BigInt(3) } })],
  ])('rejects at once, naming the command and logging it, a message with %s that cannot be sent', async (_, args) => {
    const postMessage = proxyShyWindow()
    const outcome = (await settled(invoke('update_settings', args()))) as { error: string }
    expect(outcome).toEqual({ error: expect.stringMatching(/^Command update_settings: /) })
    // Only the log record of the refusal reaches the window.
    expect(postMessage.mock.calls.map(([message]) => message)).toEqual([
      { cmd: 'plugin:log|log', args: { level: 5, message: outcome.error } },
    ])
  })

  it('rejects with a text outside the window', async () => {
    await expect(invoke('get_settings')).rejects.toMatch(/get_settings/)
  })
})

describe('events', () => {
  it('delivers to every listener until it unlistens, and tells the window', async () => {
    const shell = installFakeShell()
    const first = vi.fn()
    const second = vi.fn()
    const stopFirst = await listen('queue-updated', first)
    await listen('queue-updated', second)

    shell.emit('queue-updated', { active: 1 })
    expect(first).toHaveBeenCalledWith({ active: 1 })
    expect(second).toHaveBeenCalledWith({ active: 1 })

    await stopFirst()
    shell.emit('queue-updated', { active: 2 })
    expect(first).toHaveBeenCalledTimes(1)
    expect(second).toHaveBeenCalledTimes(2)

    const listens = shell.calls.filter((c) => c.cmd === 'plugin:event|listen')
    const unlistens = shell.calls.filter((c) => c.cmd === 'plugin:event|unlisten')
    expect(listens.map((c) => c.args.event)).toEqual(['queue-updated', 'queue-updated'])
    expect(unlistens).toEqual([
      { cmd: 'plugin:event|unlisten', args: { event: 'queue-updated', eventId: listens[0]!.args.handler } },
    ])
  })

  it('a failing listener does not keep the event from the others', async () => {
    installFakeShell()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const after = vi.fn()
    await listen('sync-status', () => {
      throw new Error('boom')
    })
    await listen('sync-status', after)
    deliverEvent('sync-status', { state: 'idle' })
    expect(after).toHaveBeenCalledOnce()
  })

  it('a refused subscription leaves no listener behind', async () => {
    const shell = installFakeShell().on('plugin:event|listen', () => {
      throw 'Command plugin:event|listen not allowed by ACL'
    })
    const handler = vi.fn()
    await expect(listen('orders-updated', handler)).rejects.toMatch(/not allowed/)
    shell.emit('orders-updated', { newCount: 1 })
    expect(handler).not.toHaveBeenCalled()
  })
})

describe('window services', () => {
  it('writes log records with the numeric level and never throws', async () => {
    const shell = installFakeShell().on('plugin:log|log', () => {
      throw 'log down'
    })
    await expect(writeLog('warn', 'updater check: x')).resolves.toBeUndefined()
    expect(shell.calls).toEqual([{ cmd: 'plugin:log|log', args: { level: 4, message: 'updater check: x' } }])
  })

  it('asks for one folder and answers null on cancel', async () => {
    const shell = installFakeShell().on('plugin:dialog|open', () => null)
    await expect(pickFolder({ title: 'x' })).resolves.toBeNull()
    expect(shell.calls[0]!.args).toEqual({ options: { title: 'x', directory: true, multiple: false } })
  })

  it('reports update progress from its own channel and stops listening afterwards', async () => {
    const seen: UpdateProgressEvent[] = []
    let channel = ''
    const shell = installFakeShell().on('plugin:updater|download_and_install', (args) => {
      channel = String(args.onEvent)
      deliverEvent(channel, { event: 'Started', data: { contentLength: 100 } })
      deliverEvent(channel, { event: 'Progress', data: { chunkLength: 40 } })
      return null
    })
    await downloadAndInstall({ rid: 9, currentVersion: '3.1.1', version: '3.2.0' }, (e) => seen.push(e))
    expect(shell.calls[0]!.args.rid).toBe(9)
    expect(seen.map((e) => e.event)).toEqual(['Started', 'Progress'])
    deliverEvent(channel, { event: 'Progress', data: { chunkLength: 1 } })
    expect(seen).toHaveLength(2)
  })
})
