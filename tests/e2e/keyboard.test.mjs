// The keyboard in the real window, pressed as an operator does: Shift+Tab goes round inside the
// open dialog and the drawer; the inline status menu takes the keys; a control that goes with the
// focus hands it on inside its layer. Screenshots go to e2e-screenshots.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { By, Key } from 'selenium-webdriver'
import {
  bridge,
  clickInView,
  dialogSettled,
  saveScreenshot,
  freshOrderList,
  signOutAndQuit,
  startWithPausedQueue,
  tickRows,
  storedPage,
  waitFor,
  waitForDrawer,
} from './helpers.mjs'

// Asked of the page at once (a missing element would hold `findElements` for the implicit wait).
const present = (driver, css) => driver.executeScript('return document.querySelector(arguments[0]) !== null', css)

const pressKeys = (driver, ...keys) =>
  driver
    .actions()
    .sendKeys(...keys)
    .perform()

/** Shift+Tab as WebDriver sends it: WebKitGTK names no key for it, only its code. */
const shiftTab = (driver) => driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform()

/** What has the focus: its first class and text, and whether it lies inside `css`. */
const focusNow = (driver, css) =>
  driver.executeScript(
    `const active = document.activeElement;
     return {
       inside: !!document.querySelector(arguments[0])?.contains(active),
       what: active ? active.tagName.toLowerCase() + '.' + String(active.className).split(' ')[0] + ' "' + (active.textContent ?? '').trim().slice(0, 30) + '"' : null,
     };`,
    css,
  )

const row = (id, css) => `tr[data-order-id="${id}"] ${css}`

/**
 * Presses Tab round the controls of `css` once and then Shift+Tab as often: every stop lies inside,
 * and Shift+Tab visits the stops of Tab backwards.
 */
async function goRound(driver, css, where) {
  const count = await driver.executeScript(
    `return [...document.querySelector(arguments[0]).querySelectorAll('button:not([disabled]), select, input, a[href]')].length`,
    css,
  )
  const forwards = []
  for (let press = 0; press < count; press++) {
    await pressKeys(driver, Key.TAB)
    const focus = await focusNow(driver, css)
    assert.ok(focus.inside, `${where}: after ${press + 1} presses of Tab the focus is on ${focus.what}`)
    forwards.push(focus.what)
  }
  const backwards = []
  for (let press = 0; press < count + 2; press++) {
    await shiftTab(driver)
    const focus = await focusNow(driver, css)
    assert.ok(focus.inside, `${where}: after ${press + 1} presses of Shift+Tab the focus is on ${focus.what}`)
    backwards.push(focus.what)
  }
  // Tab ended where it started; from there Shift+Tab visits the stops of Tab backwards, round and round.
  const expected = backwards.map((_, press) => forwards[(((count - press - 2) % count) + count) % count])
  assert.deepEqual(backwards, expected, where)
}

