// The layout of the signed-in screens in the real window, at the default size and at the
// minimum: the selection bar and the queue panel, the sync indicator's tooltip, surfaces that
// must hide what lies under them where the web view draws no blur, the order table's cells and
// columns, and the printer name on the settings screen. Screenshots go to e2e-screenshots.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { isDeepStrictEqual } from 'node:util'
import { after, before, describe, test } from 'node:test'
import { By } from 'selenium-webdriver'
import {
  bridge,
  endPrograms,
  LOGIN,
  openApp,
  PASSWORD,
  saveScreenshot,
  setPageSize,
  startDriver,
  waitFor,
  work,
} from './helpers.mjs'

// Stored but not on the system: the settings screen marks it as missing.
const PRINTER = 'Biuro_HP_LaserJet'
// The demo account's longest status name, longer than the status column is wide.
const LONG_STATUS = 'Gotowe do odbioru w punkcie'
const downloads = `${work}/layout-downloads`
// A print service that runs and lists another printer, whatever the machine runs: the stored
// printer is then really missing, and the settings screen says so.
const tools = `${work}/layout-tools`

function writeTools() {
  fs.mkdirSync(tools, { recursive: true })
  fs.writeFileSync(
    `${tools}/lpstat`,
    `#!/bin/sh
case "$1" in
  -e) echo Inna_drukarka ;;
  -r) echo "scheduler is running" ;;
esac
`,
    { mode: 0o755 },
  )
}
const SIZES = [
  [1200, 800],
  [960, 640],
]
const SIZES_AND_THEMES = SIZES.flatMap((size) => [
  [...size, 'light'],
  [...size, 'dark'],
])

const pathOf = async (driver) => new URL(await driver.getCurrentUrl()).pathname

/** Stores settings and loads the page again, which applies them. */
async function applySettings(driver, patch) {
  const answer = await bridge(driver, 'update_settings', { patch })
  assert.equal(answer.ok, true, JSON.stringify(answer))
  await driver.navigate().refresh()
  await waitFor(
    async () =>
      patch.theme === undefined ||
      (await driver.executeScript(`return document.documentElement.classList.contains('dark')`)) ===
        (patch.theme === 'dark'),
    { what: 'the settings to apply' },
  )
}

async function showOrders(driver) {
  if ((await pathOf(driver)) !== '/') {
    await driver.findElement(By.css('header nav a[href="/"]')).click()
    await waitFor(async () => (await pathOf(driver)) === '/', {
      what: 'the order list',
    })
  }
  await waitFor(
    () =>
      driver.executeScript(
        `return document.querySelectorAll('tr[data-order-id]').length > 0 && document.fonts.status === 'loaded'`,
      ),
    { timeout: 30000, what: 'order rows' },
  )
}

/** Ticks the first `count` tick boxes of the page that are not ticked yet. */
async function tickOrders(driver, count) {
  await driver.executeScript(`window.scrollTo(0, 0)`)
  const boxes = await driver.findElements(By.css('tr[data-order-id] .row-tick'))
  let ticked = 0
  for (const box of boxes) {
    if (ticked === count) break
    if (!(await box.isSelected())) {
      await box.click()
      ticked++
    }
  }
  assert.equal(ticked, count, 'not enough orders to tick')
  await waitFor(() => driver.findElements(By.css('.selection-bar')).then((found) => found.length === 1), {
    what: 'the selection bar',
  })
}

async function clearSelection(driver) {
  const clear = await driver.findElements(By.css('.selection-bar .clear-selection'))
  if (clear.length > 0) await clear[0].click()
  await waitFor(() => driver.findElements(By.css('.selection-bar')).then((found) => found.length === 0), {
    what: 'the selection bar to leave',
  })
}

/** Opens or closes the queue panel through the activity bar. */
async function setPanel(driver, open) {
  const toggle = await waitFor(() => driver.findElements(By.css('.activity-toggle')).then((found) => found[0]), {
    timeout: 20000,
    what: 'the activity bar',
  })
  if ((await toggle.getAttribute('aria-expanded')) !== String(open)) await toggle.click()
  await waitFor(
    async () => (await driver.executeScript(`return document.querySelector('.queue-panel') !== null`)) === open,
    { what: `the queue panel ${open ? 'open' : 'closed'}` },
  )
}

