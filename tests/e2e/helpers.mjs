// Shared pieces of the end-to-end tests: the driver, the program's session, the bridge, and
// the program's processes.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import zlib from 'node:zlib'
import { Builder, By } from 'selenium-webdriver'
import { freePort, programPids as pidsOf, waitFor as poll } from './host.mjs'

export { freePort, isAlive, memoryOf, processTree, startedAt } from './host.mjs'

export const build = process.env.NK_E2E_BUILD
export const work = process.env.NK_E2E_WORK
export const binary = `${build}/nubo-kesk-gui`
export const closeHelper = `${build}/nk-x11-close`
export const iconHelper = `${build}/nk-x11-icon`
export const TITLE = 'Nubo.Kesk GUI'
// The fake service's account.
export const LOGIN = 'lab@example.com'
export const PASSWORD = 'tajne-haslo'
const screenshotFolder = `${build}/e2e-screenshots`
// The program's version; a ctest holds it equal to the one CMake builds in.
export const VERSION = JSON.parse(fs.readFileSync(new URL('../../ui/package.json', import.meta.url), 'utf8')).version

if (!build || !work) throw new Error('run the suite through tests/e2e/run.sh')

// The sessions open on the program's windows: a wait that times out tells what they show.
const sessions = new Set()

/**
 * Polls `probe` until it returns a truthy value, as host.mjs's waitFor; on a timeout the error
 * also tells what each open window shows (see describeScreen), with the order rows `rows` names.
 */
export function waitFor(probe, { rows = [], ...options } = {}) {
  return poll(probe, { explain: () => describeWindows(rows), ...options })
}

/**
 * What a window shows, in words: its screen, the toasts' texts, the open dialog's text, the
 * queue panel's text (when open) and the text of each order row of `rows` (ids).
 */
export async function describeScreen(driver, { rows = [] } = {}) {
  const shown = await driver.executeScript(
    `const text = (el) => (el ? el.innerText.replace(/\\s+/g, ' ').trim() : null);
     return {
       screen: location.pathname,
       toasts: [...document.querySelectorAll('.toast')].map(text),
       dialog: text(document.querySelector('.dialog-panel')),
       panel: text(document.querySelector('.queue-panel')),
       rows: arguments[0].map((id) => [id, text(document.querySelector('tr[data-order-id="' + id + '"]'))]),
     };`,
    rows.map(String),
  )
  const quote = (text) => (text === null ? 'none' : JSON.stringify(text.length > 400 ? `${text.slice(0, 400)}…` : text))
  return [
    `screen ${shown.screen}`,
    `toasts ${shown.toasts.length === 0 ? 'none' : shown.toasts.map(quote).join(', ')}`,
    `dialog ${quote(shown.dialog)}`,
    ...(shown.panel === null ? [] : [`queue panel ${quote(shown.panel)}`]),
    ...shown.rows.map(([id, text]) => `row ${id} ${text === null ? 'not shown' : quote(text)}`),
  ].join('; ')
}

/** describeScreen of every open session; a window that does not answer in 5 s is named as such. */
function describeWindows(rows) {
  const limit = () =>
    new Promise((resolve, reject) => setTimeout(() => reject(new Error('no answer in 5 s')), 5000).unref())
  return Promise.all(
    [...sessions].map((driver) =>
      Promise.race([describeScreen(driver, { rows }), limit()]).then(
        (told) => `the window shows: ${told}`,
        (err) => `the window does not answer: ${err.message.split('\n')[0]}`,
      ),
    ),
  ).then((lines) => lines.join('\n'))
}

/**
 * Pids of running copies of the program (or of the program file given) in this lane of the suite:
 * the other lane runs the same program file on a display of its own.
 */
export function programPids(program = binary) {
  return pidsOf(program).filter(inThisLane)
}

function inThisLane(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`NK_E2E_WORK=${work}`)
  } catch {
    return false
  }
}

/**
 * Ends every running copy of the program in this lane (and of the other program files given) and
 * waits until they are gone: a copy left by an earlier test would take the next start as
 * its second launch.
 */
export async function endPrograms(...others) {
  const running = () => [binary, ...others].flatMap((program) => programPids(program))
  for (const pid of running()) {
    try {
      process.kill(pid, 'SIGKILL')
    } catch {
      // already gone
    }
  }
  await waitFor(() => running().length === 0, { what: 'the running copies of the program to end' })
}

