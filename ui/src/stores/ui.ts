import { defineStore } from 'pinia'
import { ref } from 'vue'

export type ToastKind = 'info' | 'success' | 'error'

export interface Toast {
  id: number
  kind: ToastKind
  message: string
}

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
    setTimeout(() => dismiss(id), ms)
    return id
  }

  return { toasts, toast, dismiss }
})
