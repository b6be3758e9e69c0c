import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n } from '@/i18n'
import LoginPage from '@/pages/LoginPage.vue'
import { router } from '@/router'
import { useAuthStore } from '@/stores/auth'
import { deferred, flush, installFakeShell, sampleSettings, type FakeShell } from './support/fakeShell'

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  shell = installFakeShell().on('get_settings', () => sampleSettings)
  vi.spyOn(router, 'replace').mockResolvedValue(undefined)
  useAuthStore().restoring = false
})

function screen() {
  return mount(LoginPage, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
}

async function fill(wrapper: ReturnType<typeof screen>, login: string, password: string) {
  await wrapper.get('#login').setValue(login)
  await wrapper.get('#password').setValue(password)
}

const submitButton = (wrapper: ReturnType<typeof screen>) => wrapper.get('button[type="submit"]')

describe('sign-in screen', () => {
  it.each([
    ['', ''],
    ['lab@foto.pl', ''],
    ['', 'secret'],
    ['   ', 'secret'],
  ])('with login %j and password %j the button is disabled and Enter does nothing', async (login, password) => {
    const wrapper = screen()
    await fill(wrapper, login, password)
    expect(submitButton(wrapper).attributes('disabled')).toBeDefined()
    await wrapper.get('form').trigger('submit')
    await flush()
    expect(shell.commands()).toEqual([])
    wrapper.unmount()
  })

  it('a login that is not an e-mail address is stopped before any command', async () => {
    const wrapper = screen()
    await fill(wrapper, 'lab-without-at', 'secret')
    expect(wrapper.get<HTMLInputElement>('#login').element.checkValidity()).toBe(false)
    ;(wrapper.get('form').element as HTMLFormElement).requestSubmit()
    await flush()
    expect(shell.commands()).toEqual([])
    wrapper.unmount()
  })

  it('sends the address without surrounding spaces and the password exactly as typed', async () => {
    shell.on('login', () => ({ userId: 1, licenses: [] }))
    const wrapper = screen()
    await fill(wrapper, '  lab@foto.pl ', ' pass word ')
    await submitButton(wrapper).trigger('click')
    await flush()
    expect(shell.calls.find((c) => c.cmd === 'login')?.args).toEqual({ login: 'lab@foto.pl', password: ' pass word ' })
    expect(router.replace).toHaveBeenCalledWith('/')
    wrapper.unmount()
  })

  it('two quick presses start one sign-in, with a spinner meanwhile', async () => {
    const answer = deferred<{ userId: number; licenses: number[] }>()
    shell.on('login', () => answer.promise)
    const wrapper = screen()
    await fill(wrapper, 'lab@foto.pl', 'secret')
    await submitButton(wrapper).trigger('click')
    await submitButton(wrapper).trigger('click')
    expect(submitButton(wrapper).attributes('disabled')).toBeDefined()
    expect(submitButton(wrapper).text()).toBe('Signing in…')
    answer.resolve({ userId: 1, licenses: [] })
    await flush()
    expect(shell.commands().filter((c) => c === 'login')).toHaveLength(1)
    wrapper.unmount()
  })

  it('shows the service error as text, keeps the fields, and clears the error on the next attempt', async () => {
    const refusal = { code: 'api', message: 'Nieprawidłowe dane <b>logowania</b> & hasło' }
    shell.on('login', () => {
      throw refusal
    })
    const wrapper = screen()
    await fill(wrapper, 'lab@foto.pl', 'wrong')
    await submitButton(wrapper).trigger('click')
    await flush()
    const error = wrapper.get('.login-error')
    expect(error.text()).toBe(refusal.message)
    expect(error.find('b').exists()).toBe(false)
    expect(wrapper.get<HTMLInputElement>('#password').element.value).toBe('wrong')
    expect(router.replace).not.toHaveBeenCalled()

    const second = deferred<never>()
    shell.on('login', () => second.promise)
    await submitButton(wrapper).trigger('click')
    expect(wrapper.find('.login-error').exists()).toBe(false)
    wrapper.unmount()
  })

  it('shows the restore row instead of the form while the session is being restored', async () => {
    useAuthStore().restoring = true
    const wrapper = screen()
    expect(wrapper.find('form').exists()).toBe(false)
    expect(wrapper.get('.login-restoring').text()).toBe('Restoring your session…')
    wrapper.unmount()
  })
})

describe('sign-in screen: the focus', () => {
  it.each([
    ['shown at once', false],
    ['shown once the restore has ended', true],
  ])('the form puts the focus in the login field (%s)', async (_, restoring) => {
    const auth = useAuthStore()
    auth.restoring = restoring
    const wrapper = screen()
    await flush()
    auth.restoring = false
    await flush()
    expect(document.activeElement?.id).toBe('login')
    wrapper.unmount()
  })
})
