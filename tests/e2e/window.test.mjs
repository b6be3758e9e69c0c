// The real window under Xvfb: page, bridge, events, security policy, close, second launch.
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { promisify } from 'node:util'
import {
  binary,
  bridge,
  closeHelper,
  decodePng,
  endPrograms,
  iconHelper,
  isAlive,
  LOGIN,
  memoryOf,
  openApp,
  PASSWORD,
  processTree,
  programPids,
  startDriver,
  startedAt,
  TITLE,
  VERSION,
  waitFor,
  work,
} from './helpers.mjs'

const run = promisify(execFile)

const pageArea = (driver) => driver.executeScript('return [window.innerWidth, window.innerHeight]')

describe('the application window', () => {
  let driver
  let webdriver
  let pid
  let menuHeight = 0

  before(async () => {
    await endPrograms()
    // No image loaders at all: the window's icon must not need one.
    const noLoaders = `${work}/no-pixbuf-loaders.cache`
    fs.writeFileSync(noLoaders, '')
    webdriver = await startDriver({ env: { GDK_PIXBUF_MODULE_FILE: noLoaders } })
    driver = await openApp(webdriver.url)
    pid = await waitFor(() => programPids()[0], { what: 'the program process' })
  })

  after(async () => {
    await driver?.quit().catch(() => {})
    webdriver?.stop()
    await endPrograms()
  })

  test('opens on the page with the right title, in the backend language', async () => {
    assert.equal(await driver.getTitle(), TITLE)
    const url = await driver.getCurrentUrl()
    assert.match(url, /^app:\/\/localhost\//)
    // The page mounts and its guard picks the sign-in screen (no saved session yet).
    await waitFor(async () => (await driver.getCurrentUrl()).endsWith('/login'), { what: 'the sign-in route' })
    const mounted = await driver.executeScript('return document.querySelector("#app").children.length')
    assert.ok(mounted > 0)
    // Started under LANG=C.UTF-8: the window names the backend's language instead of "C".
    assert.equal(await driver.executeScript('return navigator.language'), 'en')
  })

  test("first start: the page area is the manifest's size, and so is the minimum", async () => {
    assert.deepEqual(await pageArea(driver), [1200, 800])
    const rect = await driver.manage().window().getRect()
    assert.equal(rect.width, 1200)
    // The window is taller by its menu bar, which holds the quit command.
    menuHeight = rect.height - 800
    assert.ok(menuHeight > 0 && menuHeight < 60, `menu bar ${menuHeight} px`)
    await driver.manage().window().setRect({ width: 500, height: 400 })
    await waitFor(async () => (await pageArea(driver))[0] === 960, { what: 'the smallest window' })
    assert.deepEqual(await pageArea(driver), [960, 640])
  })

  test("the window's icon is the 32x32 PNG, built in", async () => {
    const { stdout } = await run(iconHelper, [TITLE])
    const icons = stdout
      .trim()
      .split('\n')
      .map((line) => line.split(' '))
    const png = decodePng(fs.readFileSync(new URL('../../icons/32x32.png', import.meta.url)))
    assert.equal(png.channels, 4)
    assert.deepEqual(
      icons.map(([w, h]) => [Number(w), Number(h)]),
      [[32, 32]],
    )
    assert.equal(icons[0][2], png.pixels.toString('hex'))
  })

  test('the window keeps its minimum size, has no maximum, and saves its size', async () => {
    await driver.manage().window().setRect({ width: 500, height: 400 })
    let rect = await driver.manage().window().getRect()
    assert.deepEqual([rect.width, rect.height], [960, 640 + menuHeight])
    await driver.manage().window().setRect({ width: 1400, height: 900 })
    rect = await driver.manage().window().getRect()
    assert.deepEqual([rect.width, rect.height], [1400, 900])
    const file = `${process.env.XDG_CONFIG_HOME}/kesk.nubo.gui/.window-state.json`
    await waitFor(() => JSON.parse(fs.readFileSync(file, 'utf8')).width === 1400, { what: 'the saved size' })
  })

  test('a command answers through the bridge', async () => {
    assert.deepEqual(await bridge(driver, 'get_app_version'), { ok: true, value: VERSION })
    // The web view names the same version to the driver.
    assert.equal((await driver.getCapabilities()).get('browserVersion'), VERSION)
  })

  test("the page's log records reach the log file", async () => {
    assert.deepEqual(await bridge(driver, 'plugin:log|log', { level: 4, message: 'page says hi' }), {
      ok: true,
      value: null,
    })
    // Below Info nothing is written.
    await bridge(driver, 'plugin:log|log', { level: 2, message: 'page whispers' })
    const file = `${process.env.XDG_STATE_HOME}/kesk.nubo.gui/logs/nubo-kesk-gui.log`
    const text = await waitFor(
      () => {
        const t = fs.readFileSync(file, 'utf8')
        return t.includes('page says hi') && t
      },
      { what: 'the record in the log file' },
    )
    assert.match(text, /^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[webview\]\[WARN\] page says hi$/m)
    assert.ok(!text.includes('page whispers'))
  })

  test('an unknown command and a refused shell command give their texts', async () => {
    assert.deepEqual(await bridge(driver, 'no_such_command'), {
      ok: false,
      error: 'Command no_such_command not found',
    })
    assert.deepEqual(await bridge(driver, 'plugin:process|exit'), {
      ok: false,
      error: 'Command plugin:process|exit not allowed by ACL',
    })
    assert.deepEqual(await bridge(driver, 'plugin:window|set_title', { title: 'x' }), {
      ok: false,
      error: 'Command plugin:window|set_title not allowed by ACL',
    })
    // A granted one runs: the update check answers (no update, or why the address could not be
    // read: this machine has no route to the update host), never with a refusal by the policy.
    const check = await bridge(driver, 'plugin:updater|check')
    assert.ok(check.ok ? check.value === null : typeof check.error === 'string', JSON.stringify(check))
    if (!check.ok) assert.doesNotMatch(check.error, /not allowed/)
    // Nothing was offered, so nothing can be installed.
    assert.deepEqual(await bridge(driver, 'plugin:updater|download_and_install', { rid: 1, onEvent: 'x' }), {
      ok: false,
      error: 'no update is pending',
    })
  })

  test('the folder picker opens and answers null when closed without a choice', async () => {
    const title = 'Wybierz folder pobierania'
    const answer = bridge(driver, 'plugin:dialog|open', {
      options: { directory: true, multiple: false, title, defaultPath: work },
    })
    // The picker is a window of its own; close it as the window manager would.
    await waitFor(
      () =>
        run(closeHelper, [title]).then(
          () => true,
          () => false,
        ),
      { what: 'the folder picker' },
    )
    assert.deepEqual(await answer, { ok: true, value: null })
  })

  test('the security policy refuses inline scripts and eval; scripts carry their hashes', async () => {
    const result = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      window.__inlineRan = false;
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true';
      document.head.appendChild(script);
      let evalRefused = false;
      try { (0, eval)('1 + 1') } catch (e) { evalRefused = true }
      (async () => {
        const response = await fetch('/');
        const policy = response.headers.get('content-security-policy');
        const hashes = [];
        for (const el of document.querySelectorAll('script[src]')) {
          const bytes = await (await fetch(el.src)).arrayBuffer();
          const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
          hashes.push("'sha256-" + btoa(String.fromCharCode(...digest)) + "'");
        }
        setTimeout(() => done({ ran: window.__inlineRan, evalRefused, violations, policy, hashes }), 300);
      })().catch((e) => done({ error: String(e) }));
    `)
    assert.equal(result.error, undefined)
    assert.equal(result.ran, false)
    assert.equal(result.evalRefused, true)
    assert.ok(
      result.violations.some((d) => d.startsWith('script-src')),
      JSON.stringify(result.violations),
    )
    const scriptSrc = result.policy
      .split(';')
      .map((d) => d.trim())
      .find((d) => d.startsWith('script-src '))
    assert.ok(scriptSrc.includes("'self'"))
    assert.ok(result.hashes.length > 0)
    for (const hash of result.hashes) assert.ok(scriptSrc.includes(hash), `${hash} in ${scriptSrc}`)
    assert.ok(result.policy.includes("object-src 'none'"))
    assert.ok(!result.policy.includes('asset:'))
  })

  test('navigation away from the app and new windows are refused', async () => {
    await driver.executeScript('window.location.href = "https://example.com/"')
    const opened = await driver.executeScript('return window.open("https://example.com/") === null')
    await new Promise((r) => setTimeout(r, 500))
    assert.match(await driver.getCurrentUrl(), /^app:\/\/localhost\//)
    assert.equal(opened, true)
    assert.equal((await driver.getAllWindowHandles()).length, 1)
  })

  test('an event sent by the backend reaches the page', async () => {
    await driver.executeScript(`
      window.__seen = [];
      const deliver = window.__nkEvent;
      window.__nkEvent = (name, payload) => { window.__seen.push({ name, payload }); deliver(name, payload) };
    `)
    // Signing in wakes the order sync, which reports its state as "sync-status".
    const login = await bridge(driver, 'login', { login: LOGIN, password: PASSWORD })
    assert.equal(login.ok, true, JSON.stringify(login))
    const seen = await waitFor(
      async () => {
        const events = await driver.executeScript('return window.__seen.filter((e) => e.name === "sync-status")')
        return events.length > 0 && events
      },
      { what: 'a sync-status event' },
    )
    assert.ok(['syncing', 'idle', 'error'].includes(seen[0].payload.state), JSON.stringify(seen[0]))
  })

  test('closing hides the window while the program runs on', async () => {
    assert.equal(await driver.executeScript('return document.visibilityState'), 'visible')
    await run(closeHelper, [TITLE])
    await waitFor(async () => (await driver.executeScript('return document.visibilityState')) === 'hidden', {
      what: 'the page to be hidden',
    })
    assert.ok(isAlive(pid))
    // The backend and the bridge go on while hidden.
    assert.deepEqual(await bridge(driver, 'get_app_version'), { ok: true, value: VERSION })
  })

  test('a second launch shows the window again and ends itself within 5 s', async () => {
    const started = Date.now()
    const second = spawn(binary, [], { stdio: ['ignore', 'pipe', 'pipe'] })
    let output = ''
    second.stdout.on('data', (d) => (output += d))
    second.stderr.on('data', (d) => (output += d))
    const code = await new Promise((resolve) => {
      const timer = setTimeout(() => {
        second.kill('SIGKILL')
        resolve('still running after 5 s')
      }, 5000)
      second.on('exit', (c) => {
        clearTimeout(timer)
        resolve(c)
      })
    })
    assert.equal(code, 0, output)
    assert.ok(Date.now() - started < 5000)
    await waitFor(async () => (await driver.executeScript('return document.visibilityState')) === 'visible', {
      what: 'the page to be visible again',
    })
    assert.deepEqual(programPids(), [pid])
  })

  test('a saved session and the window size survive a restart of the program', async () => {
    await driver.quit()
    driver = undefined
    await waitFor(() => !isAlive(pid), { what: 'the first program to end' })
    driver = await openApp(webdriver.url)
    pid = await waitFor(() => programPids()[0], { what: 'the restarted program' })
    const restored = await bridge(driver, 'restore_session')
    assert.equal(restored.ok, true, JSON.stringify(restored))
    assert.notEqual(restored.value, null)
    const rect = await driver.manage().window().getRect()
    assert.deepEqual([rect.width, rect.height], [1400, 900])
    // Closed (hidden) at the end of the last run, yet shown at this start.
    assert.equal(await driver.executeScript('return document.visibilityState'), 'visible')
  })

  test('start-up figures: first paint and memory', async (t) => {
    // A fresh start of its own, so that nothing earlier in the run weighs on the figures.
    await driver.quit()
    driver = undefined
    await waitFor(() => programPids().length === 0, { what: 'the program to end' })
    driver = await openApp(webdriver.url)
    pid = await waitFor(() => programPids()[0], { what: 'the program' })
    const paint = await waitFor(
      () =>
        driver.executeScript(`
          const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint')
            ?? performance.getEntriesByType('paint')[0];
          return e ? performance.timeOrigin + e.startTime : null;`),
      { what: 'the first paint' },
    )
    const firstPaintMs = Math.round(paint - startedAt(pid))
    await new Promise((r) => setTimeout(r, 2000))
    const memory = processTree(pid).map(memoryOf)
    const totalRss = memory.reduce((s, m) => s + m.rssKb, 0)
    const totalPss = memory.reduce((s, m) => s + m.pssKb, 0)
    const lines = [
      `first paint ${firstPaintMs} ms after the program started`,
      ...memory.map(
        (m) => `${m.name} (${m.pid}): RSS ${Math.round(m.rssKb / 1024)} MiB, PSS ${Math.round(m.pssKb / 1024)} MiB`,
      ),
      `total: RSS ${Math.round(totalRss / 1024)} MiB, PSS ${Math.round(totalPss / 1024)} MiB`,
    ]
    for (const line of lines) t.diagnostic(line)
    fs.writeFileSync(`${work}/figures.txt`, lines.join('\n') + '\n')
    assert.ok(firstPaintMs > 0 && firstPaintMs < 30000)
  })
})
