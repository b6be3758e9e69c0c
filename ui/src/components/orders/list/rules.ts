import type { License, OrderView, Settings } from '@/types'

/** Only orders whose files exist and are still kept can be ticked for batch actions. */
export function isSelectable(order: OrderView): boolean {
  return order.size > 0 && !order.expired
}

export function printingAvailable(settings: Settings | null | undefined): boolean {
  return !!settings?.printingEnabled && !!settings.printerName
}

/** A licence column helps only when the list can mix orders of more than one licence. */
export function showLicenseColumn(settings: Settings | null | undefined, licenses: License[]): boolean {
  const selected = settings?.selectedLicenses ?? []
  if (selected.length > 0) return selected.length > 1
  return licenses.length > 1
}

export type PageItem = number | '…'

/** Pager items: every page up to 7, else the first, the last and the neighbours of the current one. */
export function pageItems(count: number, page: number): PageItem[] {
  if (count <= 7) return Array.from({ length: count }, (_, i) => i + 1)
  const items: PageItem[] = [1]
  if (page > 3) items.push('…')
  for (let p = Math.max(2, page - 1); p <= Math.min(count - 1, page + 1); p++) items.push(p)
  if (page < count - 2) items.push('…')
  items.push(count)
  return items
}

/** A batch status change covers at most this many orders; the core refuses more as well. */
export const BATCH_STATUS_LIMIT = 30
