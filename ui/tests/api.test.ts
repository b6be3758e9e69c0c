import { afterEach, describe, expect, it } from 'vitest'
import { api, errorMessage, isAppError } from '@/api'
import { setTransport, type ShellMessage } from '@/bridge'

afterEach(() => setTransport(null))

describe('api', () => {
  const patch = { theme: 'dark' as const }
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
    ['login', () => api.login('lab@foto.pl', ' p w '), 'login', { login: 'lab@foto.pl', password: ' p w ' }],
    ['logout', () => api.logout(), 'logout', {}],
    ['restoreSession', () => api.restoreSession(), 'restore_session', {}],
    [
      'listOrders',
      () => api.listOrders({ page: 2, search: null }),
      'list_orders',
      { params: { page: 2, search: null } },
    ],
    ['syncNow', () => api.syncNow(), 'sync_now', {}],
    ['getLicenses', () => api.getLicenses(), 'get_licenses', {}],
    ['getOrderStatuses', () => api.getOrderStatuses(), 'get_order_statuses', {}],
    ['setOrderStatus', () => api.setOrderStatus('o1', 'paid'), 'set_order_status', { orderId: 'o1', status: 'paid' }],
    [
      'setOrdersStatus',
      () => api.setOrdersStatus(['o1', 'o2'], 'sent'),
      'set_orders_status',
      { orderIds: ['o1', 'o2'], status: 'sent' },
    ],
    [
      'enqueueDownloads',
      () => api.enqueueDownloads(['o1'], true),
      'enqueue_downloads',
      { orderIds: ['o1'], force: true },
    ],
    ['retryFile', () => api.retryFile('o1', 0), 'retry_file', { orderId: 'o1', cart: 0 }],
    ['cancelDownload', () => api.cancelDownload('o1'), 'cancel_download', { orderId: 'o1', cart: null }],
    ['cancelDownload with cart', () => api.cancelDownload('o1', 3), 'cancel_download', { orderId: 'o1', cart: 3 }],
    ['pauseQueue', () => api.pauseQueue(), 'pause_queue', {}],
    ['resumeQueue', () => api.resumeQueue(), 'resume_queue', {}],
    ['getQueueState', () => api.getQueueState(), 'get_queue_state', {}],
    ['openOrderFolder', () => api.openOrderFolder('o1'), 'open_order_folder', { orderId: 'o1' }],
    ['openDownloadFolder', () => api.openDownloadFolder(), 'open_download_folder', {}],
    ['countPendingBacklog', () => api.countPendingBacklog(), 'count_pending_backlog', {}],
    ['enqueueBacklog', () => api.enqueueBacklog(), 'enqueue_backlog', {}],
    ['fetchSummaryPdf', () => api.fetchSummaryPdf('o1'), 'fetch_summary_pdf', { orderId: 'o1', refresh: false }],
    ['openSummaryPdf', () => api.openSummaryPdf('o1'), 'open_summary_pdf', { orderId: 'o1' }],
    ['getPrinters', () => api.getPrinters(), 'get_printers', {}],
    ['getPrintFailures', () => api.getPrintFailures(), 'get_print_failures', {}],
    ['printCards', () => api.printCards(['o1'], false), 'print_cards', { orderIds: ['o1'], force: false }],
    ['getSettings', () => api.getSettings(), 'get_settings', {}],
    ['updateSettings', () => api.updateSettings(patch), 'update_settings', { patch }],
    ['checkFolder', () => api.checkFolder(), 'check_folder', {}],
    ['getAppVersion', () => api.getAppVersion(), 'get_app_version', {}],
  ]

  it('has one method per backend command', () => {
    expect(Object.keys(api)).toHaveLength(28)
  })

  it.each(cases)('%s sends %s with its exact arguments', async (_, call, cmd, args) => {
    const sent: ShellMessage[] = []
    setTransport(async (message) => {
      sent.push(message)
      return { ok: true, value: 'answer' }
    })
    await expect(call()).resolves.toBe('answer')
    expect(sent).toEqual([{ cmd, args }])
  })
})

describe('error functions', () => {
  it.each([
    [{ code: 'http', message: 'Błąd połączenia: timeout' }, true, 'Błąd połączenia: timeout'],
    [{ code: 'throttled', message: 'Limit', retryAfter: 60 }, true, 'Limit'],
    [{ code: null, message: null }, true, 'null'],
    [
      'invalid args `orderId` for command `retry_file`: missing',
      false,
      'invalid args `orderId` for command `retry_file`: missing',
    ],
    [{ message: 'only a message' }, false, '[object Object]'],
    [null, false, 'null'],
    [42, false, '42'],
  ])('%j: isAppError %s, shown as %s', (value, appError, shown) => {
    expect(isAppError(value)).toBe(appError)
    expect(errorMessage(value)).toBe(shown)
  })
})
