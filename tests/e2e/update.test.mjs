// The update flow in the real window, against a local https file host whose certificate and a
// minisign key are made for the run: the dialog offers the newer version, the download's
// progress reaches the page, a bad signature installs nothing and the page says so, a good one
// replaces the program file and the program restarts from it.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import https from 'node:https'
import { after, before, describe, test } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'
import { By } from 'selenium-webdriver'
import {
  binary,
  bridge,
  dialogSettled,
  dialogButtons,
  describeScreen,
  endPrograms,
  LOGIN,
  openApp,
  PASSWORD,
  programPids,
  saveScreenshot,
  setPageSize,
  startDriver,
  waitFor,
  work,
} from './helpers.mjs'

const dir = `${work}/update`
// The program under test is a copy: the update replaces it in place.
const program = `${dir}/nubo-kesk-gui`
const newProgram = `${dir}/new-program`
// Beside the program's folder, whose contents a test checks.
const tlsDir = `${work}/update-tls`
const MARK = Buffer.from('\nNK-E2E-UPDATE-3.1.2\n')
const UPDATE_ERROR = "Couldn't check for or download the update."
const log = () => `${process.env.XDG_STATE_HOME}/kesk.nubo.gui/logs/nubo-kesk-gui.log`
const starts = () => (fs.readFileSync(log(), 'utf8').match(/\] Nubo\.Kesk GUI 3\.1\.1 — API: /g) ?? []).length

const signatureOf = (file) => {
  execFileSync('minisign', ['-S', '-W', '-s', `${dir}/k.key`, '-m', file, '-x', `${file}.minisig`], { stdio: 'ignore' })
  return fs.readFileSync(`${file}.minisig`).toString('base64')
}

/** A root made for the run and a certificate for 127.0.0.1 signed by it; the program trusts the root through NK_EXTRA_CA. */
function makeCertificates() {
  fs.rmSync(tlsDir, { recursive: true, force: true })
  fs.mkdirSync(tlsDir, { recursive: true })
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' })
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes']
  openssl(
    'req',
    '-x509',
    ...ec,
    '-keyout',
    `${tlsDir}/ca.key`,
    '-out',
    `${tlsDir}/ca.pem`,
    '-days',
    '2',
    '-subj',
    '/CN=NK E2E Root',
  )
  openssl('req', ...ec, '-keyout', `${tlsDir}/host.key`, '-out', `${tlsDir}/host.csr`, '-subj', '/CN=127.0.0.1')
  fs.writeFileSync(`${tlsDir}/host.ext`, 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n')
  openssl(
    'x509',
    '-req',
    '-in',
    `${tlsDir}/host.csr`,
    '-CA',
    `${tlsDir}/ca.pem`,
    '-CAkey',
    `${tlsDir}/ca.key`,
    '-CAcreateserial',
    '-days',
    '2',
    '-extfile',
    `${tlsDir}/host.ext`,
    '-out',
    `${tlsDir}/host.pem`,
  )
  return {
    ca: `${tlsDir}/ca.pem`,
    cert: fs.readFileSync(`${tlsDir}/host.pem`),
    key: fs.readFileSync(`${tlsDir}/host.key`),
  }
}

/** Serves the update manifest and the new program over https, the latter in slices so that its progress shows. */
function startFileHost({ cert, key }) {
  const state = { signature: '' }
  const server = https.createServer({ cert, key }, async (req, res) => {
    if (req.url === '/gui3/latest.json') {
      res.setHeader('content-type', 'application/json')
      res.end(
        JSON.stringify({
          version: '3.1.2',
          notes: 'Poprawki',
          pub_date: '2026-12-17T10:00:00Z',
          platforms: {
            'linux-x86_64': {
              url: `https://127.0.0.1:${server.address().port}/new-program`,
              signature: state.signature,
            },
          },
        }),
      )
      return
    }
    if (req.url === '/new-program') {
      const body = fs.readFileSync(newProgram)
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length })
      const slices = 40
      const size = Math.ceil(body.length / slices)
      for (let at = 0; at < body.length; at += size) {
        if (!res.write(body.subarray(at, at + size))) await new Promise((r) => res.once('drain', r))
        await sleep(60)
      }
      res.end()
      return
    }
    res.statusCode = 404
    res.end()
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state })))
}

/**
 * Percentages the dialog shows while it installs, until it stops installing, and the error toasts
 * shown meanwhile; an error toast before any progress is a refusal, which ends the watch.
 */
async function watchProgress(driver) {
  const seen = new Set()
  const errors = new Set()
  const deadline = Date.now() + 60000
  let installing = false
  while (Date.now() < deadline) {
    const shown = await driver
      .executeScript(
        `return {
           progress: document.querySelector('.update-progress')?.textContent ?? null,
           errors: [...document.querySelectorAll('.toast[data-kind="error"] .toast-message')].map((t) => t.textContent.trim()),
         }`,
      )
      .catch(() => ({ progress: null, errors: [] }))
    for (const text of shown.errors) errors.add(text)
    if (shown.progress !== null) {
      installing = true
      const percent = /(\d+)%/.exec(shown.progress)
      if (percent) seen.add(Number(percent[1]))
    } else if (installing || errors.size > 0) {
      break
    }
    await sleep(50)
  }
  return { percentages: [...seen].sort((a, b) => a - b), errors: [...errors] }
}

/** Watches the install the dialog's button started: its progress must show between 0 and 100%. */
async function progressShown(driver) {
  const { percentages, errors } = await watchProgress(driver)
  if (!percentages.some((p) => p > 0 && p < 100)) {
    assert.fail(
      `progress seen: ${percentages}; error toasts: ${JSON.stringify(errors)}; the window shows: ${await describeScreen(driver)}`,
    )
  }
}

