import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api, errorMessage } from '@/api'
import { t } from '@/i18n'
import { navigate } from '@/navigation'
import type { SessionInfo } from '@/types'
import { provideSignedIn, reloadAccountState, resetAccountState } from './session'
import { useSettingsStore } from './settings'
import { useUiStore } from './ui'

export const useAuthStore = defineStore('auth', () => {
  const session = ref<SessionInfo | null>(null)
  const restoring = ref(true)
  const loggingIn = ref(false)
  const loginError = ref<string | null>(null)
  const isAuthenticated = computed(() => session.value !== null)

  let restoreRun: Promise<void> | null = null

  /** Restores the saved session once; later calls share the first run. */
  function restore(): Promise<void> {
    restoreRun ??= (async () => {
      try {
        session.value = (await api.restoreSession()) ?? null
      } catch (err) {
        session.value = null
        loginError.value = errorMessage(err)
      } finally {
        restoring.value = false
      }
      // The backend may have reconciled the account while restoring.
      if (session.value) void reloadAccountState()
    })()
    return restoreRun
  }

  async function login(login: string, password: string): Promise<void> {
    loggingIn.value = true
    loginError.value = null
    try {
      session.value = await api.login(login, password)
      void reloadAccountState()
      // Signing in may have changed the settings; theme and language are applied again.
      await useSettingsStore().load()
      await navigate('/')
    } catch (err) {
      loginError.value = errorMessage(err)
    } finally {
      loggingIn.value = false
    }
  }

  function endSession(): void {
    session.value = null
    resetAccountState()
  }

  async function logout(): Promise<void> {
    try {
      await api.logout()
    } catch {
      return
    }
    endSession()
    await navigate('/login')
  }

  async function onSessionExpired(): Promise<void> {
    if (!session.value) return
    endSession()
    useUiStore().toast('error', t('auth.sessionExpired'))
    await navigate('/login')
  }

  return { session, restoring, loggingIn, loginError, isAuthenticated, restore, login, logout, onSessionExpired }
})

provideSignedIn(() => useAuthStore().isAuthenticated)
