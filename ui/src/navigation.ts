// Navigation for the modules that the router itself depends on (the auth store, through its
// guard): the router registers here, so that they need not import it back.

let replaceWith: (path: string) => Promise<unknown> = async () => undefined

/** Names how a navigation is made; the router's module does it when loaded. */
export function provideNavigation(replace: (path: string) => Promise<unknown>): void {
  replaceWith = replace
}

/** Replaces the current page; nothing happens while no router has been loaded. */
export async function navigate(path: string): Promise<void> {
  await replaceWith(path)
}
