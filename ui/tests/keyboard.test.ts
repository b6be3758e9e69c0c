import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import BaseDialog from '@/components/BaseDialog.vue'
import ToastHost from '@/components/ToastHost.vue'
import StatusInlineMenu from '@/components/orders/cells/StatusInlineMenu.vue'
import OrderDetailDrawer from '@/components/orders/details/OrderDetailDrawer.vue'
import { i18n } from '@/i18n'
import { useOrdersStore } from '@/stores/orders'
import { useUiStore } from '@/stores/ui'
import { flush, installFakeShell } from './support/fakeShell'
import { makeFile, makeOrder } from './support/orders'

let pinia: ReturnType<typeof createPinia>

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  installFakeShell().on('list_orders', () => ({ orders: [], total: 0 }))
})

afterEach(() => {
  document.body.innerHTML = ''
})

const $ = (selector: string) => document.body.querySelector<HTMLElement>(selector)

function press(key: string, shiftKey = false, init: KeyboardEventInit = {}) {
  const event = new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true, ...init })
  ;(document.activeElement ?? document.body).dispatchEvent(event)
  return event
}

/** A page with a button of its own and a dialog holding a field and two action buttons. */
const Page = defineComponent({
  props: { initiallyOpen: { type: Boolean, default: false } },
  setup(props) {
    const open = ref(props.initiallyOpen)
    const closes = ref(0)
    const close = () => {
      closes.value++
      open.value = false
    }
    return () => [
      h('button', { class: 'opener', onClick: () => (open.value = true) }, 'open'),
      h(
        BaseDialog,
        { open: open.value, title: 'Question', onClose: close },
        {
          default: () => h('input', { class: 'field' }),
          actions: () => [h('button', { class: 'first' }, 'No'), h('button', { class: 'last' }, 'Yes')],
        },
      ),
      h('span', { class: 'closes' }, String(closes.value)),
    ]
  },
})

function page(initiallyOpen = false) {
  return mount(Page, { props: { initiallyOpen }, global: { plugins: [pinia, i18n] }, attachTo: document.body })
}

describe('a dialog takes the keyboard', () => {
  it('takes the focus when it opens, and gives it back to what had it when it closes', async () => {
    page()
    $('.opener')!.focus()
    $('.opener')!.click()
    await flush()
    expect(document.activeElement).toBe($('.field'))
    press('Escape')
    await flush()
    expect($('.dialog-panel')).toBeNull()
    expect(document.activeElement).toBe($('.opener'))
  })

  it('Escape asks it to close once; a closed dialog leaves Escape alone', async () => {
    page(true)
    await flush()
    expect(press('Escape').defaultPrevented).toBe(true)
    await flush()
    expect($('.closes')!.textContent).toBe('1')
    expect(press('Escape').defaultPrevented).toBe(false)
    await flush()
    expect($('.closes')!.textContent).toBe('1')
  })

  it.each([
    ['Tab on the last control', '.last', false, '.field'],
    ['Shift+Tab on the first control', '.field', true, '.last'],
    ['Tab from outside the dialog', '.opener', false, '.field'],
    ['Shift+Tab from outside the dialog', '.opener', true, '.last'],
  ])('%s goes round inside it', async (_, from, shift, to) => {
    page(true)
    await flush()
    $(from)!.focus()
    expect(press('Tab', shift).defaultPrevented).toBe(true)
    expect(document.activeElement).toBe($(to))
  })

  // WebKitGTK names no key for Shift+Tab: only its code and key code tell it.
  it.each([
    ['on the first control', '.field', '.last'],
    ['from outside the dialog', '.opener', '.last'],
  ])('Shift+Tab as WebKitGTK sends it %s goes round inside it', async (_, from, to) => {
    page(true)
    await flush()
    $(from)!.focus()
    expect(press('Unidentified', true, { code: 'Tab', keyCode: 9 }).defaultPrevented).toBe(true)
    expect(document.activeElement).toBe($(to))
  })

  it('Tab between its own controls is left to the web view', async () => {
    page(true)
    await flush()
    $('.first')!.focus()
    expect(press('Tab').defaultPrevented).toBe(false)
    expect(press('Tab', true).defaultPrevented).toBe(false)
  })
})

describe('the drawer and the dialog over it', () => {
  it('Escape closes the dialog first, then the drawer', async () => {
    const order = makeOrder('5', { size: 1024, files: [makeFile('5', 0, { status: 'pending' })] })
    const wrapper = mount(OrderDetailDrawer, {
      props: { order },
      global: { plugins: [pinia, i18n] },
      attachTo: document.body,
    })
    await flush()
    // Opened from the keyboard: the button has the focus.
    $('.drawer-change-status')!.focus()
    $('.drawer-change-status')!.click()
    await flush()
    expect($('.status-select')).not.toBeNull()
    expect($('.dialog-panel')!.contains(document.activeElement)).toBe(true)

    press('Escape')
    await flush()
    expect($('.status-select')).toBeNull()
    expect(wrapper.emitted('close')).toBeUndefined()
    // The focus is back in the drawer, on the button that opened the dialog.
    expect(document.activeElement).toBe($('.drawer-change-status'))

    press('Escape')
    await flush()
    expect(wrapper.emitted('close')).toHaveLength(1)
  })
})