describe('the keyboard', () => {
  let webdriver
  let driver
  // Orders of the first page, none queued, downloaded or printed here: free to tick and open.
  let free = []
  let lpFails

  before(async () => {
    ;({ driver, webdriver, lpFails, free } = await startWithPausedQueue('keyboard'))
    await freshOrderList(driver)
  })

  after(async () => {
    if (driver) await bridge(driver, 'resume_queue').catch(() => {})
    await signOutAndQuit(driver, webdriver)
  })

  test('Shift+Tab goes round inside the batch status dialog, the reprint question and the drawer', async () => {
    await freshOrderList(driver)
    // The batch status dialog over two ticked orders.
    await tickRows(driver, free.slice(0, 2))
    await driver.findElement(By.css('.selection-bar .batch-status')).click()
    await waitFor(() => dialogSettled(driver), {
      what: 'the batch status dialog',
    })
    await goRound(driver, '.dialog-panel', 'the batch status dialog')
    // What the operator saw: two Shift+Tab and Enter acted on the page behind the dialog.
    await shiftTab(driver)
    await shiftTab(driver)
    assert.ok((await focusNow(driver, '.dialog-panel')).inside)
    await saveScreenshot(driver, 'keyboard-batch-status-shift-tab')
    await driver.findElement(By.css('.batch-cancel')).click()
    await waitFor(async () => !(await present(driver, '.dialog-panel')), {
      what: 'the dialog to close',
    })
    assert.match(await driver.findElement(By.css('.selection-bar .batch-status')).getText(), /\(2\)/)
    await driver.findElement(By.css('.selection-bar .clear-selection')).click()

    // The reprint question of a row whose card is printed.
    assert.equal(
      (
        await bridge(driver, 'print_cards', {
          orderIds: [free[3]],
          force: false,
        })
      ).ok,
      true,
    )
    await waitFor(async () => (await storedPage(driver, 1)).find((o) => o.id === free[3])?.cardPrintedAt, {
      what: 'the card printed',
    })
    await freshOrderList(driver)
    await clickInView(driver, row(free[3], '.print-card'))
    await waitFor(() => dialogSettled(driver), {
      what: 'the reprint question',
    })
    await goRound(driver, '.dialog-panel', 'the reprint question')
    await driver.findElement(By.css('.reprint-cancel')).click()
    await waitFor(async () => !(await present(driver, '.dialog-panel')), {
      what: 'the question to close',
    })

    // The drawer.
    await clickInView(driver, row(free[2], '.order-name'))
    await waitForDrawer(driver)
    await goRound(driver, '.drawer-panel', 'the drawer')
    await saveScreenshot(driver, 'keyboard-drawer-shift-tab')
    await pressKeys(driver, Key.ESCAPE)
    await waitFor(async () => !(await present(driver, '.drawer-panel')), {
      what: 'the drawer to close',
    })
  })

  test('the inline status menu takes the keys: in on opening, arrows and Tab through it, Escape back out', async () => {
    for (const locale of ['pl', 'en']) {
      assert.equal((await bridge(driver, 'update_settings', { patch: { locale } })).ok, true)
      await freshOrderList(driver)
      const trigger = await driver.findElement(By.css(row(free[0], '.status-trigger')))
      await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' }); arguments[0].focus()`, trigger)
      await pressKeys(driver, Key.ENTER)
      await waitFor(() => present(driver, '.status-menu-list'), {
        what: 'the status menu',
      })
      const entry = () =>
        driver.executeScript(
          `const a = document.activeElement; return a.closest('.status-menu-list') ? a.dataset.key : 'outside: ' + a.tagName + '.' + a.className`,
        )
      const keys = await driver.executeScript(
        `return [...document.querySelectorAll('.status-menu-list .status-option')].map((e) => e.dataset.key)`,
      )
      const current = await driver.executeScript(
        `return document.querySelector('.status-menu-list [data-current]')?.dataset.key`,
      )
      await waitFor(async () => (await entry()) === current, {
        what: 'the focus on the current status',
      })
      // Faded in: before its transition starts the menu is still transparent, with no animation yet.
      await waitFor(
        () =>
          driver.executeScript(
            `const menu = document.querySelector('.status-menu-list');
             return menu.getAnimations().length === 0 && getComputedStyle(menu).opacity === '1' && getComputedStyle(menu).transform === 'none'`,
          ),
        { what: 'the menu to fade in' },
      )
      await saveScreenshot(driver, `keyboard-status-menu-${locale}`)
      const at = keys.indexOf(current)
      const next = (step) => keys[(at + step + keys.length) % keys.length]
      await pressKeys(driver, Key.ARROW_DOWN)
      assert.equal(await entry(), next(1), `${locale}: Arrow down`)
      await pressKeys(driver, Key.ARROW_UP, Key.ARROW_UP)
      assert.equal(await entry(), next(-1), `${locale}: Arrow up twice`)
      await pressKeys(driver, Key.TAB)
      assert.equal(await entry(), next(0), `${locale}: Tab`)
      await shiftTab(driver)
      assert.equal(await entry(), next(-1), `${locale}: Shift+Tab`)
      // Round the whole menu and past its end, never out of it.
      for (let press = 0; press < keys.length + 1; press++) await pressKeys(driver, Key.TAB)
      assert.equal(await entry(), next(0), `${locale}: Tab round the menu`)
      await pressKeys(driver, Key.ESCAPE)
      await waitFor(async () => !(await present(driver, '.status-menu-list')), {
        what: 'Escape to close the menu',
      })
      assert.equal(
        await driver.executeScript(`return document.activeElement === arguments[0]`, trigger),
        true,
        `${locale}: the focus back on the trigger`,
      )
    }
    assert.equal((await bridge(driver, 'update_settings', { patch: { locale: 'pl' } })).ok, true)
  })

  test("a control that goes with the focus hands it on inside its layer: a row's download, the drawer's, a toast's close", async () => {
    await freshOrderList(driver)
    // The row's download button gives way to "queued" (the queue is paused): the next control of the row.
    const rowDownload = await driver.findElement(By.css(row(free[0], '.download-cell button')))
    await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' }); arguments[0].focus()`, rowDownload)
    await pressKeys(driver, Key.ENTER)
    await waitFor(async () => !(await present(driver, row(free[0], '.download-cell button'))), {
      what: "the row's download button to go",
    })
    const inRow = await waitFor(
      async () => {
        const focus = await focusNow(driver, `tr[data-order-id="${free[0]}"]`)
        return focus.inside && focus
      },
      { what: 'the focus in the row' },
    ).catch(async () => focusNow(driver, `tr[data-order-id="${free[0]}"]`))
    assert.ok(inRow.inside, `after the row's download button went the focus is on ${inRow.what}`)
    assert.match(inRow.what, /^button\./)

    await freshOrderList(driver)
    await clickInView(driver, row(free[1], '.order-name'))
    await waitForDrawer(driver)
    const download = await driver.findElement(By.css('.drawer-download'))
    await driver.executeScript(`arguments[0].focus()`, download)
    await pressKeys(driver, Key.ENTER)
    await waitFor(async () => !(await present(driver, '.drawer-download')), {
      what: 'the download button to go',
    })
    // The order is queued (the queue is paused): the drawer keeps the keyboard.
    const inDrawer = await waitFor(
      async () => {
        const focus = await focusNow(driver, '.drawer-panel')
        return focus.inside && focus
      },
      { what: 'the focus in the drawer' },
    ).catch(async () => focusNow(driver, '.drawer-panel'))
    assert.ok(inDrawer.inside, `after the download button went the focus is on ${inDrawer.what}`)
    assert.match(inDrawer.what, /^button\./)
    await pressKeys(driver, Key.ESCAPE)
    await waitFor(async () => !(await present(driver, '.drawer-panel')), {
      what: 'the drawer to close',
    })

    // Two toasts: a card sent and one refused.
    fs.writeFileSync(lpFails, '')
    try {
      await clickInView(driver, row(free[2], '.print-card'))
      await waitFor(() => driver.executeScript(`return document.querySelectorAll('.toast').length >= 2`), {
        what: 'two toasts',
      })
    } finally {
      fs.rmSync(lpFails, { force: true })
    }
    const printButton = await driver.findElement(By.css(row(free[2], '.print-card')))
    await driver.executeScript(`arguments[0].focus(); document.querySelector('.toast-close').focus()`, printButton)
    const count = await driver.executeScript(`return document.querySelectorAll('.toast').length`)
    for (let left = count - 1; left >= 0; left--) {
      await pressKeys(driver, Key.ENTER)
      await waitFor(
        async () => (await driver.executeScript(`return document.querySelectorAll('.toast').length`)) === left,
        {
          what: `${left} toasts left`,
        },
      )
      const focus = await focusNow(driver, '.toast')
      if (left > 0) assert.match(focus.what, /^button\.toast-close/, `${left} toasts left`)
      else {
        assert.equal(
          await driver.executeScript(`return document.activeElement === arguments[0]`, printButton),
          true,
          `none left: ${focus.what}`,
        )
      }
    }
  })
})
