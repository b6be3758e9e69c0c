import { listen } from '@/bridge'
import { t } from '@/i18n'
import { useAuthStore } from '@/stores/auth'
import { reloadAccountState } from '@/stores/session'
import { useUiStore } from '@/stores/ui'
import type { FolderStatus, PrintEvent, PrintFailed } from '@/types'

type Handler = (payload: unknown) => void

const ignore: Handler = () => {}

// Every backend event but "extract-started". Texts are looked up when the event arrives,
// so they follow the language active at that moment.
export const backendEventHandlers: Record<string, Handler> = {
  'auth-expired': () => void useAuthStore().onSessionExpired(),
  'sync-status': ignore,
  'orders-updated': ignore,
  'queue-updated': ignore,
  'download-started': ignore,
  'download-progress': ignore,
  'download-completed': ignore,
  'extract-completed': ignore,
  'download-failed': ignore,
  'folder-status': (payload) => {
    const status = payload as FolderStatus
    if (status.available === false) useUiStore().toast('error', t('settings.folderUnavailable'))
  },
  'print-completed': (payload) => {
    const event = payload as PrintEvent
    useUiStore().toast('success', t('print.completed', { name: event.orderName }))
  },
  'print-failed': (payload) => {
    const event = payload as PrintFailed
    useUiStore().toast('error', t('print.failed', { name: event.orderName, message: event.message }))
  },
}

/**
 * Subscribes to the backend's events for the life of the page, then reads the state those
 * events keep up to date. Subscribing first means no update sent in between is lost.
 * A failed subscription or read is not shown.
 */
export async function bindBackendEvents(): Promise<void> {
  await Promise.allSettled(Object.entries(backendEventHandlers).map(([name, handler]) => listen(name, handler)))
  await reloadAccountState()
}
