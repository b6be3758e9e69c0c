// A slow setup step: the window shows the page at once, and a command the page sends meanwhile
// is answered once the setup step has ended. The keyring is made slow for real: its daemon is
// stopped while the program starts, so the setup step's read of the saved session waits.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import { test } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'
import { VERSION, bridge, endPrograms, openApp, startDriver, work } from './helpers.mjs'

/** The pid of the Secret Service of this session's bus (the suite's own keyring daemon). */
function secretServicePid() {
  const out = execFileSync(
    'dbus-send',
    [
      '--session',
      '--print-reply',
      '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus',
      'org.freedesktop.DBus.GetConnectionUnixProcessID',
      'string:org.freedesktop.secrets',
    ],
    { encoding: 'utf8' },
  )
  const pid = Number(/uint32 (\d+)/.exec(out)?.[1])
  assert.ok(pid > 0, out)
  return pid
}

// A log folder of this test's own, so that its log holds this start only.
const state = `${work}/slow-setup-state`
const log = `${state}/kesk.nubo.gui/logs/nubo-kesk-gui.log`
/** Whether the setup step has ended: it writes its start-up line last. */
const setupEnded = () => fs.existsSync(log) && /\] Nubo\.Kesk GUI \S+ — API: /.test(fs.readFileSync(log, 'utf8'))

test('while the setup step waits for the keyring the page shows, and its command is answered after', async () => {
  await endPrograms()
  const keyring = secretServicePid()
  fs.rmSync(state, { recursive: true, force: true })
  const webdriver = await startDriver({ env: { XDG_STATE_HOME: state } })
  let driver
  process.kill(keyring, 'SIGSTOP')
  let stopped = true
  try {
    driver = await openApp(webdriver.url)
    assert.equal(setupEnded(), false, 'the page came only after the setup step')
    // The page's own style sheet is applied: the window shows the page, not an empty view.
    const background = await driver.executeScript('return getComputedStyle(document.body).backgroundColor')
    assert.notEqual(background, 'rgba(0, 0, 0, 0)')

    const answer = bridge(driver, 'get_app_version')
    const early = await Promise.race([answer.then(() => 'answered'), sleep(1500).then(() => 'waiting')])
    assert.equal(early, 'waiting', 'the command was answered before the setup step ended')
    assert.equal(setupEnded(), false)

    process.kill(keyring, 'SIGCONT')
    stopped = false
    assert.deepEqual(await answer, { ok: true, value: VERSION })
    assert.equal(setupEnded(), true)
  } finally {
    if (stopped) process.kill(keyring, 'SIGCONT')
    await driver?.quit().catch(() => {})
    webdriver.stop()
    await endPrograms()
  }
})
