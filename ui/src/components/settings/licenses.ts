/**
 * The licence list to store after a click on licence `id`, or null when nothing is to be
 * sent. `all` holds every licence id in the screen's order; an empty `selected` means all.
 * The last ticked licence cannot be unticked, and ticking every one is stored as all ([]).
 */
export function nextLicenseSelection(all: string[], selected: string[], id: string): string[] | null {
  const working = selected.length === 0 ? [...all] : [...selected]
  const at = working.indexOf(id)
  if (at >= 0) {
    if (working.length === 1) return null
    working.splice(at, 1)
  } else {
    working.push(id)
  }
  return working.length === all.length ? [] : working
}
