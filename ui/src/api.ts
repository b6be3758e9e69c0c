import { invoke } from './bridge'
import type {
  AppError,
  BatchStatusResult,
  EnqueueResult,
  FolderCheck,
  License,
  ListParams,
  OrdersPageView,
  OrderStatusKv,
  PrintEnqueueResult,
  PrintFailure,
  PrinterList,
  QueueSnapshot,
  SessionInfo,
  Settings,
  SettingsPatch,
  SummaryResult,
} from './types'

// One method per backend command; answers and rejections are passed on unchanged.
export const api = {
  login: (login: string, password: string) => invoke<SessionInfo>('login', { login, password }),
  logout: () => invoke<null>('logout'),
  restoreSession: () => invoke<SessionInfo | null>('restore_session'),
  listOrders: (params: ListParams) => invoke<OrdersPageView>('list_orders', { params }),
  syncNow: () => invoke<null>('sync_now'),
  getLicenses: () => invoke<License[]>('get_licenses'),
  getOrderStatuses: () => invoke<OrderStatusKv[]>('get_order_statuses'),
  setOrderStatus: (orderId: string, status: string) => invoke<null>('set_order_status', { orderId, status }),
  setOrdersStatus: (orderIds: string[], status: string) =>
    invoke<BatchStatusResult>('set_orders_status', { orderIds, status }),
  enqueueDownloads: (orderIds: string[], force: boolean) =>
    invoke<EnqueueResult>('enqueue_downloads', { orderIds, force }),
  retryFile: (orderId: string, cart: number) => invoke<null>('retry_file', { orderId, cart }),
  cancelDownload: (orderId: string, cart: number | null = null) => invoke<null>('cancel_download', { orderId, cart }),
  pauseQueue: () => invoke<null>('pause_queue'),
  resumeQueue: () => invoke<null>('resume_queue'),
  getQueueState: () => invoke<QueueSnapshot>('get_queue_state'),
  openOrderFolder: (orderId: string) => invoke<null>('open_order_folder', { orderId }),
  openDownloadFolder: () => invoke<null>('open_download_folder'),
  countPendingBacklog: () => invoke<number>('count_pending_backlog'),
  enqueueBacklog: () => invoke<number>('enqueue_backlog'),
  fetchSummaryPdf: (orderId: string, refresh = false) =>
    invoke<SummaryResult>('fetch_summary_pdf', { orderId, refresh }),
  openSummaryPdf: (orderId: string) => invoke<null>('open_summary_pdf', { orderId }),
  getPrinters: () => invoke<PrinterList>('get_printers'),
  getPrintFailures: () => invoke<PrintFailure[]>('get_print_failures'),
  printCards: (orderIds: string[], force: boolean) => invoke<PrintEnqueueResult>('print_cards', { orderIds, force }),
  getSettings: () => invoke<Settings>('get_settings'),
  updateSettings: (patch: SettingsPatch) => invoke<Settings>('update_settings', { patch }),
  checkFolder: () => invoke<FolderCheck>('check_folder'),
  getAppVersion: () => invoke<string>('get_app_version'),
}

export function isAppError(value: unknown): value is AppError {
  return typeof value === 'object' && value !== null && 'code' in value && 'message' in value
}

/** The text shown for a rejection: the record's message, or the value as text. */
export function errorMessage(value: unknown): string {
  if (isAppError(value)) return String(value.message)
  return String(value)
}
