// Browser tests of the long lists: the changed files, the inspector's trees
// and the save-point window, at the sizes the shell opens the windows with.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { withFixture } from './fixture.mjs';
import { windowSizes } from './screens.mjs';
import { click, hiddenFromUser, scrollTo } from './visible.mjs';

/** The drawn rows of a windowed list: how many, and whether those in view lie whole, one under the other. */
const drawnRows = (page, list) =>
  page.locator(list).evaluate((box) => {
    const b = box.getBoundingClientRect();
    const rows = [...box.querySelectorAll(':scope > li[data-row]')];
    const inView = rows.map((r) => r.getBoundingClientRect()).filter((r) => r.bottom > b.top && r.top < b.bottom);
    const overlaps = inView.slice(1).filter((r, i) => r.top < inView[i].bottom - 0.5).length;
    return { drawn: rows.length, inView: inView.length, overlaps, count: Number(box.dataset.count), rowHeight: rows[0]?.getBoundingClientRect().height ?? 0, boxHeight: b.height };
  });

/** The path the fixture gives change `i` (see fixture.mjs). */
const pathOf = (i) => `chapter-${String(i % 40).padStart(2, '0')}/scene-${i}${i % 3 ? '.psd' : '.png'}`;

export function register({ test, open, equal, assert, shots, web }) {
  const sizes = windowSizes(readFileSync(join(web, '..', 'src', 'shell', 'window_labels.cpp'), 'utf8'));
  const project = (fx, opts = {}) =>
    open({ shell: true, locale: 'en-US', storage: { 'corvane.lang': 'en' }, viewport: sizes.main, ...opts, initScript: withFixture(fx) });

  /** A bounded number of rows, whole and apart, however long the list. */
  const checkWindow = async (page, list, where) => {
    const r = await drawnRows(page, list);
    const bound = Math.ceil(r.boxHeight / r.rowHeight) + 2 * 8 + 1;
    assert(r.drawn > 0 && r.drawn <= bound, `${where}: ${r.drawn} rows in the document (at most ${bound})`);
    equal(r.overlaps, 0, `${where}: overlapping rows`);
    return r;
  };

  // A million rows of 52 px are taller than the page's engine lays out: the list maps them onto a box it can.
  for (const count of [20_000, 200_000, 1_000_000]) {
    test(`${count} changed files: few rows in the document, scrolling and keys reach the last, chips and typing answer`, async () => {
      const { page, context, pageErrors } = await project({ changeCount: count });
      const list = '.changes-col .crows';
      await page.waitForSelector(`${list} .crow`);
      equal(await page.textContent('.changes-col .col-head .pill'), String(count), 'count pill');
      equal((await checkWindow(page, list, 'at the top')).count, count, 'the list holds every change');
      equal(await page.textContent(`${list} li[data-row="0"] .crow-name b`), pathOf(0).split('/')[1], 'first row');
      await page.screenshot({ path: join(shots, `changes-${count}.png`) });

      // Halfway down by the scroll bar: the rows there are drawn, not a gap.
      await page.locator(list).evaluate((el) => {
        el.scrollTop = el.scrollHeight / 2;
      });
      const rowAtMiddle = (sel) => {
        const box = document.querySelector(sel);
        const b = box.getBoundingClientRect();
        const row = document.elementFromPoint(b.left + 20, b.top + b.height / 2)?.closest('li[data-row]');
        return row?.parentElement === box ? Number(row.getAttribute('data-row')) : null;
      };
      await page.waitForFunction(rowAtMiddle, list);
      const middle = await page.evaluate(rowAtMiddle, list);
      assert(Math.abs(middle - count / 2) <= count / 100 + 10, `the row at the middle of the scroll bar (${middle}) is the list's middle`);
      equal(await page.getAttribute(`${list} li[data-row="${middle}"] .crow-name`, 'title'), pathOf(middle), 'row in the middle');
      assert(!(await hiddenFromUser(page, `${list} li[data-row="${middle}"] .crow-name`)), 'the middle row is seen');
      await checkWindow(page, list, 'halfway');

      // Keys walk the whole list: End reaches the last change and shows it whole.
      await page.locator(`${list} li[data-row="${middle}"]`).focus();
      await page.keyboard.press('End');
      const last = `${list} li[data-row="${count - 1}"]`;
      await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), last);
      equal(await page.getAttribute(`${last} .crow-name`, 'title'), pathOf(count - 1), 'last row');
      const whole = await page.locator(list).evaluate((el, sel) => {
        const b = el.getBoundingClientRect();
        const r = el.querySelector(sel).getBoundingClientRect();
        return r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
      }, last);
      assert(whole, 'the last row is shown whole');
      assert(!(await hiddenFromUser(page, `${last} .crow-name`)), 'nothing covers the last row');
      await checkWindow(page, list, 'at the end');
      await page.keyboard.press('ArrowUp');
      await page.waitForFunction((sel) => document.activeElement?.getAttribute('data-row') === sel, String(count - 2));
      await page.keyboard.press('Home');
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-row') === '0');
      await page.screenshot({ path: join(shots, `changes-${count}-home.png`) });

      // A kind chip narrows the whole list, not only the rows drawn.
      await click(page, `.changes-col .chip.kind-added`);
      await page.waitForFunction(([sel, n]) => document.querySelector(sel)?.dataset.count === String(n), [list, Math.floor((count + 1) / 3)]);
      equal(await page.getAttribute(`${list} li[data-row="0"] .crow-name`, 'title'), pathOf(1), 'first added file');
      await checkWindow(page, list, 'filtered');

      // Every typed character arrives.
      const note = page.locator('.composer .note-field');
      await click(page, note);
      await page.keyboard.type('line art, pages 1-40');
      equal(await note.inputValue(), 'line art, pages 1-40', 'typed note');
      equal(pageErrors, [], 'page errors');
      await context.close();
    });
  }

  test('a save point of 20,441 changes and files: the inspector trees are windowed and a folder check picks every file in it', async () => {
    const n = 20_441;
    const { page, context, pageErrors } = await project({ spChangeCount: n, fileCount: n, changes: [] }, { viewport: { width: 1280, height: 820 } });
    const tree = '.insp-list .file-tree';
    await page.waitForSelector(`${tree} li[data-row]`);
    // 40 folders and their files.
    equal((await checkWindow(page, tree, 'changes tree')).count, n + 40, 'rows of the tree');
    await page.locator(`${tree} li[data-row="1"]`).focus();
    await page.keyboard.press('End');
    const lastRow = `${tree} li[data-row="${n + 39}"]`;
    await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), lastRow);
    assert(!(await hiddenFromUser(page, `${lastRow} .ft-name`)), 'the last file is seen');
    await checkWindow(page, tree, 'changes tree at its end');
    await page.screenshot({ path: join(shots, 'inspector-20441.png') });

    // A folder's check box takes all of its files, drawn or not; deleted ones stay out.
    await page.keyboard.press('Home');
    await click(page, `button:has-text("Select several files")`);
    await click(page, `${tree} li[data-row="0"] input[type="checkbox"]`);
    const inFirst = Array.from({ length: n }, (_, i) => i).filter((i) => i % 40 === 0 && i % 3 !== 2).length;
    await page.waitForSelector(`.bulk-bar:has-text("${inFirst} selected")`);
    await page.evaluate(() => (window.__answers.plan_copy_versions = (a) => ({ at_latest: true, missing: [], same: a.paths, differs: [] })));
    await scrollTo(page, '.bulk-bar button:has-text("Import into latest")');
    await click(page, '.bulk-bar button:has-text("Import into latest")');
    await page.waitForFunction(() => window.__calls.some((c) => c.command === 'plan_copy_versions'));
    const asked = await page.evaluate(() => window.__calls.find((c) => c.command === 'plan_copy_versions').args.paths.length);
    equal(asked, inFirst, 'paths sent for the import');

    await scrollTo(page, page.getByRole('tab', { name: /^Files/ }));
    await click(page, page.getByRole('tab', { name: /^Files/ }));
    await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.count === '20481', tree);
    await checkWindow(page, tree, 'files tree');
    // Collapsing a folder takes its rows out of the list.
    await scrollTo(page, `${tree} li[data-row="0"] .ft-toggle`);
    await click(page, `${tree} li[data-row="0"] .ft-toggle`);
    await page.waitForFunction((sel) => Number(document.querySelector(sel)?.dataset.count) < 20481, tree);
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('the save-point window lists 20,441 files windowed at its opening size', async () => {
    const n = 20_441;
    const { page, context } = await open({
      shell: true, locale: 'en-US', storage: { 'corvane.lang': 'en' }, viewport: sizes.savepoint,
      globals: { __CORVANE_SAVEPOINT__: { kind: 'filelist', projectPath: '/p/Art', hash: '10000000ab' } },
      initScript: withFixture({ fileCount: n }),
    });
    const tree = '.savepoint-body .file-tree';
    await page.waitForSelector(`${tree} li[data-row]`);
    equal((await checkWindow(page, tree, 'file list')).count, n + 40, 'rows');
    await page.locator(`${tree} li[data-row="1"]`).focus();
    await page.keyboard.press('End');
    await page.waitForFunction((sel) => document.activeElement === document.querySelector(sel), `${tree} li[data-row="${n + 39}"]`);
    assert(!(await hiddenFromUser(page, `${tree} li[data-row="${n + 39}"] .ft-name`)), 'the last file is seen');
    const overflow = await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
    assert(overflow <= 0, `the window scrolls ${overflow} px beyond the list's own box`);
    await page.screenshot({ path: join(shots, 'savepoint-filelist-20441.png') });
    await context.close();
  });
}