/** Starts WebKitWebDriver; the programs it starts inherit its environment, `env` merged over ours. */
export async function startDriver({ env = {} } = {}) {
  const port = await freePort()
  const log = fs.openSync(`${work}/webdriver-${port}.log`, 'a')
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, ...env },
    stdio: ['ignore', log, log],
  })
  fs.closeSync(log)
  const url = `http://127.0.0.1:${port}`
  await waitFor(async () => (await fetch(`${url}/status`)).ok, { what: 'WebKitWebDriver' })
  return {
    url,
    stop() {
      proc.kill('SIGTERM')
    },
  }
}

/** Signs out, ends the session, the driver and any program left. */
export async function signOutAndQuit(driver, webdriver) {
  if (driver) {
    await bridge(driver, 'logout').catch(() => {})
    await driver.quit().catch(() => {})
  }
  webdriver?.stop()
  await endPrograms()
}

/** Starts the program (or a copy of it) through the driver (with --automation) and opens a session on it. */
export async function openApp(driverUrl, { program = binary } = {}) {
  const driver = await new Builder()
    .usingServer(driverUrl)
    .withCapabilities({
      browserName: 'nubo-kesk-gui',
      'webkitgtk:browserOptions': { binary: program, args: ['--automation'] },
    })
    .build()
  await driver.manage().setTimeouts({ implicit: 3000, script: 30000 })
  sessions.add(driver)
  const quit = driver.quit.bind(driver)
  driver.quit = () => {
    sessions.delete(driver)
    return quit()
  }
  // The window starts loading the page at once, with the setup step running beside it; should the
  // session open before that load has ended, this waits for it. The page mounts its first screen
  // once it has read the settings, a command that waits for the setup step.
  await waitFor(
    async () =>
      (await driver.getCurrentUrl()).startsWith('app://localhost/') &&
      (await driver.executeScript('return document.readyState')) === 'complete',
    { what: 'the page to load' },
  )
  return driver
}

