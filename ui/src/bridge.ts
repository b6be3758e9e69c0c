// The one road between the page and the window that hosts it.
//
// Calls: window.webkit.messageHandlers.nk.postMessage({cmd, args}) returns a Promise of
//   {ok: true, value}                 -> the call resolves with `value`
//   {ok: false, error}                -> the call rejects with `error` unchanged (an error
//                                        record object, or a refusal text)
// The application's own commands use their plain names ("list_orders"); the window's own
// services use "plugin:<service>|<command>" through the same channel:
//   plugin:event|listen    {event: string, handler: number}   -> anything (ignored)
//   plugin:event|unlisten  {event: string, eventId: number}   -> anything (ignored)
//   plugin:log|log         {level: 1..5 (trace, debug, info, warn, error), message: string}
//   plugin:dialog|open     {options: {directory: true, multiple: false, title?, defaultPath?}}
//                          -> the chosen path (string) or null
//   plugin:updater|check   {} -> null, or {rid, currentVersion, version, date?, body?}
//   plugin:updater|download_and_install  {rid: number, onEvent: string}
//                          -> null once installed; meanwhile the window delivers, under the
//                             event name given in `onEvent`, the payloads
//                             {event: "Started", data: {contentLength?: number}},
//                             {event: "Progress", data: {chunkLength: number}},
//                             {event: "Finished"}
//   plugin:process|restart {}
// Events: the window calls window.__nkEvent(name, payload) with the payload already parsed.

export interface ShellReply {
  ok: boolean
  value?: unknown
  error?: unknown
}

export interface ShellMessage {
  cmd: string
  args: Record<string, unknown>
}

export type Transport = (message: ShellMessage) => Promise<ShellReply>

type EventHandler = (payload: unknown) => void

declare global {
  interface Window {
    webkit?: {
      messageHandlers?: {
        nk?: { postMessage(message: ShellMessage): Promise<ShellReply> }
      }
    }
    __nkEvent?: (name: string, payload: unknown) => void
  }
}

const noShell: Transport = async (message) => ({
  ok: false,
  error: `Command ${message.cmd} unavailable: the page is not running in the application window`,
})

let injected: Transport | null = null

/** Replaces the window's channel (tests, a plain browser). `null` goes back to the default. */
export function setTransport(transport: Transport | null): void {
  injected = transport
}

function currentTransport(): Transport {
  if (injected) return injected
  const handler = window.webkit?.messageHandlers?.nk
  if (handler) return (message) => handler.postMessage(message)
  return noShell
}

function transportFailure(err: unknown): unknown {
  // The window rejects the promise itself only when it could not take the call at all;
  // callers expect a text or an error record, not a JS Error object.
  if (err instanceof Error) return err.message
  return err
}

/**
 * The message as plain data. The window reads it as JSON anyway, so a copy through JSON is
 * exactly what the backend gets; it leaves no Proxy behind at any depth (a reactive value in a
 * message makes the window's promise never settle), and a value JSON cannot carry (a cycle, a
 * big integer) fails here, before anything is sent.
 */
function plainMessage(cmd: string, args: Record<string, unknown>): ShellMessage {
  try {
    return JSON.parse(JSON.stringify({ cmd, args })) as ShellMessage
  } catch (err) {
    throw `Command ${cmd}: the arguments cannot be sent: ${err instanceof Error ? err.message : String(err)}`
  }
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let message: ShellMessage
  try {
    message = plainMessage(cmd, args)
  } catch (refusal) {
    // A fault of the page itself: the caller shows it where it shows failures, the log keeps it.
    void writeLog('error', String(refusal))
    throw refusal
  }
  let reply: ShellReply
  try {
    reply = await currentTransport()(message)
  } catch (err) {
    throw transportFailure(err)
  }
  if (reply && reply.ok === true) return reply.value as T
  throw reply ? reply.error : `Command ${cmd}: empty reply`
}

// ---- events ----

const handlers = new Map<string, Map<number, EventHandler>>()
let nextHandlerId = 1

function dispatch(name: string, payload: unknown): void {
  const forEvent = handlers.get(name)
  if (!forEvent) return
  for (const handler of [...forEvent.values()]) {
    try {
      handler(payload)
    } catch (err) {
      // One faulty listener must not keep the event from the others.
      console.error(`listener of ${name} failed`, err)
    }
  }
}

function addHandler(event: string, handler: EventHandler): number {
  const id = nextHandlerId++
  let forEvent = handlers.get(event)
  if (!forEvent) {
    forEvent = new Map()
    handlers.set(event, forEvent)
  }
  forEvent.set(id, handler)
  return id
}

function removeHandler(event: string, id: number): boolean {
  const forEvent = handlers.get(event)
  if (!forEvent?.delete(id)) return false
  if (forEvent.size === 0) handlers.delete(event)
  return true
}

/** Delivers one event to the page's listeners; the window calls it through `__nkEvent`. */
export function deliverEvent(name: string, payload: unknown): void {
  dispatch(name, payload)
}

window.__nkEvent = deliverEvent

export type Unlisten = () => Promise<void>

/**
 * Subscribes to a backend event. The local handler is in place before the window is told,
 * so an event that races the subscription is not lost. Resolves with the function that
 * ends the subscription; rejects (and drops the handler) when the window refuses.
 */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const id = addHandler(event, handler as EventHandler)
  try {
    await invoke('plugin:event|listen', { event, handler: id })
  } catch (err) {
    removeHandler(event, id)
    throw err
  }
  return async () => {
    if (!removeHandler(event, id)) return
    await invoke('plugin:event|unlisten', { event, eventId: id })
  }
}

// ---- the window's own services ----

export type LogLevel = 'trace' | 'debug' | 'info' | 'warn' | 'error'

const logLevels: Record<LogLevel, number> = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 }

/** Writes one record to the application's log. A record that cannot be written is dropped. */
export async function writeLog(level: LogLevel, message: string): Promise<void> {
  try {
    await invoke('plugin:log|log', { level: logLevels[level], message })
  } catch {
    // Nowhere left to report it.
  }
}

export interface FolderDialogOptions {
  title?: string
  defaultPath?: string
}

/** Opens the native folder picker; null when the user cancels. */
export async function pickFolder(options: FolderDialogOptions = {}): Promise<string | null> {
  const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
    options: { ...options, directory: true, multiple: false },
  })
  if (Array.isArray(picked)) return picked[0] ?? null
  return picked ?? null
}

export interface UpdateInfo {
  rid: number
  currentVersion: string
  version: string
  date?: string | null
  body?: string | null
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  return (await invoke<UpdateInfo | null>('plugin:updater|check', {})) ?? null
}

export type UpdateProgressEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown }

let nextChannel = 1

/** Downloads and installs a found update, reporting progress through `onEvent`. */
export async function downloadAndInstall(
  update: UpdateInfo,
  onEvent: (event: UpdateProgressEvent) => void,
): Promise<void> {
  const channel = `__channel:updater:${nextChannel++}`
  const id = addHandler(channel, onEvent as EventHandler)
  try {
    await invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel })
  } finally {
    removeHandler(channel, id)
  }
}

export async function restartApp(): Promise<void> {
  await invoke('plugin:process|restart', {})
}