/** The selection bar's box and, per button, its box and what the window shows at its centre. */
const selectionBar = (driver) =>
  driver.executeScript(`
    const bar = document.querySelector('.selection-bar');
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; };
    return {
      bar: box(bar),
      buttons: [...bar.querySelectorAll('button')].map((button) => {
        const b = box(button);
        const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
        return {
          name: button.className.split(' ')[0],
          text: button.textContent.trim(),
          box: b,
          hit: hit === null ? null : button.contains(hit) ? 'itself' : hit.className?.baseVal ?? String(hit.className),
          cut: button.scrollWidth > button.clientWidth,
        };
      }),
    };`)

describe('the layout of the signed-in screens', () => {
  let webdriver
  let driver

  before(async () => {
    await endPrograms()
    fs.mkdirSync(downloads, { recursive: true })
    writeTools()
    webdriver = await startDriver({ env: { LANGUAGE: 'pl', PATH: `${tools}:${process.env.PATH}` } })
    driver = await openApp(webdriver.url)
    await bridge(driver, 'logout')
    const login = await bridge(driver, 'login', {
      login: LOGIN,
      password: PASSWORD,
    })
    assert.equal(login.ok, true, JSON.stringify(login))
    await setPageSize(driver, 1200, 800)
    // Printing available (the batch print button shows) with a printer the system does not list.
    await applySettings(driver, {
      theme: 'light',
      locale: 'pl',
      downloadFolder: downloads,
      printerName: PRINTER,
      printingEnabled: true,
      selectedLicenses: [],
    })
    await showOrders(driver)
  })

  after(async () => {
    if (driver) {
      await bridge(driver, 'resume_queue').catch(() => {})
      await bridge(driver, 'logout').catch(() => {})
      await bridge(driver, 'update_settings', {
        patch: {
          theme: 'system',
          locale: 'system',
          downloadFolder: null,
          printerName: null,
          printingEnabled: false,
        },
      }).catch(() => {})
      await driver.quit().catch(() => {})
    }
    webdriver?.stop()
    await endPrograms()
  })

  test('the selection bar is as wide as its buttons: one row at 1200x800, inside the window at the minimum', async () => {
    await setPageSize(driver, 1200, 800)
    await tickOrders(driver, 3)
    let shown = await selectionBar(driver)
    assert.deepEqual(
      shown.buttons.map((b) => b.name),
      ['batch-download', 'batch-print', 'batch-status', 'clear-selection'],
    )
    // One row: every button on the same line, the bar no taller than its tallest button and padding.
    const tallest = Math.max(...shown.buttons.map((b) => b.box.height))
    assert.ok(shown.bar.height < tallest * 1.5, JSON.stringify(shown.bar))
    const middles = shown.buttons.map((b) => (b.box.top + b.box.bottom) / 2)
    assert.ok(Math.max(...middles) - Math.min(...middles) < 2, JSON.stringify(shown.buttons))

    await setPageSize(driver, 960, 640)
    shown = await selectionBar(driver)
    for (const button of shown.buttons) {
      assert.ok(button.box.left >= 0 && button.box.right <= 960, JSON.stringify(button))
      assert.ok(button.box.top >= 0 && button.box.bottom <= 640, JSON.stringify(button))
      assert.equal(button.cut, false, `${button.name} cuts its text`)
    }
    await saveScreenshot(driver, 'layout-selection-960-light')
    await clearSelection(driver)
    await setPageSize(driver, 1200, 800)
  })

  test('the queue panel and the selection bar never cover each other', async () => {
    await queueStaysQueued(driver)
    for (const [width, height] of SIZES) {
      await setPageSize(driver, width, height)
      await tickOrders(driver, 2)
      for (const open of [false, true]) {
        await setPanel(driver, open)
        const shown = await selectionBar(driver)
        for (const button of shown.buttons) {
          assert.equal(
            button.hit,
            'itself',
            `${width}x${height}, panel ${open ? 'open' : 'closed'}: ${button.name} under ${button.hit}`,
          )
        }
        if (open) await saveScreenshot(driver, `layout-panel-selection-${width}-light`)
      }
      await clearSelection(driver)
    }
    await setPageSize(driver, 1200, 800)
  })

  test("the sync indicator's tooltip holds each line inside its box, in both languages", async () => {
    for (const [locale, lastSync] of [
      ['pl', /^Ostatnia synchronizacja: \d\d\.\d\d\.\d{4}, \d\d:\d\d$/],
      ['en', /^Last synced: \d\d\.\d\d\.\d{4}, \d\d:\d\d$/],
    ]) {
      await applySettings(driver, { locale })
      await showOrders(driver)
      await driver
        .actions()
        .move({
          origin: await driver.findElement(By.css('[data-testid="sync-status"]')),
        })
        .perform()
      const shown = await waitFor(
        async () => {
          const found = await tooltip(driver)
          return found?.lines.length === 2 && found
        },
        { timeout: 20000, what: 'the tooltip with both lines' },
      )
      assert.match(shown.lines[1].text, lastSync)
      for (const line of shown.lines) {
        assert.ok(
          line.right <= shown.contentRight + 0.5,
          `${locale}: "${line.text}" ends at ${line.right}, the box at ${shown.contentRight}`,
        )
      }
      assert.ok(shown.left >= 0, `${locale}: the tooltip starts at ${shown.left}`)
      await saveScreenshot(driver, `layout-tooltip-${locale}`)
      await restPointer(driver)
    }
    await applySettings(driver, { locale: 'pl' })
  })

  test('the header, the activity bar and the queue panel hide the rows under them', async () => {
    await setPageSize(driver, 1200, 800)
    await queueStaysQueued(driver)
    for (const theme of ['light', 'dark']) {
      await applySettings(driver, { theme })
      await showOrders(driver)
      await setPanel(driver, true)
      await restPointer(driver)
      const views = []
      for (const y of [0, 160]) {
        await driver.executeScript(`window.scrollTo(0, ${y})`)
        await waitFor(async () => (await driver.executeScript('return window.scrollY')) === y, {
          what: `the list scrolled to ${y}`,
        })
        const areas = await surfaceAreas(driver)
        // The rows differ under both surfaces from one view to the other; the bar stays at the bottom.
        assert.equal(Math.round(areas.bottom.bottom), 800, JSON.stringify(areas.bottom))
        assert.ok(areas.rowsUnderBottom > 0, `no rows under the queue panel at ${y}`)
        if (y > 0) assert.ok(areas.rowsUnderHeader > 0, 'no rows under the header')
        views.push({
          areas,
          image: await saveScreenshot(driver, `layout-surfaces-${theme}-${y}`),
        })
      }
      for (const name of ['header', 'bottom']) {
        const changed = changedPixels(views[0].image, views[1].image, views[0].areas[name])
        assert.equal(changed, 0, `${theme}: ${changed} pixels of the ${name} change with the rows under it`)
      }
      await driver.executeScript('window.scrollTo(0, 0)')
      await setPanel(driver, false)
    }
    await applySettings(driver, { theme: 'light' })
  })

  // Compared with the rows hidden rather than scrolled away: scrolling alone moves the anti-aliasing
  // of the icons and shadows of fixed surfaces by a few levels.
  test('the selection bar hides the rows under it', async () => {
    for (const [width, height, theme] of SIZES_AND_THEMES) {
      await setPageSize(driver, width, height)
      await applySettings(driver, { theme })
      await showOrders(driver)
      await setPanel(driver, false)
      await tickOrders(driver, 2)
      await restPointer(driver)
      const area = await driver.executeScript(
        overlayScript +
          `const bar = document.querySelector('.selection-bar'); return { ...insideCorners(bar), holes: holes(bar, '.btn-primary, .btn-secondary', 3), rows: rowsUnder(bar) };`,
      )
      assert.ok(area.rows > 0, `${width}x${height} ${theme}: no rows under the selection bar`)
      const [shown, hidden] = await withAndWithoutRows(driver, `layout-selection-over-rows-${width}-${theme}`, area)
      // Around and between its filled buttons, and under its clear button.
      const changed = changedPixels(shown, hidden, area)
      assert.equal(
        changed,
        0,
        `${width}x${height} ${theme}: ${changed} pixels of the selection bar change with the rows under it`,
      )
      await clearSelection(driver)
    }
    await applySettings(driver, { theme: 'light' })
    await setPageSize(driver, 1200, 800)
  })

  test('toasts of every kind hide the rows under them', async () => {
    for (const [width, height, theme] of SIZES_AND_THEMES) {
      await setPageSize(driver, width, height)
      await applySettings(driver, { theme })
      await showOrders(driver)
      await setPanel(driver, false)
      await restPointer(driver)
      const { areas, shown, hidden } = await toastPictures(driver, `layout-toasts-${width}-${theme}`)
      for (const area of areas)
        assert.ok(area.rows > 0, `${width}x${height} ${theme}: no rows under the ${area.kind} toast`)
      for (const area of areas) {
        const changed = changedPixels(shown, hidden, area)
        assert.equal(
          changed,
          0,
          `${width}x${height} ${theme}: ${changed} pixels of the ${area.kind} toast change with the rows under it`,
        )
      }
    }
    await applySettings(driver, { theme: 'light' })
    await setPageSize(driver, 1200, 800)
  })

  test('the size and photo columns keep their digits together', async () => {
    await showOrders(driver)
    const cells = await driver.executeScript(`
      const probe = document.createElement('span');
      probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;font-variant-numeric:normal';
      document.body.appendChild(probe);
      const cells = [...document.querySelectorAll('.photos-cell, .bytes-cell')].map((cell) => {
        const style = getComputedStyle(cell);
        for (const key of ['fontFamily', 'fontSize', 'fontWeight', 'letterSpacing', 'fontFeatureSettings']) probe.style[key] = style[key];
        probe.textContent = cell.textContent.trim();
        const range = document.createRange();
        range.selectNodeContents(cell);
        return { text: cell.textContent.trim(), shown: range.getBoundingClientRect().width, natural: probe.getBoundingClientRect().width };
      });
      probe.remove();
      return cells;`)
    assert.ok(
      cells.some((c) => /^\d+(,\d)? KB$/.test(c.text)),
      JSON.stringify(cells),
    )
    for (const cell of cells) {
      assert.ok(
        Math.abs(cell.shown - cell.natural) < 0.5,
        `"${cell.text}" is ${cell.shown} px wide, set as text ${cell.natural} px`,
      )
    }
  })

  test('unticked boxes are drawn as boxes in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      await applySettings(driver, { theme })
      await showOrders(driver)
      await restPointer(driver)
      const boxes = await driver.executeScript(`
        return [...document.querySelectorAll('.page-tick, .row-tick, .filter-not-downloaded')]
          .filter((box) => !box.checked)
          .slice(0, 4)
          .map((box) => { const r = box.getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height }; });`)
      assert.ok(boxes.length > 1, 'no unticked boxes')
      const image = await saveScreenshot(driver, `layout-ticks-${theme}`)
      for (const box of boxes) {
        const inside = pixel(image, box.left + box.width / 2, box.top + box.height / 2)
        const beside = pixel(image, box.left - 4, box.top + box.height / 2)
        const edge = Math.max(
          ...[0.5, 1.5].map((dx) => distance(pixel(image, box.left + dx, box.top + box.height / 2), inside)),
        )
        // The inside shows the surface the box sits on, and an outline sets the box apart from it.
        assert.ok(
          distance(inside, beside) < 40,
          `${theme}: box at ${box.left},${box.top} is filled with ${inside}, the row is ${beside}`,
        )
        assert.ok(edge > 30, `${theme}: box at ${box.left},${box.top} has no outline`)
      }
    }
    await applySettings(driver, { theme: 'light' })
  })

  test('a long status name stays inside its cell, whole in its tooltip, and leaves the photo cell free', async () => {
    for (const [width, height] of SIZES) {
      await setPageSize(driver, width, height)
      await showOrders(driver)
      await gotoPage(driver, 1)
      await restPointer(driver)
      const cells = await statusCells(driver)
      assert.ok(
        cells.some((cell) => cell.label === LONG_STATUS),
        JSON.stringify(cells.map((cell) => cell.label)),
      )
      for (const cell of cells) {
        const where = `${width}x${height}, ${cell.id} "${cell.label}"`
        assert.ok(
          cell.badgeRight <= cell.contentRight + 0.5 && cell.triggerRight <= cell.contentRight + 0.5,
          `${where}: the badge ends at ${cell.badgeRight}, its trigger at ${cell.triggerRight}, the cell's content at ${cell.contentRight}`,
        )
        assert.equal(cell.hit, 'photos-cell', `${where}: the centre of the photo cell shows ${cell.hit}`)
      }
      await driver.executeScript('window.scrollTo(0, 0)')
      await saveScreenshot(driver, `layout-status-${width}-light`)
      await applySettings(driver, { theme: 'dark' })
      await showOrders(driver)
      await restPointer(driver)
      await saveScreenshot(driver, `layout-status-${width}-dark`)
      await applySettings(driver, { theme: 'light' })
      await showOrders(driver)

      // Under the pointer a cut name shows whole as the badge's tooltip; a whole one leaves the
      // trigger's own tooltip.
      for (const cell of [cells.find((c) => c.label === LONG_STATUS), cells.find((c) => c.label === 'Nowe')]) {
        const badge = await driver.findElement(By.css(`tr[data-order-id="${cell.id}"] .status-badge`))
        await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' })`, badge)
        await driver.actions().move({ origin: badge }).perform()
        const shown = await driver.executeScript(
          `const badge = arguments[0];
           return { cut: badge.scrollWidth > badge.clientWidth, title: badge.getAttribute('title'),
                    trigger: badge.closest('.status-trigger').getAttribute('title') };`,
          badge,
        )
        assert.deepEqual(
          shown,
          cell.label === LONG_STATUS
            ? { cut: true, title: LONG_STATUS, trigger: 'Zmień status' }
            : { cut: false, title: null, trigger: 'Zmień status' },
          `${width}x${height}: ${cell.label}`,
        )
      }

      // The cut badge still opens the status menu, which names the current status whole.
      const long = cells.find((c) => c.label === LONG_STATUS)
      const trigger = await driver.findElement(By.css(`tr[data-order-id="${long.id}"] .status-trigger`))
      await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' })`, trigger)
      await trigger.click()
      const menu = await waitFor(
        () =>
          driver.executeScript(`
            const list = document.querySelector('.status-menu-list');
            if (!list || list.getAnimations().length > 0) return null;
            const r = list.getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };`),
        { what: 'the status menu' },
      )
      assert.ok(menu.left >= 0 && menu.right <= width && menu.top >= 0 && menu.bottom <= height, JSON.stringify(menu))
      const current = await driver.findElement(By.css('.status-menu-list [data-current]'))
      await driver.actions().move({ origin: current }).perform()
      const entry = await driver.executeScript(
        `const name = arguments[0].querySelector('span');
         return { name: name.textContent.trim(), cut: name.scrollWidth > name.clientWidth, title: arguments[0].getAttribute('title') };`,
        current,
      )
      assert.equal(entry.name, LONG_STATUS)
      assert.ok(!entry.cut || entry.title === LONG_STATUS, JSON.stringify(entry))
      await saveScreenshot(driver, `layout-status-menu-${width}-light`)
      await trigger.click()
      await waitFor(async () => (await driver.findElements(By.css('.status-menu-list'))).length === 0, {
        what: 'the status menu to close',
      })
      await restPointer(driver)
    }
    await setPageSize(driver, 1200, 800)
  })

  test('the order table keeps its column widths from one page to the next', async () => {
    for (const [width, height] of SIZES) {
      await setPageSize(driver, width, height)
      await showOrders(driver)
      await gotoPage(driver, 1)
      const pages = await driver.executeScript(
        `return document.querySelectorAll('.pagination-bar button:not(.pager-prev):not(.pager-next)').length`,
      )
      assert.ok(pages >= 3, `only ${pages} pages`)
      const first = await columnWidths(driver)
      for (let page = 2; page <= pages; page++) {
        await gotoPage(driver, page)
        assert.deepEqual(await columnWidths(driver), first, `${width}x${height}: page ${page} against page 1`)
      }
      await gotoPage(driver, 1)
    }
    await setPageSize(driver, 1200, 800)
  })

  test("the saved printer's name shows whole on the settings screen", async () => {
    for (const [width, height] of SIZES) {
      await setPageSize(driver, width, height)
      for (const theme of ['light', 'dark']) {
        await applySettings(driver, { theme })
        if ((await pathOf(driver)) !== '/settings') {
          await driver.findElement(By.css('header nav a[href="/settings"]')).click()
          await waitFor(async () => (await pathOf(driver)) === '/settings', {
            what: 'the settings screen',
          })
        }
        const select = await waitFor(
          async () =>
            driver.executeScript(`
              const select = document.querySelector('#settings-printer');
              if (!select || document.fonts.status !== 'loaded' || document.querySelector('.printer-refresh .spinner')) return null;
              const style = getComputedStyle(select);
              const probe = document.createElement('span');
              probe.style.cssText = 'position:absolute;visibility:hidden;white-space:pre';
              for (const key of ['fontFamily', 'fontSize', 'fontWeight', 'letterSpacing']) probe.style[key] = style[key];
              probe.textContent = select.selectedOptions[0]?.textContent ?? '';
              document.body.appendChild(probe);
              const text = probe.getBoundingClientRect().width;
              probe.remove();
              const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
              const box = select.getBoundingClientRect();
              return { shown: probe.textContent, text, room, right: box.right, cardRight: select.closest('.card').getBoundingClientRect().right };`),
          { what: 'the printer select' },
        )
        assert.equal(select.shown, `${PRINTER} (niedostępna)`)
        assert.ok(
          select.text <= select.room,
          `${width}x${height}: the name needs ${select.text} px, the select gives ${select.room}`,
        )
        assert.ok(select.right <= select.cardRight, JSON.stringify(select))
        await driver.executeScript(`document.querySelector('.printing-card').scrollIntoView({ block: 'center' })`)
        await saveScreenshot(driver, `layout-settings-${width}-${theme}`)
      }
    }
    await applySettings(driver, { theme: 'light' })
    await setPageSize(driver, 1200, 800)
    await showOrders(driver)
  })
})

