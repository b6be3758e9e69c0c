// The sign-in screen in the real window: its language, its theme, the form's own checks,
// signing in against the fake service, the restore of a saved session at start, the end of an
// expired session, and screenshots of the screen in both languages and both themes.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { setTimeout as sleep } from 'node:timers/promises'
import { By, Key } from 'selenium-webdriver'
import {
  bridge,
  endPrograms,
  LOGIN,
  openApp,
  PASSWORD,
  programPids,
  saveScreenshot,
  signalFakeService,
  startDriver,
  waitFor,
} from './helpers.mjs'

// The fake service's account and its refusal of wrong credentials.
const WRONG_CREDENTIALS = 'Nieprawidłowy login lub hasło.'

const catalogues = Object.fromEntries(
  ['pl', 'en'].map((lang) => [
    lang,
    JSON.parse(fs.readFileSync(new URL(`../../ui/src/locales/${lang}.json`, import.meta.url), 'utf8')),
  ]),
)

/** A catalogue text as the page shows it: a literal such as {'@'} stands for its character. */
function text(lang, key) {
  const message = key.split('.').reduce((node, part) => node[part], catalogues[lang])
  return message.replace(/\{'([^']*)'\}/g, '$1')
}

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

/** What the sign-in screen's form shows, or null while the form is not on display. */
function signInForm(driver) {
  return driver.executeScript(`
    const field = document.querySelector('#login');
    if (!field) return null;
    const text = (selector) => document.querySelector(selector)?.textContent.trim() ?? null;
    const submit = document.querySelector('button[type="submit"]');
    return {
      title: text('h1'),
      subtitle: text('h1 + p'),
      loginLabel: text('label[for="login"]'),
      passwordLabel: text('label[for="password"]'),
      placeholder: field.placeholder,
      submit: submit.textContent.trim(),
      submitDisabled: submit.disabled,
      error: text('.login-error'),
      invalid: [...document.querySelectorAll('input:invalid')].map((el) => el.id),
    };`)
}

const inSignedInFrame = (driver) =>
  driver.executeScript(`return document.querySelector('header nav a[href="/settings"]') !== null`)

const isDark = (driver) => driver.executeScript(`return document.documentElement.classList.contains('dark')`)

async function waitForSignInForm(driver) {
  return waitFor(async () => (await pathOf(driver)) === '/login' && (await signInForm(driver)), {
    what: 'the sign-in form',
  })
}

/** Loads the page again: a fresh boot (restore, settings, theme, language) in the same program. */
async function reloadPage(driver) {
  await driver.navigate().refresh()
  await waitFor(async () => (await driver.executeScript('return document.readyState')) === 'complete', {
    what: 'the page to load again',
  })
}

async function expectOk(answer) {
  assert.equal((await answer).ok, true, JSON.stringify(await answer))
}

/** Signed out, theme and language following the system, the sign-in form on display. */
async function resetToSignIn(driver) {
  await expectOk(bridge(driver, 'logout'))
  await expectOk(bridge(driver, 'update_settings', { patch: { theme: 'system', locale: 'system' } }))
  await reloadPage(driver)
  await waitForSignInForm(driver)
}

async function ensureSignedIn(driver) {
  if (await inSignedInFrame(driver)) return
  await expectOk(bridge(driver, 'login', { login: LOGIN, password: PASSWORD }))
  await reloadPage(driver)
  await waitFor(() => inSignedInFrame(driver), { what: 'the signed-in frame' })
}

/** Stores the theme setting and boots the page again with it; resolves with the dark class. */
async function showWithTheme(driver, theme) {
  await expectOk(bridge(driver, 'update_settings', { patch: { theme } }))
  await reloadPage(driver)
  await waitForSignInForm(driver)
  return isDark(driver)
}

/** Types into a field as a person would (the driver's own clear sends no input event). */
async function fill(driver, id, value) {
  const field = await driver.findElement(By.id(id))
  await field.sendKeys(Key.END, Key.SHIFT, Key.HOME, Key.NULL, Key.BACK_SPACE)
  if (value) await field.sendKeys(value)
  assert.equal(await field.getProperty('value'), value)
}

