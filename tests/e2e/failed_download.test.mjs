// A download that failed for good, as the operator meets it: the row and the order's details
// offer a retry that fetches the failed cart only, the queue panel takes the failed file off the
// queue, and a queue paused by the operator stays in sight while empty. The file runs a fake
// service of its own that prints every request, so that what the program fetched can be told.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { By } from 'selenium-webdriver'
import {
  bridge,
  build,
  endPrograms,
  firstScreen,
  freshOrderList,
  LOGIN,
  openApp,
  openPanel,
  ownFoldersEnv,
  PASSWORD,
  saveScreenshot,
  setPageSize,
  showOrderList,
  startDriver,
  storedOrder,
  waitFor,
  waitForDrawer,
  work,
} from './helpers.mjs'

const root = `${work}/failed-download`
const downloads = `${root}/downloads`
// Orders of the demo account's first page: two with two carts each, two with one archive.
const ROW_RETRY = '50131'
const DRAWER_RETRY = '50127'
const REMOVED = '50134'
const PAUSED_AFTER = '50130'
const LATER = '50126'
const SIZES = [
  [1200, 800],
  [960, 640],
]

/** The archive's name in the download folder; a folder of that name makes its download fail for good. */
const archiveName = (id, cart) => (cart ? `zamowienie_${id}_${cart}.zip` : `zamowienie_${id}.zip`)
const blockArchive = (id, cart) => fs.mkdirSync(`${downloads}/${archiveName(id, cart)}`, { recursive: true })
const unblockArchive = (id, cart) =>
  fs.rmSync(`${downloads}/${archiveName(id, cart)}`, { recursive: true, force: true })