/** The sync tooltip's box (right edge of its content) and its lines as drawn. */
const tooltip = (driver) =>
  driver.executeScript(`
    const box = document.querySelector('.sync-tooltip');
    if (!box) return null;
    const rect = box.getBoundingClientRect();
    const style = getComputedStyle(box);
    return {
      left: rect.left,
      contentRight: rect.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth),
      lines: [...box.children].map((line) => {
        const range = document.createRange();
        range.selectNodeContents(line);
        return { text: line.textContent.trim(), right: range.getBoundingClientRect().right };
      }),
    };`)

/** The pointer where it hovers nothing (the page's left margin). */
const restPointer = (driver) => driver.actions().move({ x: 4, y: 300 }).perform()

/** Pauses the queue and queues two orders, so the activity bar shows a panel that holds still. */
async function queueStaysQueued(driver) {
  assert.equal((await bridge(driver, 'pause_queue')).ok, true)
  const ids = await driver.executeScript(
    `return [...document.querySelectorAll('tr[data-order-id]')].map((row) => row.dataset.orderId)`,
  )
  const queued = await bridge(driver, 'enqueue_downloads', {
    orderIds: ids.slice(-2),
    force: true,
  })
  assert.equal(queued.ok, true, JSON.stringify(queued))
}

/**
 * The header's area left of the sync indicator (whose ring moves every second), the activity
 * bar with its open panel, and how many order rows lie under each.
 */
