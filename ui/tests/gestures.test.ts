import { beforeAll, describe, expect, it } from 'vitest'
import { installGestureGuards } from '@/gestures'

beforeAll(() => {
  installGestureGuards(document)
  document.body.innerHTML = `
    <div id="plain"><span id="label">Zamówienia</span></div>
    <input id="field" />
    <textarea id="notes"></textarea>
    <div contenteditable="true"><b id="editable">x</b></div>
    <div data-selectable><span id="order-name">ZAM-1</span></div>`
})

/** Whether the page let the web view act on the event. */
function allowed(target: Element, event: Event): boolean {
  return target.dispatchEvent(event)
}

describe('gesture guards', () => {
  it.each([
    ['#label', false],
    ['#plain', false],
    ['#field', true],
    ['#notes', true],
    ['#editable', true],
    ['#order-name', true],
  ])('context menu on %s allowed: %s', (selector, expected) => {
    const target = document.querySelector(selector)!
    expect(allowed(target, new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))).toBe(expected)
  })

  it.each([
    [0, true],
    [2, true],
    [3, false],
    [4, false],
  ])('mouse button %s released: default kept %s', (button, expected) => {
    const event = new MouseEvent('mouseup', { bubbles: true, cancelable: true, button })
    expect(allowed(document.querySelector('#plain')!, event)).toBe(expected)
  })

  it.each([
    [{ key: 'F5' }, false],
    [{ key: 'r', ctrlKey: true }, false],
    [{ key: 'R', ctrlKey: true, shiftKey: true }, false],
    [{ key: 'r', metaKey: true }, false],
    [{ key: 'r' }, true],
    [{ key: 'a', ctrlKey: true }, true],
  ])('key %j: default kept %s', (init, expected) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
    expect(allowed(document.querySelector('#field')!, event)).toBe(expected)
  })
})
