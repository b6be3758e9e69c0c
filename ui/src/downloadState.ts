// What an order's download means on the page. The backend sends the summary of the order's files
// as `downloadState` with every listed order; the page reads that summary and never works it out
// again from `files`, so that the rules of the summary live in the backend alone.
import type { DownloadState, OrderView } from '@/types'

type DownloadFacts = Pick<OrderView, 'downloadState' | 'downloadedAt' | 'expired' | 'size' | 'status'>

const RUNNING: ReadonlySet<DownloadState> = new Set(['queued', 'downloading', 'extracting'])

/** The order's files are in the queue's hands: queued, downloading or extracting. */
export function isRunning(state: DownloadState): boolean {
  return RUNNING.has(state)
}

function isFinished(state: DownloadState): boolean {
  return state === 'done' || state === 'downloaded'
}

/** The service has not prepared the order's archives yet. */
function isPreparing(order: DownloadFacts): boolean {
  return order.size === 0 && order.status !== 'canceled' && !order.expired
}

export type DownloadCase =
  'progress' | 'throttled' | 'failed' | 'finished' | 'busy' | 'expired' | 'preparing' | 'nothing' | 'button'

/** What the download cell shows. The order of the tests matters: an expired order that still downloads shows its progress. */
export function downloadCase(order: DownloadFacts): DownloadCase {
  const state = order.downloadState
  if (state === 'downloading') return 'progress'
  if (state === 'throttled') return 'throttled'
  if (state === 'failed') return 'failed'
  if (isFinished(state)) return 'finished'
  if (isRunning(state)) return 'busy'
  if (order.expired) return 'expired'
  if (isPreparing(order)) return 'preparing'
  if (order.size === 0) return 'nothing'
  return 'button'
}

/**
 * A failed order can be run again: the queue takes its failed files afresh and leaves the
 * finished ones. Not once the service no longer keeps its files.
 */
export function canRetry(order: DownloadFacts): boolean {
  return order.downloadState === 'failed' && order.size > 0 && !order.expired
}

export interface DownloadActions {
  preparing: boolean
  retry: boolean
  download: boolean
  redownload: boolean
  openFolder: boolean
}

/**
 * What the order's details offer. An order downloaded once keeps its folder also while a new run,
 * a limit or a failure shows in its state.
 */
export function downloadActions(order: DownloadFacts): DownloadActions {
  const downloaded = isFinished(order.downloadState) || !!order.downloadedAt
  const running = isRunning(order.downloadState)
  const preparing = isPreparing(order)
  const retry = canRetry(order)
  return {
    preparing,
    retry,
    // An order without archives (size 0) has nothing to download: the core refuses it.
    download: !running && !retry && !downloaded && order.size > 0 && !order.expired,
    redownload: !running && downloaded && !order.expired,
    openFolder: downloaded,
  }
}