const surfaceAreas = (driver) =>
  driver.executeScript(`
    const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    const header = document.querySelector('header').getBoundingClientRect();
    const sync = document.querySelector('[data-testid="sync-status"]').getBoundingClientRect();
    const bottom = document.querySelector('.activity-bar').getBoundingClientRect();
    const rows = [...document.querySelectorAll('tr[data-order-id]')].map((row) => row.getBoundingClientRect());
    const under = (area) => rows.filter((r) => r.bottom > area.top && r.top < area.bottom).length;
    return {
      header: { ...box(header), right: sync.left - 8 },
      // Short of the window's overlay scroll bar, which moves with the page.
      bottom: { ...box(bottom), right: Math.min(bottom.right, innerWidth - 16) },
      rowsUnderHeader: under(header),
      rowsUnderBottom: under(bottom),
    };`)

/** Screenshots of the window with the order rows shown, then hidden. */
async function withAndWithoutRows(driver, name, area) {
  const rows = `document.querySelector('.order-table tbody').style.visibility`
  const shown = await settledScreenshot(driver, `${name}-rows`, area)
  await driver.executeScript(`${rows} = 'hidden'`)
  try {
    return [shown, await settledScreenshot(driver, `${name}-no-rows`, area)]
  } finally {
    await driver.executeScript(`${rows} = ''`)
  }
}

