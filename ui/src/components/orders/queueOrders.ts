// Queueing orders' downloads from the page. The downloads store sends them and reads the list
// again; a refusal is told in an error toast, and the control that asked stays as it was and can
// ask again.
import { errorMessage } from '@/api'
import { t } from '@/i18n'
import { useDownloadsStore } from '@/stores/downloads'
import { useUiStore } from '@/stores/ui'
import type { EnqueueResult } from '@/types'

export function useQueueOrders() {
  const downloads = useDownloadsStore()
  const ui = useUiStore()

  /** Queues the orders' files and says how many orders went; null after a refusal. */
  async function queueOrders(orderIds: string[], force: boolean): Promise<EnqueueResult | null> {
    let result: EnqueueResult
    try {
      result = await downloads.enqueue(orderIds, force)
    } catch (error) {
      ui.toast('error', errorMessage(error))
      return null
    }
    if (result.enqueued.length > 0) ui.toast('success', t('download.enqueued', { count: result.enqueued.length }))
    return result
  }

  /** Says how many orders were skipped as running already or unavailable. */
  function tellSkippedActive(result: EnqueueResult): void {
    if (result.skippedActive.length > 0) {
      ui.toast('info', t('download.skippedActive', { count: result.skippedActive.length }))
    }
  }

  return { queueOrders, tellSkippedActive }
}