/** Sends one call through the page's bridge; resolves with the raw {ok, value | error}. */
export function bridge(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     window.webkit.messageHandlers.nk.postMessage({ cmd, args })
       .then(done, (err) => done({ transportError: String(err) }))`,
    cmd,
    args,
  )
}

const fakeServiceAnswers = { SIGUSR1: 'nk-fake-service: every token revoked', SIGUSR2: 'nk-fake-service: latency ' }

/**
 * Signals the fake order service and waits until it has acted: 'SIGUSR1' revokes every token,
 * 'SIGUSR2' turns its latency on or off. Resolves with the service's line about it.
 */
export async function signalFakeService(signal) {
  const pid = Number(process.env.NK_E2E_FAKE_PID)
  if (!pid) throw new Error('NK_E2E_FAKE_PID is not set (run the suite through tests/e2e/run.sh)')
  const answer = fakeServiceAnswers[signal]
  const lines = () =>
    fs
      .readFileSync(`${work}/fake-service.log`, 'utf8')
      .split('\n')
      .filter((l) => l.startsWith(answer))
  const before = lines().length
  process.kill(pid, signal)
  return waitFor(() => lines()[before], { what: `the fake service to take ${signal}` })
}

/**
 * A PNG of the window's page. WebKitGTK's driver answers a screenshot only after the next
 * presentation update, which a settled page never makes; an invisible change every 50 ms
 * keeps updates coming while the screenshot waits.
 */
export async function screenshot(driver) {
  await driver.executeScript(`
    const dot = document.createElement('div');
    dot.id = '__nk-repaint';
    dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:rgba(0,0,0,0)';
    document.body.appendChild(dot);
    let flip = false;
    window.__nkRepaint = setInterval(() => {
      flip = !flip;
      dot.style.background = flip ? 'rgba(255,255,255,0)' : 'rgba(0,0,0,0)';
    }, 50);`)
  try {
    return Buffer.from(await driver.takeScreenshot(), 'base64')
  } finally {
    await driver.executeScript(`clearInterval(window.__nkRepaint); document.getElementById('__nk-repaint')?.remove()`)
  }
}

/**
 * Saves a screenshot of the window as e2e-screenshots/NAME.png in the build folder and returns it
 * decoded; a picture of few colours is a blank window, never what a test meant to show.
 */
export async function saveScreenshot(driver, name) {
  const png = await screenshot(driver)
  fs.mkdirSync(screenshotFolder, { recursive: true })
  fs.writeFileSync(`${screenshotFolder}/${name}.png`, png)
  const image = decodePng(png)
  const colours = distinctColours(image)
  assert.ok(colours > 16, `${name} looks blank: ${colours} colours`)
  return image
}

/** Decodes an 8-bit, non-interlaced RGB or RGBA PNG: {width, height, channels, pixels}. */
export function decodePng(buffer) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  if (!buffer.subarray(0, 8).equals(signature)) throw new Error('not a PNG file')
  let width = 0
  let height = 0
  let channels = 0
  const idat = []
  for (let at = 8; at < buffer.length;) {
    const length = buffer.readUInt32BE(at)
    const type = buffer.toString('latin1', at + 4, at + 8)
    const data = buffer.subarray(at + 8, at + 8 + length)
    if (type === 'IHDR') {
      width = data.readUInt32BE(0)
      height = data.readUInt32BE(4)
      const [depth, colourType, , , interlace] = data.subarray(8, 13)
      channels = { 2: 3, 6: 4 }[colourType]
      if (depth !== 8 || !channels || interlace !== 0) {
        throw new Error(`unsupported PNG: depth ${depth}, colour type ${colourType}, interlace ${interlace}`)
      }
    } else if (type === 'IDAT') {
      idat.push(data)
    } else if (type === 'IEND') {
      break
    }
    at += 12 + length
  }
  const raw = zlib.inflateSync(Buffer.concat(idat))
  const stride = width * channels
  const pixels = Buffer.alloc(stride * height)
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1))
    const out = y * stride
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[out + x - channels] : 0
      const b = y > 0 ? pixels[out - stride + x] : 0
      const c = x >= channels && y > 0 ? pixels[out - stride + x - channels] : 0
      let predictor
      if (filter === 0) predictor = 0
      else if (filter === 1) predictor = a
      else if (filter === 2) predictor = b
      else if (filter === 3) predictor = (a + b) >> 1
      else if (filter === 4) {
        const p = a + b - c
        const pa = Math.abs(p - a)
        const pb = Math.abs(p - b)
        const pc = Math.abs(p - c)
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c
      } else throw new Error(`bad PNG filter ${filter} on row ${y}`)
      pixels[out + x] = (line[x] + predictor) & 0xff
    }
  }
  return { width, height, channels, pixels }
}

/** Number of distinct RGB colours of a decoded image. */
export function distinctColours({ pixels, channels }) {
  const seen = new Set()
  for (let i = 0; i < pixels.length; i += channels) {
    seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2])
  }
  return seen.size
}

/** Resizes the window so that the page area is width x height (the window adds its menu bar). */
export async function setPageSize(driver, width, height) {
  const inner = () => driver.executeScript('return [window.innerWidth, window.innerHeight]')
  const rect = await driver.manage().window().getRect()
  const [, innerHeight] = await inner()
  await driver
    .manage()
    .window()
    .setRect({ width, height: height + rect.height - innerHeight })
  await waitFor(async () => String(await inner()) === `${width},${height}`, {
    what: `a ${width}x${height} page`,
  })
}

/**
 * The buttons of the open dialog: how many, and each one that reaches out of the panel's content
 * box or cuts its text (also a panel that reaches out of the window), as text.
 */
export const dialogButtons = (driver) =>
  driver.executeScript(`
    const panel = document.querySelector('.dialog-panel');
    const r = panel.getBoundingClientRect();
    const style = getComputedStyle(panel);
    const content = {
      left: r.left + parseFloat(style.paddingLeft),
      right: r.right - parseFloat(style.paddingRight),
      top: r.top + parseFloat(style.paddingTop),
      bottom: r.bottom - parseFloat(style.paddingBottom),
    };
    const span = (a, b) => a.toFixed(1) + '-' + b.toFixed(1);
    const faults = [];
    if (r.left < 0 || r.right > innerWidth || r.top < 0 || r.bottom > innerHeight) {
      faults.push('the panel at x ' + span(r.left, r.right) + ', y ' + span(r.top, r.bottom));
    }
    const buttons = [...panel.querySelectorAll('button')];
    for (const button of buttons) {
      const b = button.getBoundingClientRect();
      const text = '"' + button.textContent.trim() + '"';
      if (b.left < content.left - 0.5 || b.right > content.right + 0.5 || b.top < content.top - 0.5 || b.bottom > content.bottom + 0.5) {
        faults.push(text + ' at x ' + span(b.left, b.right) + ', y ' + span(b.top, b.bottom) + "; the panel's content x " + span(content.left, content.right) + ', y ' + span(content.top, content.bottom));
      }
      if (button.scrollWidth > button.clientWidth) faults.push(text + ' cuts its text');
    }
    return { count: buttons.length, faults };`)

/** Whether a dialog is open and its fade has ended: while it fades in, its text and buttons are not yet shown. */
export const dialogSettled = (driver) =>
  driver
    .executeScript(
      `return document.querySelector('.dialog-panel') !== null &&
         !document.getAnimations().some((a) => a.effect?.target?.closest?.('.dialog-overlay, .dialog-backdrop'))`,
    )
    .then(Boolean)

/** Opens the activity bar's queue panel. */
export async function openPanel(driver) {
  const toggle = await waitFor(() => driver.findElements(By.css('.activity-toggle')).then((found) => found[0]), {
    timeout: 20000,
    what: 'the activity bar',
  })
  // A toast may cover the bar for a moment as the downloads start: click again once it is gone.
  await waitFor(
    async () => {
      if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click()
      return driver.executeScript(`return document.querySelector('.queue-panel') !== null`)
    },
    { what: 'the queue panel' },
  )
}

/** Clicks an element brought to the middle of the window, clear of the sticky header and bars. */
export async function clickInView(driver, css) {
  const element = await driver.findElement(By.css(css))
  await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' })`, element)
  await element.click()
}

