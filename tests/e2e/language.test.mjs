// The page's language and date format in the real window: texts follow the language setting,
// dates the system's language, and a change of the setting shows at once.
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { By } from 'selenium-webdriver'
import { bridge, endPrograms, LOGIN, openApp, PASSWORD, programPids, startDriver, waitFor } from './helpers.mjs'

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

/** The navigation's texts and every date shown in the order list's date column. */
const shown = (driver) =>
  driver.executeScript(`
    const nav = [...document.querySelectorAll('header nav a')].map((a) => a.textContent.trim());
    const dates = [...document.querySelectorAll('tr[data-order-id] td')]
      .map((td) => td.textContent.trim())
      .filter((text) => /\\d{4}/.test(text) && /\\d:\\d/.test(text));
    return { nav, dates, language: navigator.language };`)

describe('language and date format on a Polish system', () => {
  let webdriver
  let driver

  before(async () => {
    await endPrograms()
    webdriver = await startDriver({ env: { LANGUAGE: 'pl' } })
    driver = await openApp(webdriver.url)
    const saved = await bridge(driver, 'update_settings', { patch: { locale: 'en', theme: 'light' } })
    assert.equal(saved.ok, true, JSON.stringify(saved))
    const login = await bridge(driver, 'login', { login: LOGIN, password: PASSWORD })
    assert.equal(login.ok, true, JSON.stringify(login))
    // A fresh start with "en" saved and the session restored.
    await driver.quit()
    await waitFor(() => programPids().length === 0, { what: 'the program to end' })
    driver = await openApp(webdriver.url)
    await waitFor(async () => (await pathOf(driver)) === '/', { what: 'the order list' })
  })

  after(async () => {
    if (driver) {
      await bridge(driver, 'logout').catch(() => {})
      await bridge(driver, 'update_settings', { patch: { locale: 'system', theme: 'system' } }).catch(() => {})
      await driver.quit().catch(() => {})
    }
    webdriver?.stop()
    await endPrograms()
  })

  test('"en" saved: English texts, Polish dates; "system" turns the texts Polish at once', async () => {
    const english = await waitFor(
      async () => {
        const s = await shown(driver)
        return s.dates.length > 0 && s
      },
      { timeout: 30000, what: 'dated order rows' },
    )
    assert.deepEqual(english.nav, ['Orders', 'Settings'])
    // Day.month.year hour:minute, as a Polish system writes them.
    for (const date of english.dates) assert.match(date, /^\d\d\.\d\d\.\d{4},? \d\d:\d\d$/)
    assert.equal(english.language.slice(0, 2), 'pl')

    // The change is made on the settings screen and shows without a reload of the page.
    await driver.executeScript('window.__sameDocument = true')
    await driver.findElement(By.css('header nav a[href="/settings"]')).click()
    await waitFor(async () => (await pathOf(driver)) === '/settings', { what: 'the settings screen' })
    await driver.findElement(By.css('#settings-locale option[value="system"]')).click()
    await waitFor(async () => (await shown(driver)).nav[0] === 'Zamówienia', {
      what: 'the Polish texts',
    })
    assert.deepEqual((await shown(driver)).nav, ['Zamówienia', 'Ustawienia'])
    assert.equal(await driver.executeScript('return window.__sameDocument === true'), true)
    const stored = await bridge(driver, 'get_settings')
    assert.equal(stored.value.locale, 'system')
  })
})