// A picture taken once `area` (when given) paints the same twice in a row: a repaint still under
// way (the rows' spinners go on moving under the surfaces) would count as the surface changing.
async function settledScreenshot(driver, name, area) {
  let last = await saveScreenshot(driver, name)
  if (!area) return last
  for (let tries = 0; tries < 5; tries++) {
    const next = await saveScreenshot(driver, name)
    if (changedPixels(last, next, area) === 0) return next
    last = next
  }
  return last
}

// Script pieces: the rectangle of a rounded surface clear of its corners, the boxes of what it
// holds that are left out of a comparison (icons and the rounded corners of shadowed buttons come
// out up to fifty levels apart from one paint to the next), and how many order rows lie under it.
const overlayScript = `
  const holes = (el, selector, margin) => [...el.querySelectorAll(selector)].map((part) => {
    const r = part.getBoundingClientRect();
    return { left: r.left - margin, right: r.right + margin, top: r.top - margin, bottom: r.bottom + margin };
  });
  const insideCorners = (el) => {
    const r = el.getBoundingClientRect();
    const radius = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
    return { left: r.left + radius, right: r.right - radius, top: r.top, bottom: r.bottom };
  };
  const rowsUnder = (el) => {
    const r = el.getBoundingClientRect();
    return [...document.querySelectorAll('tr[data-order-id]')]
      .map((row) => row.getBoundingClientRect())
      .filter((row) => row.bottom > r.top && row.top < r.bottom).length;
  };
`

