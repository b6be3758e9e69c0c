// What the page shows after an operator's actions, in the real window against the fake
// service's demo account: a download cancelled from the queue panel, toasts that arrive while
// the reprint question waits for an answer, and the order list reached from a scrolled
// settings screen. Screenshots of these states go to the build's e2e-screenshots folder.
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
  openPanel,
  ownFoldersEnv,
  PASSWORD,
  saveScreenshot,
  setPageSize,
  showOrderList,
  startDriver,
  storedOrder,
  storedPage,
  waitFor,
  work,
  writePrintTools,
} from './helpers.mjs'

const PRINTER = 'Biuro_PDF'
const downloads = `${work}/operator-downloads`
// Stand-ins for the system's print commands, found first on the program's PATH.
const tools = `${work}/operator-tools`
// While this file exists the stand-in printer refuses every job with a long message.
const lpFails = `${tools}/lp-fails`
// The program's folders, beside the downloads and the print tools.
const xdg = `${work}/operator-xdg`

// Order 50135 has two carts whose archives the fake service sends slowly (session.sh).
const DRIPPING = '50135'

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

function writeTools() {
  writePrintTools(tools, {
    printer: PRINTER,
    fails: lpFails,
    refusal: `lp: Error - the printer ${PRINTER} on the second floor does not answer; the print server holds the job until the printer reports ready again, check its cable and paper tray`,
  })
}

async function patchSettings(driver, patch) {
  const answer = await bridge(driver, 'update_settings', { patch })
  assert.equal(answer.ok, true, JSON.stringify(answer))
}

/** What the download cell shows for a stored order of the demo account (none of them is expired). */
function cellCaseOf(order) {
  switch (order.downloadState) {
    case 'downloading':
      return 'progress'
    case 'queued':
    case 'extracting':
      return 'busy'
    case 'done':
    case 'downloaded':
      return 'finished'
    case 'throttled':
    case 'failed':
      return order.downloadState
    default:
      return order.size > 0 ? 'button' : 'preparing'
  }
}

// The drawer's line of a file begins with its status; these are the statuses met here.
const FILE_LABELS = {
  pending: '—',
  queued: 'W kolejce',
  downloading: 'Pobieranie…',
  canceled: 'Anuluj',
}

const rowCase = (driver, id) =>
  driver.executeScript(
    `return document.querySelector('tr[data-order-id="${id}"] .download-cell')?.dataset.case ?? null`,
  )

const drawerLines = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('.drawer-panel .drawer-file-status')].map((e) => e.textContent.trim().split(' · ')[0])`,
  )

/**
 * Null once the row (and the open drawer, when `drawer`) show the order as the store holds it,
 * else what differs. `settled` says when the stored state is the one waited for.
 */
async function differsFromStore(driver, id, { drawer, settled }) {
  const stored = await storedOrder(driver, id)
  if (!settled(stored)) return `the store still holds ${stored.downloadState}`
  const row = await rowCase(driver, id)
  if (row !== cellCaseOf(stored)) return `row shows ${row}, the store holds ${stored.downloadState}`
  if (drawer) {
    const expected = [...stored.files].sort((a, b) => a.cart - b.cart).map((f) => FILE_LABELS[f.status] ?? f.status)
    const shown = await drawerLines(driver)
    if (JSON.stringify(shown) !== JSON.stringify(expected)) return `drawer shows ${shown}, the store holds ${expected}`
    const button = await driver.executeScript(
      `return document.querySelector('.drawer-panel .drawer-download') !== null`,
    )
    if (button !== (cellCaseOf(stored) === 'button')) return `drawer download button ${button}`
  }
  return null
}

/** Waits at most `ms` from `since` for the screen to show what the store holds. */
async function showsStoreWithin(driver, id, since, ms, options) {
  let last = null
  while (Date.now() - since <= ms) {
    last = await differsFromStore(driver, id, options)
    if (last === null) return
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  assert.fail(`${Date.now() - since} ms after the cancel: ${last}`)
}

const allCancelled = (order) => order.files.length > 0 && order.files.every((f) => f.status === 'canceled')

const queueCarts = (driver) =>
  driver.executeScript(`
    return [...document.querySelectorAll('.queue-panel .item-status')].map((status) => {
      const row = status.closest('.px-6');
      return { cart: row.querySelector('.item-cart')?.textContent.trim(), percent: row.querySelector('.item-percent') !== null };
    });`)

async function cancelCart(driver, cart) {
  await driver
    .findElement(
      By.xpath(
        `//div[contains(@class,'queue-panel')]//*[contains(@class,'item-cart') and text()='#${cart}']/ancestor::div[contains(@class,'px-6')][1]//button[contains(@class,'item-cancel')]`,
      ),
    )
    .click()
  return Date.now()
}

/** Clicks an element brought to the middle of the window, clear of the sticky header and bars. */
async function clickInView(driver, css) {
  const element = await driver.findElement(By.css(css))
  await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' })`, element)
  await element.click()
}

