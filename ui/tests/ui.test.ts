import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import BaseDialog from '@/components/BaseDialog.vue'
import ToastHost from '@/components/ToastHost.vue'
import { useUiStore } from '@/stores/ui'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('toasts', () => {
  it('each toast lives 5000 ms unless closed earlier', () => {
    const ui = useUiStore()
    const first = ui.toast('info', 'one')
    vi.advanceTimersByTime(1000)
    const second = ui.toast('error', 'two')
    expect(second).toBeGreaterThan(first)
    vi.advanceTimersByTime(4000)
    expect(ui.toasts.map((t) => t.message)).toEqual(['two'])
    ui.dismiss(second)
    ui.dismiss(second)
    expect(ui.toasts).toEqual([])
  })

  it('never reuses an id, so an old timer cannot close a newer toast', () => {
    const ui = useUiStore()
    const first = ui.toast('info', 'one')
    ui.dismiss(first)
    const second = ui.toast('info', 'two')
    expect(second).not.toBe(first)
    vi.advanceTimersByTime(4999)
    expect(ui.toasts.map((t) => t.message)).toEqual(['two'])
  })

  it('shows at most three at once: a newer toast pushes the oldest out', () => {
    const ui = useUiStore()
    for (const message of ['one', 'two', 'three', 'four', 'five']) ui.toast('info', message)
    expect(ui.toasts.map((t) => t.message)).toEqual(['three', 'four', 'five'])
    // The pushed-out toasts' timers find nothing; the shown ones still live their 5000 ms.
    vi.advanceTimersByTime(4999)
    expect(ui.toasts).toHaveLength(3)
    vi.advanceTimersByTime(1)
    expect(ui.toasts).toEqual([])
  })

  const shown = (ui: ReturnType<typeof useUiStore>) =>
    ui.toasts.map((t) => (t.count > 1 ? `${t.message} ×${t.count}` : t.message))

  it.each([
    [
      'the oldest that is not an error gives way',
      ['e:one', 'i:two', 'e:three', 's:four'],
      ['e:one', 'e:three', 's:four'],
    ],
    ['the oldest of three', ['i:one', 's:two', 'i:three', 'e:four'], ['s:two', 'i:three', 'e:four']],
    ['errors all stay', ['e:one', 'e:two', 'e:three', 'i:four'], ['e:one', 'e:two', 'e:three', 'i:four']],
  ])('a fourth toast: %s', (_, pushed, left) => {
    const ui = useUiStore()
    const kinds = { e: 'error', i: 'info', s: 'success' } as const
    for (const entry of pushed) ui.toast(kinds[entry[0] as 'e' | 'i' | 's'], entry)
    expect(shown(ui)).toEqual(left)
  })

  it('an error lives its full time while the toasts of later cards come and go', () => {
    const ui = useUiStore()
    ui.toast('error', 'Nie udało się wydrukować karty ZAM-1: lp odmówił', { group: 'print-failed' })
    for (let i = 0; i < 8; i++) {
      vi.advanceTimersByTime(500)
      ui.toast('success', `Karta ZAM-${i + 2} wysłana na drukarkę.`)
    }
    vi.advanceTimersByTime(999)
    expect(shown(ui)[0]).toBe('Nie udało się wydrukować karty ZAM-1: lp odmówił')
    expect(ui.toasts).toHaveLength(3)
    vi.advanceTimersByTime(1)
    expect(shown(ui)).not.toContain('Nie udało się wydrukować karty ZAM-1: lp odmówił')
  })

  it('failures of one kind within a few seconds show as one toast with their count, the latest one told', () => {
    const ui = useUiStore()
    const failed = (n: number) =>
      ui.toast('error', `Nie udało się wydrukować karty ZAM-${n}: lp odmówił`, { group: 'print-failed' })
    const first = failed(1)
    for (let n = 2; n <= 10; n++) {
      vi.advanceTimersByTime(2000)
      expect(failed(n)).toBe(first)
    }
    ui.toast('error', 'Brak połączenia')
    ui.toast('error', 'Brak połączenia')
    expect(shown(ui)).toEqual(['Nie udało się wydrukować karty ZAM-10: lp odmówił ×10', 'Brak połączenia ×2'])
    // The grouped toast lives its full time from its latest failure; a failure after that starts anew.
    vi.advanceTimersByTime(4999)
    expect(ui.toasts).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(ui.toasts).toEqual([])
    failed(11)
    expect(shown(ui)).toEqual(['Nie udało się wydrukować karty ZAM-11: lp odmówił'])
  })

  it('shows the count of a grouped toast', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    const wrapper = mount(ToastHost, { global: { plugins: [pinia] } })
    const ui = useUiStore()
    ui.toast('error', 'Brak połączenia')
    await nextTick()
    expect(wrapper.find('.toast-count').exists()).toBe(false)
    ui.toast('error', 'Brak połączenia')
    ui.toast('error', 'Brak połączenia')
    await nextTick()
    expect(wrapper.find('.toast-count').text()).toBe('×3')
  })

  it('the close button dismisses its own toast', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    const wrapper = mount(ToastHost, { global: { plugins: [pinia] } })
    const ui = useUiStore()
    ui.toast('success', 'keep')
    ui.toast('error', 'close me')
    await nextTick()
    await wrapper.findAll('.toast-close')[1]!.trigger('click')
    expect(ui.toasts.map((t) => t.message)).toEqual(['keep'])
  })
})

describe('BaseDialog', () => {
  function dialog(open: boolean) {
    return mount(BaseDialog, {
      props: { open, title: 'Drukować ponownie?' },
      slots: { default: 'body text', actions: '<button class="ok">OK</button>' },
      attachTo: document.body,
    })
  }

  it('asks to close only on a click beside the panel', async () => {
    const wrapper = dialog(true)
    const overlay = document.body.querySelector<HTMLElement>('.dialog-overlay')!
    document.body.querySelector<HTMLElement>('.dialog-panel')!.click()
    expect(wrapper.emitted('close')).toBeUndefined()
    overlay.click()
    // The dimmed layer under the toasts takes the clicks that pass beside the panel.
    document.body.querySelector<HTMLElement>('.dialog-backdrop')!.click()
    expect(wrapper.emitted('close')).toHaveLength(2)
    expect(document.body.querySelector('h2')!.textContent).toBe('Drukować ponownie?')
    wrapper.unmount()
  })

  it('shows nothing while closed', () => {
    const wrapper = dialog(false)
    expect(document.body.querySelector('.dialog-overlay')).toBeNull()
    wrapper.unmount()
  })
})
