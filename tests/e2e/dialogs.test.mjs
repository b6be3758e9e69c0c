// The page's dialogs and its keyboard in the real window: every dialog, opened by the clicks an
// operator makes, holds its buttons inside its panel at both sizes and in both languages; Escape
// closes the open dialog, or else the drawer; Tab stays inside an open dialog; an order's name
// opens its drawer with Enter; the sign-in screen takes the keys in its first empty field.
// Screenshots go to e2e-screenshots.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { By, Key } from 'selenium-webdriver'
import {
  bridge,
  clickInView,
  dialogButtons,
  endPrograms,
  LOGIN,
  openApp,
  ownFoldersEnv,
  PASSWORD,
  saveScreenshot,
  setPageSize,
  signOutAndQuit,
  startDriver,
  storedOrder,
  waitFor,
  waitForDrawer,
  work,
  writePrintTools,
} from './helpers.mjs'

const PRINTER = 'Biuro_PDF'
const downloads = `${work}/dialogs-downloads`
// Stand-ins for the system's print commands, found first on the program's PATH.
const tools = `${work}/dialogs-tools`
const SIZES = [
  [1200, 800],
  [960, 640],
]
// Two orders of the first page: one downloaded, one whose card is printed, before the tests.
const DOWNLOADED = '50126'
const PRINTED = '50127'

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

async function showOrders(driver) {
  if ((await pathOf(driver)) !== '/') await driver.findElement(By.css('header nav a[href="/"]')).click()
  await waitFor(
    () =>
      driver.executeScript(
        `return location.pathname === '/' && document.querySelectorAll('tr[data-order-id]').length > 0 && document.fonts.status === 'loaded'`,
      ),
    { timeout: 30000, what: 'the order list' },
  )
}

async function showSettings(driver) {
  if ((await pathOf(driver)) !== '/settings') await driver.findElement(By.css('header nav a[href="/settings"]')).click()
  await waitFor(() => present(driver, '[data-setting="autoDownload"]'), { what: 'the settings screen' })
}

// Asked of the page at once (a missing element would hold `findElements` for the implicit wait).
const present = (driver, css) => driver.executeScript('return document.querySelector(arguments[0]) !== null', css)
const dialogOpen = (driver) => present(driver, '.dialog-panel')
const drawerOpen = (driver) => present(driver, '.drawer-panel')

async function waitDialog(driver, open) {
  await waitFor(async () => (await dialogOpen(driver)) === open, { what: `the dialog ${open ? 'open' : 'closed'}` })
}

async function openDrawer(driver, id) {
  await clickInView(driver, `tr[data-order-id="${id}"] .order-name`)
  await waitForDrawer(driver)
}

async function tickAndPress(driver, id, button) {
  await showOrders(driver)
  await clickInView(driver, `tr[data-order-id="${id}"] .row-tick`)
  await driver.findElement(By.css(`.selection-bar ${button}`)).click()
}

async function drawerAndPress(driver, id, button) {
  await showOrders(driver)
  await openDrawer(driver, id)
  await driver.findElement(By.css(`.drawer-panel ${button}`)).click()
}

/** What is left open (the drawer, a selection) is put away by `tidy`. */
const DIALOGS = [
  {
    name: 'the reprint question of a row',
    async open(driver) {
      await showOrders(driver)
      await clickInView(driver, `tr[data-order-id="${PRINTED}"] .print-card`)
    },
    cancel: '.reprint-cancel',
  },
  {
    name: 'the batch reprint question',
    open: (driver) => tickAndPress(driver, PRINTED, '.batch-print'),
    cancel: '.batch-reprint-skip',
  },
  {
    name: 'the redownload question of the selection',
    open: (driver) => tickAndPress(driver, DOWNLOADED, '.batch-download'),
    cancel: '.redownload-cancel',
  },
  {
    name: 'the batch status dialog',
    open: (driver) => tickAndPress(driver, PRINTED, '.batch-status'),
    cancel: '.batch-cancel',
  },
  {
    name: 'the redownload question of the drawer',
    open: (driver) => drawerAndPress(driver, DOWNLOADED, '.drawer-redownload'),
    cancel: '.drawer-question-cancel',
    drawer: true,
  },
  {
    name: 'the status change dialog',
    open: (driver) => drawerAndPress(driver, PRINTED, '.drawer-change-status'),
    cancel: '.status-cancel',
    drawer: true,
  },
  {
    name: 'the automatic download question',
    async open(driver) {
      await showSettings(driver)
      await clickInView(driver, '[data-setting="autoDownload"] button[role="switch"]')
    },
    cancel: '.backlog-cancel',
  },
]

