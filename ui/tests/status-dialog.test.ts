import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import BatchStatusDialog from '@/components/orders/details/BatchStatusDialog.vue'
import StatusChangeDialog from '@/components/orders/details/StatusChangeDialog.vue'
import { i18n } from '@/i18n'
import { useOrdersStore } from '@/stores/orders'
import { useUiStore } from '@/stores/ui'
import type { OrderView } from '@/types'
import { deferred, flush, installFakeShell, type FakeShell } from './support/fakeShell'
import { makeOrder } from './support/orders'

let shell: FakeShell
let pinia: ReturnType<typeof createPinia>

const paidOrder = makeOrder('77')

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  shell = installFakeShell().on('list_orders', () => ({ orders: [], total: 0 }))
  useOrdersStore().statuses = [
    { key: 'paid', value: 'Paid' },
    { key: 'in_progress', value: 'In progress' },
    { key: 'sent', value: 'Sent' },
  ]
})

afterEach(() => {
  document.body.innerHTML = ''
})

const dialog = () => document.body.querySelector<HTMLElement>('[role="dialog"]')
const toasts = () => useUiStore().toasts.map((toast) => [toast.kind, toast.message])
const button = (selector: string) => document.body.querySelector<HTMLButtonElement>(selector)!

async function click(selector: string) {
  button(selector).click()
  await flush()
}

describe('StatusChangeDialog', () => {
  function open(order: OrderView | null = paidOrder) {
    return mount(StatusChangeDialog, {
      props: { order, open: true },
      global: { plugins: [pinia, i18n] },
      attachTo: document.body,
    })
  }
  const select = () => document.body.querySelector<HTMLSelectElement>('.status-select')!
  async function choose(key: string) {
    select().value = key
    select().dispatchEvent(new Event('change'))
    await flush()
  }

  it('starts with the current status, lists the store statuses and keeps confirm off until another is chosen', async () => {
    const wrapper = open()
    await flush()
    expect(dialog()!.querySelector('h2')!.textContent).toBe('Change status — ZAM-77')
    expect([...select().options].map((o) => [o.value, o.text])).toEqual([
      ['paid', 'Paid'],
      ['in_progress', 'In progress'],
      ['sent', 'Sent'],
    ])
    expect(select().value).toBe('paid')
    expect(button('.status-confirm').disabled).toBe(true)
    await choose('sent')
    expect(button('.status-confirm').disabled).toBe(false)
    wrapper.unmount()
  })

  it('is not shown without an order', async () => {
    const wrapper = open(null)
    await flush()
    expect(dialog()).toBeNull()
    wrapper.unmount()
  })

  it('each opening resets the choice to the current status', async () => {
    const wrapper = open()
    await choose('sent')
    await wrapper.setProps({ open: false })
    await wrapper.setProps({ open: true })
    await flush()
    expect(select().value).toBe('paid')
    wrapper.unmount()
  })

  it('sends the change, toasts, waits for the page reload and only then closes', async () => {
    const reload = deferred<{ orders: OrderView[]; total: number }>()
    const change = deferred<null>()
    shell.on('set_order_status', () => change.promise).on('list_orders', () => reload.promise)
    const wrapper = open()
    await choose('sent')
    await click('.status-confirm')

    expect(shell.calls.find((c) => c.cmd === 'set_order_status')?.args).toEqual({ orderId: '77', status: 'sent' })
    expect(button('.status-confirm').disabled).toBe(true)
    expect(button('.status-confirm').querySelector('.spinner')).not.toBeNull()

    change.resolve(null)
    await flush()
    expect(toasts()).toEqual([['success', 'Order status updated.']])
    expect(shell.commands()).toEqual(['set_order_status', 'list_orders'])
    expect(wrapper.emitted('close')).toBeUndefined()

    reload.resolve({ orders: [], total: 0 })
    await flush()
    expect(wrapper.emitted('close')).toHaveLength(1)
    wrapper.unmount()
  })

  it.each([
    ['the command', 'set_order_status', ['error', 'Nie można zmienić statusu.']],
    ['the reload', 'list_orders', ['success', 'Order status updated.'], ['error', 'Nie można zmienić statusu.']],
  ])('a failure of %s shows the message and keeps the dialog open with the choice', async (_, failing, ...expected) => {
    shell
      .on('set_order_status', () => null)
      .on(failing, () => {
        throw { code: 'api', message: 'Nie można zmienić statusu.' }
      })
    const wrapper = open()
    await choose('sent')
    await click('.status-confirm')
    expect(toasts()).toEqual(expected)
    expect(wrapper.emitted('close')).toBeUndefined()
    expect(select().value).toBe('sent')
    expect(button('.status-confirm').disabled).toBe(false)
    wrapper.unmount()
  })

  it('cancel and the backdrop close it without sending anything', async () => {
    const wrapper = open()
    await flush()
    await click('.status-cancel')
    document.body.querySelector<HTMLElement>('.dialog-overlay')!.click()
    await flush()
    expect(wrapper.emitted('close')).toHaveLength(2)
    expect(shell.commands()).toEqual([])
    wrapper.unmount()
  })
})