const dialogTitle = (driver) =>
  driver.executeScript(`return document.querySelector('.dialog-overlay')?.textContent ?? null`)

describe('installing an update', () => {
  let webdriver
  let driver
  let host
  let original

  before(async () => {
    await endPrograms()
    fs.rmSync(dir, { recursive: true, force: true })
    fs.mkdirSync(dir, { recursive: true })
    fs.copyFileSync(binary, program)
    fs.chmodSync(program, 0o755)
    original = fs.readFileSync(program)
    fs.writeFileSync(newProgram, Buffer.concat([original, MARK]))
    execFileSync('minisign', ['-G', '-W', '-p', `${dir}/k.pub`, '-s', `${dir}/k.key`], { stdio: 'ignore' })
    const certificates = makeCertificates()
    host = await startFileHost(certificates)
    webdriver = await startDriver({
      env: {
        NK_EXTRA_CA: certificates.ca,
        NK_UPDATE_URL: `https://127.0.0.1:${host.server.address().port}/gui3/latest.json`,
        NK_UPDATE_PUBKEY: fs.readFileSync(`${dir}/k.pub`).toString('base64'),
      },
    })
  })

  after(async () => {
    // The restarted program no longer answers this session: end it, then sign out in a fresh one.
    await endPrograms(program)
    await driver?.quit().catch(() => {})
    if (webdriver) {
      const cleanup = await openApp(webdriver.url).catch(() => null)
      if (cleanup) {
        await bridge(cleanup, 'logout').catch(() => {})
        await cleanup.quit().catch(() => {})
      }
      webdriver.stop()
    }
    await endPrograms()
    host?.server.closeAllConnections()
    host?.server.close()
  })

  test("the dialog's buttons lie inside its panel at both sizes and in both languages", async () => {
    driver = await openApp(webdriver.url, { program })
    const login = await bridge(driver, 'login', { login: LOGIN, password: PASSWORD })
    assert.equal(login.ok, true, JSON.stringify(login))
    for (const [locale, title] of [
      ['pl', 'Aktualizacja 3.1.2'],
      ['en', 'Update 3.1.2'],
    ]) {
      const saved = await bridge(driver, 'update_settings', { patch: { locale } })
      assert.equal(saved.ok, true, JSON.stringify(saved))
      // Entering the signed-in area checks for updates.
      await driver.navigate().refresh()
      await waitFor(async () => (await dialogTitle(driver))?.includes(title), {
        timeout: 30000,
        what: `the update dialog in ${locale}`,
      })
      for (const [width, height] of [
        [1200, 800],
        [960, 640],
      ]) {
        await setPageSize(driver, width, height)
        const shown = await dialogButtons(driver)
        assert.equal(shown.count, 2, `${locale}, ${width}x${height}`)
        assert.deepEqual(shown.faults, [], `${locale}, ${width}x${height}`)
        await saveScreenshot(driver, `update-dialog-${locale}-${width}`)
      }
    }
    await bridge(driver, 'update_settings', { patch: { locale: 'system' } })
    await setPageSize(driver, 1200, 800)
    await driver.quit()
    driver = undefined
    await endPrograms(program)
  })

  test('a bad signature installs nothing and the page says so', async () => {
    // Signed, but not this file: the signature of the running program.
    host.state.signature = signatureOf(program)
    driver = await openApp(webdriver.url, { program })
    const login = await bridge(driver, 'login', { login: LOGIN, password: PASSWORD })
    assert.equal(login.ok, true, JSON.stringify(login))
    // Entering the signed-in area checks for updates.
    await driver.navigate().refresh()
    await waitFor(async () => (await dialogTitle(driver))?.includes('Update 3.1.2'), {
      timeout: 30000,
      what: 'the update dialog',
    })
    assert.match(await dialogTitle(driver), /Poprawki/)
    // Clicked once shown whole, as an operator would.
    await waitFor(() => dialogSettled(driver), { what: 'the update dialog shown whole' })
    await driver.findElement(By.css('.update-install')).click()
    await progressShown(driver)
    await waitFor(
      () =>
        driver
          .executeScript(`return [...document.querySelectorAll('.toast-message')].map((t) => t.textContent)`)
          .then((t) => t.includes(UPDATE_ERROR)),
      { what: 'the failure toast' },
    )
    assert.ok(fs.readFileSync(program).equals(original), 'the program file was changed')
    assert.deepEqual(fs.readdirSync(dir).sort(), [
      'k.key',
      'k.pub',
      'new-program',
      'nubo-kesk-gui',
      'nubo-kesk-gui.minisig',
    ])
  })

  test('a good signature replaces the program file and the program restarts from it', async () => {
    host.state.signature = signatureOf(newProgram)
    const pid = programPids(program)[0]
    const startsBefore = starts()
    // A fresh check at the next entry into the signed-in area finds the newly signed offer.
    await driver.navigate().refresh()
    await waitFor(async () => (await dialogTitle(driver))?.includes('Update 3.1.2'), {
      timeout: 30000,
      what: 'the update dialog',
    })
    // Clicked once shown whole, as an operator would.
    await waitFor(() => dialogSettled(driver), { what: 'the update dialog shown whole' })
    await driver.findElement(By.css('.update-install')).click()
    await progressShown(driver)
    // Restarted in place: the same process runs the new file's image through its setup again.
    await waitFor(() => starts() === startsBefore + 1, { timeout: 30000, what: 'the restarted program' })
    assert.deepEqual(programPids(program), [pid])
    assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), program)
    const installed = fs.readFileSync(program)
    assert.equal(installed.length, original.length + MARK.length)
    assert.ok(installed.subarray(original.length).equals(MARK))
    assert.equal((fs.statSync(program).mode & 0o777).toString(8), '755')
  })
})
