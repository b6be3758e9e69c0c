// A card that fails to print, as the operator meets it in the real window: the row and the
// drawer say that it failed and why, in Polish and in English, until it prints; and the
// settings screen calls the chosen printer loading, not missing, while the print service takes
// its time to list the printers. Screenshots go to the build's e2e-screenshots folder.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { By } from 'selenium-webdriver'
import {
  bridge,
  endPrograms,
  firstScreen,
  LOGIN,
  openApp,
  ownFoldersEnv,
  PASSWORD,
  saveScreenshot,
  setPageSize,
  showOrderList,
  startDriver,
  storedPage,
  waitFor,
  work,
} from './helpers.mjs'

const PRINTER = 'Biuro_PDF'
const tools = `${work}/print-failure-tools`
// While this file exists the printer refuses every job, as CUPS does for a rejecting queue.
const lpFails = `${tools}/lp-fails`
// While this file exists the print service takes its time to list the printers.
const listSlow = `${tools}/list-slow`
const xdg = `${work}/print-failure-xdg`
const REFUSAL = `lp: Destination "${PRINTER}" is not accepting jobs.`

function writeTools() {
  fs.mkdirSync(tools, { recursive: true })
  fs.writeFileSync(
    `${tools}/lp`,
    `#!/bin/sh
if [ -e "${lpFails}" ]; then echo '${REFUSAL}' >&2; exit 1; fi
echo "request id is ${PRINTER}-1 (1 file(s))"
`,
    { mode: 0o755 },
  )
  fs.writeFileSync(
    `${tools}/lpstat`,
    `#!/bin/sh
case "$1" in
  -e) n=0; while [ -e "${listSlow}" ] && [ $n -lt 40 ]; do sleep 0.1; n=$((n+1)); done; echo ${PRINTER} ;;
  -r) echo "scheduler is running" ;;
  -d) echo "system default destination: ${PRINTER}" ;;
esac
`,
    { mode: 0o755 },
  )
}

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

/** The text of `css` when it lies in the window and a click at its centre reaches it, else null. */
const reachableText = (driver, css) =>
  driver.executeScript(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const r = el.getBoundingClientRect();
     if (r.width === 0 || r.bottom > window.innerHeight || r.right > window.innerWidth) return null;
     const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 40), r.top + r.height / 2);
     return el.contains(hit) ? el.textContent.trim() : null;`,
    css,
  )

const noToasts = (driver) =>
  waitFor(async () => (await driver.findElements(By.css('.toast'))).length === 0, {
    timeout: 15000,
    what: 'the toasts to go',
  })

async function openSettings(driver) {
  await driver.findElement(By.css('header nav a[href="/settings"]')).click()
  await waitFor(async () => (await pathOf(driver)) === '/settings', { what: 'the settings screen' })
}

async function chooseLanguage(driver, value) {
  await openSettings(driver)
  await driver.findElement(By.css(`.locale-select option[value="${value}"]`)).click()
  const title = value === 'en' ? 'Settings' : 'Ustawienia'
  await waitFor(async () => (await driver.findElement(By.css('h1')).getText()) === title, {
    what: `the page in ${value}`,
  })
}

describe('a card that failed to print', () => {
  let webdriver
  let driver
  let orderId

  before(async () => {
    await endPrograms()
    writeTools()
    fs.writeFileSync(lpFails, '')
    fs.rmSync(listSlow, { force: true })
    webdriver = await startDriver({ env: ownFoldersEnv(xdg, tools) })
    driver = await openApp(webdriver.url)
    const first = await firstScreen(driver)
    if (first === 'signed-in') await driver.findElement(By.css('header .logout')).click()
    await waitFor(async () => (await pathOf(driver)) === '/login', { what: 'the sign-in screen' })
    const patched = await bridge(driver, 'update_settings', {
      patch: { theme: 'light', locale: 'pl', printerName: PRINTER, printingEnabled: true, autoPrint: false },
    })
    assert.equal(patched.ok, true, JSON.stringify(patched))
    await setPageSize(driver, 1200, 800)
    await driver.findElement(By.css('#login')).sendKeys(LOGIN)
    await driver.findElement(By.css('#password')).sendKeys(PASSWORD)
    await driver.findElement(By.css('button[type="submit"]')).click()
    await showOrderList(driver)
    orderId = (await storedPage(driver, 1)).find((o) => !o.expired && !o.cardPrintedAt)?.id
    assert.ok(orderId, 'the first page has an unprinted card')
  })

  after(async () => {
    if (driver) {
      await bridge(driver, 'logout').catch(() => {})
      await driver.quit().catch(() => {})
    }
    webdriver?.stop()
    await endPrograms()
  })

  test('the row and the drawer say why, in both languages, until it prints', async () => {
    const row = `tr[data-order-id="${orderId}"]`
    await driver.findElement(By.css(`${row} .print-card`)).click()
    await noToasts(driver)
    const lines = {
      pl: `Karta niewydrukowana: lp zakończył się błędem: ${REFUSAL}`,
      en: `Card not printed: lp zakończył się błędem: ${REFUSAL}`,
    }
    for (const locale of ['pl', 'en']) {
      if (locale === 'en') {
        await chooseLanguage(driver, 'en')
        await showOrderList(driver)
      }
      await waitFor(async () => (await reachableText(driver, `${row} .card-print-failed`)) === lines[locale], {
        what: `the row's failure line in ${locale}`,
      })
      await saveScreenshot(driver, `print-failed-row-light-${locale}`)
      await driver.findElement(By.css(`${row} .order-name`)).click()
      await waitFor(async () => (await reachableText(driver, '.drawer-panel .drawer-print-failed')) === lines[locale], {
        what: `the drawer's failure line in ${locale}`,
      })
      await saveScreenshot(driver, `print-failed-drawer-light-${locale}`)
      await driver.findElement(By.css('.drawer-close')).click()
      await waitFor(async () => (await driver.findElements(By.css('.drawer-panel'))).length === 0, {
        what: 'the drawer to close',
      })
    }

    // The printer takes jobs again: printed by hand, the line goes.
    fs.rmSync(lpFails, { force: true })
    await driver.findElement(By.css(`${row} .print-card`)).click()
    await waitFor(async () => (await driver.findElements(By.css(`${row} .card-print-failed`))).length === 0, {
      what: 'the failure line to go once the card printed',
    })
    await chooseLanguage(driver, 'pl')
  })

  test('the settings screen calls the printer loading, not missing, while the list comes', async () => {
    await showOrderList(driver)
    fs.writeFileSync(listSlow, '')
    try {
      await openSettings(driver)
      const option = `.printer-select option[value="${PRINTER}"]`
      await waitFor(async () => (await reachableOption(driver, option)) === `${PRINTER} (wczytywanie…)`, {
        what: 'the printer called loading',
      })
      await saveScreenshot(driver, 'print-settings-loading-light-pl')
      fs.rmSync(listSlow, { force: true })
      await waitFor(async () => (await reachableOption(driver, option)) === PRINTER, {
        timeout: 10000,
        what: 'the printer listed',
      })
    } finally {
      fs.rmSync(listSlow, { force: true })
    }
  })
})

/** The text of the first option matching `css` of a select (options have no box of their own). */
function reachableOption(driver, css) {
  return driver.executeScript(`return document.querySelector(arguments[0])?.textContent.trim() ?? null`, css)
}
