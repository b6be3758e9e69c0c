// Every button and question of the order list does what it says, clicked for real in the window
// against the fake service's demo account: the command it sends is answered, and the screen shows
// what follows. Screenshots of the states met go to the build's e2e-screenshots folder.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { By, error } from 'selenium-webdriver'
import {
  bridge,
  dialogSettled,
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
  waitFor,
  work,
  writePrintTools,
} from './helpers.mjs'

const PRINTER = 'Biuro_PDF'
const downloads = `${work}/actions-downloads`
// Stand-ins for the system's print commands, found first on the program's PATH; `lp` writes
// each job's arguments to its log.
const tools = `${work}/actions-tools`
const lpLog = `${tools}/lp.log`
// While this file exists the stand-in printer refuses every job.
const lpFails = `${tools}/lp-fails`
// The program's folders, beside the downloads and the print tools.
const xdg = `${work}/actions-xdg`

// Order 50135 has two carts whose archives the fake service sends slowly (session.sh); the
// others of the first page come at once.
const DRIPPING = '50135'
const REDOWNLOADED = '50133'
const REPRINTED = '50131'
const IN_DRAWER = '50132'
const BATCH = ['50130', '50129']
const MARKED = '50128'

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

function writeTools() {
  writePrintTools(tools, {
    printer: PRINTER,
    fails: lpFails,
    refusal: `lp: Error - the printer ${PRINTER} does not answer`,
    log: lpLog,
  })
}

