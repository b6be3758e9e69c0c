import { defineStore } from 'pinia'
import { ref } from 'vue'
import { api } from '@/api'
import { t } from '@/i18n'
import type { PrintEvent, PrintFailure } from '@/types'
import { registerAccountState } from './session'

/** Errors of the print service that the page says in its own language. */
const serviceTexts: Record<string, string> = {
  print_service_stopped: 'print.serviceStopped',
  print_service_not_responding: 'print.serviceNotResponding',
}

/** Why a print failed, in the page's language where the page knows the reason. */
export function printErrorText(failure: { code?: string; message: string }): string {
  const key = failure.code ? serviceTexts[failure.code] : undefined
  return key ? t(key) : failure.message
}

/**
 * The cards whose last print failed, by order id, until they print: read from the backend with
 * the account state, then kept by the print events.
 */
export const usePrintStore = defineStore('print', () => {
  const failures = ref(new Map<string, PrintFailure>())

  async function reload(): Promise<void> {
    const list = await api.getPrintFailures()
    failures.value = new Map(list.map((failure) => [failure.orderId, failure]))
  }

  function onFailed(failure: PrintFailure): void {
    failures.value = new Map(failures.value).set(failure.orderId, failure)
  }

  function onCompleted(event: PrintEvent): void {
    if (!failures.value.has(event.orderId)) return
    const next = new Map(failures.value)
    next.delete(event.orderId)
    failures.value = next
  }

  function failureOf(orderId: string): PrintFailure | undefined {
    return failures.value.get(orderId)
  }

  registerAccountState('print', { reset: () => (failures.value = new Map()), reload })

  return { failures, reload, onFailed, onCompleted, failureOf }
})