async function openDialog(driver, dialog) {
  await dialog.open(driver)
  await waitDialog(driver, true)
}

/** Closes the drawer and clears the selection a dialog left behind. */
async function tidy(driver) {
  for (const css of ['.drawer-close', '.selection-bar .clear-selection']) {
    if (await present(driver, css)) await driver.findElement(By.css(css)).click()
  }
  await waitFor(async () => !(await drawerOpen(driver)) && !(await present(driver, '.selection-bar')), {
    what: 'the drawer and the selection bar to go',
  })
}

/** Where the keyboard's focus is: inside the open dialog's panel, and on what. */
const focusNow = (driver) =>
  driver.executeScript(`
    const active = document.activeElement;
    return {
      inPanel: !!document.querySelector('.dialog-panel')?.contains(active),
      what: active ? active.tagName.toLowerCase() + '.' + String(active.className).split(' ')[0] + ' "' + (active.textContent ?? '').trim().slice(0, 30) + '"' : null,
    };`)

const pressKeys = (driver, ...keys) =>
  driver
    .actions()
    .sendKeys(...keys)
    .perform()

/** A fresh order list: whatever an earlier test left open goes with the reload. */
async function freshOrders(driver) {
  await driver.navigate().refresh()
  await showOrders(driver)
}

describe('dialogs and the keyboard', () => {
  let webdriver
  let driver

  before(async () => {
    fs.mkdirSync(downloads, { recursive: true })
    writePrintTools(tools, { printer: PRINTER, fails: `${tools}/lp-fails`, refusal: 'lp: refused' })
    await endPrograms()
    webdriver = await startDriver({ env: ownFoldersEnv(`${work}/dialogs-xdg`, tools) })
    driver = await openApp(webdriver.url)
    const login = await bridge(driver, 'login', { login: LOGIN, password: PASSWORD })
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
    const queued = await bridge(driver, 'enqueue_downloads', { orderIds: [DOWNLOADED], force: false })
    assert.equal(queued.ok, true, JSON.stringify(queued))
    const printed = await bridge(driver, 'print_cards', { orderIds: [PRINTED], force: false })
    assert.equal(printed.ok, true, JSON.stringify(printed))
    await waitFor(
      async () =>
        ['done', 'downloaded'].includes((await storedOrder(driver, DOWNLOADED)).downloadState) &&
        !!(await storedOrder(driver, PRINTED)).cardPrintedAt,
      { timeout: 30000, what: 'one order downloaded and one card printed' },
    )
    await setPageSize(driver, 1200, 800)
    await driver.navigate().refresh()
    await showOrders(driver)
  })

  after(() => signOutAndQuit(driver, webdriver))

  test("every dialog's buttons lie inside its panel, at both sizes and in both languages", async () => {
    for (const locale of ['pl', 'en']) {
      const saved = await bridge(driver, 'update_settings', { patch: { locale } })
      assert.equal(saved.ok, true, JSON.stringify(saved))
      await freshOrders(driver)
      for (const [width, height] of SIZES) {
        await setPageSize(driver, width, height)
        for (const dialog of DIALOGS) {
          const where = `${dialog.name}, ${locale}, ${width}x${height}`
          await openDialog(driver, dialog)
          const shown = await dialogButtons(driver)
          assert.ok(shown.count >= 2, `${where}: ${shown.count} buttons`)
          assert.deepEqual(shown.faults, [], where)
          await saveScreenshot(driver, `dialogs-${dialog.name.replaceAll(' ', '-')}-${locale}-${width}`)
          await driver.findElement(By.css(dialog.cancel)).click()
          await waitDialog(driver, false)
          await tidy(driver)
        }
      }
    }
    await bridge(driver, 'update_settings', { patch: { locale: 'pl' } })
    await setPageSize(driver, 1200, 800)
  })

  test('Escape closes the open dialog, or else the drawer', async () => {
    await freshOrders(driver)
    for (const dialog of DIALOGS) {
      await openDialog(driver, dialog)
      await pressKeys(driver, Key.ESCAPE)
      await waitFor(async () => !(await dialogOpen(driver)), { what: `Escape to close ${dialog.name}` })
      // The drawer under the dialog stays; the next Escape closes it.
      assert.equal(await drawerOpen(driver), !!dialog.drawer, `${dialog.name}: the drawer after Escape`)
      if (dialog.drawer) {
        await pressKeys(driver, Key.ESCAPE)
        await waitFor(async () => !(await drawerOpen(driver)), { what: 'Escape to close the drawer' })
      }
      await tidy(driver)
    }
  })

  test('Tab and Shift+Tab stay inside an open dialog', async () => {
    await freshOrders(driver)
    for (const dialog of DIALOGS) {
      await openDialog(driver, dialog)
      const buttons = (await dialogButtons(driver)).count
      for (const keys of [[Key.TAB], [Key.SHIFT, Key.TAB, Key.NULL]]) {
        for (let press = 0; press < buttons + 3; press++) {
          await pressKeys(driver, ...keys)
          const focus = await focusNow(driver)
          assert.ok(
            focus.inPanel,
            `${dialog.name}: after ${press + 1} presses of ${keys.length > 1 ? 'Shift+Tab' : 'Tab'} the focus is on ${focus.what}`,
          )
        }
      }
      await driver.findElement(By.css(dialog.cancel)).click()
      await waitDialog(driver, false)
      await tidy(driver)
    }
  })

  test("Enter on an order's name opens its drawer", async () => {
    await freshOrders(driver)
    // From the row's tick box, the next stop of Tab is the order's name.
    const tick = await driver.findElement(By.css(`tr[data-order-id="${PRINTED}"] .row-tick`))
    await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' }); arguments[0].focus()`, tick)
    await pressKeys(driver, Key.TAB)
    const focused = await driver.executeScript(
      `return document.activeElement.closest('tr')?.dataset.orderId + ' ' + document.activeElement.className`,
    )
    assert.match(focused, new RegExp(`^${PRINTED} .*order-name`))
    await pressKeys(driver, Key.ENTER)
    await waitForDrawer(driver)
    const name = await driver.findElement(By.css('.drawer-name')).getText()
    assert.match(name, new RegExp(`-${PRINTED}$`))
    await saveScreenshot(driver, 'dialogs-drawer-by-keyboard')
    // The keyboard is in the drawer, and back on the name once Escape has closed it.
    assert.equal(await driver.executeScript(`return !!document.activeElement.closest('.drawer-panel')`), true)
    await pressKeys(driver, Key.ESCAPE)
    await waitFor(async () => !(await drawerOpen(driver)), { what: 'Escape to close the drawer' })
    assert.match(await driver.executeScript(`return document.activeElement.textContent`), new RegExp(`-${PRINTED}$`))
  })

  test('the sign-in screen takes the keys in its first empty field', async () => {
    await freshOrders(driver)
    await driver.findElement(By.css('header .logout')).click()
    await waitFor(async () => (await pathOf(driver)) === '/login', { what: 'the sign-in screen' })
    await waitFor(() => present(driver, '#login'), { what: 'the sign-in form' })
    // Typed without a click: the login field has the focus, Tab leads to the password, Enter signs in.
    await waitFor(async () => (await driver.executeScript('return document.activeElement?.id')) === 'login', {
      what: 'the focus in the login field',
    })
    await pressKeys(driver, LOGIN, Key.TAB, PASSWORD, Key.ENTER)
    await waitFor(async () => (await pathOf(driver)) === '/', { what: 'the order list after signing in' })
  })
})
