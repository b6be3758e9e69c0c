// The page is an application window, not a browser tab: no native context menu outside
// editable or selectable text, no back/forward by the mouse's side buttons, no reload.

const MENU_ALLOWED = "input, textarea, [contenteditable='true'], [data-selectable]"

export function installGestureGuards(doc: Document = document): void {
  doc.addEventListener('contextmenu', (e) => {
    const target = e.target
    const element = target instanceof Element ? target : target instanceof Node ? target.parentElement : null
    if (!element?.closest(MENU_ALLOWED)) e.preventDefault()
  })
  doc.addEventListener('mouseup', (e) => {
    if (e.button === 3 || e.button === 4) e.preventDefault()
  })
  doc.addEventListener('keydown', (e) => {
    const reload = e.key === 'F5' || ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R'))
    if (reload) e.preventDefault()
  })
}
