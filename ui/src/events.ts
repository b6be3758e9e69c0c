import { listen } from '@/bridge'
import { i18n, t } from '@/i18n'
import { useAuthStore } from '@/stores/auth'
import { useDownloadsStore } from '@/stores/downloads'
import { useOrdersStore } from '@/stores/orders'
import { printErrorText, usePrintStore } from '@/stores/print'
import { reloadAccountState } from '@/stores/session'
import { useUiStore } from '@/stores/ui'
import type {
  DownloadFileEvent,
  DownloadProgress,
  FolderStatus,
  OrdersUpdated,
  PrintEvent,
  PrintFailed,
  QueueSnapshot,
  SyncStatus,
} from '@/types'

type Handler = (payload: unknown) => void

// Work started by an event reports nothing when it fails; the view keeps its last state.
function quietly(result: unknown): void {
  if (result instanceof Promise) result.catch(() => {})
}

// A few names stay readable in a toast; a longer run names its first ones and how many more.
const NAMED_CARDS = 4

function refusedCards(names: string[], message: string): string {
  const list = new Intl.ListFormat(i18n.global.locale.value, { type: 'conjunction' })
  if (names.length <= NAMED_CARDS) return t('print.failedSome', { names: list.format(names), message })
  const first = [...names.slice(0, NAMED_CARDS - 1), t('print.others', { count: names.length - NAMED_CARDS + 1 })]
  return t('print.failedMany', { count: names.length, names: list.format(first), message })
}

// Every backend event but "extract-started". Texts are looked up when the event arrives,
// so they follow the language active at that moment.
export const backendEventHandlers: Record<string, Handler> = {
  'auth-expired': () => void useAuthStore().onSessionExpired(),
  'sync-status': (payload) => quietly(useOrdersStore().onSyncStatus(payload as SyncStatus)),
  'orders-updated': (payload) => quietly(useOrdersStore().onOrdersUpdated(payload as OrdersUpdated)),
  'queue-updated': (payload) => useDownloadsStore().onQueueUpdated(payload as QueueSnapshot),
  'download-started': (payload) => useDownloadsStore().onDownloadStarted(payload as DownloadFileEvent),
  'download-progress': (payload) => useDownloadsStore().onProgress(payload as DownloadProgress),
  'download-completed': (payload) => useDownloadsStore().onDownloadCompleted(payload as DownloadFileEvent),
  'extract-completed': () => useDownloadsStore().onExtractCompleted(),
  'download-failed': (payload) => useDownloadsStore().onDownloadFailed(payload as DownloadFileEvent),
  'folder-status': (payload) => {
    const status = payload as FolderStatus
    useDownloadsStore().onFolderStatus(status)
    // With no folder chosen there is no disk to advise about.
    if (status.available === false) {
      useUiStore().toast('error', t(status.path ? 'settings.folderUnavailable' : 'settings.folderNotSet'))
    }
  },
  'print-completed': (payload) => {
    const event = payload as PrintEvent
    usePrintStore().onCompleted(event)
    useUiStore().toast('success', t('print.completed', { name: event.orderName }))
    quietly(useOrdersStore().reloadIfSignedIn())
  },
  'print-failed': (payload) => {
    const event = payload as PrintFailed
    usePrintStore().onFailed(event)
    const message = printErrorText(event)
    useUiStore().toast('error', t('print.failed', { name: event.orderName, message }), {
      group: `print-failed:${message}`,
      subject: event.orderName,
      merged: (names) => refusedCards(names, message),
    })
  },
}

/**
 * Subscribes to the backend's events for the life of the page, then reads the state those
 * events keep up to date. Subscribing first means no update sent in between is lost.
 * A failed subscription or read is not shown.
 */
export async function bindBackendEvents(): Promise<void> {
  await Promise.allSettled(Object.entries(backendEventHandlers).map(([name, handler]) => listen(name, handler)))
  // The downloads and print stores register their reads among the account state on creation.
  useDownloadsStore()
  usePrintStore()
  await reloadAccountState()
}