async function closeDrawer(driver) {
  const close = await driver.findElements(By.css('.drawer-close'))
  if (close.length > 0) await close[0].click()
  await waitFor(async () => (await driver.findElements(By.css('.drawer-panel'))).length === 0, {
    what: 'the drawer to close',
  })
}

/**
 * Watches the screen while toasts come and the reprint question is open: every button of the
 * question must be what lies at its centre, and at most three toasts show (a leaving one, which
 * fades out with "ease-in", is not counted). Returns the most toasts seen with the question open;
 * the screen is saved the first time `shotAt` toasts show.
 */
async function watchQuestion(driver, name, ms, shotAt) {
  const until = Date.now() + ms
  let most = 0
  let shot = false
  while (Date.now() < until) {
    const seen = await driver.executeScript(`
      const toasts = document.querySelectorAll('.toast:not(.ease-in)').length;
      const buttons = [...document.querySelectorAll('.dialog-panel button')];
      const covered = buttons.filter((button) => {
        const r = button.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !button.contains(hit);
      }).map((button) => button.textContent.trim() + ' under ' + document.elementFromPoint(
        button.getBoundingClientRect().left + button.getBoundingClientRect().width / 2,
        button.getBoundingClientRect().top + button.getBoundingClientRect().height / 2)?.className);
      return { toasts, open: buttons.length, covered };`)
    assert.ok(seen.toasts <= 3, `${seen.toasts} toasts at once`)
    if (seen.open > 0) {
      assert.deepEqual(seen.covered, [], 'a toast covers a button of the question')
      if (seen.toasts > most) {
        most = seen.toasts
        if (most === shotAt && !shot) {
          shot = true
          await saveScreenshot(driver, name)
        }
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  return most
}

/**
 * Prints three cards of the page, then all of the page in one batch: the reprint question opens
 * while the toasts of the batch come. With `failing` the printer refuses every job of the batch.
 */
async function reprintUnderToasts(driver, { width, height, page, failing }) {
  await setPageSize(driver, width, height)
  await showOrderList(driver)
  if (page > 1) {
    await clickInView(driver, '.pager-next')
    await waitFor(
      async () =>
        (await driver.executeScript(`return document.querySelector('.pager-info')?.textContent ?? ''`)).includes(
          `strona ${page} `,
        ),
      { what: `page ${page}` },
    )
  }
  // Three cards of the page are printed before.
  const ids = (await storedPage(driver, page)).filter((o) => o.size > 0 && !o.expired).map((o) => o.id)
  assert.ok(ids.length >= 6, `page ${page} has ${ids.length} printable orders`)
  const first = ids.slice(0, 3)
  const printed = await bridge(driver, 'print_cards', {
    orderIds: first,
    force: false,
  })
  assert.equal(printed.ok, true, JSON.stringify(printed))
  await waitFor(
    async () => {
      const stored = await storedPage(driver, page)
      return first.every((id) => stored.find((o) => o.id === id)?.cardPrintedAt)
    },
    { timeout: 20000, what: 'the first cards to print' },
  )
  await waitFor(async () => (await driver.findElements(By.css('.toast'))).length === 0, {
    timeout: 10000,
    what: 'the toasts of the first cards to go',
  })
  if (failing) fs.writeFileSync(lpFails, '')
  try {
    await clickInView(driver, '.page-tick')
    await driver.findElement(By.css('.selection-bar .batch-print')).click()
    // The refused jobs of the batch show as one error toast with their count, beside the batch's own.
    const expected = failing ? 2 : 3
    const most = await watchQuestion(driver, `operator-reprint-toasts-${width}-light-pl`, 6000, expected)
    assert.equal(most, expected, `the question was never open under ${expected} toasts`)
    const body = await driver.findElement(By.css('.batch-reprint-body')).getText()
    assert.match(body, /^Karty 3 z zaznaczonych zamówień były już drukowane\./)
    await driver.findElement(By.css('.batch-reprint-skip')).click()
    await waitFor(async () => (await driver.findElements(By.css('.dialog-panel'))).length === 0, {
      what: 'the question to close',
    })
  } finally {
    fs.rmSync(lpFails, { force: true })
  }
}

describe("the page's state after an operator's actions", () => {
  let webdriver
  let driver

  before(async () => {
    await endPrograms()
    fs.mkdirSync(downloads, { recursive: true })
    writeTools()
    fs.rmSync(lpFails, { force: true })
    webdriver = await startDriver({ env: ownFoldersEnv(xdg, tools) })
    driver = await openApp(webdriver.url)
    // The sign-in below reads the settings again.
    await firstScreen(driver)
    await waitFor(async () => (await pathOf(driver)) === '/login', {
      what: 'the sign-in screen',
    })
    await patchSettings(driver, {
      theme: 'light',
      locale: 'system',
      downloadFolder: downloads,
      autoExtract: true,
      printerName: PRINTER,
      printingEnabled: true,
      autoPrint: false,
    })
    await setPageSize(driver, 1200, 800)
    await driver.findElement(By.css('#login')).sendKeys(LOGIN)
    await driver.findElement(By.css('#password')).sendKeys(PASSWORD)
    await driver.findElement(By.css('button[type="submit"]')).click()
    await showOrderList(driver)
  })

  after(async () => {
    if (driver) {
      await bridge(driver, 'cancel_download', { orderId: DRIPPING, cart: null }).catch(() => {})
      await bridge(driver, 'logout').catch(() => {})
      await driver.quit().catch(() => {})
    }
    webdriver?.stop()
    await endPrograms()
  })

  test('after a cancel the row and the drawer show what the store holds', async () => {
    await showOrderList(driver)
    await driver.findElement(By.css(`tr[data-order-id="${DRIPPING}"] .download-button`)).click()
    await openPanel(driver)
    await waitFor(
      async () => {
        const carts = await queueCarts(driver)
        return carts.length === 2 && carts.every((c) => c.percent)
      },
      { timeout: 20000, what: 'both carts downloading with progress' },
    )
    await waitFor(async () => ['progress', 'busy'].includes(await rowCase(driver, DRIPPING)), {
      what: 'the row to show the download',
    })

    // Cart 2 first: the order still downloads. Then cart 1: nothing of the order runs any more.
    await cancelCart(driver, 2)
    await waitFor(async () => (await queueCarts(driver)).length === 1, {
      what: 'cart 2 to leave the queue',
    })
    const cancelled = await cancelCart(driver, 1)
    await showsStoreWithin(driver, DRIPPING, cancelled, 2000, {
      drawer: false,
      settled: allCancelled,
    })
    await saveScreenshot(driver, 'operator-cancelled-row-light-pl')

    await driver.findElement(By.css(`tr[data-order-id="${DRIPPING}"] .order-name`)).click()
    await waitFor(async () => (await drawerLines(driver)).length === 2, {
      what: 'the drawer',
    })
    assert.equal(
      await differsFromStore(driver, DRIPPING, {
        drawer: true,
        settled: allCancelled,
      }),
      null,
    )
    await saveScreenshot(driver, 'operator-cancelled-drawer-light-pl')

    // With the drawer open the download starts again and is cancelled where the page does not
    // see it: only the queue snapshot tells.
    await driver.findElement(By.css('.drawer-panel .drawer-download')).click()
    await waitFor(async () => (await storedOrder(driver, DRIPPING)).files.every((f) => f.status === 'downloading'), {
      timeout: 20000,
      what: 'both carts to download again',
    })
    const answer = await bridge(driver, 'cancel_download', {
      orderId: DRIPPING,
      cart: null,
    })
    assert.equal(answer.ok, true, JSON.stringify(answer))
    await showsStoreWithin(driver, DRIPPING, Date.now(), 2000, {
      drawer: true,
      settled: allCancelled,
    })
    await closeDrawer(driver)
  })

  test("toasts never cover the reprint question's buttons", async () => {
    await reprintUnderToasts(driver, {
      width: 1200,
      height: 800,
      page: 1,
      failing: false,
    })
  })

  test('the order list opens at its top when coming back from a scrolled settings screen', async () => {
    await setPageSize(driver, 960, 640)
    await driver.findElement(By.css('header nav a[href="/settings"]')).click()
    await waitFor(async () => (await driver.findElements(By.css('.general-card'))).length > 0, {
      what: 'the settings screen',
    })
    const scrolled = await driver.executeScript(
      'window.scrollTo(0, document.documentElement.scrollHeight); return window.scrollY',
    )
    assert.ok(scrolled > 100, `the settings screen scrolled by ${scrolled} px only`)
    await driver.findElement(By.css('header nav a[href="/"]')).click()
    await showOrderList(driver)
    // The search box, the filters and the column heads are in sight below the header.
    const where = await waitFor(
      async () => {
        const at = await driver.executeScript(`
          const header = document.querySelector('header').getBoundingClientRect();
          const search = document.querySelector('input[type="search"]').getBoundingClientRect();
          const heads = document.querySelector('.order-table thead').getBoundingClientRect();
          return { scrollY: window.scrollY, header: header.bottom, search: search.top, heads: heads.top };`)
        return at.scrollY === 0 && at
      },
      { what: 'the order list at its top' },
    ).catch(async () => driver.executeScript('return { scrollY: window.scrollY }'))
    assert.equal(where.scrollY, 0, JSON.stringify(where))
    assert.ok(where.search >= where.header && where.heads < 640, JSON.stringify(where))
    await saveScreenshot(driver, 'operator-orders-after-settings-960-light-pl')
  })

  // The window grows back only at the end: the minimum size comes last.
  test("toasts never cover the reprint question's buttons at the minimum size, also when they are long", async () => {
    // Refused jobs raise a long error toast (one for the run, with its count) beside the batch's own.
    await reprintUnderToasts(driver, {
      width: 960,
      height: 640,
      page: 2,
      failing: true,
    })
  })
})