describe('BatchStatusDialog', () => {
  function open(orderIds: string[]) {
    return mount(BatchStatusDialog, {
      props: { orderIds, open: true },
      global: { plugins: [pinia, i18n] },
      attachTo: document.body,
    })
  }
  const options = () => [...document.body.querySelectorAll<HTMLButtonElement>('.batch-status-option')]
  async function choose(label: string) {
    options()
      .find((o) => o.textContent!.trim() === label)!
      .click()
    await flush()
  }

  it.each([
    ['en', ['a'], 'Change order status', 'Change status (1)'],
    ['en', ['a', 'b', 'c', 'd', 'e'], 'Change the status of 5 orders', 'Change status (5)'],
    ['pl', ['a'], 'Zmień status zamówienia', 'Zmień status (1)'],
    ['pl', ['a', 'b'], 'Zmień status zamówień (2)', 'Zmień status (2)'],
  ] as const)('in %s, %j gives the title %j', async (locale, ids, title, confirm) => {
    i18n.global.locale.value = locale
    const wrapper = open([...ids])
    await flush()
    expect(dialog()!.querySelector('h2')!.textContent).toBe(title)
    expect(button('.batch-confirm').textContent!.trim()).toBe(confirm)
    wrapper.unmount()
  })

  it('lists the statuses, marks the chosen one, and reopening clears the choice', async () => {
    const wrapper = open(['a', 'b'])
    await flush()
    expect(options().map((o) => o.textContent!.trim())).toEqual(['Paid', 'In progress', 'Sent'])
    expect(button('.batch-confirm').disabled).toBe(true)
    await choose('Sent')
    expect(options().map((o) => o.getAttribute('aria-checked'))).toEqual(['false', 'false', 'true'])
    expect(button('.batch-confirm').disabled).toBe(false)
    await wrapper.setProps({ open: false })
    await wrapper.setProps({ open: true })
    await flush()
    expect(options().every((o) => o.getAttribute('aria-checked') === 'false')).toBe(true)
    expect(button('.batch-confirm').disabled).toBe(true)
    wrapper.unmount()
  })

  it.each([
    ['en', { changed: 3, skippedSame: 1, failed: 0 }, ['success', 'Updated the status of 4 orders.']],
    ['en', { changed: 0, skippedSame: 1, failed: 0 }, ['success', 'Order status updated.']],
    ['en', { changed: 0, skippedSame: 0, failed: 0 }, ['success', 'Updated the status of 0 orders.']],
    [
      'en',
      { changed: 2, skippedSame: 0, failed: 1 },
      ['error', 'Updated 2 of 3 orders — the remaining changes failed.'],
    ],
    [
      'pl',
      { changed: 1, skippedSame: 0, failed: 2 },
      ['error', 'Zmieniono status dla 1 z 3 zamówień — pozostałe zmiany się nie powiodły.'],
    ],
    [
      'pl',
      { changed: 1, skippedSame: 1, failed: 2 },
      ['error', 'Zmieniono statusy dla 2 z 4 zamówień — pozostałe zmiany się nie powiodły.'],
    ],
    ['en', { changed: 0, skippedSame: 0, failed: 4 }, ['error', "Couldn't update the order statuses."]],
  ] as const)(
    'in %s the answer %j shows %j, clears the selection, reloads and closes',
    async (locale, answer, toast) => {
      i18n.global.locale.value = locale
      const ids = ['a', 'b', 'c', 'd']
      shell.on('set_orders_status', () => answer)
      const store = useOrdersStore()
      store.selectMany([...ids, 'z'], true)
      const wrapper = open(ids)
      await choose('In progress')
      await click('.batch-confirm')

      expect(shell.calls.find((c) => c.cmd === 'set_orders_status')?.args).toEqual({
        orderIds: ids,
        status: 'in_progress',
      })
      expect(toasts()).toEqual([toast])
      expect(store.selection.size).toBe(0)
      expect(shell.commands()).toEqual(['set_orders_status', 'list_orders'])
      expect(wrapper.emitted('close')).toHaveLength(1)
      wrapper.unmount()
    },
  )

  it('a refused command shows its message, keeps the selection and stays open for another try', async () => {
    shell.on('set_orders_status', () => {
      throw { code: 'api', message: 'Maksymalnie 30 zamówień.' }
    })
    const store = useOrdersStore()
    store.selectMany(['a', 'b'], true)
    const wrapper = open(['a', 'b'])
    await choose('Sent')
    await click('.batch-confirm')
    expect(toasts()).toEqual([['error', 'Maksymalnie 30 zamówień.']])
    expect([...store.selection]).toEqual(['a', 'b'])
    expect(shell.commands()).toEqual(['set_orders_status'])
    expect(wrapper.emitted('close')).toBeUndefined()
    expect(button('.batch-confirm').disabled).toBe(false)
    wrapper.unmount()
  })

  it('a failed reload after the change is shown and the dialog stays open', async () => {
    shell
      .on('set_orders_status', () => ({ changed: 2, skippedSame: 0, failed: 0 }))
      .on('list_orders', () => {
        throw 'list_orders: brak połączenia'
      })
    const wrapper = open(['a', 'b'])
    await choose('Sent')
    await click('.batch-confirm')
    expect(toasts()).toEqual([
      ['success', 'Updated the status of 2 orders.'],
      ['error', 'list_orders: brak połączenia'],
    ])
    expect(wrapper.emitted('close')).toBeUndefined()
    wrapper.unmount()
  })

  it('a second click while the change runs sends nothing more', async () => {
    const answer = deferred<{ changed: number; skippedSame: number; failed: number }>()
    shell.on('set_orders_status', () => answer.promise)
    const wrapper = open(['a'])
    await choose('Sent')
    await click('.batch-confirm')
    expect(button('.batch-confirm').disabled).toBe(true)
    expect(button('.batch-confirm').querySelector('.spinner')).not.toBeNull()
    button('.batch-confirm').dispatchEvent(new MouseEvent('click'))
    answer.resolve({ changed: 1, skippedSame: 0, failed: 0 })
    await flush()
    expect(shell.commands().filter((c) => c === 'set_orders_status')).toHaveLength(1)
    wrapper.unmount()
  })
})
