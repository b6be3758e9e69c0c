import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi, type Mock } from 'vitest'
import { i18n } from '@/i18n'
import { router } from '@/router'
import { useAuthStore } from '@/stores/auth'
import { registerAccountState } from '@/stores/session'
import { useSettingsStore } from '@/stores/settings'
import { useUiStore } from '@/stores/ui'
import { flush, installFakeShell, sampleSettings, type FakeShell } from './support/fakeShell'

const session = { userId: 7, licenses: [11, 12] }
let shell: FakeShell
let replace: ReturnType<typeof vi.spyOn>
let accountReset: Mock<() => void>
let accountReload: Mock<() => void>

beforeEach(() => {
  setActivePinia(createPinia())
  i18n.global.locale.value = 'en'
  shell = installFakeShell().on('get_settings', () => sampleSettings)
  replace = vi.spyOn(router, 'replace').mockResolvedValue(undefined)
  accountReset = vi.fn()
  accountReload = vi.fn()
  registerAccountState('probe', { reset: accountReset, reload: accountReload })
})

describe('restore', () => {
  it.each([
    ['a saved session', () => session, session, null],
    ['no saved session', () => null, null, null],
    [
      'an unreachable service',
      () => {
        throw { code: 'http', message: 'Błąd połączenia: timeout' }
      },
      null,
      'Błąd połączenia: timeout',
    ],
  ])('with %s', async (_, answer, expectedSession, expectedError) => {
    shell.on('restore_session', answer)
    const auth = useAuthStore()
    expect(auth.restoring).toBe(true)
    await auth.restore()
    expect(auth.session).toEqual(expectedSession)
    expect(auth.loginError).toBe(expectedError)
    expect(auth.restoring).toBe(false)
    expect(accountReload).toHaveBeenCalledTimes(expectedSession ? 1 : 0)
  })

  it('runs once however many navigations wait for it', async () => {
    shell.on('restore_session', () => session)
    const auth = useAuthStore()
    await Promise.all([auth.restore(), auth.restore()])
    expect(shell.commands()).toEqual(['restore_session'])
  })
})

describe('login', () => {
  it('stores the session, reloads settings and account state, then opens the order list', async () => {
    shell.on('login', () => session)
    const auth = useAuthStore()
    auth.loginError = 'old error'
    const run = auth.login('lab@foto.pl', 'secret')
    expect(auth.loggingIn).toBe(true)
    expect(auth.loginError).toBeNull()
    await run
    expect(auth.session).toEqual(session)
    expect(shell.commands()).toEqual(['login', 'get_settings'])
    expect(useSettingsStore().settings).toEqual(sampleSettings)
    expect(accountReload).toHaveBeenCalledOnce()
    expect(replace).toHaveBeenCalledWith('/')
    expect(auth.loggingIn).toBe(false)
  })

  it('shows the service refusal and stays on the sign-in screen', async () => {
    shell.on('login', () => {
      throw { code: 'api', message: 'Nieprawidłowy login lub hasło' }
    })
    const auth = useAuthStore()
    await auth.login('lab@foto.pl', 'wrong')
    expect(auth.loginError).toBe('Nieprawidłowy login lub hasło')
    expect(auth.session).toBeNull()
    expect(auth.loggingIn).toBe(false)
    expect(replace).not.toHaveBeenCalled()
  })

  it('keeps the session when the settings reload fails, and says why', async () => {
    shell
      .on('login', () => session)
      .on('get_settings', () => {
        throw { code: 'io', message: 'Błąd pliku: x' }
      })
    const auth = useAuthStore()
    await auth.login('lab@foto.pl', 'secret')
    expect(auth.session).toEqual(session)
    expect(auth.loginError).toBe('Błąd pliku: x')
    expect(replace).not.toHaveBeenCalled()
  })
})

describe('end of session', () => {
  async function signedIn() {
    shell.on('restore_session', () => session)
    const auth = useAuthStore()
    await auth.restore()
    accountReload.mockClear()
    return auth
  }

  it('logout clears the account state and returns to the sign-in screen', async () => {
    const auth = await signedIn()
    shell.on('logout', () => null)
    await auth.logout()
    expect(auth.session).toBeNull()
    expect(accountReset).toHaveBeenCalledOnce()
    expect(replace).toHaveBeenCalledWith('/login')
  })

  it('signing out dismisses every toast, so none of one account shows to the next', async () => {
    const auth = await signedIn()
    const ui = useUiStore()
    ui.toast('success', 'Karta Kalendarz — Wójcik Ewa wysłana na drukarkę.')
    ui.toast('info', 'Nowe zamówienia: 2')
    shell.on('logout', () => null)
    await auth.logout()
    expect(ui.toasts).toEqual([])
  })

  it('a refused logout changes nothing', async () => {
    const auth = await signedIn()
    shell.on('logout', () => {
      throw { code: 'other', message: 'x' }
    })
    await auth.logout()
    expect(auth.session).toEqual(session)
    expect(accountReset).not.toHaveBeenCalled()
    expect(replace).not.toHaveBeenCalled()
    expect(useUiStore().toasts).toEqual([])
  })

  it('an expired session clears the account state with one toast, however many events arrive', async () => {
    const auth = await signedIn()
    await auth.onSessionExpired()
    await auth.onSessionExpired()
    expect(auth.session).toBeNull()
    expect(accountReset).toHaveBeenCalledOnce()
    expect(useUiStore().toasts.map((t) => [t.kind, t.message])).toEqual([
      ['error', 'Your session has expired. Please sign in again.'],
    ])
    expect(replace).toHaveBeenCalledOnce()
    expect(replace).toHaveBeenCalledWith('/login')
  })

  it('the next sign-in reads the account state afresh', async () => {
    const auth = await signedIn()
    await auth.onSessionExpired()
    shell.on('login', () => ({ userId: 8, licenses: [99] }))
    await auth.login('other@foto.pl', 'secret')
    await flush()
    expect(accountReload).toHaveBeenCalledOnce()
    expect(auth.session).toEqual({ userId: 8, licenses: [99] })
  })
})
