// Every dark style keys on the class "dark" of the root element, so one class switches
// the whole page at once.

let systemDark: MediaQueryList | null = null

/** Creates the query for the system's dark preference; called once at boot. */
export function watchSystemTheme(win: Window = window): MediaQueryList | null {
  systemDark = typeof win.matchMedia === 'function' ? win.matchMedia('(prefers-color-scheme: dark)') : null
  return systemDark
}

export function systemPrefersDark(): boolean {
  return systemDark?.matches ?? false
}

/** Calls `fn` on every change of the system preference; returns the function that stops it. */
export function onSystemThemeChange(fn: () => void): () => void {
  const query = systemDark
  if (!query) return () => {}
  query.addEventListener('change', fn)
  return () => query.removeEventListener('change', fn)
}

export function applyTheme(theme: string | null | undefined): void {
  const dark = theme === 'dark' || (theme === 'system' && systemPrefersDark())
  document.documentElement.classList.toggle('dark', dark)
}
