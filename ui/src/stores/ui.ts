import { defineStore } from 'pinia'
import { ref } from 'vue'
import { registerAccountState } from './session'

export type ToastKind = 'info' | 'success' | 'error'

export interface Toast {
  id: number
  kind: ToastKind
  message: string
  /** How many failures this toast stands for; above 1 the latest one's message is shown. */
  count: number
  /** Failures of one group merge while the toast shows. */
  group?: string
  /** What the merged failures were about (orders' names), each once, first one first. */
  subjects?: string[]
}

export interface ToastOptions {
  ms?: number
  /** The kind of failure an error toast tells of; its message when not given. */
  group?: string
  /** What this failure is about (an order's name). */
  subject?: string
  /** The text of a toast that merged failures about several subjects. */
  merged?: (subjects: string[]) => string
}

/** More toasts at once would stack over what the operator must see and answer. */
export const MAX_TOASTS = 3

// Ids are never reused, also across store instances, so a late timer cannot close a new toast.
let nextToastId = 1

export const useUiStore = defineStore('ui', () => {
  const toasts = ref<Toast[]>([])
  const timers = new Map<number, ReturnType<typeof setTimeout>>()

  function dismiss(id: number): void {
    clearTimeout(timers.get(id))
    timers.delete(id)
    const index = toasts.value.findIndex((toast) => toast.id === id)
    if (index >= 0) toasts.value.splice(index, 1)
  }

  function expireAfter(id: number, ms: number): void {
    clearTimeout(timers.get(id))
    timers.set(
      id,
      setTimeout(() => dismiss(id), ms),
    )
  }

  function toast(kind: ToastKind, message: string, { ms = 5000, group, subject, merged }: ToastOptions = {}): number {
    // A run of one failure (ten refused print jobs) is one toast, which lives its full time from
    // the latest failure: it names what failed, or else counts the failures.
    const key = kind === 'error' ? (group ?? message) : undefined
    const same = key === undefined ? undefined : toasts.value.find((t) => t.group === key)
    if (same) {
      same.count++
      same.message = message
      if (same.subjects && subject !== undefined) {
        if (!same.subjects.includes(subject)) same.subjects.push(subject)
        if (same.subjects.length > 1 && merged) same.message = merged(same.subjects)
      }
      expireAfter(same.id, ms)
      return same.id
    }
    const id = nextToastId++
    const subjects = subject === undefined ? undefined : [subject]
    toasts.value.push({ id, kind, message, count: 1, group: key, subjects })
    // The newest tells most, but errors must be read: the oldest toast that is not an error
    // gives way, and errors stay their full time.
    while (toasts.value.length > MAX_TOASTS) {
      const oldest = toasts.value.slice(0, -1).find((t) => t.kind !== 'error')
      if (!oldest) break
      dismiss(oldest.id)
    }
    expireAfter(id, ms)
    return id
  }

  // Toasts name orders and customers of the account that signed out.
  registerAccountState('ui', {
    reset: () => {
      for (const timer of timers.values()) clearTimeout(timer)
      timers.clear()
      toasts.value = []
    },
  })

  return { toasts, toast, dismiss }
})
