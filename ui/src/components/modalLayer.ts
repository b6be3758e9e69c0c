import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'

// The layers over the page that hold the keyboard while they are open (the dialogs and the order
// drawer), in the order they opened. Escape asks the top one to close; Tab and Shift+Tab go round
// inside it, so the keyboard never reaches the page under it; the focus moves in when a layer
// opens and goes back to where it was when it closes.

interface Layer {
  element: Ref<HTMLElement | null>
  close: () => void
}

const layers: Layer[] = []

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

function focusables(element: HTMLElement): HTMLElement[] {
  return [...element.querySelectorAll<HTMLElement>(FOCUSABLE)]
}

function onKeydown(event: KeyboardEvent): void {
  const top = layers.at(-1)
  const element = top?.element.value
  if (!top || !element) return
  if (event.key === 'Escape') {
    event.preventDefault()
    top.close()
    return
  }
  if (event.key !== 'Tab') return
  const controls = focusables(element)
  const first = controls[0]
  const last = controls.at(-1)
  const active = document.activeElement
  const inside = active instanceof HTMLElement && element.contains(active)
  let next: HTMLElement | undefined
  if (!first || !last) next = element
  else if (!inside) next = event.shiftKey ? last : first
  else if (!event.shiftKey && active === last) next = first
  else if (event.shiftKey && (active === first || active === element)) next = last
  if (next) {
    event.preventDefault()
    next.focus()
  }
}

function remove(layer: Layer): void {
  const at = layers.indexOf(layer)
  if (at < 0) return
  layers.splice(at, 1)
  if (layers.length === 0) document.removeEventListener('keydown', onKeydown)
}

/**
 * Makes `element` a keyboard layer while `open` holds. `close` is what Escape asks for (the
 * owner decides whether to close). The focus moves to the layer's first control, or with
 * `focusFirst` false to the element itself (which then needs a tabindex of -1).
 */
export function useModalLayer(
  open: () => boolean,
  element: Ref<HTMLElement | null>,
  close: () => void,
  { focusFirst = true } = {},
): void {
  const layer: Layer = { element, close }
  let before: Element | null = null

  watch(
    open,
    (isOpen) => {
      if (isOpen) {
        if (layers.includes(layer)) return
        before = document.activeElement
        if (layers.length === 0) document.addEventListener('keydown', onKeydown)
        layers.push(layer)
        void nextTick(() => {
          const target = element.value
          if (!target || !layers.includes(layer)) return
          ;((focusFirst ? focusables(target)[0] : undefined) ?? target).focus()
        })
        return
      }
      if (!layers.includes(layer)) return
      remove(layer)
      // Back to where the focus was, unless it has moved on elsewhere or that place is gone.
      const active = document.activeElement
      const stillHere =
        active === null || active === document.body || !active.isConnected || !!element.value?.contains(active)
      if (before instanceof HTMLElement && before.isConnected && stillHere) before.focus()
      before = null
    },
    { immediate: true },
  )

  onBeforeUnmount(() => remove(layer))
}
