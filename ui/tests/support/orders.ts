import type { FileView, OrderView } from '@/types'

/** An order as `list_orders` sends it: one whole archive, nothing downloaded. */
export function makeOrder(id: string, extra: Partial<OrderView> = {}): OrderView {
  return {
    id,
    name: `ZAM-${id}`,
    createdAt: '2025-03-01 10:00:00',
    status: 'paid',
    totalPhotos: 12,
    size: 1000,
    licenseName: null,
    carts: [0],
    files: [],
    downloadState: 'none',
    expired: false,
    downloadedAt: null,
    cardPrintedAt: null,
    ...extra,
  }
}

/** A file row of an order, untouched by the download pipeline unless `extra` says so. */
export function makeFile(orderId: string, cart: number, extra: Partial<FileView> = {}): FileView {
  return {
    orderId,
    cart,
    status: 'pending',
    zipPath: null,
    extractedPath: null,
    bytesTotal: null,
    bytesDone: 0,
    attempts: 0,
    nextRetryAt: null,
    acked: false,
    error: null,
    ...extra,
  }
}