/**
 * Shows one toast of each kind through the page's event entry (a failed and a finished print, new
 * orders) and takes the window with and without the rows; returns the pictures and the toasts'
 * areas with the rows under each. Toasts close after 5 s and both pictures must show the same
 * three: should they change meanwhile (a slow machine), they are shown again.
 */
async function toastPictures(driver, name) {
  for (let attempt = 1; ; attempt++) {
    await waitFor(async () => (await driver.findElements(By.css('.toast'))).length === 0, { what: 'no toast' })
    await driver.executeScript(`
      window.__nkEvent('print-failed', { orderId: '50100', orderName: 'Kowalska-50100', message: 'Drukarka nie odpowiada' });
      window.__nkEvent('print-completed', { orderId: '50101', orderName: 'Nowak-50101' });
      window.__nkEvent('orders-updated', { newCount: 2 });`)
    const areas = await waitFor(() => standingToasts(driver), {
      what: 'three toasts standing still',
    }).catch((err) => {
      if (attempt === 3) throw err
      return null
    })
    if (!areas) continue
    const [shown, hidden] = await withAndWithoutRows(driver, name)
    const still = await standingToasts(driver)
    if (isDeepStrictEqual(still, areas)) return { areas, shown, hidden }
    assert.ok(attempt < 3, `the toasts changed while the pictures were taken, three times: ${JSON.stringify(still)}`)
  }
}

