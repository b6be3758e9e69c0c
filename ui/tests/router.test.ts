import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter } from '@/router'
import { useAuthStore } from '@/stores/auth'
import { deferred, flush, installFakeShell, type FakeShell } from './support/fakeShell'

const session = { userId: 7, licenses: [11] }
let shell: FakeShell

beforeEach(() => {
  setActivePinia(createPinia())
  shell = installFakeShell()
  // The router warns about the unknown path on purpose.
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

async function landing(path: string) {
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  return router.currentRoute.value
}

describe('navigation guard', () => {
  it.each([
    ['/', null, 'login'],
    ['/settings', null, 'login'],
    ['/no-such-page', null, 'login'],
    ['/login', null, 'login'],
    ['/', session, 'orders'],
    ['/settings', session, 'settings'],
    ['/login', session, 'orders'],
  ])('%s with session %j lands on %s', async (path, restored, name) => {
    shell.on('restore_session', () => restored)
    expect((await landing(path)).name).toBe(name)
  })

  it('a failed restore opens the sign-in screen with the error', async () => {
    shell.on('restore_session', () => {
      throw { code: 'http', message: 'Błąd połączenia: refused' }
    })
    const route = await landing('/')
    expect(route.name).toBe('login')
    expect(useAuthStore().loginError).toBe('Błąd połączenia: refused')
  })

  it('decides the first screen only after the restore answered', async () => {
    const answer = deferred<typeof session | null>()
    shell.on('restore_session', () => answer.promise)
    const router = createAppRouter(createMemoryHistory())
    const first = router.push('/')
    await flush()
    expect(router.currentRoute.value.matched).toHaveLength(0)
    answer.resolve(session)
    await first
    expect(router.currentRoute.value.name).toBe('orders')
    await router.push('/settings')
    expect(shell.commands()).toEqual(['restore_session'])
  })

  it('opens each screen at its top, wherever the previous one was scrolled to', async () => {
    shell.on('restore_session', () => session)
    const router = createAppRouter(createMemoryHistory())
    await router.push('/settings')
    const scrollTo = vi.spyOn(window, 'scrollTo').mockImplementation(() => {})
    await router.push('/')
    await vi.waitFor(() => expect(scrollTo).toHaveBeenCalled())
    expect(scrollTo.mock.lastCall?.[0]).toMatchObject({ top: 0 })
  })
})