/** Waits for the drawer to have slid in. */
export async function waitForDrawer(driver) {
  await waitFor(
    () =>
      driver.executeScript(
        `const panel = document.querySelector('.drawer-panel');
         if (!panel || panel.getAnimations().length > 0) return false;
         const r = panel.getBoundingClientRect();
         return Math.abs(r.right - innerWidth) < 0.5 && r.left < innerWidth - 100;`,
      ),
    { what: 'the drawer' },
  )
}

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

/** Shows the order list (through the header's link from another screen) once it has rows. */
export async function showOrderList(driver) {
  if ((await pathOf(driver)) !== '/') await driver.findElement(By.css('header nav a[href="/"]')).click()
  await waitFor(
    async () => (await pathOf(driver)) === '/' && (await driver.findElements(By.css('tr[data-order-id]'))).length > 0,
    { timeout: 30000, what: 'the order list' },
  )
}

/** A page of orders as the store holds it, without filters. */
export async function storedPage(driver, page) {
  const params = { page, pageSize: 10, status: null, licenseId: null, search: null, onlyNotDownloaded: false }
  const answer = await bridge(driver, 'list_orders', { params })
  assert.equal(answer.ok, true, JSON.stringify(answer))
  return answer.value.orders
}

/** One order of the first page as the store holds it. */
export async function storedOrder(driver, id) {
  const found = (await storedPage(driver, 1)).find((order) => order.id === id)
  assert.ok(found, `order ${id} on the first page`)
  return found
}

/**
 * Writes stand-ins for the system's print commands into `dir`, to be put first on the program's
 * PATH: `lpstat` names `printer` as the one and default printer; `lp` takes every job (adding its
 * arguments as a line to `log`, when given) unless the file `fails` exists, when it refuses with
 * `refusal`.
 */
export function writePrintTools(dir, { printer, fails, refusal, log = null }) {
  fs.mkdirSync(dir, { recursive: true })
  fs.writeFileSync(
    `${dir}/lp`,
    `#!/bin/sh
if [ -e "${fails}" ]; then
  echo "${refusal}" >&2
  exit 1
fi
${log ? `echo "$*" >> "${log}"` : ''}
echo "request id is ${printer}-1 (1 file(s))"
`,
    { mode: 0o755 },
  )
  fs.writeFileSync(
    `${dir}/lpstat`,
    `#!/bin/sh
case "$1" in
  -e) echo ${printer} ;;
  -d) echo "system default destination: ${printer}" ;;
esac
`,
    { mode: 0o755 },
  )
}

