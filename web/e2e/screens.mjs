// Every window at the size the desktop shell opens it, in both languages and
// both themes, as screenshots to look at; each must fit its width.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { settled } from './settled.mjs';
import { click } from './visible.mjs';

/** The inner sizes the shell gives each window, read from where it makes them. */
export function windowSizes(source) {
  const sizes = {};
  for (const m of source.matchAll(/WindowSpec (\w+)_window_spec\([^)]*\)\s*\{[\s\S]*?sized\([^;]*?,\s*(\d+),\s*(\d+),\s*\d+,\s*\d+/g)) {
    sizes[m[1]] = { width: Number(m[2]), height: Number(m[3]) };
  }
  return sizes;
}

/** Narrowest name cell of the stored-data rows, in px. */
const narrowestTreeName = (page) =>
  page.evaluate(() => Math.min(...[...document.querySelectorAll('.tree-row:not(.tree-header) .tree-name')].map((e) => e.getBoundingClientRect().width)));
/** Paths in the changes column that are cut rather than shown whole. */
const cutChangePaths = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.crow-name b, .crow-folder')].filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));

/**
 * Fields whose placeholder is cut (the notes, the timeline's search): each
 * field's placeholder laid out as its text (the same box, font and wrapping)
 * must fit without scrolling.
 */
const cutPlaceholders = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.composer .note-field, .mark-editor .note-field, .timeline-col input[type="search"]')].flatMap((field) => {
      const kept = field.value;
      field.value = field.placeholder;
      const cut = field.scrollWidth > field.clientWidth + 1 || field.scrollHeight > field.clientHeight + 1;
      field.value = kept;
      return cut ? [field.placeholder] : [];
    }));

/** WCAG contrast of every extension badge's text against its fill. */
const badgeContrasts = (page) =>
  page.evaluate(() => {
    const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = ([r, g, b]) => {
      const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    return [...document.querySelectorAll('.ft-extension')].map((e) => {
      const style = getComputedStyle(e);
      const [a, b] = [lum(rgb(style.color)), lum(rgb(style.backgroundColor))].sort((x, y) => y - x);
      return { text: e.textContent, ratio: (a + 0.05) / (b + 0.05) };
    });
  });

const WINDOWS = [
  {
    name: 'main', spec: 'main', view: 'main', globals: {}, ready: '.project-view .crow',
    check: async (page, where, { equal }) => {
      equal(await cutChangePaths(page), [], `${where}: changed files cut short`);
      // The save-point note and, with its editor open, the mark's note.
      await click(page, '.sp-line .mark-btn >> nth=0');
      await page.waitForSelector('.mark-editor .note-field');
      equal(await page.locator('.composer .note-field, .mark-editor .note-field').count(), 2, `${where}: both note fields`);
      equal(await cutPlaceholders(page), [], `${where}: placeholders cut short`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.mark-editor', { state: 'detached' });
    },
  },
  { name: 'settings', spec: 'settings', view: 'settings', globals: { __CORVANE_SETTINGS__: { tab: null } }, ready: '.general-settings' },
  {
    name: 'stored-data', spec: 'app_data', view: 'appData', query: '?appData=cloudbox', ready: '.tree-node',
    check: async (page, where, { assert }) => {
      const width = await narrowestTreeName(page);
      assert(width >= 200, `${where}: a key's name has only ${Math.round(width)} px`);
    },
  },
  { name: 'folder-settings', spec: 'folder_settings', view: 'folderSettings', globals: { __CORVANE_FOLDER_SETTINGS__: { projectPath: '/Users/me/Art' } }, ready: '.folder-settings' },
  { name: 'backup-progress', spec: 'backup_progress', view: 'backupProgress', query: '?progress=uploading', globals: { __CORVANE_BACKUP_PROGRESS__: true }, ready: '.progress-window' },
  { name: 'savepoint', spec: 'savepoint', view: 'savepoint', globals: { __CORVANE_SAVEPOINT__: { kind: 'changes', projectPath: '/Users/me/Art', hash: 'a3f9c201' } }, ready: '[data-root-view="savepoint"]' },
];

export function register({ test, open, equal, assert, shots, web }) {
  const sizes = windowSizes(readFileSync(join(web, '..', 'src', 'shell', 'window_labels.cpp'), 'utf8'));

  test('the shell gives every window a size', async () => {
    for (const w of WINDOWS) assert(sizes[w.spec], `no size for ${w.spec} in window_labels.cpp`);
    equal(sizes.main.width, 1080, 'main window width');
  });

  for (const w of WINDOWS) {
    test(`${w.name} window at its opening size in both languages and themes`, async () => {
      const viewport = sizes[w.spec];
      for (const lang of ['ja', 'en']) {
        for (const theme of ['light', 'dark']) {
          const { page, context, pageErrors } = await open({
            locale: lang === 'ja' ? 'ja-JP' : 'en-US', viewport, query: w.query ?? '', globals: w.globals ?? {},
            storage: { 'corvane.lang': lang, 'corvane.theme': theme },
          });
          const where = `${w.name} ${lang} ${theme}`;
          equal(await page.getAttribute('[data-root-view]', 'data-root-view'), w.view, `${where}: root view`);
          await page.waitForSelector(w.ready);
          await settled(page);
          equal(await page.getAttribute('html', 'data-theme'), theme, `${where}: theme`);
          await w.check?.(page, where, { equal, assert });
          for (const { text, ratio } of await badgeContrasts(page)) assert(ratio >= 4.5, `${where}: badge "${text}" has a contrast of ${ratio.toFixed(2)}`);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert(overflow <= 0, `${where}: the page is ${overflow} px wider than its window`);
          await page.screenshot({ path: join(shots, 'windows', `${w.name}-${viewport.width}-${lang}-${theme}.png`), fullPage: true });
          equal(pageErrors, [], `${where}: page errors`);
          await context.close();
        }
      }
    });
  }
}
