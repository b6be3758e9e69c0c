// Changing the status of orders from the page: one change at a time per component, a failure
// shown as a toast, the list reloaded after a change.
import { ref, watch, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { api, errorMessage } from '@/api'
import { useOrdersStore } from '@/stores/orders'
import { useUiStore } from '@/stores/ui'

export function useStatusChange() {
  const { t } = useI18n()
  const orders = useOrdersStore()
  const ui = useUiStore()
  const running = ref(false)

  /** Runs `action` unless one runs already; true when it ran to the end. */
  async function run(action: () => Promise<void>): Promise<boolean> {
    if (running.value) return false
    running.value = true
    try {
      await action()
      return true
    } catch (error) {
      ui.toast('error', errorMessage(error))
      return false
    } finally {
      running.value = false
    }
  }

  /** Gives one order `status`, says so, and reloads the list. */
  function changeOne(orderId: string, status: string): Promise<boolean> {
    return run(async () => {
      await api.setOrderStatus(orderId, status)
      ui.toast('success', t('status.changed'))
      await orders.fetchPage()
    })
  }

  return { running, run, changeOne }
}

/** The status picked in a dialog, set to `initial()` at every opening. */
export function useChosenStatus(open: () => boolean, initial: () => string): Ref<string> {
  const chosen = ref('')
  watch(
    open,
    (isOpen) => {
      if (isOpen) chosen.value = initial()
    },
    { immediate: true },
  )
  return chosen
}
