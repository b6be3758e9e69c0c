// The window left alone: a page that sits idle lets the web engine collect its idle script
// contexts, which must not bring the program down (the sanitized build included).
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { test } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'
import { bridge, endPrograms, LOGIN, openApp, PASSWORD, programPids, startDriver, waitFor, work } from './helpers.mjs'

// The engine's collection that once aborted the program came 11 to 14 s into the idle.
const IDLE_MS = 20000

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

/** What the program wrote about a runtime error, from the driver's log (its standard error). */
function runtimeErrors(webdriver) {
  const log = `${work}/webdriver-${new URL(webdriver.url).port}.log`
  const lines = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n') : []
  return lines.filter((l) => /runtime error|Sanitizer|invalid vptr/.test(l)).join('\n')
}

/** Leaves the page alone for `ms`, watching only that the program still runs. */
async function idle(webdriver, pid, ms, what) {
  const started = Date.now()
  while (Date.now() - started < ms) {
    await sleep(1000)
    assert.ok(
      fs.existsSync(`/proc/${pid}`),
      `the program ended ${Math.round((Date.now() - started) / 1000)} s into the idle ${what}:\n${runtimeErrors(webdriver)}`,
    )
  }
}

test('the window idles 20 s signed out and 20 s signed in, then answers', { timeout: 120000 }, async () => {
  await endPrograms()
  const webdriver = await startDriver()
  let driver
  try {
    driver = await openApp(webdriver.url)
    const [pid] = programPids()
    assert.equal((await bridge(driver, 'logout')).ok, true)
    await driver.navigate().refresh()
    await waitFor(async () => (await pathOf(driver)) === '/login', { what: 'the sign-in screen' })

    await idle(webdriver, pid, IDLE_MS, 'signed out')
    const version = await bridge(driver, 'get_app_version')
    assert.equal(version.ok, true, JSON.stringify(version))

    const signedIn = await bridge(driver, 'login', { login: LOGIN, password: PASSWORD })
    assert.equal(signedIn.ok, true, JSON.stringify(signedIn))
    await driver.navigate().refresh()
    await waitFor(
      async () =>
        (await pathOf(driver)) === '/' &&
        (await driver.executeScript(`return document.querySelectorAll('tr[data-order-id]').length`)) > 0,
      { timeout: 30000, what: 'the order list' },
    )

    await idle(webdriver, pid, IDLE_MS, 'signed in')
    const page = await bridge(driver, 'list_orders', { params: { page: 1, pageSize: 5 } })
    assert.equal(page.ok, true, JSON.stringify(page))
    assert.equal(page.value.orders.length, 5)
    assert.equal(runtimeErrors(webdriver), '')
  } finally {
    if (driver) {
      await bridge(driver, 'logout').catch(() => {})
      await driver.quit().catch(() => {})
    }
    webdriver.stop()
    await endPrograms()
  }
})
