import type { FileStatus } from '@/types'

export type DotTone = 'grey' | 'brand' | 'emerald' | 'amber' | 'rose'

interface FileStatusLook {
  /** Catalogue key of the label. */
  key: string
  dot: DotTone
}

const LOOKS: Record<FileStatus, FileStatusLook> = {
  pending: { key: 'orders.downloadState.none', dot: 'grey' },
  queued: { key: 'orders.downloadState.queued', dot: 'brand' },
  downloading: { key: 'orders.downloadState.downloading', dot: 'brand' },
  downloaded: { key: 'orders.downloadState.downloaded', dot: 'emerald' },
  extracting: { key: 'orders.downloadState.extracting', dot: 'brand' },
  done: { key: 'orders.downloadState.done', dot: 'emerald' },
  throttled: { key: 'orders.downloadState.throttled', dot: 'amber' },
  failed_retryable: { key: 'orders.downloadState.failed', dot: 'rose' },
  failed_terminal: { key: 'orders.downloadState.failed', dot: 'rose' },
  extract_failed: { key: 'orders.downloadState.failed', dot: 'rose' },
  canceled: { key: 'common.cancel', dot: 'grey' },
}

/** The look of a file status; an unknown status (a newer backend) has none. */
export function fileStatusLook(status: string): FileStatusLook | null {
  return Object.prototype.hasOwnProperty.call(LOOKS, status) ? LOOKS[status as FileStatus] : null
}

export const DOT_CLASSES: Record<DotTone, string> = {
  grey: 'bg-slate-300 dark:bg-slate-600',
  brand: 'bg-brand-500 animate-pulse dark:bg-brand-400',
  emerald: 'bg-emerald-500',
  amber: 'bg-amber-500',
  rose: 'bg-rose-500',
}
