// The signed-in screens in the real window, against the fake service's demo account: the order
// list fills from the sync, an order downloads and unpacks from its row, the queue panel and the
// settings screen show, and screenshots of both screens in both themes.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { By } from 'selenium-webdriver'
import {
  bridge,
  build,
  decodePng,
  distinctColours,
  openApp,
  programPids,
  screenshot,
  startDriver,
  waitFor,
  work,
} from './helpers.mjs'

const LOGIN = 'lab@example.com'
const PASSWORD = 'tajne-haslo'
const shots = `${build}/e2e-screenshots`
const downloads = `${work}/downloads`

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

/** Order rows on the list as [id, name]. */
const rows = (driver) =>
  driver.executeScript(`
    return [...document.querySelectorAll('tr[data-order-id]')]
      .map((row) => [row.dataset.orderId, row.querySelector('.order-name')?.textContent.trim()]);`)

async function saveScreenshot(driver, name) {
  const png = await screenshot(driver)
  fs.mkdirSync(shots, { recursive: true })
  fs.writeFileSync(`${shots}/${name}.png`, png)
  const colours = distinctColours(decodePng(png))
  assert.ok(colours > 16, `${name}: only ${colours} colours`)
}

/** Stores the theme and loads the page again, which applies the stored settings. */
async function setTheme(driver, theme) {
  const answer = await bridge(driver, 'update_settings', { patch: { theme } })
  assert.equal(answer.ok, true, JSON.stringify(answer))
  await driver.navigate().refresh()
  await waitFor(
    async () =>
      (await driver.executeScript(`return document.documentElement.classList.contains('dark')`)) ===
      (theme === 'dark'),
    { what: `the ${theme} theme` },
  )
}

describe('the signed-in screens', () => {
  let webdriver
  let driver

  before(async () => {
    for (const pid of programPids()) process.kill(pid, 'SIGKILL')
    await waitFor(() => programPids().length === 0, { what: 'earlier programs to end' })
    fs.mkdirSync(downloads, { recursive: true })
    webdriver = await startDriver({ env: { LANGUAGE: 'pl' } })
    driver = await openApp(webdriver.url)
    await bridge(driver, 'logout')
    const reset = await bridge(driver, 'update_settings', {
      patch: { theme: 'light', locale: 'system', downloadFolder: downloads, autoExtract: true },
    })
    assert.equal(reset.ok, true, JSON.stringify(reset))
    await driver.navigate().refresh()
    await waitFor(async () => (await pathOf(driver)) === '/login', { what: 'the sign-in screen' })
  })

  after(async () => {
    if (driver) {
      await bridge(driver, 'logout').catch(() => {})
      await bridge(driver, 'update_settings', { patch: { theme: 'system', downloadFolder: null } }).catch(() => {})
      await driver.quit().catch(() => {})
    }
    webdriver?.stop()
    for (const pid of programPids()) process.kill(pid, 'SIGKILL')
  })

  test('signing in shows the order list filled by the sync', async () => {
    await driver.findElement(By.css('#login')).sendKeys(LOGIN)
    await driver.findElement(By.css('#password')).sendKeys(PASSWORD)
    await driver.findElement(By.css('button[type="submit"]')).click()
    await waitFor(async () => (await pathOf(driver)) === '/', { what: 'the order list' })
    // The first page of the demo account's 36 orders, newest first.
    const listed = await waitFor(async () => ((await rows(driver)).length > 0 ? rows(driver) : null), {
      timeout: 30000,
      what: 'order rows',
    })
    assert.ok(listed.length >= 1 && listed.length <= 10, JSON.stringify(listed))
    assert.equal(listed[0][0], '50135')
    assert.match(listed[0][1], /^Dąbrowska-50135$/)
    await saveScreenshot(driver, 'orders-light-pl')
  })

  test("an order's download button fetches and unpacks its archive", async () => {
    // A whole-archive order of the first page (carts every fourth order).
    const id = '50134'
    const button = await driver.findElement(By.css(`tr[data-order-id="${id}"] .download-button`))
    await button.click()
    // Unpacked under the archive's own top folder.
    const note = `${downloads}/zamowienie_${id}/zamowienie.txt`
    await waitFor(() => fs.existsSync(note), { timeout: 30000, what: 'the unpacked archive' })
    assert.match(fs.readFileSync(note, 'utf8'), new RegExp(`Zamówienie demonstracyjne zamowienie_${id}`))
    // The row tells the download is done.
    await waitFor(
      async () =>
        (await driver.executeScript(
          `return document.querySelector('tr[data-order-id="${id}"]')?.textContent.includes('Gotowe')`,
        )) === true,
      { timeout: 15000, what: 'the row to show the finished download' },
    )
  })

  test('the order list and the settings screen in the dark theme', async () => {
    await setTheme(driver, 'dark')
    await saveScreenshot(driver, 'orders-dark-pl')
    await driver.findElement(By.css('header nav a[href="/settings"]')).click()
    await waitFor(async () => (await pathOf(driver)) === '/settings', { what: 'the settings screen' })
    await waitFor(
      () => driver.executeScript(`return document.body.textContent.includes(${JSON.stringify(downloads)})`),
      { what: 'the download folder on the settings screen' },
    )
    await saveScreenshot(driver, 'settings-dark-pl')
    await setTheme(driver, 'light')
    await saveScreenshot(driver, 'settings-light-pl')
  })
})