/** Records the page's commands from now on (until the next page load). */
async function recordCommands(driver) {
  // The handler's script object is a wrapper that the engine may collect and make anew, without
  // the patched method, when nothing holds it: the page keeps it, and patches it once.
  await driver.executeScript(`
    const handler = window.webkit.messageHandlers.nk;
    window.__nkHandler = handler;
    window.__sentCommands = [];
    if (!handler.__recording) {
      const post = handler.postMessage.bind(handler);
      handler.postMessage = (message) => (window.__sentCommands.push(message.cmd), post(message));
      handler.__recording = true;
    }`)
}
const sentCommands = (driver) => driver.executeScript('return window.__sentCommands')

/** Saves a screenshot of the whole window once the fonts and the logo are in. */
async function saveDrawn(driver, name) {
  // Fonts and the logo first, so the picture shows the page as the operator sees it.
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    Promise.all([document.fonts.ready, ...[...document.images].map((img) => img.decode().catch(() => {}))])
      .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));`)
  const image = await saveScreenshot(driver, name)
  assert.ok(image.width >= 960 && image.height >= 640, `${name}: ${image.width}x${image.height}`)
}

// One program per language; the English one runs under a dark system theme.
const windows = [
  { lang: 'pl', env: { LANGUAGE: 'pl' }, systemTheme: 'light', otherTheme: 'dark' },
  { lang: 'en', env: { LANGUAGE: 'en', GTK_THEME: 'Adwaita:dark' }, systemTheme: 'dark', otherTheme: 'light' },
]

for (const { lang, env, systemTheme, otherTheme } of windows) {
  describe(`the sign-in screen under LANGUAGE=${lang} and a ${systemTheme} system theme`, () => {
    let webdriver
    let driver

    before(async () => {
      // A program left by the other language's tests would take our start as its second launch.
      await endPrograms()
      webdriver = await startDriver({ env })
      driver = await openApp(webdriver.url)
      await resetToSignIn(driver)
    })

    after(async () => {
      if (driver) {
        await bridge(driver, 'logout').catch(() => {})
        await bridge(driver, 'update_settings', { patch: { theme: 'system', locale: 'system' } }).catch(() => {})
        await driver.quit().catch(() => {})
      }
      webdriver?.stop()
      await waitFor(() => programPids().length === 0, { what: 'the program to end' }).catch(() => endPrograms())
    })

    test(`speaks ${lang === 'pl' ? 'Polish' : 'English'}`, async () => {
      const shown = {
        title: 'auth.title',
        subtitle: 'auth.subtitle',
        loginLabel: 'auth.login',
        passwordLabel: 'auth.password',
        placeholder: 'auth.loginPlaceholder',
        submit: 'auth.submit',
      }
      const form = await signInForm(driver)
      assert.deepEqual(
        Object.fromEntries(Object.keys(shown).map((part) => [part, form[part]])),
        Object.fromEntries(Object.entries(shown).map(([part, key]) => [part, text(lang, key)])),
      )
      assert.equal(form.error, null)
    })

    test(`follows the ${systemTheme} system theme under "system" and the "${otherTheme}" setting`, async () => {
      try {
        assert.equal(await isDark(driver), systemTheme === 'dark')
        await saveDrawn(driver, `signin-${systemTheme}-${lang}`)
        assert.equal(await showWithTheme(driver, otherTheme), otherTheme === 'dark')
        await saveDrawn(driver, `signin-${otherTheme}-${lang}`)
      } finally {
        assert.equal(await showWithTheme(driver, 'system'), systemTheme === 'dark')
      }
    })

    if (lang !== 'pl') return

    test('the form stops an empty field and a login that is not an e-mail address', async () => {
      await recordCommands(driver)
      const cases = [
        { login: '', password: '', disabled: true },
        { login: LOGIN, password: '', disabled: true },
        { login: '', password: PASSWORD, disabled: true },
        { login: 'lab-without-at', password: PASSWORD, disabled: false },
      ]
      for (const { login, password, disabled } of cases) {
        const label = JSON.stringify({ login, password })
        await fill(driver, 'login', login)
        await fill(driver, 'password', password)
        assert.equal((await signInForm(driver)).submitDisabled, disabled, label)
        // Enter in a field, and for an enabled button also a click on it.
        await driver.findElement(By.id(password ? 'password' : 'login')).sendKeys(Key.ENTER)
        if (!disabled) await driver.findElement(By.css('button[type="submit"]')).click()
        const form = await signInForm(driver)
        assert.equal(form.error, null, label)
        assert.deepEqual(form.invalid, login && !login.includes('@') ? ['login'] : [], label)
        assert.equal(await pathOf(driver), '/login', label)
        assert.deepEqual(await sentCommands(driver), [], label)
      }
    })

    test("a wrong password shows the service's refusal; the right one leads into the signed-in area", async () => {
      await fill(driver, 'login', LOGIN)
      await fill(driver, 'password', 'zle-haslo')
      await driver.findElement(By.css('button[type="submit"]')).click()
      const refused = await waitFor(
        async () => {
          const form = await signInForm(driver)
          return form?.error && form
        },
        { what: 'the error text' },
      )
      assert.equal(refused.error, WRONG_CREDENTIALS)
      assert.equal(await driver.findElement(By.id('password')).getAttribute('value'), 'zle-haslo')
      assert.equal(await pathOf(driver), '/login')

      await recordCommands(driver)
      await fill(driver, 'password', PASSWORD)
      await driver.findElement(By.css('button[type="submit"]')).click()
      await waitFor(() => inSignedInFrame(driver), { what: 'the signed-in frame' })
      assert.equal(await pathOf(driver), '/')
      assert.equal((await sentCommands(driver)).filter((cmd) => cmd === 'login').length, 1)
    })

    test('a restart with the saved session goes straight into the signed-in area', async () => {
      await ensureSignedIn(driver)
      await driver.quit()
      driver = null
      await waitFor(() => programPids().length === 0, { what: 'the program to end' })
      // A slow service keeps the restore running long enough to watch the page meanwhile.
      await signalFakeService('SIGUSR2')
      try {
        driver = await openApp(webdriver.url)
        const seen = await driver.executeAsyncScript(`
          const done = arguments[arguments.length - 1];
          const frame = () => document.querySelector('header nav a[href="/settings"]') !== null;
          const seen = { frameAtStart: frame(), signInScreen: false };
          const look = () => {
            if (document.querySelector('#login, .login-restoring, .login-error')) seen.signInScreen = true;
            if (!frame()) return false;
            observer.disconnect();
            done(seen);
            return true;
          };
          const observer = new MutationObserver(look);
          observer.observe(document, { childList: true, subtree: true });
          look();`)
        // The restore was still running when the watch began, and no sign-in screen came before
        // the signed-in frame: the first screen waits for the restore.
        assert.deepEqual(seen, { frameAtStart: false, signInScreen: false })
        assert.equal(await pathOf(driver), '/')
      } finally {
        await signalFakeService('SIGUSR2')
      }
    })

    test('an expired session returns to the sign-in screen with one toast, also when expiry comes again', async () => {
      if (!driver) driver = await openApp(webdriver.url)
      await ensureSignedIn(driver)
      await driver.executeScript(`
        window.__toasts = [];
        new MutationObserver((mutations) => {
          for (const m of mutations)
            for (const node of m.addedNodes)
              if (node.nodeType === 1 && node.matches('.toast'))
                window.__toasts.push({ kind: node.dataset.kind, text: node.textContent.trim() });
        }).observe(document.body, { childList: true, subtree: true });
        window.__expiryEvents = 0;
        const deliver = window.__nkEvent;
        window.__nkEvent = (name, payload) => {
          if (name === 'auth-expired') window.__expiryEvents++;
          return deliver(name, payload);
        };`)
      const expiryEvents = () => driver.executeScript('return window.__expiryEvents')

      await signalFakeService('SIGUSR1')
      // A command and the sync loop both meet the revoked session.
      const [licenses] = await Promise.all([bridge(driver, 'get_licenses'), bridge(driver, 'sync_now')])
      assert.equal(licenses.error?.code, 'auth_expired', JSON.stringify(licenses))
      await waitForSignInForm(driver)

      // The backend signs in behind the page's back and loses that session as well: a second
      // expiry event reaches the page while it is already signed out.
      await expectOk(bridge(driver, 'login', { login: LOGIN, password: PASSWORD }))
      await signalFakeService('SIGUSR1')
      assert.equal((await bridge(driver, 'get_licenses')).ok, false)
      await waitFor(async () => (await expiryEvents()) >= 2, { what: 'the second expiry event' })
      // The sync loop, woken by both, may still meet the ended session.
      await sleep(1500)

      assert.deepEqual(await driver.executeScript('return window.__toasts'), [
        { kind: 'error', text: text('pl', 'auth.sessionExpired') },
      ])
      assert.equal(await pathOf(driver), '/login')
      assert.equal((await signInForm(driver)).error, null)
    })
  })
}
