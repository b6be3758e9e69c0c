// A status changed in the order drawer goes to the service only; the row shows it once a sync
// has brought it back from the service.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { By } from 'selenium-webdriver'
import { bridge, endPrograms, LOGIN, openApp, PASSWORD, startDriver, waitFor } from './helpers.mjs'

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

/** The status key that the row of the order shows. */
const rowStatus = (driver, id) =>
  driver.executeScript(
    `return document.querySelector('tr[data-order-id="' + arguments[0] + '"] .status-badge')?.dataset.status ?? null`,
    id,
  )

test('a status changed in the drawer shows in the row after the sync button', async () => {
  await endPrograms()
  const webdriver = await startDriver({ env: { LANGUAGE: 'pl' } })
  let driver
  try {
    driver = await openApp(webdriver.url)
    await bridge(driver, 'logout')
    const signedIn = await bridge(driver, 'login', { login: LOGIN, password: PASSWORD })
    assert.equal(signedIn.ok, true, JSON.stringify(signedIn))
    await driver.navigate().refresh()
    await waitFor(async () => (await pathOf(driver)) === '/', { what: 'the order list' })
    const [id, before] = await waitFor(
      () =>
        driver.executeScript(`
          if (document.querySelector('[data-testid="sync-spinner"], .orders-loading')) return null;
          const badges = document.querySelectorAll('tr[data-order-id] .status-badge');
          if (badges.length < 2) return null;
          const badge = badges[badges.length - 1];
          return [badge.closest('tr').dataset.orderId, badge.dataset.status];`),
      { timeout: 30000, what: 'a settled order list' },
    )
    // The last row, not the newest order: a sync asks for what was created since just before the
    // newest order, so only a change can bring this one back.
    const wanted = before === 'done' ? 'in_progress' : 'done'

    await driver.findElement(By.css(`tr[data-order-id="${id}"] .order-name`)).click()
    await waitFor(
      () =>
        driver.executeScript(
          // Slid in and still: an animation that has not started yet leaves the panel off-screen.
          `const panel = document.querySelector('.drawer-panel');
           if (!panel || panel.getAnimations().length > 0) return false;
           const box = panel.getBoundingClientRect();
           const layer = panel.parentElement.getBoundingClientRect();
           return box.width > 0 && Math.abs(box.right - layer.right) < 1`,
        ),
      { what: 'the drawer to slide in' },
    )
    await driver.findElement(By.css('.drawer-change-status')).click()
    // The select's list is drawn by GTK, outside the page: choose as its change event would.
    const select = await driver.findElement(By.css('.status-select'))
    await driver.executeScript(
      `arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))`,
      select,
      wanted,
    )
    await driver.findElement(By.css('.status-confirm')).click()
    await waitFor(async () => (await driver.findElements(By.css('.status-select'))).length === 0, {
      what: 'the status dialog to close',
    })
    await driver.findElement(By.css('.drawer-close')).click()
    // The drawer's layer fades out over the header; a click before it has gone lands on it.
    await waitFor(async () => (await driver.findElements(By.css('.drawer-backdrop'))).length === 0, {
      what: 'the drawer to close',
    })

    const syncButton = await driver.findElement(By.css('.sync-now'))
    await waitFor(() => syncButton.isEnabled(), { timeout: 30000, what: 'the sync button' })
    await syncButton.click()
    await waitFor(async () => (await rowStatus(driver, id)) === wanted, {
      timeout: 20000,
      what: `the row of ${id} to show ${wanted} instead of ${before}`,
    })
  } finally {
    if (driver) {
      await bridge(driver, 'logout').catch(() => {})
      await driver.quit().catch(() => {})
    }
    webdriver.stop()
    await endPrograms()
  }
})
