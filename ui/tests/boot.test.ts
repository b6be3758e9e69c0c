import { describe, expect, it, vi } from 'vitest'
import { useDownloadsStore } from '@/stores/downloads'
import { deferred, flush, installFakeShell, sampleSettings } from './support/fakeShell'

describe('boot', () => {
  it('restores the session, loads settings and wires events, then mounts the first screen', async () => {
    document.body.innerHTML = '<div id="app"></div>'
    const settings = deferred<typeof sampleSettings>()
    const shell = installFakeShell()
      .on('restore_session', () => null)
      .on('get_settings', () => settings.promise)
      .on('get_queue_state', () => ({ items: [], active: 0, paused: true, pausedReason: 'user' }))

    await import('@/main')
    await flush()
    // Nothing is shown before the settings answered.
    expect(document.querySelector('#app')!.innerHTML).toBe('')
    expect(shell.commands().sort()).toEqual([
      'get_print_failures',
      'get_queue_state',
      'get_settings',
      'restore_session',
    ])
    expect(shell.calls.filter((c) => c.cmd === 'plugin:event|listen')).toHaveLength(12)
    // The queue is read at boot, also on the way to the sign-in screen.
    expect(useDownloadsStore().queue?.pausedReason).toBe('user')

    settings.resolve({ ...sampleSettings, locale: 'pl', theme: 'dark' })
    await vi.waitFor(() => expect(document.querySelector('#login')).not.toBeNull(), { timeout: 15000 })
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(document.querySelector('h1')!.textContent).toBe('Zaloguj się do Nubo.Kesk')
    expect(window.location.pathname).toBe('/login')
  }, 30000)
})