/** The card files `lp` was given so far. */
const printedCards = () =>
  fs.existsSync(lpLog)
    ? fs
        .readFileSync(lpLog, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((line) => line.split(' ').at(-1))
    : []

const finished = (order) => order.downloadState === 'done' || order.downloadState === 'downloaded'

/**
 * Keeps a record of every message the page sends to the window and of how it was answered
 * ("pending" until then): a message the window never answers stays "pending".
 */
async function recordMessages(driver) {
  await driver.executeScript(`
    if (window.__nkSent) return;
    const handler = window.webkit.messageHandlers.nk;
    const post = handler.postMessage.bind(handler);
    // Held, so the handler's wrapper (and the recorder set on it) outlives any collection.
    window.__nkHandler = handler;
    window.__nkSent = [];
    handler.postMessage = (message) => {
      const record = { cmd: message.cmd, args: message.args, state: 'pending' };
      window.__nkSent.push(record);
      const reply = post(message);
      reply.then(
        (r) => { record.state = r && r.ok ? 'ok' : 'refused'; record.error = r && !r.ok ? r.error : null; },
        (e) => { record.state = 'rejected'; record.error = String(e); },
      );
      return reply;
    };`)
}

/** The page's commands since `mark` (window services left out). */
const sentSince = (driver, mark) =>
  driver.executeScript(`return window.__nkSent.slice(arguments[0]).filter((r) => !r.cmd.startsWith('plugin:'))`, mark)

const mark = (driver) => driver.executeScript('return window.__nkSent.length')

/**
 * A real click on an element once it is what lies at its centre: brought into the middle of the
 * window, and waited for while a toast, a fading layer or a sliding drawer is over it.
 */
async function press(driver, target) {
  const element = typeof target === 'string' ? await driver.findElement(By.css(target)) : target
  // Only what lies under the header or the bars is scrolled: a scroll closes an open status menu.
  await driver.executeScript(
    `const r = arguments[0].getBoundingClientRect();
     if (r.top < 80 || r.bottom > innerHeight - 120) arguments[0].scrollIntoView({ block: 'center' })`,
    element,
  )
  // A toast or a fading layer may come over the control between the look and the click; the
  // driver then clicks nothing, and the operator would click again once it is free.
  for (let attempt = 1; ; attempt++) {
    await waitFor(
      () =>
        driver.executeScript(
          `const e = arguments[0]; const r = e.getBoundingClientRect();
           const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           return e.contains(hit) && !e.closest('.drawer-panel')?.getAnimations().length;`,
          element,
        ),
      { what: 'the control to be free to click' },
    )
    try {
      await element.click()
      return
    } catch (err) {
      if (!(err instanceof error.ElementClickInterceptedError) || attempt === 3) throw err
    }
  }
}

/**
 * Clicks and waits until the page has sent `cmd` and the window has answered it; returns the
 * record ({cmd, args, state, error}).
 */
async function clickAnswered(driver, target, cmd, { timeout = 10000 } = {}) {
  const since = await mark(driver)
  await press(driver, target)
  let last = []
  try {
    return await waitFor(
      async () => {
        last = await sentSince(driver, since)
        return last.find((r) => r.cmd === cmd && r.state !== 'pending')
      },
      { timeout, what: cmd },
    )
  } catch {
    const mine = last.filter((r) => r.cmd === cmd)
    assert.fail(
      mine.length === 0
        ? `the click sent no ${cmd} (sent: ${last.map((r) => r.cmd).join(', ') || 'nothing'})`
        : `${cmd} still unanswered ${timeout} ms after the click`,
    )
  }
}

/** Clicks and checks that no command goes out within a while. */
async function clickSendsNothing(driver, css) {
  const since = await mark(driver)
  await press(driver, css)
  await new Promise((resolve) => setTimeout(resolve, 500))
  const sent = (await sentSince(driver, since)).map((r) => r.cmd).filter((cmd) => cmd !== 'list_orders')
  assert.deepEqual(sent, [], `${css} sent something`)
}

const toastTexts = (driver) =>
  driver.executeScript(`return [...document.querySelectorAll('.toast-message')].map((e) => e.textContent.trim())`)

async function waitToast(driver, text) {
  await waitFor(async () => (await toastTexts(driver)).some((t) => t.includes(text)), {
    what: `the toast "${text}"`,
  })
}

/** A refusal shows its text in an error toast; an answer shows none. */
async function shownIfRefused(driver, record) {
  if (record.state === 'ok') return
  const message = typeof record.error === 'object' && record.error ? record.error.message : String(record.error)
  await waitToast(driver, message)
}

const dialogOpen = (driver) =>
  driver.executeScript(`return document.querySelector('.dialog-panel') !== null`).then(Boolean)

async function waitDialog(driver, open) {
  await waitFor(async () => (open ? await dialogSettled(driver) : !(await dialogOpen(driver))), {
    what: open ? 'the question to open' : 'the question to close',
  })
}

const rowCase = (driver, id) =>
  driver.executeScript(
    `return document.querySelector('tr[data-order-id="${id}"] .download-cell')?.dataset.case ?? null`,
  )

const inRow = (id, css) => `tr[data-order-id="${id}"] ${css}`

async function signIn(driver) {
  await driver.findElement(By.css('#login')).sendKeys(LOGIN)
  await driver.findElement(By.css('#password')).sendKeys(PASSWORD)
  await press(driver, 'button[type="submit"]')
  await showOrderList(driver)
}

async function waitStored(driver, id, settled, what) {
  return waitFor(
    async () => {
      const order = await storedOrder(driver, id)
      return settled(order) && order
    },
    { timeout: 30000, what },
  )
}

const selectionBarShown = (driver) =>
  driver.executeScript(`return document.querySelector('.selection-bar') !== null`).then(Boolean)

/** Chooses an entry of a native select as its change event would: GTK draws its list outside the page. */
async function choose(driver, css, value) {
  await driver.executeScript(
    `const select = document.querySelector(arguments[0]); select.value = arguments[1]; select.dispatchEvent(new Event('change'))`,
    css,
    value,
  )
}

/** Sets the page's language on the settings screen, as the operator does, and comes back. */
async function setLanguage(driver, locale) {
  await press(driver, 'header nav a[href="/settings"]')
  await waitFor(async () => (await driver.findElements(By.css('.locale-select'))).length > 0, {
    what: 'the settings screen',
  })
  await choose(driver, '.locale-select', locale)
  const orders = locale === 'en' ? 'Orders' : 'Zamówienia'
  await waitFor(async () => (await driver.findElement(By.css('header nav a[href="/"]')).getText()) === orders, {
    what: `the page in ${locale}`,
  })
  await showOrderList(driver)
}

/**
 * Screens of the state shown in both languages, at the window's size; Polish after. The window
 * does not grow back once made smaller, so the minimum size is taken in the last test only.
 */
async function shootBothLanguages(driver, name) {
  const [width] = await driver.executeScript('return [window.innerWidth]')
  for (const locale of ['en', 'pl']) {
    await setLanguage(driver, locale)
    await saveScreenshot(driver, `${name}-${width}-light-${locale}`)
  }
}

describe('every action of the order list', () => {
  let webdriver
  let driver
  before(async () => {
    await endPrograms()
    fs.mkdirSync(downloads, { recursive: true })
    writeTools()
    fs.rmSync(lpLog, { force: true })
    webdriver = await startDriver({ env: ownFoldersEnv(xdg, tools) })
    driver = await openApp(webdriver.url)
    await firstScreen(driver)
    await bridge(driver, 'logout')
    await driver.navigate().refresh()
    await waitFor(async () => (await pathOf(driver)) === '/login', {
      what: 'the sign-in screen',
    })
    // No download folder yet: the first test meets the queue paused for it.
    const patched = await bridge(driver, 'update_settings', {
      patch: {
        theme: 'light',
        locale: 'system',
        downloadFolder: null,
        autoDownload: false,
        autoExtract: true,
        printerName: PRINTER,
        printingEnabled: true,
        autoPrint: false,
      },
    })
    assert.equal(patched.ok, true, JSON.stringify(patched))
    await setPageSize(driver, 1200, 800)
    await signIn(driver)
    await recordMessages(driver)
  })

  after(async () => {
    if (driver) {
      await bridge(driver, 'cancel_download', {
        orderId: DRIPPING,
        cart: null,
      }).catch(() => {})
      await bridge(driver, 'logout').catch(() => {})
      await driver.quit().catch(() => {})
    }
    webdriver?.stop()
    await endPrograms()
    fs.rmSync(`${downloads}/.nk-partial`, { force: true, recursive: true })
  })

  test('with no download folder chosen the activity bar and the queue panel name the unset folder', async () => {
    const queued = await clickAnswered(driver, inRow(REDOWNLOADED, '.download-button'), 'enqueue_downloads')
    assert.equal(queued.state, 'ok', JSON.stringify(queued))
    await waitToast(driver, 'Dodano do kolejki: 1')
    const unset = 'Wstrzymano — nie wybrano folderu pobierania'
    await waitFor(async () => (await driver.findElement(By.css('.activity-label')).getText()) === unset, {
      what: 'the bar to name the unset folder',
    }).catch(async () =>
      assert.fail(
        `the bar reads "${await driver.findElement(By.css('.activity-label')).getText()}"; queue: ${JSON.stringify(await bridge(driver, 'get_queue_state'))}`,
      ),
    )
    await openPanel(driver)
    assert.equal(await driver.findElement(By.css('.queue-folder-banner')).getText(), unset)
    await shootBothLanguages(driver, 'actions-no-folder')

    // The queue panel's cancel.
    const cancelled = await clickAnswered(driver, '.queue-panel .item-cancel', 'cancel_download')
    assert.equal(cancelled.state, 'ok', JSON.stringify(cancelled))
    await waitFor(async () => (await driver.findElements(By.css('.activity-bar'))).length === 0, {
      what: 'the queue to empty',
    })

    // The folder is chosen (the window's picker cannot be driven); a new session reads the settings.
    const patched = await bridge(driver, 'update_settings', {
      patch: { downloadFolder: downloads },
    })
    assert.equal(patched.ok, true, JSON.stringify(patched))
    const out = await clickAnswered(driver, 'header .logout', 'logout')
    assert.equal(out.state, 'ok')
    await waitFor(async () => (await pathOf(driver)) === '/login', {
      what: 'the sign-in screen',
    })
    await signIn(driver)
  })

  test('the batch redownload question queues a finished order again', async () => {
    const first = await clickAnswered(driver, inRow(REDOWNLOADED, '.download-button'), 'enqueue_downloads')
    assert.equal(first.state, 'ok', JSON.stringify(first))
    await waitStored(driver, REDOWNLOADED, finished, 'the order to download')
    await waitFor(async () => (await rowCase(driver, REDOWNLOADED)) === 'finished', { what: 'the row to show it' })

    for (const answer of ['cancel', 'confirm']) {
      await press(driver, inRow(REDOWNLOADED, '.row-tick'))
      const asked = await clickAnswered(driver, '.selection-bar .batch-download', 'enqueue_downloads')
      assert.deepEqual([asked.state, asked.args], ['ok', { orderIds: [REDOWNLOADED], force: false }])
      await waitDialog(driver, true)
      assert.match(
        await driver.findElement(By.css('.redownload-body')).getText(),
        /^Zaznaczone zamówienia \(1\) zostały już pobrane\./,
      )
      if (answer === 'cancel') {
        await clickSendsNothing(driver, '.redownload-cancel')
        await waitDialog(driver, false)
        continue
      }
      await saveScreenshot(driver, 'actions-redownload-question-1200-light-pl')
      const again = await clickAnswered(driver, '.redownload-confirm', 'enqueue_downloads')
      assert.deepEqual([again.state, again.args], ['ok', { orderIds: [REDOWNLOADED], force: true }])
      await waitDialog(driver, false)
      await waitToast(driver, 'Dodano do kolejki: 1')
      assert.equal(await selectionBarShown(driver), false, 'the selection is cleared')
    }
    await waitStored(driver, REDOWNLOADED, finished, 'the order to download again')
  })

  test('the reprint questions print the card again through lp', async () => {
    await waitStored(driver, REPRINTED, (o) => !o.cardPrintedAt, 'an order not printed yet')
    const printed = await clickAnswered(driver, inRow(REPRINTED, '.print-card'), 'print_cards')
    assert.deepEqual([printed.state, printed.args], ['ok', { orderIds: [REPRINTED], force: false }])
    await waitToast(driver, 'Wysłano do druku: 1')
    await waitStored(driver, REPRINTED, (o) => o.cardPrintedAt, 'the card to print')
    assert.equal(printedCards().length, 1)
    await waitFor(
      async () =>
        (await driver.findElement(By.css(inRow(REPRINTED, '.print-card'))).getAttribute('class')).includes('emerald'),
      { what: 'the row to show the card printed' },
    )

    // The row's own question.
    await press(driver, inRow(REPRINTED, '.print-card'))
    await waitDialog(driver, true)
    await clickSendsNothing(driver, '.reprint-cancel')
    await waitDialog(driver, false)
    await press(driver, inRow(REPRINTED, '.print-card'))
    await waitDialog(driver, true)
    const single = await clickAnswered(driver, '.reprint-confirm', 'print_cards')
    assert.deepEqual([single.state, single.args], ['ok', { orderIds: [REPRINTED], force: true }])
    await waitFor(() => printedCards().length === 2, {
      what: 'lp to print the card again',
    })

    // The batch question, skipped and then confirmed.
    for (const answer of ['skip', 'confirm']) {
      await press(driver, inRow(REPRINTED, '.row-tick'))
      const asked = await clickAnswered(driver, '.selection-bar .batch-print', 'print_cards')
      assert.deepEqual([asked.state, asked.args], ['ok', { orderIds: [REPRINTED], force: false }])
      await waitDialog(driver, true)
      assert.match(await driver.findElement(By.css('.batch-reprint-body')).getText(), /^Karty 1 z zaznaczonych/)
      if (answer === 'skip') {
        await clickSendsNothing(driver, '.batch-reprint-skip')
        await waitDialog(driver, false)
        continue
      }
      await saveScreenshot(driver, 'actions-reprint-question-1200-light-pl')
      const again = await clickAnswered(driver, '.batch-reprint-confirm', 'print_cards')
      assert.deepEqual([again.state, again.args], ['ok', { orderIds: [REPRINTED], force: true }])
      await waitDialog(driver, false)
      await waitToast(driver, 'Wysłano do druku: 1')
    }
    await waitFor(() => printedCards().length === 3, {
      what: 'lp to print the card a third time',
    })
    const cards = printedCards()
    assert.equal(new Set(cards).size, 1, `one card printed thrice: ${cards}`)
  })

  test('a failed download that runs again shows "Pobieranie…" in its row within 2 s of the panel', async () => {
    // A file where the partial folder must be fails both carts.
    fs.rmSync(`${downloads}/.nk-partial`, { force: true, recursive: true })
    fs.writeFileSync(`${downloads}/.nk-partial`, '')
    try {
      await clickAnswered(driver, inRow(DRIPPING, '.download-button'), 'enqueue_downloads')
      await waitFor(async () => (await rowCase(driver, DRIPPING)) === 'failed', {
        timeout: 20000,
        what: 'the row to show the failure',
      })
    } finally {
      fs.rmSync(`${downloads}/.nk-partial`, { force: true })
    }
    await openPanel(driver)
    await waitFor(async () => (await driver.findElements(By.css('.queue-panel .item-retry'))).length === 2, {
      what: 'both carts to offer a retry',
    })
    const retried = await clickAnswered(driver, '.queue-panel .item-retry', 'retry_file')
    assert.equal(retried.state, 'ok', JSON.stringify(retried))

    // From the moment the panel shows a cart running, the row has 2 s to follow.
    let panelAt = 0
    let last = null
    for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
      const seen = await driver.executeScript(`
        const running = document.querySelector('.queue-panel .item-bar, .queue-panel .item-bar-pulse') !== null;
        const cell = document.querySelector('tr[data-order-id="${DRIPPING}"] .download-cell');
        return { running, row: cell?.dataset.case ?? null, text: cell?.textContent.trim() ?? '' };`)
      if (seen.running && !panelAt) panelAt = Date.now()
      last = seen
      if (panelAt && seen.row === 'progress') break
      if (panelAt && Date.now() - panelAt > 2000) break
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
    assert.ok(panelAt, 'the panel never showed the cart running')
    assert.equal(last.row, 'progress', `${Date.now() - panelAt} ms after the panel: the row shows ${last.row}`)
    assert.match(last.text, /^Pobieranie…/)
    await driver.executeScript('window.scrollTo(0, 0)')
    await saveScreenshot(driver, 'actions-running-again-1200-light-pl')

    // With the drawer open, the other cart runs again where the page does not see it: the drawer
    // has 2 s from the queue's report to follow.
    const cartLines = () =>
      driver.executeScript(
        `return [...document.querySelectorAll('.drawer-panel .drawer-file-status')].map((e) => e.textContent.trim().split(' · ')[0])`,
      )
    await press(driver, inRow(DRIPPING, '.order-name'))
    await waitFor(async () => (await cartLines()).length === 2, { what: 'the drawer' })
    assert.deepEqual(await cartLines(), ['Pobieranie…', 'Błąd'])
    const failed = (await bridge(driver, 'get_queue_state')).value.items.find(
      (item) => item.orderId === DRIPPING && item.status !== 'downloading',
    )
    const again = await bridge(driver, 'retry_file', { orderId: DRIPPING, cart: failed.cart })
    assert.equal(again.ok, true, JSON.stringify(again))
    const reported = await waitFor(
      async () => {
        const items = (await bridge(driver, 'get_queue_state')).value.items
        return (
          items.filter((item) => item.orderId === DRIPPING && item.status === 'downloading').length === 2 && Date.now()
        )
      },
      { what: 'the queue to report both carts running' },
    )
    const lines = await waitFor(
      async () => {
        const shown = await cartLines()
        return (shown.every((line) => line === 'Pobieranie…') || Date.now() - reported > 2000) && shown
      },
      { what: 'the drawer' },
    )
    assert.deepEqual(lines, ['Pobieranie…', 'Pobieranie…'], `${Date.now() - reported} ms after the queue's report`)
    await saveScreenshot(driver, 'actions-running-again-drawer-1200-light-pl')
    await press(driver, '.drawer-close')
    await waitFor(async () => (await driver.findElements(By.css('.drawer-panel'))).length === 0, {
      what: 'the drawer to close',
    })

    // The panel's pause and resume, while the cart runs.
    const paused = await clickAnswered(driver, '.queue-panel .queue-toggle', 'pause_queue')
    assert.equal(paused.state, 'ok')
    await waitFor(async () => (await driver.findElement(By.css('.activity-label')).getText()) === 'Wstrzymano', {
      what: 'the bar to show the pause',
    })
    assert.equal(await driver.findElement(By.css('.queue-panel .queue-toggle')).getText(), 'Wznów')
    const resumed = await clickAnswered(driver, '.queue-panel .queue-toggle', 'resume_queue')
    assert.equal(resumed.state, 'ok')
    await waitFor(async () => (await driver.findElement(By.css('.activity-label')).getText()) !== 'Wstrzymano', {
      what: 'the bar to show the queue running',
    })
    const stop = await bridge(driver, 'cancel_download', {
      orderId: DRIPPING,
      cart: null,
    })
    assert.equal(stop.ok, true, JSON.stringify(stop))
  })

  test("the header's, the row's and the pager's buttons", async () => {
    const folder = await clickAnswered(driver, '.open-download-folder', 'open_download_folder')
    await shownIfRefused(driver, folder)

    const card = await clickAnswered(driver, inRow(IN_DRAWER, '.open-card'), 'open_summary_pdf', { timeout: 20000 })
    assert.deepEqual(card.args, { orderId: IN_DRAWER })
    await shownIfRefused(driver, card)

    const before = (await storedOrder(driver, MARKED)).status
    const wanted = before === 'done' ? 'in_progress' : 'done'
    await press(driver, inRow(MARKED, '.status-trigger'))
    const changed = await clickAnswered(
      driver,
      `.status-menu-list .status-option[data-key="${wanted}"]`,
      'set_order_status',
    )
    assert.deepEqual([changed.state, changed.args], ['ok', { orderId: MARKED, status: wanted }])
    await waitToast(driver, 'Status zamówienia zaktualizowany.')

    const sync = await clickAnswered(driver, '.sync-now', 'sync_now')
    assert.equal(sync.state, 'ok')
    assert.equal(await driver.findElement(By.css('.sync-now')).isEnabled(), false, 'the sync button rests')

    const pagerInfo = () => driver.findElement(By.css('.pager-info')).getText()
    const next = await clickAnswered(driver, '.pager-next', 'list_orders')
    assert.equal(next.args.params.page, 2)
    await waitFor(async () => (await pagerInfo()).includes('strona 2 '), {
      what: 'page 2',
    })
    const third = await driver.findElement(
      By.xpath(`//button[contains(@class,'pager-page') and normalize-space()='3']`),
    )
    await clickAnswered(driver, third, 'list_orders')
    await waitFor(async () => (await pagerInfo()).includes('strona 3 '), {
      what: 'page 3',
    })
    await clickAnswered(driver, '.pager-prev', 'list_orders')
    await waitFor(async () => (await pagerInfo()).includes('strona 2 '), {
      what: 'page 2 again',
    })
    const first = await driver.findElement(
      By.xpath(`//button[contains(@class,'pager-page') and normalize-space()='1']`),
    )
    await clickAnswered(driver, first, 'list_orders')
    await waitFor(async () => (await pagerInfo()).includes('strona 1 '), {
      what: 'page 1 again',
    })
  })

  test("the drawer's buttons and its questions", async () => {
    await press(driver, inRow(IN_DRAWER, '.order-name'))
    await waitFor(async () => (await driver.findElements(By.css('.drawer-panel'))).length === 1, { what: 'the drawer' })

    const card = await clickAnswered(driver, '.drawer-open-card', 'open_summary_pdf', { timeout: 20000 })
    assert.deepEqual(card.args, { orderId: IN_DRAWER })
    await shownIfRefused(driver, card)

    const current = (await storedOrder(driver, IN_DRAWER)).status
    const wanted = current === 'done' ? 'in_progress' : 'done'
    await press(driver, '.drawer-change-status')
    await waitDialog(driver, true)
    await clickSendsNothing(driver, '.status-cancel')
    await waitDialog(driver, false)
    await press(driver, '.drawer-change-status')
    await waitDialog(driver, true)
    await choose(driver, '.status-select', wanted)
    const changed = await clickAnswered(driver, '.status-confirm', 'set_order_status')
    assert.deepEqual([changed.state, changed.args], ['ok', { orderId: IN_DRAWER, status: wanted }])
    await waitToast(driver, 'Status zamówienia zaktualizowany.')
    await waitDialog(driver, false)

    const queued = await clickAnswered(driver, '.drawer-panel .drawer-download', 'enqueue_downloads')
    assert.deepEqual([queued.state, queued.args], ['ok', { orderIds: [IN_DRAWER], force: false }])
    await waitToast(driver, 'Dodano do kolejki: 1')
    await waitFor(async () => (await driver.findElements(By.css('.drawer-panel .drawer-redownload'))).length === 1, {
      timeout: 30000,
      what: 'the drawer to offer the download again',
    })
    const folder = await clickAnswered(driver, '.drawer-panel .drawer-open-folder', 'open_order_folder')
    assert.deepEqual(folder.args, { orderId: IN_DRAWER })
    await shownIfRefused(driver, folder)

    await press(driver, '.drawer-panel .drawer-redownload')
    await waitDialog(driver, true)
    await clickSendsNothing(driver, '.drawer-question-cancel')
    await waitDialog(driver, false)
    await press(driver, '.drawer-panel .drawer-redownload')
    await waitDialog(driver, true)
    const again = await clickAnswered(driver, '.drawer-question-confirm', 'enqueue_downloads')
    assert.deepEqual([again.state, again.args], ['ok', { orderIds: [IN_DRAWER], force: true }])
    await waitDialog(driver, false)
    await waitToast(driver, 'Dodano do kolejki: 1')

    await press(driver, '.drawer-close')
    await waitFor(async () => (await driver.findElements(By.css('.drawer-panel'))).length === 0, {
      what: 'the drawer to close',
    })
  })

  test('the selection bar and the batch status question', async () => {
    await press(driver, '.page-tick')
    await waitFor(() => selectionBarShown(driver), {
      what: 'the selection bar',
    })
    await clickSendsNothing(driver, '.selection-bar .clear-selection')
    await waitFor(async () => !(await selectionBarShown(driver)), {
      what: 'the selection to clear',
    })

    for (const id of BATCH) {
      await press(driver, inRow(id, '.row-tick'))
    }
    await press(driver, '.selection-bar .batch-status')
    await waitDialog(driver, true)
    await clickSendsNothing(driver, '.batch-cancel')
    await waitDialog(driver, false)
    await press(driver, '.selection-bar .batch-status')
    await waitDialog(driver, true)
    await press(
      driver,
      await driver.findElement(
        By.xpath(`//button[contains(@class,'batch-status-option') and normalize-space()='W realizacji']`),
      ),
    )
    const changed = await clickAnswered(driver, '.batch-confirm', 'set_orders_status')
    assert.deepEqual([changed.state, changed.args], ['ok', { orderIds: BATCH, status: 'in_progress' }])
    await waitDialog(driver, false)
    await waitToast(driver, 'Zmieniono statusy dla 2 zamówień.')
    assert.equal(await selectionBarShown(driver), false, 'the selection is cleared')

    for (const id of BATCH) await press(driver, inRow(id, '.row-tick'))
    const queued = await clickAnswered(driver, '.selection-bar .batch-download', 'enqueue_downloads')
    assert.deepEqual([queued.state, queued.args], ['ok', { orderIds: BATCH, force: false }])
    await waitToast(driver, 'Dodano do kolejki: 2')
    await waitFor(async () => !(await selectionBarShown(driver)), {
      what: 'the selection to clear',
    })
  })

  test("the queue panel's carts in cart order and a run of refused prints in one toast naming them", async () => {
    fs.writeFileSync(lpFails, '')
    try {
      // The order's earlier failure left it offering the download in its drawer.
      await press(driver, inRow(DRIPPING, '.order-name'))
      const queued = await clickAnswered(driver, '.drawer-panel .drawer-download', 'enqueue_downloads')
      assert.equal(queued.state, 'ok', JSON.stringify(queued))
      await press(driver, '.drawer-close')
      await waitFor(async () => (await driver.findElements(By.css('.drawer-panel'))).length === 0, {
        what: 'the drawer to close',
      })
      await openPanel(driver)
      const carts = () =>
        driver.executeScript(
          `return [...document.querySelectorAll('.queue-panel .item-cart')].map((e) => e.textContent.trim())`,
        )
      await waitFor(async () => (await carts()).length === 2, { what: 'both carts in the panel' })
      assert.deepEqual(await carts(), ['#1', '#2'])

      const refused = []
      for (const row of await driver.findElements(By.css('tr[data-order-id]'))) {
        const id = await row.getAttribute('data-order-id')
        if (
          refused.length < 3 &&
          ![DRIPPING, REPRINTED].includes(id) &&
          !(await storedOrder(driver, id)).cardPrintedAt
        ) {
          refused.push(id)
          await press(driver, inRow(id, '.row-tick'))
        }
      }
      const printed = await clickAnswered(driver, '.selection-bar .batch-print', 'print_cards')
      assert.equal(printed.state, 'ok')
      // One toast that names the three cards, not one card counted three times.
      await waitFor(
        () =>
          driver.executeScript(
            `const errors = [...document.querySelectorAll('.toast[data-kind="error"]')];
             return errors.length === 1 && !errors[0].querySelector('.toast-count') &&
               arguments[0].every((id) => errors[0].querySelector('.toast-message').textContent.includes('-' + id));`,
            refused,
          ),
        { what: 'one error toast naming the three refused prints' },
      )
      await shootBothLanguages(driver, 'actions-refused-prints')

      // With the folder unset while the carts run, at the minimum size: the settings the page
      // holds come from the language change, which answers the whole settings.
      const unset = await bridge(driver, 'update_settings', { patch: { downloadFolder: null } })
      assert.equal(unset.ok, true, JSON.stringify(unset))
      const idle = await driver.executeScript(
        `return [...document.querySelectorAll('tr[data-order-id]')].find((row) => row.querySelector('.download-cell[data-case="button"]')).dataset.orderId`,
      )
      await clickAnswered(driver, inRow(idle, '.download-button'), 'enqueue_downloads')
      await waitFor(async () => (await bridge(driver, 'get_queue_state')).value.pausedReason === 'folder', {
        what: 'the queue to pause for the folder',
      })
      await setPageSize(driver, 960, 640)
      await shootBothLanguages(driver, 'actions-no-folder-carts')
      assert.equal(
        await driver.findElement(By.css('.activity-label')).getText(),
        'Wstrzymano — nie wybrano folderu pobierania',
      )
    } finally {
      fs.rmSync(lpFails, { force: true })
      await bridge(driver, 'cancel_download', { orderId: DRIPPING, cart: null })
    }
  })
})
