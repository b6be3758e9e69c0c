import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '@/api'
import { isRunning } from '@/downloadState'
import type {
  DownloadFileEvent,
  DownloadProgress,
  EnqueueResult,
  FileStatus,
  FolderStatus,
  QueueSnapshot,
} from '@/types'
import { useOrdersStore } from './orders'
import { registerAccountState } from './session'
import { useSettingsStore } from './settings'

/** The most items a queue snapshot holds. */
const SNAPSHOT_LIMIT = 100

/** File statuses the queue holds: a file in any other one has left it. */
const IN_QUEUE = new Set<FileStatus>([
  'queued',
  'downloading',
  'extracting',
  'throttled',
  'failed_retryable',
  'failed_terminal',
  'extract_failed',
])

export interface FileProgress {
  bytesDone: number
  bytesTotal: number | null
  speedBps: number
}

/** The text key of one file: the order id, a colon and the cart number. */
export function progressKey(orderId: string, cart: number): string {
  return `${orderId}:${cart}`
}

// The download queue as the backend last reported it, and the live progress of running
// files. It outlives sessions: nothing clears it, not even signing out; but each new session
// reads it afresh, since the backend's queue may hold only the previous account's files.
export const useDownloadsStore = defineStore('downloads', () => {
  const queue = ref<QueueSnapshot | null>(null)
  const progress = ref<Record<string, FileProgress>>({})
  const folderAvailable = ref(true)
  const folderPath = ref<string | null>(null)
  const panelOpen = ref(false)

  const activeCount = computed(() => queue.value?.active ?? 0)
  const queuedCount = computed(() => queue.value?.items.filter((item) => item.status === 'queued').length ?? 0)
  const totalSpeed = computed(() => Object.values(progress.value).reduce((sum, entry) => sum + entry.speedBps, 0))
  const hasActivity = computed(() => (queue.value?.items.length ?? 0) > 0)
  /** No download folder is chosen: the loaded settings tell, else the last "folder-status". */
  const folderUnset = computed(() => {
    const settings = useSettingsStore().settings
    return settings ? !settings.downloadFolder : folderPath.value === ''
  })
  const pausedForFolder = computed(() => queue.value?.paused === true && queue.value.pausedReason === 'folder')
  /** What a queue paused for the folder says: the folder unset, or out of reach. */
  const pausedFolderText = computed(() => (folderUnset.value ? 'queue.pausedNoFolder' : 'queue.pausedFolder'))

  // Counts snapshots taken from events, so a read that an event overtook does not undo it.
  let eventSnapshots = 0

  /** Reloads the order page without waiting (not while signed out); a failure shows nothing. */
  function reloadOrders(): void {
    useOrdersStore()
      .reloadIfSignedIn()
      .catch(() => {})
  }

  async function hydrate(): Promise<void> {
    const seen = eventSnapshots
    try {
      const snapshot = await api.getQueueState()
      if (eventSnapshots !== seen) return
      queue.value = snapshot
      dropStaleProgress(snapshot)
    } catch {
      // The bar stays hidden until the first "queue-updated".
    }
  }

  function onQueueUpdated(snapshot: QueueSnapshot): void {
    eventSnapshots++
    queue.value = snapshot
    dropStaleProgress(snapshot)
    if (listOutrunBy(snapshot)) reloadOrders()
  }

  // The listed page is out of date when the queue tells of one of its files otherwise: a failed
  // file that runs again, a queued one that started, one that left the queue (a cancel, also one
  // made elsewhere, ends without "download-completed" or "download-failed"). A full snapshot may
  // leave out files: there only what it holds counts.
  function listOutrunBy(snapshot: QueueSnapshot): boolean {
    const complete = snapshot.items.length < SNAPSHOT_LIMIT
    const status = new Map(snapshot.items.map((item) => [progressKey(item.orderId, item.cart), item.status]))
    const queued = new Set(snapshot.items.map((item) => item.orderId))
    return useOrdersStore().orders.some((order) => {
      if (complete && isRunning(order.downloadState) && !queued.has(order.id)) return true
      return (order.files ?? []).some((file) => {
        const now = status.get(progressKey(order.id, file.cart))
        return now === undefined ? complete && IN_QUEUE.has(file.status) : now !== file.status
      })
    })
  }

  // A file reported running whose row shows it otherwise (failed, queued) reads the page; one
  // read at a time, so the reports that come meanwhile ask for nothing more.
  let followingFile = false
  function followRunningFile(payload: DownloadFileEvent): void {
    if (followingFile) return
    const order = useOrdersStore().orders.find((o) => o.id === payload.orderId)
    const file = order?.files?.find((f) => f.cart === payload.cart)
    if (!file || file.status === 'downloading') return
    followingFile = true
    useOrdersStore()
      .reloadIfSignedIn()
      .catch(() => {})
      .finally(() => {
        followingFile = false
      })
  }

  // A cancelled download ends without "download-completed" or "download-failed"; its last
  // entry would otherwise count in the total speed for good. A full snapshot (the backend
  // sends at most 100 items) may leave out running files, so only a shorter one is taken
  // as the whole list.
  function dropStaleProgress(snapshot: QueueSnapshot): void {
    const status = new Map(snapshot.items.map((item) => [progressKey(item.orderId, item.cart), item.status]))
    const complete = snapshot.items.length < SNAPSHOT_LIMIT
    for (const key of Object.keys(progress.value)) {
      const now = status.get(key)
      if (now === undefined ? complete : now !== 'downloading') delete progress.value[key]
    }
  }

  function onDownloadStarted(payload: DownloadFileEvent): void {
    followRunningFile(payload)
  }

  function onProgress(payload: DownloadProgress): void {
    progress.value[progressKey(payload.orderId, payload.cart)] = {
      bytesDone: payload.bytesDone,
      bytesTotal: payload.bytesTotal ?? null,
      speedBps: payload.speedBps,
    }
    followRunningFile(payload)
  }

  function forget(payload: DownloadFileEvent): void {
    delete progress.value[progressKey(payload.orderId, payload.cart)]
  }

  function onDownloadCompleted(payload: DownloadFileEvent): void {
    forget(payload)
    reloadOrders()
  }

  function onExtractCompleted(): void {
    reloadOrders()
  }

  function onDownloadFailed(payload: DownloadFileEvent): void {
    forget(payload)
    reloadOrders()
  }

  function onFolderStatus(payload: FolderStatus): void {
    folderAvailable.value = payload.available
    folderPath.value = payload.path
  }

  /** Queues the orders' files; a rejection goes to the caller. */
  async function enqueue(orderIds: string[], force = false): Promise<EnqueueResult> {
    const result = await api.enqueueDownloads(orderIds, force)
    reloadOrders()
    return result
  }

  /** Cancels a file's download; the order page is read again either way, a refusal shows nothing. */
  async function cancel(orderId: string, cart: number): Promise<void> {
    try {
      await api.cancelDownload(orderId, cart)
    } catch {
      // The next "queue-updated" tells the real state.
    }
    reloadOrders()
  }

  registerAccountState('downloads', { reload: hydrate })

  const pausedByUser = computed(() => queue.value?.paused === true && queue.value.pausedReason === 'user')

  /** Resumes a queue the operator paused, otherwise pauses it; a rejection shows nothing. */
  async function togglePaused(): Promise<void> {
    try {
      if (pausedByUser.value) await api.resumeQueue()
      else await api.pauseQueue()
    } catch {
      // The next "queue-updated" tells the real state.
    }
  }

  return {
    queue,
    progress,
    folderAvailable,
    folderPath,
    panelOpen,
    activeCount,
    queuedCount,
    totalSpeed,
    hasActivity,
    folderUnset,
    pausedForFolder,
    pausedFolderText,
    pausedByUser,
    hydrate,
    onQueueUpdated,
    onDownloadStarted,
    onProgress,
    onDownloadCompleted,
    onExtractCompleted,
    onDownloadFailed,
    onFolderStatus,
    enqueue,
    cancel,
    togglePaused,
  }
})
