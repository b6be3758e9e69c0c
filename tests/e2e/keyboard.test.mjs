// The keyboard and the toasts in the real window, pressed as an operator does: Shift+Tab goes
// round inside the open dialog and the drawer; the inline status menu takes the keys; a control
// that goes with the focus hands it on inside its layer; toasts keep off the bars' buttons; the
// order rows stay in sight beside an open queue panel. Screenshots go to e2e-screenshots.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { By, Key } from 'selenium-webdriver'
import {
  bridge,
  clickInView,
  dialogSettled,
  endPrograms,
  LOGIN,
  openApp,
  ownFoldersEnv,
  PASSWORD,
  saveScreenshot,
  setPageSize,
  signOutAndQuit,
  startDriver,
  storedPage,
  waitFor,
  waitForDrawer,
  work,
  writePrintTools,
} from './helpers.mjs'

const PRINTER = 'Biuro_PDF'
const downloads = `${work}/keyboard-downloads`
// Stand-ins for the system's print commands, found first on the program's PATH.
const tools = `${work}/keyboard-tools`
const lpFails = `${tools}/lp-fails`
const SIZES = [
  [1200, 800],
  [960, 640],
]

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

async function showOrders(driver) {
  await waitFor(
    () =>
      driver.executeScript(
        `return location.pathname === '/' && document.querySelectorAll('tr[data-order-id]').length > 0 && document.fonts.status === 'loaded'`,
      ),
    { timeout: 30000, what: 'the order list' },
  )
}

/** A fresh order list at the top of the page: whatever an earlier test left open goes with the reload. */
async function freshOrders(driver) {
  await driver.navigate().refresh()
  await showOrders(driver)
}

const row = (id, css) => `tr[data-order-id="${id}"] ${css}`

async function tick(driver, ids) {
  for (const id of ids) await clickInView(driver, row(id, '.row-tick'))
  await waitFor(() => present(driver, '.selection-bar'), {
    what: 'the selection bar',
  })
}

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

/** The toasts' boxes, and per control of the bars (selection, activity) what the window shows at its centre. */
const toastsAndBars = (driver) =>
  driver.executeScript(`
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const controls = [...document.querySelectorAll('.selection-bar button, .activity-toggle, .queue-panel button')];
    return {
      toasts: [...document.querySelectorAll('.toast')].map(box),
      controls: controls.map((control) => {
        const b = box(control);
        const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
        return {
          name: control.className.split(' ')[0] + ' "' + control.textContent.trim().slice(0, 30) + '"',
          box: b,
          hit: hit === null ? null : control.contains(hit) ? 'itself' : (hit.closest('.toast') ? 'a toast' : String(hit.className?.baseVal ?? hit.className)),
        };
      }),
    };`)

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom

/**
 * At least `count` toasts, all standing still: before its enter transition starts a toast is
 * still transparent, with no animation yet.
 */
const toastsSettled = (driver, count) =>
  driver.executeScript(
    `const toasts = [...document.querySelectorAll('.toast')];
     return toasts.length >= arguments[0] && !document.getAnimations().some((a) => a.effect?.target?.closest?.('.toast')) &&
       toasts.every((t) => getComputedStyle(t).opacity === '1' && getComputedStyle(t).transform === 'none');`,
    count,
  )