describe('the inline status menu takes the keyboard', () => {
  const entry = () => (document.activeElement as HTMLElement | null)?.dataset.key

  async function openMenu() {
    installFakeShell()
      .on('list_orders', () => ({ orders: [], total: 0 }))
      .on('set_order_status', () => null)
    useOrdersStore().statuses = ['active', 'paid', 'sent', 'done'].map((key) => ({ key, value: `Name of ${key}` }))
    mount(
      defineComponent(() => () => [
        h(StatusInlineMenu, { order: { id: 'o1', status: 'paid' } }),
        h('button', { class: 'after' }, 'next control of the row'),
      ]),
      { global: { plugins: [pinia, i18n] }, attachTo: document.body },
    )
    // Enter on the focused trigger clicks it.
    $('.status-trigger')!.focus()
    $('.status-trigger')!.click()
    await flush()
  }

  it('puts the focus on the current status when it opens', async () => {
    await openMenu()
    expect(entry()).toBe('paid')
  })

  it.each([
    ['ArrowDown', false, ['sent', 'done', 'active']],
    ['ArrowUp', false, ['active', 'done', 'sent']],
    ['Tab', false, ['sent', 'done', 'active']],
    ['Tab', true, ['active', 'done', 'sent']],
  ])('%s (shift %s) goes round its entries', async (key, shift, visited) => {
    await openMenu()
    const seen = []
    for (let i = 0; i < visited.length; i++) {
      const event = press(key, shift)
      // What the layer leaves to the web view, the web view does: the next control inside.
      if (!event.defaultPrevented) {
        const entries = [...document.querySelectorAll<HTMLElement>('.status-option')]
        entries[entries.indexOf(document.activeElement as HTMLElement) + (shift ? -1 : 1)]!.focus()
      }
      seen.push(entry())
    }
    expect(seen).toEqual(visited)
    expect($('.status-menu-list')).not.toBeNull()
  })

  it('Escape closes it and gives the focus back to the trigger', async () => {
    await openMenu()
    press('ArrowDown')
    expect(press('Escape').defaultPrevented).toBe(true)
    await flush()
    expect($('.status-menu-list')).toBeNull()
    expect(document.activeElement).toBe($('.status-trigger'))
  })

  it('a chosen entry closes it with the focus back on the trigger', async () => {
    await openMenu()
    $('.status-option[data-key="active"]')!.focus()
    $('.status-option[data-key="active"]')!.click()
    await flush()
    expect($('.status-menu-list')).toBeNull()
    expect(document.activeElement).toBe($('.status-trigger'))
  })
})

describe('the focus stays in its layer when the control that has it goes', () => {
  it("the drawer's download button, pressed, leaves the focus on the drawer's nearest control", async () => {
    const order = makeOrder('5', { size: 1024, files: [makeFile('5', 0, { status: 'pending' })] })
    const queued = makeOrder('5', {
      size: 1024,
      downloadState: 'queued',
      files: [makeFile('5', 0, { status: 'queued' })],
    })
    installFakeShell()
      .on('list_orders', () => ({ orders: [], total: 0 }))
      .on('enqueue_downloads', () => ({ enqueued: ['5'], skippedActive: [], skippedDownloaded: [] }))
    useOrdersStore().orders = [order]
    mount(OrderDetailDrawer, { props: { order }, global: { plugins: [pinia, i18n] }, attachTo: document.body })
    await flush()
    $('.drawer-download')!.focus()
    $('.drawer-download')!.click()
    await flush()
    // The page read again after the queueing shows the order queued.
    useOrdersStore().orders = [queued]
    await flush()
    expect($('.drawer-download')).toBeNull()
    expect(document.activeElement).toBe($('.drawer-change-status'))
  })

  it("a toast's close button: the focus goes to the next toast, and with none left back where it came from", async () => {
    mount(
      defineComponent(() => () => [h('button', { class: 'page-button' }, 'page'), h(ToastHost)]),
      { global: { plugins: [pinia, i18n] }, attachTo: document.body },
    )
    const ui = useUiStore()
    ui.toast('info', 'one')
    ui.toast('error', 'two')
    await flush()
    $('.page-button')!.focus()
    const closes = () => [...document.querySelectorAll<HTMLElement>('.toast-close')]
    closes()[0]!.focus()
    closes()[0]!.click()
    await flush()
    expect(closes()).toHaveLength(1)
    expect(document.activeElement).toBe(closes()[0])
    // The last toast goes by its timer.
    ui.dismiss(ui.toasts[0]!.id)
    await flush()
    expect(closes()).toHaveLength(0)
    expect(document.activeElement).toBe($('.page-button'))
  })
})
