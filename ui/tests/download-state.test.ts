import { describe, expect, it } from 'vitest'
import { downloadActions, downloadCase, type DownloadActions } from '@/downloadState'
import type { OrderView } from '@/types'
import { makeOrder } from './support/orders'

const order = (extra: Partial<OrderView>) => makeOrder('5', { size: 5000, ...extra })
const EARLIER = '2025-03-02 08:00:00'

describe('the download cell', () => {
  it.each([
    ['downloading while expired', { downloadState: 'downloading', expired: true }, 'progress'],
    ['throttled', { downloadState: 'throttled' }, 'throttled'],
    ['failed', { downloadState: 'failed' }, 'failed'],
    ['failed after an earlier download', { downloadState: 'failed', downloadedAt: EARLIER }, 'failed'],
    ['done', { downloadState: 'done' }, 'finished'],
    ['downloaded', { downloadState: 'downloaded' }, 'finished'],
    ['queued while expired', { downloadState: 'queued', expired: true }, 'busy'],
    ['extracting', { downloadState: 'extracting' }, 'busy'],
    ['expired', { expired: true }, 'expired'],
    ['expired before its files were prepared', { expired: true, size: 0 }, 'expired'],
    ['not prepared yet', { size: 0, status: 'paid' }, 'preparing'],
    ['canceled without files', { size: 0, status: 'canceled' }, 'nothing'],
    ['ready to download', {}, 'button'],
  ] as [string, Partial<OrderView>, string][])('%s shows %s', (_, fields, shown) => {
    expect(downloadCase(order(fields))).toBe(shown)
  })
})

describe('the order details', () => {
  const offers = (...names: (keyof DownloadActions)[]): DownloadActions => ({
    preparing: names.includes('preparing'),
    download: names.includes('download'),
    redownload: names.includes('redownload'),
    retry: names.includes('retry'),
    openFolder: names.includes('openFolder'),
  })

  it.each([
    ['not downloaded yet', {}, offers('download')],
    ['done', { downloadState: 'done' }, offers('redownload', 'openFolder')],
    ['downloaded once, files reset since', { downloadedAt: EARLIER }, offers('redownload', 'openFolder')],
    ['queued for the first time', { downloadState: 'queued' }, offers()],
    ['extracting, downloaded before', { downloadState: 'extracting', downloadedAt: EARLIER }, offers('openFolder')],
    // A retry runs the failed files only; the whole order again stays a question away.
    ['failed, never downloaded', { downloadState: 'failed' }, offers('retry')],
    [
      'failed, downloaded before',
      { downloadState: 'failed', downloadedAt: EARLIER },
      offers('retry', 'redownload', 'openFolder'),
    ],
    ['failed and expired', { downloadState: 'failed', expired: true }, offers()],
    ['throttled, never downloaded', { downloadState: 'throttled' }, offers('download')],
    ['expired and downloaded', { expired: true, downloadState: 'done' }, offers('openFolder')],
    ['expired, never downloaded', { expired: true }, offers()],
    ['still being prepared (size 0)', { size: 0 }, offers('preparing')],
    // Nothing to download: the core refuses an order without archives.
    ['canceled with no files prepared', { size: 0, status: 'canceled' }, offers()],
  ] as [string, Partial<OrderView>, DownloadActions][])('%s', (_, fields, expected) => {
    expect(downloadActions(order(fields))).toEqual(expected)
  })
})
