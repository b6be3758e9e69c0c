// The program's window against a bare GTK + WebKitGTK window showing the same page
// (nk-bare-window): for each, the median of the starts of the time from process start to the
// page's first contentful paint (the sign-in screen), and the summed PSS of the process and
// its web processes 5 s after that paint, signed out. Both are started the same way, through
// WebKitWebDriver, taking turns. Run through window_bench.sh (private Xvfb and D-Bus).
//
//   node window_bench.mjs BUILD_DIR DIST_DIR STARTS REPORT_FILE
// The figures go to REPORT_FILE: processes started by the session bus share our stdout.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import { setTimeout as sleep } from 'node:timers/promises'
import { freePort, isAlive, memoryOf, processTree, programPids, startedAt, waitFor } from '../tests/e2e/host.mjs'

const [build, dist, startsArg, reportFile] = process.argv.slice(2)
const starts = Number(startsArg)
const report = (line) => fs.appendFileSync(reportFile, `${line}\n`)
const settleMs = 5000

const programs = [
  { label: 'program', browserName: 'nubo-kesk-gui', binary: `${build}/nubo-kesk-gui`, args: ['--automation'] },
  {
    label: 'bare window',
    browserName: 'nk-bare-window',
    binary: `${build}/bench/nk-bare-window`,
    args: [dist, '--automation'],
  },
]

function die(text) {
  console.error(`window_bench: ${text}`)
  process.exit(1)
}

// Polled every 20 ms; a start-up on a loaded machine gets a minute.
const patiently = (what, timeout = 60000) => ({ what, timeout, interval: 20 })

async function webdriver(url, method, path, body) {
  const res = await fetch(`${url}${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const json = await res.json()
  if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`)
  return json.value
}

// The time of the first contentful paint once the sign-in form is on screen.
const paintProbe = `
  const login = document.querySelector('input#login') && document.querySelector('input[type=password]');
  const e = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');
  return location.href.startsWith('app://localhost/') && login && e ? performance.timeOrigin + e.startTime : null;`

async function measure(url, program) {
  const before = new Set(programPids(program.binary))
  const session = await webdriver(url, 'POST', '/session', {
    capabilities: {
      alwaysMatch: {
        browserName: program.browserName,
        'webkitgtk:browserOptions': { binary: program.binary, args: program.args },
      },
    },
  })
  const id = session.sessionId
  const pid = await waitFor(
    () => programPids(program.binary).find((p) => !before.has(p)),
    patiently(`${program.label} to start`),
  )
  const started = startedAt(pid)
  const paint = await waitFor(
    () => webdriver(url, 'POST', `/session/${id}/execute/sync`, { script: paintProbe, args: [] }),
    patiently(`the sign-in screen of the ${program.label}`),
  )
  await sleep(Math.max(0, paint + settleMs - Date.now()))
  const tree = processTree(pid)
  const parts = tree.map(memoryOf)
  await webdriver(url, 'DELETE', `/session/${id}`)
  await waitFor(() => !isAlive(pid), patiently(`${program.label} to end`, 15000))
  return { paintMs: paint - started, pssKb: parts.reduce((s, p) => s + p.pssKb, 0), parts }
}

function median(values) {
  const v = [...values].sort((a, b) => a - b)
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2
}

async function main() {
  for (const p of programs) if (!fs.existsSync(p.binary)) die(`${p.binary} is missing (make release)`)
  const port = await freePort()
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' })
  const url = `http://127.0.0.1:${port}`
  try {
    await waitFor(async () => (await fetch(`${url}/status`)).ok, patiently('WebKitWebDriver'))
    const results = new Map(programs.map((p) => [p.label, []]))
    // One start of each that is not counted (disk cache, fonts), then the two take turns.
    for (let run = 0; run <= starts; run++) {
      for (const p of run % 2 ? programs : [...programs].reverse()) {
        const r = await measure(url, p)
        if (run > 0) results.get(p.label).push(r)
      }
    }
    const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')
    report(`median of ${starts} starts each after one warm-up; load average ${load}`)
    const figures = {}
    for (const p of programs) {
      const rs = results.get(p.label)
      const paint = median(rs.map((r) => r.paintMs))
      const pss = median(rs.map((r) => r.pssKb)) / 1024
      figures[p.label] = { paint, pss }
      const last = rs[rs.length - 1].parts.map((x) => `${x.name} ${Math.round(x.pssKb / 1024)}`).join(', ')
      report(
        `${p.label.padEnd(12)} first paint ${paint.toFixed(0).padStart(5)} ms (${rs.map((r) => r.paintMs.toFixed(0)).join(' ')})` +
          `   PSS ${pss.toFixed(1).padStart(6)} MiB (${last})`,
      )
    }
    const paintRatio = figures.program.paint / figures['bare window'].paint
    const pssRatio = figures.program.pss / figures['bare window'].pss
    report(`first paint ratio ${paintRatio.toFixed(2)}x (target 1.30x): ${paintRatio <= 1.3 ? 'met' : 'NOT met'}`)
    report(`memory ratio      ${pssRatio.toFixed(2)}x (target 1.20x): ${pssRatio <= 1.2 ? 'met' : 'NOT met'}`)
  } finally {
    driver.kill('SIGTERM')
  }
}

await main().catch((err) => die(err.message))
