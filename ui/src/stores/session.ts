// State that belongs to the signed-in account. Each store that holds such state registers
// here: `reset` runs when the session ends (sign-out, expiry), so nothing of one account
// is shown to the next; `reload` re-reads state from the backend after a sign-in or a
// restored session, and once at boot after the event subscriptions are in place.
// Stores that need to know whether an account is signed in ask `isSignedIn` here, so that
// they need not import the auth store (which imports them in turn).

export interface AccountState {
  reset?: () => void
  reload?: () => Promise<unknown> | void
}

const registry = new Map<string, AccountState>()

/** Registers (or replaces) the account state of the store with this id. */
export function registerAccountState(id: string, state: AccountState): void {
  registry.set(id, state)
}

export function resetAccountState(): void {
  for (const state of registry.values()) {
    try {
      state.reset?.()
    } catch (err) {
      console.error('account state reset failed', err)
    }
  }
}

/** Re-reads every registered state; failures are left to each store and never thrown. */
export async function reloadAccountState(): Promise<void> {
  await Promise.allSettled([...registry.values()].map(async (state) => state.reload?.()))
}

let signedIn: () => boolean = () => false

/** Names the question `isSignedIn` asks; the auth store's module does it when loaded. */
export function provideSignedIn(probe: () => boolean): void {
  signedIn = probe
}

/** Whether an account is signed in; false while the auth store has never been loaded. */
export function isSignedIn(): boolean {
  return signedIn()
}
