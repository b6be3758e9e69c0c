import { setTransport, type ShellMessage } from '@/bridge'
import type { Settings } from '@/types'

type Handler = (args: Record<string, unknown>) => unknown

/**
 * A stand-in for the application window: records every call, answers the application's
 * commands from handlers set by the test, and delivers events as the window would.
 * A handler that throws (or returns a rejected promise) makes the call fail with that value.
 * The window's own services ("plugin:...") answer null unless a handler is set; an
 * application command without a handler fails, so an unexpected call shows up.
 */
export function installFakeShell() {
  const calls: ShellMessage[] = []
  const handlers = new Map<string, Handler>()

  setTransport(async (message) => {
    calls.push(message)
    const handler = handlers.get(message.cmd)
    if (!handler) {
      if (message.cmd.startsWith('plugin:')) return { ok: true, value: null }
      return { ok: false, error: `no fake for ${message.cmd}` }
    }
    try {
      return { ok: true, value: await handler(message.args) }
    } catch (error) {
      return { ok: false, error }
    }
  })

  return {
    calls,
    on(cmd: string, handler: Handler) {
      handlers.set(cmd, handler)
      return this
    },
    /** The application's own commands sent so far, in order. */
    commands(): string[] {
      return calls.filter((c) => !c.cmd.startsWith('plugin:')).map((c) => c.cmd)
    },
    emit(name: string, payload: unknown) {
      window.__nkEvent?.(name, payload)
    },
  }
}

export type FakeShell = ReturnType<typeof installFakeShell>

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}

export function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export const sampleSettings: Settings = {
  downloadFolder: null,
  autoDownload: false,
  autoExtract: true,
  deleteZipAfterExtract: false,
  concurrency: 3,
  theme: 'system',
  locale: 'system',
  selectedLicenses: [],
  printerName: null,
  printingEnabled: false,
  autoPrint: false,
}

/** A matchMedia whose dark preference the test can switch at run time. */
export function mockSystemDark(initial: boolean) {
  const listeners = new Set<(e: { matches: boolean }) => void>()
  const query = {
    matches: initial,
    media: '(prefers-color-scheme: dark)',
    addEventListener: (_: string, fn: (e: { matches: boolean }) => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: (e: { matches: boolean }) => void) => listeners.delete(fn),
  }
  const matchMedia = () => query as unknown as MediaQueryList
  return {
    matchMedia,
    set(dark: boolean) {
      query.matches = dark
      for (const fn of listeners) fn({ matches: dark })
    },
  }
}
