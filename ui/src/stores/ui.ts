import { defineStore } from 'pinia'
import { ref } from 'vue'
import { registerAccountState } from './session'

export type ToastKind = 'info' | 'success' | 'error'

export interface Toast {
  id: number
  kind: ToastKind
  message: string
}

/** More toasts at once would stack over what the operator must see and answer. */
export const MAX_TOASTS = 3

// Ids are never reused, also across store instances, so a late timer cannot close a new toast.
let nextToastId = 1

export const useUiStore = defineStore('ui', () => {
  const toasts = ref<Toast[]>([])

  function dismiss(id: number): void {
    const index = toasts.value.findIndex((toast) => toast.id === id)
    if (index >= 0) toasts.value.splice(index, 1)
  }

  function toast(kind: ToastKind, message: string, ms = 5000): number {
    const id = nextToastId++
    toasts.value.push({ id, kind, message })
    // The newest tells most; the oldest gives way.
    if (toasts.value.length > MAX_TOASTS) toasts.value.splice(0, toasts.value.length - MAX_TOASTS)
    setTimeout(() => dismiss(id), ms)
    return id
  }

  // Toasts name orders and customers of the account that signed out.
  registerAccountState('ui', {
    reset: () => {
      toasts.value = []
    },
  })

  return { toasts, toast, dismiss }
})