describe('the keyboard and the toasts', () => {
  let webdriver
  let driver
  // Orders of the first page, none queued or downloaded here: free for the tests to tick and open.
  let free = []

  before(async () => {
    fs.mkdirSync(downloads, { recursive: true })
    writePrintTools(tools, {
      printer: PRINTER,
      fails: lpFails,
      refusal: 'lp: drukarka odmówiła',
    })
    await endPrograms()
    // Folders of its own: the queue held here stays out of the other files' way.
    webdriver = await startDriver({
      env: ownFoldersEnv(`${work}/keyboard-xdg`, tools),
    })
    driver = await openApp(webdriver.url)
    const login = await bridge(driver, 'login', {
      login: LOGIN,
      password: PASSWORD,
    })
    assert.equal(login.ok, true, JSON.stringify(login))
    const saved = await bridge(driver, 'update_settings', {
      patch: {
        theme: 'light',
        locale: 'pl',
        downloadFolder: downloads,
        printerName: PRINTER,
        printingEnabled: true,
        autoPrint: false,
        autoDownload: false,
        selectedLicenses: [],
      },
    })
    assert.equal(saved.ok, true, JSON.stringify(saved))
    // A paused queue holding files of the second and third pages: the activity bar shows, and
    // nothing downloads.
    assert.equal((await bridge(driver, 'pause_queue')).ok, true)
    const later = [...(await storedPage(driver, 2)), ...(await storedPage(driver, 3))].filter(
      (order) => order.size > 0 && !order.expired,
    )
    const queued = await bridge(driver, 'enqueue_downloads', {
      orderIds: later.map((o) => o.id),
      force: true,
    })
    assert.equal(queued.ok, true, JSON.stringify(queued))
    const items = await bridge(driver, 'get_queue_state')
    assert.ok(items.value.items.length >= 10, `${items.value.items.length} files queued`)
    free = (await storedPage(driver, 1))
      .filter((o) => o.size > 0 && !o.expired && o.downloadState === 'none' && !o.cardPrintedAt)
      .map((o) => o.id)
    assert.ok(free.length >= 4, `free orders on the first page: ${free}`)
    await setPageSize(driver, 1200, 800)
    await freshOrders(driver)
  })

  after(async () => {
    if (driver) await bridge(driver, 'resume_queue').catch(() => {})
    await signOutAndQuit(driver, webdriver)
  })

  test('Shift+Tab goes round inside the batch status dialog, the reprint question and the drawer', async () => {
    await freshOrders(driver)
    // The batch status dialog over two ticked orders.
    await tick(driver, free.slice(0, 2))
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
    await freshOrders(driver)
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
      await freshOrders(driver)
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
        timeout: 2000,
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
        timeout: 2000,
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

  test("a control that goes with the focus hands it on inside its layer: the drawer's download, a toast's close", async () => {
    await freshOrders(driver)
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
      { timeout: 2000, what: 'the focus in the drawer' },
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
      await waitFor(() => toastsSettled(driver, 2), { what: 'two toasts' })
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

  test('toasts keep off the buttons of the selection bar and the activity bar, at both sizes and in both languages', async () => {
    for (const locale of ['pl', 'en']) {
      assert.equal((await bridge(driver, 'update_settings', { patch: { locale } })).ok, true)
      await freshOrders(driver)
      for (const [width, height] of SIZES) {
        await setPageSize(driver, width, height)
        for (const ticked of [2, 0]) {
          const where = `${locale}, ${width}x${height}, ${ticked} ticked`
          if (ticked) await tick(driver, free.slice(0, ticked))
          // A card sent and one refused (an error stays its full time).
          fs.writeFileSync(lpFails, '')
          try {
            await clickInView(driver, row(free[2], '.print-card'))
            await waitFor(() => toastsSettled(driver, 2), {
              what: `two toasts, ${where}`,
            })
          } finally {
            fs.rmSync(lpFails, { force: true })
          }
          const shown = await toastsAndBars(driver)
          assert.ok(shown.controls.length >= (ticked ? 4 : 1), `${where}: ${JSON.stringify(shown.controls)}`)
          for (const control of shown.controls) {
            assert.equal(control.hit, 'itself', `${where}: ${control.name} under ${control.hit}`)
            for (const toast of shown.toasts) {
              assert.ok(
                !overlaps(toast, control.box),
                `${where}: a toast ${JSON.stringify(toast)} over ${control.name}`,
              )
            }
          }
          await saveScreenshot(driver, `keyboard-toasts-${locale}-${width}-${ticked}-ticked`)
          for (const close of await driver.findElements(By.css('.toast-close'))) await close.click().catch(() => {})
          await waitFor(async () => !(await present(driver, '.toast')), {
            what: 'the toasts to go',
          })
          if (ticked) await driver.findElement(By.css('.selection-bar .clear-selection')).click()
        }
      }
    }
    assert.equal((await bridge(driver, 'update_settings', { patch: { locale: 'pl' } })).ok, true)
    await setPageSize(driver, 1200, 800)
  })

  test('at least three order rows stay in sight beside the open queue panel with ten files', async () => {
    for (const locale of ['pl', 'en']) {
      assert.equal((await bridge(driver, 'update_settings', { patch: { locale } })).ok, true)
      await freshOrders(driver)
      for (const [width, height] of SIZES) {
        await setPageSize(driver, width, height)
        const toggle = await driver.findElement(By.css('.activity-toggle'))
        if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click()
        await waitFor(() => present(driver, '.queue-panel'), {
          what: 'the queue panel',
        })
        const seen = await driver.executeScript(`
          window.scrollTo(0, 0);
          const items = document.querySelectorAll('.queue-panel .item-status').length;
          const rows = [...document.querySelectorAll('tr[data-order-id]')].filter((row) => {
            const r = row.getBoundingClientRect();
            if (r.top < 0 || r.bottom > innerHeight) return false;
            // Seen whole: its top and bottom edges are the row's own, not the header's or the panel's.
            return [r.top + 2, r.bottom - 2].every((y) => row.contains(document.elementFromPoint(r.left + r.width / 2, y)));
          }).length;
          return { items, rows };`)
        const where = `${locale}, ${width}x${height}`
        assert.ok(seen.items >= 10, `${where}: ${seen.items} files in the panel`)
        assert.ok(seen.rows >= 3, `${where}: ${seen.rows} order rows in sight`)
        await saveScreenshot(driver, `keyboard-panel-rows-${locale}-${width}`)
        await toggle.click()
        await waitFor(async () => !(await present(driver, '.queue-panel')), {
          what: 'the panel to close',
        })
      }
    }
    assert.equal((await bridge(driver, 'update_settings', { patch: { locale: 'pl' } })).ok, true)
    await setPageSize(driver, 1200, 800)
  })
})
