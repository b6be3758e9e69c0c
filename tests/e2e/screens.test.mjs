// The signed-in screens in the real window, against the fake service's demo account: the order
// list fills from the sync, an order downloads and unpacks from its row, the queue panel follows
// a running download and cancels it, the settings screen shows, and screenshots of the order
// list, the queue panel and the settings screen in both themes.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { By } from 'selenium-webdriver'
import {
  bridge,
  endPrograms,
  LOGIN,
  openApp,
  openPanel,
  PASSWORD,
  saveScreenshot,
  startDriver,
  waitFor,
  work,
} from './helpers.mjs'

const downloads = `${work}/downloads`

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

/** Order rows on the list as [id, name]. */
const rows = (driver) =>
  driver.executeScript(`
    return [...document.querySelectorAll('tr[data-order-id]')]
      .map((row) => [row.dataset.orderId, row.querySelector('.order-name')?.textContent.trim()]);`)

/**
 * Why the order list is not yet as it settles, or null once it is: rows shown, status names
 * and licences read (no raw status keys, the licence column there), no loading row, no sync
 * spinner, fonts loaded.
 */
const unsettledOrderList = (driver) =>
  driver.executeScript(`
    if (document.querySelectorAll('tr[data-order-id]').length === 0) return 'no rows';
    if (document.querySelector('.orders-loading')) return 'loading';
    if (document.querySelector('[data-testid="sync-spinner"]')) return 'syncing';
    const raw = [...document.querySelectorAll('.status-badge')].map((b) => b.textContent.trim()).filter((t) => /^[a-z_]+$/.test(t));
    if (raw.length > 0) return 'raw status keys: ' + raw.join(', ');
    if (!document.querySelector('.license-head')) return 'no licence column';
    if (document.fonts.status !== 'loaded') return 'fonts loading';
    return null;`)

const unsettledSettings = (driver) =>
  driver.executeScript(`
    if (!document.querySelector('.general-card')) return 'no settings';
    if (document.querySelector('.spinner')) return 'spinner';
    if (document.fonts.status !== 'loaded') return 'fonts loading';
    return null;`)

/** Saves the screenshot once `unsettled` reports nothing, and checks it still does after. */
async function saveSettled(driver, name, unsettled) {
  await waitFor(async () => (await unsettled(driver)) === null, { timeout: 20000, what: `${name} to settle` })
  await saveScreenshot(driver, name)
  assert.equal(await unsettled(driver), null, `${name} changed while it was taken`)
}

/** Stores the theme and loads the page again, which applies the stored settings. */
async function setTheme(driver, theme) {
  const answer = await bridge(driver, 'update_settings', { patch: { theme } })
  assert.equal(answer.ok, true, JSON.stringify(answer))
  await driver.navigate().refresh()
  await waitFor(
    async () =>
      (await driver.executeScript(`return document.documentElement.classList.contains('dark')`)) === (theme === 'dark'),
    { what: `the ${theme} theme` },
  )
}

describe('the signed-in screens', () => {
  let webdriver
  let driver

  before(async () => {
    await endPrograms()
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
    await endPrograms()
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
    await saveSettled(driver, 'orders-light-pl', unsettledOrderList)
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
    await saveSettled(driver, 'orders-dark-pl', unsettledOrderList)
    await driver.findElement(By.css('header nav a[href="/settings"]')).click()
    await waitFor(async () => (await pathOf(driver)) === '/settings', { what: 'the settings screen' })
    await waitFor(
      () => driver.executeScript(`return document.body.textContent.includes(${JSON.stringify(downloads)})`),
      { what: 'the download folder on the settings screen' },
    )
    await saveSettled(driver, 'settings-dark-pl', unsettledSettings)
    await setTheme(driver, 'light')
    await saveSettled(driver, 'settings-light-pl', unsettledSettings)
  })

  test('the queue panel follows a running download and cancels it', async () => {
    // Order 50135 has two carts whose archives the fake service sends slowly.
    const id = '50135'
    await driver.findElement(By.css('header nav a[href="/"]')).click()
    await waitFor(async () => (await pathOf(driver)) === '/', { what: 'the order list' })
    await driver.findElement(By.css(`tr[data-order-id="${id}"] .download-button`)).click()
    await openPanel(driver)
    const first = await waitFor(
      async () => {
        const items = await queueItems(driver)
        return items.length === 2 && items.every((i) => i.percent !== null) && items
      },
      { timeout: 20000, what: 'both carts downloading with progress' },
    )
    assert.deepEqual(
      first.map((i) => i.name),
      ['Dąbrowska-50135', 'Dąbrowska-50135'],
    )
    assert.deepEqual(first.map((i) => i.cart).sort(), ['#1', '#2'])
    for (const item of first) {
      assert.match(item.status, /^[\d,]+ KB \/ [\d,]+ KB · [\d,]+ (B|KB)\/s$/)
      assert.ok(item.percent > 0 && item.percent < 100, JSON.stringify(item))
      assert.equal(item.cancel, true)
    }
    assert.match(await barLabel(driver), /^Pobieranie 2 z 2 · /)
    // The progress moves on.
    await waitFor(
      async () => (await queueItems(driver)).some((i) => i.percent > Math.max(...first.map((f) => f.percent))),
      {
        timeout: 15000,
        what: 'the progress to grow',
      },
    )
    await saveSettled(driver, 'queue-light-pl', unsettledQueue)

    await setTheme(driver, 'dark')
    await openPanel(driver)
    await saveSettled(driver, 'queue-dark-pl', unsettledQueue)

    // Cancel cart 2 from its row: it leaves the panel, cart 1 goes on.
    await driver
      .findElement(
        By.xpath(
          `//div[contains(@class,'queue-panel')]//*[contains(@class,'item-cart') and text()='#2']/ancestor::div[contains(@class,'px-6')][1]//button[contains(@class,'item-cancel')]`,
        ),
      )
      .click()
    await waitFor(
      async () => {
        const items = await queueItems(driver)
        return items.length === 1 && items[0].cart === '#1'
      },
      { what: 'cart 2 to leave the queue' },
    )
    await driver.findElement(By.css('.queue-panel .item-cancel')).click()
    await waitFor(
      async () => (await driver.executeScript(`return document.querySelector('.activity-bar') === null`)) === true,
      {
        what: 'the activity bar to go with the last item',
      },
    )
    await setTheme(driver, 'light')
  })
})

/** The queue panel's rows as the operator sees them. */
const queueItems = (driver) =>
  driver.executeScript(`
    return [...document.querySelectorAll('.queue-panel .item-status')].map((status) => {
      const row = status.closest('.px-6');
      const percent = row.querySelector('.item-percent')?.textContent.trim();
      return {
        name: row.querySelector('.truncate')?.textContent.trim(),
        cart: row.querySelector('.item-cart')?.textContent.trim() ?? null,
        status: status.textContent.trim(),
        percent: percent ? Number(percent.replace('%', '')) : null,
        cancel: row.querySelector('.item-cancel') !== null,
      };
    });`)

const barLabel = (driver) =>
  driver.executeScript(`return document.querySelector('.activity-label')?.textContent.trim() ?? null`)

/** The order list settled under an open panel whose downloads show their progress. */
async function unsettledQueue(driver) {
  const list = await unsettledOrderList(driver)
  if (list) return list
  const items = await queueItems(driver)
  if (items.length !== 2 || items.some((i) => i.percent === null)) return 'queue items without progress'
  return null
}
