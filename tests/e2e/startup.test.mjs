// Start-up: a failed setup step, a program started without --automation (which must not let
// itself be driven), and the page's restart of the program.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import { before, test } from 'node:test'
import { binary, endPrograms, openApp, processTree, programPids, startDriver, waitFor, work } from './helpers.mjs'

function runToEnd(args, env, limitMs) {
  return new Promise((resolve) => {
    const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
    let stderr = ''
    child.stderr.on('data', (d) => (stderr += d))
    child.stdout.resume()
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs)
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      resolve({ code, signal, stderr })
    })
  })
}

before(() => endPrograms())

test('a failed setup step ends the program with its reason on standard error', async () => {
  // A file where the configuration folder must be: the settings holder cannot be had.
  const blocker = `${work}/config-is-a-file`
  fs.writeFileSync(blocker, 'not a folder')
  const result = await runToEnd([], { XDG_CONFIG_HOME: blocker }, 20000)
  assert.equal(result.signal, null, result.stderr)
  assert.notEqual(result.code, 0)
  assert.match(result.stderr, /^Failed to setup app: Błąd pliku: /m)
})

test('without --automation the program cannot be driven', async () => {
  assert.deepEqual(programPids(), [])
  const webdriver = await startDriver()
  try {
    const attempt = fetch(`${webdriver.url}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: { browserName: 'nubo-kesk-gui', 'webkitgtk:browserOptions': { binary, args: [] } },
        },
      }),
      signal: AbortSignal.timeout(6000),
    }).then(
      async (response) => ({ status: response.status, body: await response.text() }),
      (err) => ({ error: err.name }),
    )
    // The driver starts the program, which comes up as usual but never opens to the driver.
    await waitFor(() => programPids().length === 1, { what: 'the program' })
    const outcome = await attempt
    assert.ok(outcome.error || outcome.status >= 400, JSON.stringify(outcome))
  } finally {
    await endPrograms()
    webdriver.stop()
  }
})

test('the page restarts the program in place, leaving no old web process behind', async () => {
  const webdriver = await startDriver()
  try {
    const driver = await openApp(webdriver.url)
    await waitFor(async () => (await driver.getCurrentUrl()).endsWith('/login'), { what: 'the page' })
    const pid = programPids()[0]
    const before = processTree(pid).slice(1)
    const log = `${process.env.XDG_STATE_HOME}/kesk.nubo.gui/logs/nubo-kesk-gui.log`
    const starts = () => (fs.readFileSync(log, 'utf8').match(/\] Nubo\.Kesk GUI 3\.1\.1 — API: /g) ?? []).length
    const startsBefore = starts()
    // The call does not come back: the process is replaced while it runs.
    await driver
      .executeScript(`window.webkit.messageHandlers.nk.postMessage({ cmd: 'plugin:process|restart', args: {} })`)
      .catch(() => {})
    await waitFor(() => starts() === startsBefore + 1, { what: 'the setup step of the new image' })
    assert.deepEqual(programPids(), [pid])
    // Ended and reaped: not even a zombie is left.
    await waitFor(() => before.every((child) => !fs.existsSync(`/proc/${child}`)), {
      what: 'the old web processes to be gone',
    })
    await waitFor(() => processTree(pid).length > 1, { what: 'the new web processes' })
  } finally {
    await endPrograms()
    webdriver.stop()
  }
})
