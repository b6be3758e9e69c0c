// An order's card (PDF) from the page: opening it with the system's viewer, and sending cards
// to the printer. Failures show as error toasts; the callers decide what follows.
import { reactive } from 'vue'
import { api, errorMessage, isAppError } from '@/api'
import { t } from '@/i18n'
import { useUiStore } from '@/stores/ui'
import type { PrintEnqueueResult } from '@/types'

export function useOrderCard() {
  const ui = useUiStore()

  /** Orders whose card is being opened; their button ignores further clicks meanwhile. */
  const opening = reactive(new Set<string>())

  async function openCard(orderId: string): Promise<void> {
    if (opening.has(orderId)) return
    opening.add(orderId)
    try {
      await api.openSummaryPdf(orderId)
    } catch (error) {
      ui.toast('error', isAppError(error) && error.message ? String(error.message) : t('summary.error'))
    } finally {
      opening.delete(orderId)
    }
  }

  /** Sends the orders' cards to the printer and says how many went; null after a failure. */
  async function printCards(orderIds: string[], force: boolean): Promise<PrintEnqueueResult | null> {
    try {
      const result = await api.printCards(orderIds, force)
      if (result.queued.length > 0) ui.toast('info', t('print.queued', { count: result.queued.length }))
      return result
    } catch (error) {
      ui.toast('error', errorMessage(error))
      return null
    }
  }

  return { opening, openCard, printCards }
}