/**
 * The environment for a program with folders of its own below `dir` (its store, settings and
 * window size stay out of the way of the file's other starts), in Polish, with `tools` (if any)
 * first on its PATH.
 */
export function ownFoldersEnv(dir, tools = null) {
  for (const sub of ['config', 'data', 'state', 'cache']) fs.mkdirSync(`${dir}/${sub}`, { recursive: true })
  return {
    LANGUAGE: 'pl',
    PATH: tools ? `${tools}:${process.env.PATH}` : process.env.PATH,
    XDG_CONFIG_HOME: `${dir}/config`,
    XDG_DATA_HOME: `${dir}/data`,
    XDG_STATE_HOME: `${dir}/state`,
    XDG_CACHE_HOME: `${dir}/cache`,
  }
}

/** Waits for the first screen: 'sign-in' or 'signed-in' (a session saved earlier in the file is restored). */
export function firstScreen(driver) {
  return waitFor(
    () =>
      driver.executeScript(
        `const shown = document.querySelector('#login, header .logout'); return shown && (shown.id === 'login' ? 'sign-in' : 'signed-in')`,
      ),
    { what: 'the first screen' },
  )
}

/** The order list loaded afresh (whatever an earlier test left open goes with the reload), its fonts loaded. */
export async function freshOrderList(driver) {
  await driver.navigate().refresh()
  await showOrderList(driver)
  await waitFor(() => driver.executeScript(`return document.fonts.status === 'loaded'`), { what: 'the fonts' })
}

/** Ticks the rows of the orders given and waits for the selection bar. */
export async function tickRows(driver, ids) {
  for (const id of ids) await clickInView(driver, `tr[data-order-id="${id}"] .row-tick`)
  await waitFor(async () => (await driver.findElements(By.css('.selection-bar'))).length > 0, {
    what: 'the selection bar',
  })
}

/**
 * Starts the program signed in on folders of its own below `work/NAME-*` (in Polish and light),
 * printing to a stand-in printer whose `lp` refuses while the file `lpFails` exists, its queue
 * paused and holding the files of the second and third pages of orders (ten or more): the
 * activity bar shows and nothing downloads. `free` are the orders of the first page that are
 * not queued, downloaded or printed.
 */
export async function startWithPausedQueue(name) {
  const tools = `${work}/${name}-tools`
  const downloads = `${work}/${name}-downloads`
  const lpFails = `${tools}/lp-fails`
  const printer = 'Biuro_PDF'
  fs.mkdirSync(downloads, { recursive: true })
  writePrintTools(tools, { printer, fails: lpFails, refusal: 'lp: drukarka odmówiła' })
  await endPrograms()
  const webdriver = await startDriver({ env: ownFoldersEnv(`${work}/${name}-xdg`, tools) })
  const driver = await openApp(webdriver.url)
  const login = await bridge(driver, 'login', { login: LOGIN, password: PASSWORD })
  assert.equal(login.ok, true, JSON.stringify(login))
  const saved = await bridge(driver, 'update_settings', {
    patch: {
      theme: 'light',
      locale: 'pl',
      downloadFolder: downloads,
      printerName: printer,
      printingEnabled: true,
      autoPrint: false,
      autoDownload: false,
      selectedLicenses: [],
    },
  })
  assert.equal(saved.ok, true, JSON.stringify(saved))
  assert.equal((await bridge(driver, 'pause_queue')).ok, true)
  const later = [...(await storedPage(driver, 2)), ...(await storedPage(driver, 3))]
  const queued = await bridge(driver, 'enqueue_downloads', {
    orderIds: later.filter((order) => order.size > 0 && !order.expired).map((order) => order.id),
    force: true,
  })
  assert.equal(queued.ok, true, JSON.stringify(queued))
  const items = (await bridge(driver, 'get_queue_state')).value.items
  assert.ok(items.length >= 10, `${items.length} files queued`)
  const free = (await storedPage(driver, 1))
    .filter((o) => o.size > 0 && !o.expired && o.downloadState === 'none' && !o.cardPrintedAt)
    .map((o) => o.id)
  assert.ok(free.length >= 4, `free orders on the first page: ${free}`)
  await setPageSize(driver, 1200, 800)
  return { driver, webdriver, lpFails, free }
}
