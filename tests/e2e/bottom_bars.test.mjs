// The bars at the bottom of the order list in the real window: toasts keep off the buttons of the
// selection bar and the activity bar, and the order rows stay in sight beside an open queue
// panel, at both sizes and in both languages. Screenshots go to e2e-screenshots.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { By } from 'selenium-webdriver'
import {
  bridge,
  clickInView,
  saveScreenshot,
  setPageSize,
  freshOrderList,
  signOutAndQuit,
  startWithPausedQueue,
  tickRows,
  waitFor,
} from './helpers.mjs'

const SIZES = [
  [1200, 800],
  [960, 640],
]

// Asked of the page at once (a missing element would hold `findElements` for the implicit wait).
const present = (driver, css) => driver.executeScript('return document.querySelector(arguments[0]) !== null', css)

const row = (id, css) => `tr[data-order-id="${id}"] ${css}`

/** The toasts' boxes, and per control of the bars (selection, activity) what the window shows at its centre. */
const toastsAndBars = (driver) =>
  driver.executeScript(`
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const controls = [...document.querySelectorAll('.selection-bar button, .activity-toggle, .queue-panel button')];
    return {
      toasts: [...document.querySelectorAll('.toast')].map(box),
      controls: controls.map((control) => {
        const b = box(control);
        const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
        return {
          name: control.className.split(' ')[0] + ' "' + control.textContent.trim().slice(0, 30) + '"',
          box: b,
          hit: hit === null ? null : control.contains(hit) ? 'itself' : (hit.closest('.toast') ? 'a toast' : String(hit.className?.baseVal ?? hit.className)),
        };
      }),
    };`)

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom

/**
 * At least `count` toasts, all standing still: before its enter transition starts a toast is
 * still transparent, with no animation yet.
 */
const toastsSettled = (driver, count) =>
  driver.executeScript(
    `const toasts = [...document.querySelectorAll('.toast')];
     return toasts.length >= arguments[0] && !document.getAnimations().some((a) => a.effect?.target?.closest?.('.toast')) &&
       toasts.every((t) => getComputedStyle(t).opacity === '1' && getComputedStyle(t).transform === 'none');`,
    count,
  )

describe('the bars at the bottom of the order list', () => {
  let webdriver
  let driver
  // Orders of the first page, none queued, downloaded or printed here: free to tick and print.
  let free = []
  let lpFails

  before(async () => {
    ;({ driver, webdriver, lpFails, free } = await startWithPausedQueue('bottom-bars'))
  })

  after(async () => {
    if (driver) await bridge(driver, 'resume_queue').catch(() => {})
    await signOutAndQuit(driver, webdriver)
  })

  test('toasts keep off the buttons of the selection bar and the activity bar, at both sizes and in both languages', async () => {
    for (const locale of ['pl', 'en']) {
      assert.equal((await bridge(driver, 'update_settings', { patch: { locale } })).ok, true)
      await freshOrderList(driver)
      for (const [width, height] of SIZES) {
        await setPageSize(driver, width, height)
        for (const ticked of [2, 0]) {
          const where = `${locale}, ${width}x${height}, ${ticked} ticked`
          if (ticked) await tickRows(driver, free.slice(0, ticked))
          // A card sent and one refused (an error stays its full time).
          fs.writeFileSync(lpFails, '')
          try {
            await clickInView(driver, row(free[2], '.print-card'))
            await waitFor(() => toastsSettled(driver, 2), {
              what: `two toasts, ${where}`,
            })
          } finally {
            fs.rmSync(lpFails, { force: true })
          }
          const shown = await toastsAndBars(driver)
          assert.ok(shown.controls.length >= (ticked ? 4 : 1), `${where}: ${JSON.stringify(shown.controls)}`)
          for (const control of shown.controls) {
            assert.equal(control.hit, 'itself', `${where}: ${control.name} under ${control.hit}`)
            for (const toast of shown.toasts) {
              assert.ok(
                !overlaps(toast, control.box),
                `${where}: a toast ${JSON.stringify(toast)} over ${control.name}`,
              )
            }
          }
          await saveScreenshot(driver, `bottom-bars-toasts-${locale}-${width}-${ticked}-ticked`)
          for (const close of await driver.findElements(By.css('.toast-close'))) await close.click().catch(() => {})
          await waitFor(async () => !(await present(driver, '.toast')), {
            what: 'the toasts to go',
          })
          if (ticked) await driver.findElement(By.css('.selection-bar .clear-selection')).click()
        }
      }
    }
    assert.equal((await bridge(driver, 'update_settings', { patch: { locale: 'pl' } })).ok, true)
    await setPageSize(driver, 1200, 800)
  })

  test('at least three order rows stay in sight beside the open queue panel with ten files', async () => {
    for (const locale of ['pl', 'en']) {
      assert.equal((await bridge(driver, 'update_settings', { patch: { locale } })).ok, true)
      await freshOrderList(driver)
      for (const [width, height] of SIZES) {
        await setPageSize(driver, width, height)
        const toggle = await driver.findElement(By.css('.activity-toggle'))
        if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click()
        await waitFor(() => present(driver, '.queue-panel'), {
          what: 'the queue panel',
        })
        const seen = await driver.executeScript(`
          window.scrollTo(0, 0);
          const items = document.querySelectorAll('.queue-panel .item-status').length;
          const rows = [...document.querySelectorAll('tr[data-order-id]')].filter((row) => {
            const r = row.getBoundingClientRect();
            if (r.top < 0 || r.bottom > innerHeight) return false;
            // Seen whole: its top and bottom edges are the row's own, not the header's or the panel's.
            return [r.top + 2, r.bottom - 2].every((y) => row.contains(document.elementFromPoint(r.left + r.width / 2, y)));
          }).length;
          return { items, rows };`)
        const where = `${locale}, ${width}x${height}`
        assert.ok(seen.items >= 10, `${where}: ${seen.items} files in the panel`)
        assert.ok(seen.rows >= 3, `${where}: ${seen.rows} order rows in sight`)
        await saveScreenshot(driver, `bottom-bars-panel-rows-${locale}-${width}`)
        await toggle.click()
        await waitFor(async () => !(await present(driver, '.queue-panel')), {
          what: 'the panel to close',
        })
      }
    }
    assert.equal((await bridge(driver, 'update_settings', { patch: { locale: 'pl' } })).ok, true)
    await setPageSize(driver, 1200, 800)
  })
})
