// Records exchanged with the backend. Ids of orders and licences travel as text;
// carts are integers, 0 meaning the archive of the whole order.

export interface AppError {
  code: string
  message: string
  retryAfter?: number
}

export interface SessionInfo {
  userId: number | null
  licenses: number[]
}

export type ThemeSetting = 'light' | 'dark' | 'system'
export type LocaleSetting = 'pl' | 'en' | 'system'

export interface Settings {
  downloadFolder: string | null
  autoDownload: boolean
  autoExtract: boolean
  deleteZipAfterExtract: boolean
  concurrency: number
  theme: ThemeSetting
  locale: LocaleSetting
  selectedLicenses: string[]
  printerName: string | null
  printingEnabled: boolean
  autoPrint: boolean
}

export type SettingsPatch = Partial<Settings>

export type FileStatus =
  | 'pending'
  | 'queued'
  | 'downloading'
  | 'downloaded'
  | 'extracting'
  | 'done'
  | 'throttled'
  | 'failed_retryable'
  | 'failed_terminal'
  | 'extract_failed'
  | 'canceled'

export interface FileView {
  orderId: string
  cart: number
  status: FileStatus
  zipPath: string | null
  extractedPath: string | null
  bytesTotal: number | null
  bytesDone: number
  attempts: number
  nextRetryAt: string | null
  acked: boolean
  error: string | null
}

export type DownloadState =
  'none' | 'queued' | 'downloading' | 'extracting' | 'throttled' | 'failed' | 'downloaded' | 'done'

export interface OrderView {
  id: string
  name: string
  createdAt: string
  status: string
  totalPhotos: number | null
  size: number
  licenseName: string | null
  carts: number[]
  files: FileView[]
  downloadState: DownloadState
  expired: boolean
  downloadedAt: string | null
  cardPrintedAt: string | null
}

export interface OrdersPageView {
  orders: OrderView[]
  total: number
}

export interface ListParams {
  page?: number
  pageSize?: number
  status?: string | null
  licenseId?: string | null
  search?: string | null
  onlyNotDownloaded?: boolean
}

export interface License {
  id: string
  name: string
}

export interface OrderStatusKv {
  key: string
  value: string
}

/** Counts of the orders of one batch status change. */
export interface BatchStatusResult {
  changed: number
  skippedSame: number
  failed: number
}

export interface EnqueueResult {
  enqueued: string[]
  skippedActive: string[]
  skippedDownloaded: string[]
}

export interface QueueItem {
  orderId: string
  orderName: string
  cart: number
  status: FileStatus
  bytesDone: number
  bytesTotal: number | null
  nextRetryAt?: string
  error?: string
}

export interface QueueSnapshot {
  items: QueueItem[]
  active: number
  paused: boolean
  pausedReason?: 'user' | 'folder'
}

export interface PrintEnqueueResult {
  queued: string[]
  skippedPrinted: string[]
  skippedUnavailable: string[]
}

export interface PrinterList {
  printers: string[]
  default: string | null
}

export interface SummaryResult {
  path: string
}

export interface FolderCheck {
  available: boolean
  path: string | null
  reason?: string
}

// Event payloads.
export interface SyncStatus {
  state: 'idle' | 'syncing' | 'error'
  lastSyncAt?: string
  nextSyncAt?: number
  error?: string
}

export interface OrdersUpdated {
  newCount: number
  changedIds: string[]
}

export interface DownloadProgress {
  orderId: string
  cart: number
  bytesDone: number
  bytesTotal: number | null
  speedBps: number
}

export interface DownloadFileEvent {
  orderId: string
  cart: number
  path?: string
}

export interface DownloadFailed {
  orderId: string
  cart: number
  kind: string
  retryAt?: string
  message: string
}

export interface FolderStatus {
  available: boolean
  path: string
}

export interface PrintEvent {
  orderId: string
  orderName: string
}

export interface PrintFailed {
  orderId: string
  orderName: string
  message: string
  /** The error's code; the print service's own failures are said in the page's language. */
  code?: string
}

/** A card whose last print failed, until it prints (`get_print_failures`). */
export interface PrintFailure {
  orderId: string
  orderName: string
  code?: string
  message: string
}