/** The three toasts' areas and the rows under each once they stand still, else null. */
const standingToasts = (driver) =>
  driver.executeScript(
    overlayScript +
      `
    const toasts = [...document.querySelectorAll('.toast')];
    // Before its enter transition starts a toast is still transparent, with no animation yet.
    const moving = document.getAnimations().some((a) => a.effect?.target?.closest?.('.toast')) ||
      toasts.some((toast) => getComputedStyle(toast).opacity !== '1' || getComputedStyle(toast).transform !== 'none');
    if (toasts.length !== 3 || moving || document.querySelector('.orders-loading')) return null;
    return toasts.map((toast) => ({ kind: toast.dataset.kind, ...insideCorners(toast), holes: holes(toast, 'svg', 1), rows: rowsUnder(toast) }));`,
  )

/**
 * Per order row of the page: its status badge's name, where the badge and its trigger end against
 * the status cell's content box, and what the window shows at the centre of the photo cell (each
 * row is scrolled to the middle of the window first, clear of the header and the activity bar).
 */
const statusCells = (driver) =>
  driver.executeScript(`
    return [...document.querySelectorAll('tr[data-order-id]')].map((row) => {
      row.scrollIntoView({ block: 'center' });
      const badge = row.querySelector('.status-badge');
      const cell = badge.closest('td');
      const style = getComputedStyle(cell);
      const photos = row.querySelector('.photos-cell');
      const p = photos.getBoundingClientRect();
      const hit = document.elementFromPoint((p.left + p.right) / 2, (p.top + p.bottom) / 2);
      return {
        id: row.dataset.orderId,
        label: badge.textContent.trim(),
        badgeRight: badge.getBoundingClientRect().right,
        triggerRight: badge.closest('.status-trigger').getBoundingClientRect().right,
        contentRight: cell.getBoundingClientRect().right - parseFloat(style.paddingRight),
        hit: hit === photos ? 'photos-cell' : hit === null ? null : String(hit.className.baseVal ?? hit.className),
      };
    });`)

