// The order table in the real window on a Polish and on an English system (the dates follow the
// system's language): at the default size and at the minimum, in both page languages, with and
// without the licence column, every control of every row is on screen where a click reaches it,
// nothing scrolls sideways, and every text stays inside its cell. Screenshots go to
// e2e-screenshots.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import {
  bridge,
  endPrograms,
  LOGIN,
  openApp,
  ownFoldersEnv,
  PASSWORD,
  saveScreenshot,
  setPageSize,
  signOutAndQuit,
  startDriver,
  waitFor,
  work,
} from './helpers.mjs'

const SIZES = [
  [1200, 800],
  [960, 640],
]
// Licence 7 alone hides the column; none chosen shows it (the demo account has two).
const LICENSES = [
  ['with the licence column', []],
  ['without the licence column', ['7']],
]

/** Stores settings and loads the page again, which applies them; waits for the rows. */
async function applySettings(driver, patch) {
  const answer = await bridge(driver, 'update_settings', { patch })
  assert.equal(answer.ok, true, JSON.stringify(answer))
  await driver.navigate().refresh()
  await waitFor(
    () =>
      driver.executeScript(
        `return document.querySelectorAll('tr[data-order-id]').length > 0 && document.fonts.status === 'loaded'`,
      ),
    { timeout: 30000, what: 'order rows' },
  )
}

/**
 * Per row, brought to the middle of the window: each control and what the window shows at its
 * centre; per cell of the head and the rows, what reaches out of its content box (texts and
 * elements; the inside of an element that clips its overflow is its own). Also whether the card
 * scrolls sideways, and each cut name with its tooltip.
 */
const tableScript = `
  const card = document.querySelector('.order-table');
  const name = (el) => el.nodeType === 3 ? '"' + el.textContent.trim() + '"' : el.tagName.toLowerCase() + '.' + String(el.className.baseVal ?? el.className).split(' ')[0];
  const outside = (cell) => {
    const style = getComputedStyle(cell);
    const r = cell.getBoundingClientRect();
    const left = r.left + parseFloat(style.paddingLeft) - 0.5;
    const right = r.right - parseFloat(style.paddingRight) + 0.5;
    const found = [];
    const walk = (node) => {
      for (const child of node.childNodes) {
        let b;
        if (child.nodeType === 3) {
          if (!child.textContent.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(child);
          b = range.getBoundingClientRect();
        } else if (child.nodeType === 1) {
          b = child.getBoundingClientRect();
          if (b.width === 0 && b.height === 0) continue;
        } else continue;
        if (b.left < left || b.right > right) found.push(name(child) + ' ' + b.left.toFixed(1) + '-' + b.right.toFixed(1) + ' in ' + (left + 0.5).toFixed(1) + '-' + (right - 0.5).toFixed(1));
        if (child.nodeType === 1 && getComputedStyle(child).overflowX === 'visible') walk(child);
      }
    };
    walk(cell);
    return found;
  };
  const faults = [];
  if (card.scrollWidth > card.clientWidth) faults.push('the card scrolls sideways: ' + card.scrollWidth + ' px in ' + card.clientWidth);
  card.querySelectorAll('thead th').forEach((th, i) => outside(th).forEach((f) => faults.push('head ' + i + ': ' + f)));
  const rows = [...card.querySelectorAll('tr[data-order-id]')].map((row) => {
    row.scrollIntoView({ block: 'center' });
    const id = row.dataset.orderId;
    row.querySelectorAll('td').forEach((td, i) => outside(td).forEach((f) => faults.push(id + ' cell ' + i + ': ' + f)));
    const controls = ['.row-tick', '.order-name', '.status-trigger', '.download-button', '.open-card', '.print-card'].flatMap((css) => {
      const control = row.querySelector(css);
      if (!control) return [];
      const b = control.getBoundingClientRect();
      const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
      return [{ control: css, hit: hit === null ? null : control.contains(hit) ? 'itself' : name(hit) }];
    });
    const orderName = row.querySelector('.order-name');
    const cut = orderName.scrollWidth > orderName.clientWidth;
    const downloadCase = row.querySelector('.download-cell')?.dataset.case ?? null;
    return { id, controls, downloadCase, name: { text: orderName.textContent.trim(), cut, title: orderName.getAttribute('title') } };
  });
  window.scrollTo(0, 0);
  return { faults, rows };`

for (const system of ['pl', 'en']) {
  describe(`the order table on a system in ${system === 'pl' ? 'Polish' : 'English'}`, () => {
    let webdriver
    let driver
    const downloads = `${work}/table-${system}-downloads`

    before(async () => {
      fs.mkdirSync(downloads, { recursive: true })
      // Folders of its own: the settings and the window's size of one system stay out of the other's way.
      await endPrograms()
      webdriver = await startDriver({ env: { ...ownFoldersEnv(`${work}/table-${system}`), LANGUAGE: system } })
      driver = await openApp(webdriver.url)
      const login = await bridge(driver, 'login', { login: LOGIN, password: PASSWORD })
      assert.equal(login.ok, true, JSON.stringify(login))
      // Printing available, so that every row shows both card buttons.
      await applySettings(driver, {
        theme: 'light',
        downloadFolder: downloads,
        printerName: 'Biuro_PDF',
        printingEnabled: true,
      })
    })

    after(() => signOutAndQuit(driver, webdriver))

    test('every control of every row is on screen, nothing scrolls sideways, every text stays in its cell', async () => {
      for (const locale of ['pl', 'en']) {
        for (const [license, selectedLicenses] of LICENSES) {
          await applySettings(driver, { locale, selectedLicenses })
          // With no licence chosen the column shows once the account's licences have come, maybe after the rows.
          await waitFor(
            async () =>
              (await driver.executeScript(`return document.querySelector('.license-head') !== null`)) ===
              (selectedLicenses.length === 0),
            { what: `the table ${license}` },
          )
          for (const [width, height] of SIZES) {
            await setPageSize(driver, width, height)
            const where = `${system} system, ${locale} page, ${width}x${height}, ${license}`
            const shown = await driver.executeScript(tableScript)
            const faults = [...shown.faults]
            for (const row of shown.rows) {
              // A downloaded row shows its state in place of the download button.
              const expected = row.downloadCase === 'button' ? 6 : 5
              if (row.controls.length !== expected) faults.push(`${row.id}: controls ${JSON.stringify(row)}`)
              for (const { control, hit } of row.controls) {
                if (hit !== 'itself') faults.push(`${row.id}: ${control} is under ${hit}`)
              }
              if (row.name.cut && row.name.title !== row.name.text) {
                faults.push(`${row.id}: the name is cut, its tooltip is ${row.name.title}`)
              }
            }
            assert.deepEqual(faults, [], where)
            // The first row is not downloaded yet: its main action is the download button.
            assert.ok(
              shown.rows[0].controls.some((c) => c.control === '.download-button'),
              `${where}: ${JSON.stringify(shown.rows[0])}`,
            )
            await saveScreenshot(
              driver,
              `table-${system}-${locale}-${width}-${selectedLicenses.length === 0 ? 'licence' : 'no-licence'}`,
            )
          }
        }
      }
    })
  })
}
