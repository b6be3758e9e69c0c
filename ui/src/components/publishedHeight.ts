import { onBeforeUnmount, watch, type Ref } from 'vue'

/**
 * While `element` is shown, the document's CSS variable `name` holds its height, so that
 * surfaces fixed near it keep clear of it; with the element gone the variable is removed.
 */
export function usePublishedHeight(element: Ref<HTMLElement | null>, name: string): void {
  const root = document.documentElement.style
  let observer: ResizeObserver | undefined

  function publish(): void {
    if (element.value) root.setProperty(name, `${element.value.offsetHeight}px`)
    else root.removeProperty(name)
  }

  watch(
    element,
    (shown) => {
      observer?.disconnect()
      observer = undefined
      if (shown && typeof ResizeObserver !== 'undefined') {
        observer = new ResizeObserver(publish)
        observer.observe(shown)
      }
      publish()
    },
    { flush: 'post' },
  )

  onBeforeUnmount(() => {
    observer?.disconnect()
    root.removeProperty(name)
  })
}
