import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'

// The layers over the page that hold the keyboard while they are open (the dialogs, the order
// drawer, the inline status menu), in the order they opened. Escape asks the top one to close;
// Tab and Shift+Tab go round inside it, so the keyboard never reaches the page under it; the
// focus moves in when a layer opens and goes back to where it was when it closes.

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

// WebKitGTK sends Shift+Tab with the key "Unidentified": only its code tells it.
function isTab(event: KeyboardEvent): boolean {
  return event.key === 'Tab' || event.code === 'Tab'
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
  if (!isTab(event)) return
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
 * The control of `element` nearest the place where `record` removed a node: the next one, else
 * the one before. A blank text node marks the place while the controls are compared with it.
 */
function nearestControl(element: HTMLElement, record: MutationRecord): HTMLElement | undefined {
  const parent = record.target
  if (!parent.isConnected || !element.contains(parent)) return undefined
  const { nextSibling: next, previousSibling: previous } = record
  const marker = document.createTextNode('')
  if (next?.parentNode === parent) parent.insertBefore(marker, next)
  else if (previous?.parentNode === parent) parent.insertBefore(marker, previous.nextSibling)
  else parent.appendChild(marker)
  const controls = focusables(element)
  const after = (control: Node) => !!(marker.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING)
  const found = controls.find(after) ?? controls.filter((control) => !after(control)).at(-1)
  marker.remove()
  return found
}

/**
 * While `element` is shown, a control of it that has the focus and disappears (a button that
 * its own press removed, a toast that went) hands the focus to the control now nearest its
 * place, or to `fallback` when none is left, never to the page's body.
 */
export function useFocusKeeper(element: Ref<HTMLElement | null>, fallback: () => HTMLElement | null | undefined): void {
  let focused: Element | null = null
  let observer: MutationObserver | undefined

  const onFocusIn = (event: FocusEvent) => {
    focused = event.target as Element
  }
  const onFocusOut = (event: FocusEvent) => {
    // A focus that moved on elsewhere is no longer ours to keep; one that went nowhere (its
    // control was removed) is.
    const to = event.relatedTarget as Node | null
    if (to && !element.value?.contains(to)) focused = null
  }

  function onMutations(records: MutationRecord[]): void {
    const root = element.value
    const active = document.activeElement
    if (!root || !focused || focused.isConnected) return
    if (active && active !== document.body && active.isConnected) return
    const lost = focused
    focused = null
    const record = records.find((r) => [...r.removedNodes].some((node) => node === lost || node.contains(lost)))
    const next = (record && nearestControl(root, record)) ?? fallback()
    next?.focus({ preventScroll: true })
  }

  function stop(): void {
    observer?.disconnect()
    observer = undefined
  }

  watch(
    element,
    (now, before) => {
      before?.removeEventListener('focusin', onFocusIn)
      before?.removeEventListener('focusout', onFocusOut)
      stop()
      focused = null
      if (!now) return
      now.addEventListener('focusin', onFocusIn)
      now.addEventListener('focusout', onFocusOut)
      if (now.contains(document.activeElement)) focused = document.activeElement
      observer = new MutationObserver(onMutations)
      observer.observe(now, { childList: true, subtree: true })
    },
    { immediate: true, flush: 'post' },
  )

  onBeforeUnmount(stop)
}

export interface LayerOptions {
  /** Without `initial`: false moves the focus to the element itself rather than its first control. */
  focusFirst?: boolean
  /** The control that takes the focus when the layer opens; its first control when not given. */
  initial?: () => HTMLElement | null | undefined
  /** Where the focus goes back to when the layer closes; whatever had it before when not given. */
  opener?: () => HTMLElement | null | undefined
}

/**
 * Makes `element` a keyboard layer while `open` holds. `close` is what Escape asks for (the
 * owner decides whether to close). The focus moves to `initial`, else to the layer's first
 * control, else to the element itself (which then needs a tabindex of -1).
 */
export function useModalLayer(
  open: () => boolean,
  element: Ref<HTMLElement | null>,
  close: () => void,
  { focusFirst = true, initial, opener }: LayerOptions = {},
): void {
  const layer: Layer = { element, close }
  let before: Element | null = null

  useFocusKeeper(element, () => element.value && (focusables(element.value)[0] ?? element.value))

  watch(
    open,
    (isOpen) => {
      if (isOpen) {
        if (layers.includes(layer)) return
        before = opener?.() ?? document.activeElement
        if (layers.length === 0) document.addEventListener('keydown', onKeydown)
        layers.push(layer)
        void nextTick(() => {
          const target = element.value
          if (!target || !layers.includes(layer)) return
          ;(initial?.() ?? (focusFirst ? focusables(target)[0] : undefined) ?? target).focus()
        })
        return
      }
      if (!layers.includes(layer)) return
      remove(layer)
      // Back to where the focus was, unless it has moved on elsewhere or that place is gone.
      const active = document.activeElement
      const stillHere =
        active === null || active === document.body || !active.isConnected || !!element.value?.contains(active)
      if (before instanceof HTMLElement && before.isConnected && stillHere) before.focus({ preventScroll: true })
      before = null
    },
    { immediate: true },
  )

  onBeforeUnmount(() => remove(layer))
}
