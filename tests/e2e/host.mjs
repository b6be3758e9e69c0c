// What the end-to-end tests and the window benchmark both need from the host, without the
// driver client or the suite's environment: polling, a free port, and the program's processes
// as /proc shows them.
import fs from 'node:fs'
import net from 'node:net'
import { setTimeout as sleep } from 'node:timers/promises'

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

/**
 * Polls `probe` until it returns a truthy value; returns that value. On a timeout the error
 * names `what`, the probe's last answer and what `explain` (if given) tells of the moment.
 */
export async function waitFor(probe, { timeout = 15000, interval = 100, what = 'condition', explain = null } = {}) {
  const deadline = Date.now() + timeout
  let last
  for (;;) {
    try {
      last = await probe()
      if (last) return last
    } catch (err) {
      last = err
    }
    if (Date.now() > deadline) {
      const told = explain
        ? await Promise.resolve()
            .then(explain)
            .catch((err) => `(untold: ${err.message})`)
        : ''
      throw new Error(`timed out waiting for ${what} (last: ${String(last)})${told ? `\n${told}` : ''}`)
    }
    await sleep(interval)
  }
}

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8')
  } catch {
    return null
  }
}

// The fields of /proc/<pid>/stat after the command name, which may hold spaces.
function statFields(pid) {
  const stat = readProc(pid, 'stat')
  return stat ? stat.slice(stat.lastIndexOf(')') + 2).split(' ') : null
}

/** Pids of running copies of a program file. */
export function programPids(program) {
  const target = fs.realpathSync(program)
  const pids = []
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      // A program file replaced while it runs reads "<path> (deleted)".
      const exe = fs.readlinkSync(`/proc/${entry}/exe`).replace(/ \(deleted\)$/, '')
      if (exe === target) pids.push(Number(entry))
    } catch {
      // gone, or not ours to read
    }
  }
  return pids
}

/** A process and all below it (the program and its web processes). */
export function processTree(root) {
  const all = fs
    .readdirSync('/proc')
    .filter((e) => /^\d+$/.test(e))
    .map(Number)
  const parents = new Map(all.map((pid) => [pid, Number(statFields(pid)?.[1] ?? -1)]))
  const tree = [root]
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, parent] of parents) if (parent === tree[i]) tree.push(pid)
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
  const startTicks = Number(statFields(pid)[19])
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0])
  return Date.now() - (uptime - startTicks / 100) * 1000
}

export function isAlive(pid) {
  const stat = readProc(pid, 'stat')
  return stat !== null && !/\) Z /.test(stat)
}