/** The fake service of this file, which prints each request it receives. */
async function startService() {
  const proc = spawn(`${build}/tools/nk-fake-service`, ['--port', '0', '--log-requests'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  const lines = []
  let rest = ''
  proc.stdout.on('data', (chunk) => {
    const parts = (rest + chunk).split('\n')
    rest = parts.pop()
    lines.push(...parts)
  })
  const base = await waitFor(() => lines.map((l) => l.match(/^ *service: *(\S+)/)?.[1]).find(Boolean), {
    what: 'the fake service to listen',
  })
  return {
    base,
    /** How many lines it has printed: a mark for `fetched`. */
    mark: () => lines.length,
    /** The archive paths fetched from its file host since `mark`, e.g. "/files/50131-2.zip". */
    fetched: (mark) =>
      lines
        .slice(mark)
        .map((l) => l.match(/^nk-fake-service: request files GET (\S+)$/)?.[1])
        .filter(Boolean),
    stop: () => proc.kill('SIGTERM'),
  }
}

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname
const inRow = (id, css) => `tr[data-order-id="${id}"] ${css}`

/**
 * A real click on a control once it is what lies at its centre (brought into view first, clear of
 * the header and the bar; waited for while a toast or a sliding layer lies over it).
 */
async function press(driver, css) {
  const element = await waitFor(() => driver.findElements(By.css(css)).then((found) => found[0]), {
    what: `${css} to show`,
  })
  await driver.executeScript(
    `const r = arguments[0].getBoundingClientRect();
     if (r.top < 80 || r.bottom > innerHeight - 120) arguments[0].scrollIntoView({ block: 'center' })`,
    element,
  )
  await waitFor(
    () =>
      driver.executeScript(
        `const e = arguments[0]; const r = e.getBoundingClientRect();
         const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
         return e.contains(hit) && !e.closest('.drawer-panel')?.getAnimations().length;`,
        element,
      ),
    { what: `${css} to be free to click` },
  )
  await element.click()
}

const shown = (driver, css) => driver.findElements(By.css(css)).then((found) => found.length > 0)
const textOf = (driver, css) =>
  driver.executeScript(`return document.querySelector(arguments[0])?.textContent.trim() ?? null`, css)
const toastTexts = (driver) =>
  driver.executeScript(`return [...document.querySelectorAll('.toast-message')].map((e) => e.textContent.trim())`)

async function waitToast(driver, text) {
  await waitFor(async () => (await toastTexts(driver)).includes(text), {
    what: `the toast "${text}" (shown: ${JSON.stringify(await toastTexts(driver).catch(() => []))})`,
  })
}

async function waitCarts(driver, id, statuses, what) {
  let last = null
  try {
    return await waitFor(
      async () => {
        last = await storedOrder(driver, id)
        return String(last.files.map((f) => f.status)) === String(statuses) && last
      },
      { timeout: 30000, what },
    )
  } catch (err) {
    assert.fail(`${err.message}; the order's files: ${JSON.stringify(last?.files)}`)
  }
}

const rowCase = (driver, id) =>
  driver.executeScript(`return document.querySelector(arguments[0])?.dataset.case ?? null`, inRow(id, '.download-cell'))

/** Reloads the page in `locale`, on the order list (the panel then starts closed). */
async function showIn(driver, locale) {
  const saved = await bridge(driver, 'update_settings', { patch: { locale } })
  assert.equal(saved.ok, true, JSON.stringify(saved))
  await freshOrderList(driver)
  const orders = locale === 'en' ? 'Orders' : 'Zamówienia'
  await waitFor(async () => (await textOf(driver, 'header nav a[href="/"]')) === orders, {
    what: `the page in ${locale}`,
  })
}

/**
 * Screenshots of a state at both sizes and in both languages, Polish last; `open` brings the
 * state's layer (drawer, panel) back after each reload.
 */
async function shootEverywhere(driver, name, open = async () => {}) {
  for (const locale of ['en', 'pl']) {
    await showIn(driver, locale)
    for (const [width, height] of SIZES) {
      await setPageSize(driver, width, height)
      await open(locale)
      await saveScreenshot(driver, `failed-download-${name}-${width}-${locale}`)
    }
  }
  await setPageSize(driver, 1200, 800)
}

async function openDrawer(driver, id) {
  if (!(await shown(driver, '.drawer-panel'))) await press(driver, inRow(id, '.order-name'))
  await waitForDrawer(driver)
}

/** Downloads the order from its row with one archive made to fail for good; waits for the failure. */
async function failFromRow(driver, id, cart, statuses) {
  if (await shown(driver, '.drawer-panel')) {
    await press(driver, '.drawer-close')
    await waitFor(async () => !(await shown(driver, '.drawer-panel')), { what: 'the drawer to close' })
  }
  blockArchive(id, cart)
  await press(driver, inRow(id, '.download-button'))
  await waitCarts(driver, id, statuses, `order ${id} to fail`)
  await waitFor(async () => (await rowCase(driver, id)) === 'failed', {
    what: `the row of ${id} to show the failure`,
    rows: [id],
  })
  unblockArchive(id, cart)
}

describe('a download that failed for good', () => {
  let service
  let webdriver
  let driver

  before(async () => {
    await endPrograms()
    fs.rmSync(root, { recursive: true, force: true })
    fs.mkdirSync(downloads, { recursive: true })
    service = await startService()
    webdriver = await startDriver({ env: { ...ownFoldersEnv(root), NK_API_BASE: service.base } })
    driver = await openApp(webdriver.url)
    await firstScreen(driver)
    await bridge(driver, 'logout')
    const patched = await bridge(driver, 'update_settings', {
      patch: { theme: 'light', locale: 'pl', downloadFolder: downloads, autoDownload: false, autoExtract: true },
    })
    assert.equal(patched.ok, true, JSON.stringify(patched))
    await driver.navigate().refresh()
    await waitFor(async () => (await pathOf(driver)) === '/login', { what: 'the sign-in screen' })
    await setPageSize(driver, 1200, 800)
    await driver.findElement(By.css('#login')).sendKeys(LOGIN)
    await driver.findElement(By.css('#password')).sendKeys(PASSWORD)
    await press(driver, 'button[type="submit"]')
    await showOrderList(driver)
  })

  after(async () => {
    if (driver) {
      await bridge(driver, 'resume_queue').catch(() => {})
      await bridge(driver, 'logout').catch(() => {})
      await driver.quit().catch(() => {})
    }
    webdriver?.stop()
    await endPrograms()
    service?.stop()
  })

  test("the row's retry fetches the failed cart again, not the finished one", async () => {
    await failFromRow(driver, ROW_RETRY, 2, ['done', 'failed_terminal'])
    assert.equal(await textOf(driver, inRow(ROW_RETRY, '.download-retry')), 'Ponów')
    await shootEverywhere(driver, 'row')

    const mark = service.mark()
    await press(driver, inRow(ROW_RETRY, '.download-retry'))
    await waitToast(driver, 'Dodano do kolejki: 1')
    await waitCarts(driver, ROW_RETRY, ['done', 'done'], 'the failed cart to download')
    await waitFor(async () => (await rowCase(driver, ROW_RETRY)) === 'finished', { what: 'the row to show it done' })
    assert.deepEqual(service.fetched(mark), [`/files/${ROW_RETRY}-2.zip`])
  })

  test("the drawer's retry fetches the failed cart again and asks nothing", async () => {
    await failFromRow(driver, DRAWER_RETRY, 2, ['done', 'failed_terminal'])
    await openDrawer(driver, DRAWER_RETRY)
    const cartLines = () =>
      driver.executeScript(
        `return [...document.querySelectorAll('.drawer-panel .drawer-file-status')].map((e) => e.textContent.trim().split(' · ')[0])`,
      )
    assert.deepEqual(await cartLines(), ['Gotowe', 'Błąd'])
    assert.equal(await textOf(driver, '.drawer-retry'), 'Ponów pobieranie')
    assert.equal(await shown(driver, '.drawer-download'), false, 'no plain download beside the retry')
    await shootEverywhere(driver, 'drawer', () => openDrawer(driver, DRAWER_RETRY))

    const mark = service.mark()
    await press(driver, '.drawer-retry')
    await waitToast(driver, 'Dodano do kolejki: 1')
    assert.equal(await shown(driver, '.dialog-panel'), false, 'the retry asks nothing')
    await waitCarts(driver, DRAWER_RETRY, ['done', 'done'], 'the failed cart to download')
    await waitFor(async () => String(await cartLines()) === 'Gotowe,Gotowe', {
      what: 'the drawer to show both carts done',
    })
    await waitFor(async () => !(await shown(driver, '.drawer-retry')), { what: 'the retry to go' })
    assert.deepEqual(service.fetched(mark), [`/files/${DRAWER_RETRY}-2.zip`])
  })

  test('a file failed for good is taken off the queue from the panel', async () => {
    await failFromRow(driver, REMOVED, 0, ['failed_terminal'])
    await openPanel(driver)
    assert.equal(await textOf(driver, '.activity-label'), 'Pozycje w kolejce: 1')
    assert.equal(await driver.findElement(By.css('.queue-panel .item-cancel')).getAttribute('title'), 'Usuń z kolejki')
    await shootEverywhere(driver, 'panel', () => openPanel(driver))

    await press(driver, '.queue-panel .item-cancel')
    await waitFor(async () => !(await shown(driver, '.activity-bar')), { what: 'the bar to go with the last file' })
    await waitCarts(driver, REMOVED, ['canceled'], 'the file to be canceled')
    await waitFor(async () => (await rowCase(driver, REMOVED)) === 'button', { what: 'the row to offer the download' })
  })

  test('a queue paused by the operator stays in sight while empty, and a later download waits in it', async () => {
    await failFromRow(driver, PAUSED_AFTER, 0, ['failed_terminal'])
    await openPanel(driver)
    await press(driver, '.queue-panel .queue-toggle')
    await waitFor(async () => (await textOf(driver, '.activity-label')) === 'Wstrzymano', {
      what: 'the bar to show the pause',
    })
    await press(driver, '.queue-panel .item-cancel')
    await waitFor(async () => await shown(driver, '.queue-panel .queue-empty'), { what: 'the queue to empty' })
    assert.equal(await textOf(driver, '.activity-label'), 'Wstrzymano')
    assert.equal(await textOf(driver, '.queue-panel .queue-toggle'), 'Wznów')
    await shootEverywhere(driver, 'paused-empty', () => openPanel(driver))
    assert.equal(await shown(driver, '.activity-paused'), true, 'the pause sign')

    // A download asked for later waits, and the bar says why.
    const mark = service.mark()
    await press(driver, inRow(LATER, '.download-button'))
    await waitToast(driver, 'Dodano do kolejki: 1')
    await openPanel(driver)
    await waitFor(async () => (await textOf(driver, '.queue-panel .item-status')) === 'W kolejce', {
      what: 'the download to wait in the panel',
    }).catch(async (err) => {
      await saveScreenshot(driver, 'failed-download-later-waits')
      const panel = await driver.executeScript(`return document.querySelector('.queue-panel')?.innerText`)
      assert.fail(
        `${err.message}; the panel: ${panel}; the queue: ${JSON.stringify(await bridge(driver, 'get_queue_state'))}`,
      )
    })
    assert.equal(await textOf(driver, '.activity-label'), 'Wstrzymano')
    assert.deepEqual(service.fetched(mark), [])
    await press(driver, '.queue-panel .queue-toggle')
    await waitCarts(driver, LATER, ['done'], 'the download to run once resumed')
    await waitFor(async () => !(await shown(driver, '.activity-bar')), { what: 'the bar to go once done' })
    assert.deepEqual(service.fetched(mark), [`/files/${LATER}-0.zip`])
  })
})
