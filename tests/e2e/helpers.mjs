// Shared pieces of the end-to-end tests: the driver, the program's session, the bridge, and
// the program's processes.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import { setTimeout as sleep } from 'node:timers/promises'
import { Builder } from 'selenium-webdriver'

export const build = process.env.NK_E2E_BUILD
export const work = process.env.NK_E2E_WORK
export const binary = `${build}/nubo-kesk-gui`
export const closeHelper = `${build}/nk-x11-close`
export const TITLE = 'Nubo.Kesk GUI'

if (!build || !work) throw new Error('run the suite through tests/e2e/run.sh')

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer()
    server.unref()
    server.on('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

/** Polls `probe` until it returns a truthy value; returns that value. */
export async function waitFor(probe, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout
  let last
  for (;;) {
    try {
      last = await probe()
      if (last) return last
    } catch (err) {
      last = err
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`)
    await sleep(interval)
  }
}

export async function startDriver() {
  const port = await freePort()
  const log = fs.openSync(`${work}/webdriver-${port}.log`, 'a')
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', log, log] })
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

/** Starts the program through the driver (with --automation) and opens a session on it. */
export async function openApp(driverUrl) {
  const driver = await new Builder()
    .usingServer(driverUrl)
    .withCapabilities({
      browserName: 'nubo-kesk-gui',
      'webkitgtk:browserOptions': { binary, args: ['--automation'] },
    })
    .build()
  await driver.manage().setTimeouts({ implicit: 3000, script: 30000 })
  // The session may open on the empty view before the setup step has loaded the page.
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

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8')
  } catch {
    return null
  }
}

/** Pids of running copies of the program. */
export function programPids() {
  const target = fs.realpathSync(binary)
  const pids = []
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === target) pids.push(Number(entry))
    } catch {
      // gone, or not ours to read
    }
  }
  return pids
}

function parentOf(pid) {
  const stat = readProc(pid, 'stat')
  if (!stat) return null
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
}

/** The program and its web processes. */
export function processTree(root) {
  const all = fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number)
  const tree = [root]
  for (let i = 0; i < tree.length; i++) {
    for (const pid of all) if (parentOf(pid) === tree[i]) tree.push(pid)
  }
  return tree
}

export function memoryOf(pid) {
  const status = readProc(pid, 'status') ?? ''
  const rollup = readProc(pid, 'smaps_rollup') ?? ''
  const name = (status.match(/^Name:\s*(.*)$/m) ?? [])[1] ?? '?'
  const rssKb = Number((status.match(/^VmRSS:\s*(\d+)/m) ?? [])[1] ?? 0)
  const pssKb = Number((rollup.match(/^Pss:\s*(\d+)/m) ?? [])[1] ?? 0)
  return { pid, name, rssKb, pssKb }
}

/** Wall-clock start time of a process in ms since the epoch (10 ms resolution). */
export function startedAt(pid) {
  const stat = readProc(pid, 'stat')
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19])
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0])
  return Date.now() - (uptime - startTicks / 100) * 1000
}

export function isAlive(pid) {
  return readProc(pid, 'stat') !== null && !/\) Z /.test(readProc(pid, 'stat'))
}
