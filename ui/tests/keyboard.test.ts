import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import BaseDialog from '@/components/BaseDialog.vue'
import OrderDetailDrawer from '@/components/orders/details/OrderDetailDrawer.vue'
import { i18n } from '@/i18n'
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

function press(key: string, shiftKey = false) {
  const event = new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true })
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