/**
 * Pixels of an area (CSS px) that differ between two screenshots of the same window, leaving out
 * the rectangles of its `holes`, if any.
 */
function changedPixels(a, b, area) {
  assert.equal(a.width, b.width)
  const holes = area.holes ?? []
  let changed = 0
  for (let y = Math.ceil(area.top); y < Math.floor(area.bottom); y++) {
    for (let x = Math.ceil(area.left); x < Math.floor(area.right); x++) {
      if (holes.some((h) => x >= h.left && x < h.right && y >= h.top && y < h.bottom)) continue
      const at = (y * a.width + x) * a.channels
      if (
        a.pixels[at] !== b.pixels[at] ||
        a.pixels[at + 1] !== b.pixels[at + 1] ||
        a.pixels[at + 2] !== b.pixels[at + 2]
      ) {
        changed++
      }
    }
  }
  return changed
}

function pixel(image, x, y) {
  const at = (Math.floor(y) * image.width + Math.floor(x)) * image.channels
  return [image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]]
}

const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])))

/** Shows a page of the list through the pager and waits for its rows. */
async function gotoPage(driver, page) {
  const current = await driver.executeScript(
    `return document.querySelector('.pagination-bar [aria-current="page"]')?.textContent.trim()`,
  )
  if (current === String(page)) return
  const before = await driver.executeScript(`return document.querySelector('tr[data-order-id]')?.dataset.orderId`)
  const button = await driver.findElement(
    By.xpath(`//nav[contains(@class,'pagination-bar')]//button[normalize-space(.)='${page}']`),
  )
  // Clear of the activity bar at the bottom of the window.
  await driver.executeScript(`arguments[0].scrollIntoView({ block: 'center' })`, button)
  await button.click()
  await waitFor(
    async () =>
      (await driver.executeScript(
        `return document.querySelector('.pagination-bar [aria-current="page"]')?.textContent.trim() === '${page}' &&
           document.querySelector('tr[data-order-id]')?.dataset.orderId !== '${before}'`,
      )) === true,
    { what: `page ${page}` },
  )
}

const columnWidths = (driver) =>
  driver.executeScript(
    `return [...document.querySelectorAll('.order-table thead th')].map((th) => th.getBoundingClientRect().width)`,
  )
