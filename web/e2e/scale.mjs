// Browser tests of what a user sees at the shell's default window sizes: the
// chooser's title, one undo offer per operation, image previews that fit and
// never show the wrong version, and menus and boxes that stay inside the window.
import { join } from 'node:path';
import { withFixture } from './fixture.mjs';
import { settled } from './settled.mjs';
import { click, scrollTo } from './visible.mjs';

export function register({ test, open, calls, equal, assert, shots, ja, en }) {
  const project = (extra = '', opts = {}) =>
    open({
      shell: true, locale: 'en-US', storage: { 'corvane.lang': 'en' }, viewport: { width: 1080, height: 720 }, ...opts,
      initScript: withFixture({}, extra),
    });

  for (const [locale, texts] of [['en-US', en], ['ja-JP', ja]]) {
    test(`the folder chooser is titled, and its buttons labelled, in the interface language (${locale})`, async () => {
      const { page, context } = await open({ shell: true, locale, answers: { 'plugin:dialog|open': null } });
      await click(page, `.landing-actions button:has-text("${texts['project.select']}")`);
      await page.waitForFunction(() => window.__calls.some((c) => c.command === 'plugin:dialog|open'));
      const sent = (await calls(page)).find((c) => c.command === 'plugin:dialog|open');
      equal(sent.args.options, { directory: true, title: texts['project.select'], multiple: false }, 'chooser options');
      // The shell labels the chooser's own buttons in this language.
      equal(sent.args.language.slice(0, 2), locale.slice(0, 2), 'the language the buttons are labelled in');
      await context.close();
    });
  }

  // A copy that replaces the file, recorded in the journal the way the native side keeps it.
  const COPIES = `
    window.__answers['plugin:dialog|message'] = true;
    window.__answers.plan_copy_version = () => ({ at_latest: true, current: 'differs' });
    window.__answers.copy_version_to_latest = (a) => {
      window.__fx.recent = { kind: 'copy', created_at: Math.floor(Date.now() / 1000), source_hash: a.hash, paths: [a.path] };
      return { path: a.path, outcome: 'replaced', undoable: true };
    };
    window.__answers.undo_recent_operation = () => {
      if (!window.__fx.recent) throw 'nothingToUndo::there is no operation to undo';
      const paths = window.__fx.recent.paths;
      window.__fx.recent = null;
      return paths;
    };`;
  const replaceCover = async (page) => {
    await page.waitForSelector('.file-tree');
    await click(page, '.file-tree button.ft-row:has-text("cover.png")');
    await scrollTo(page, `.file-detail button:has-text("${en['file.copyToLatest']}")`);
    await click(page, `.file-detail button:has-text("${en['file.copyToLatest']}")`);
    await scrollTo(page, `.choice-box button:has-text("${en['file.copyReplace']}")`);
    await click(page, `.choice-box button:has-text("${en['file.copyReplace']}")`);
    await page.waitForSelector('.recent-box');
    await page.waitForSelector(`.result-box button:has-text("${en['recent.undo']}")`);
  };
  const undoOffers = (page) => page.locator(`button:has-text("${en['recent.undo']}")`).count();

  // The same through the bulk import of the save point's "art" folder.
  const BULK = `
    window.__answers.plan_copy_versions = (a) => ({ at_latest: true, missing: [], same: [], differs: a.paths });
    window.__answers.copy_versions_to_latest = (a) => {
      window.__fx.recent = { kind: 'copy', created_at: Math.floor(Date.now() / 1000), source_hash: a.hash, paths: a.paths };
      return a.paths.map((path) => ({ path, outcome: 'replaced', undoable: true }));
    };`;
  const importArt = async (page) => {
    await page.waitForSelector('.file-tree');
    await click(page, `button:has-text("${en['bulk.start']}")`);
    await click(page, '.insp-list .ft-folder input[type="checkbox"] >> nth=0');
    await scrollTo(page, `button:has-text("${en['bulk.import']}")`);
    await click(page, `button:has-text("${en['bulk.import']}")`);
    await scrollTo(page, `.choice-box button:has-text("${en['bulk.replaceAll']}")`);
    await click(page, `.choice-box button:has-text("${en['bulk.replaceAll']}")`);
    await page.waitForSelector('.recent-box');
    await page.waitForSelector(`.bulk-bar .result-box button:has-text("${en['recent.undo']}")`);
  };
  const copyViews = [['file detail', replaceCover, '.file-detail'], ['bulk import', importArt, '.bulk-bar']];
  for (const [where, copy, box] of copyViews) {
    test(`one copy, one undo: undoing it from the recent box turns the ${where}'s result into "Undone"`, async () => {
      const { page, context, pageErrors } = await project(COPIES + BULK);
      await copy(page);
      await click(page, `.recent-box button:has-text("${en['recent.undo']}")`);
      await page.waitForSelector('.recent-box', { state: 'detached' });
      await page.waitForSelector(`${box} .fd-note:has-text("${en['file.copyUndone']}")`);
      equal(await page.locator(`${box} .result-box`).count(), 0, 'the copy result, no longer true');
      equal(await undoOffers(page), 0, 'undo offers left');
      equal((await calls(page)).filter((c) => c.command === 'undo_recent_operation').length, 1, 'undo calls');
      equal(pageErrors, [], 'page errors');
      await context.close();
    });
  }

  for (const [where, copy, box] of copyViews) {
    test(`one copy, one undo: undoing it from the ${where} withdraws the recent box`, async () => {
      const { page, context } = await project(COPIES + BULK);
      await copy(page);
      await scrollTo(page, `${box} .result-box button:has-text("${en['recent.undo']}")`);
      await click(page, `${box} .result-box button:has-text("${en['recent.undo']}")`);
      await page.waitForSelector(`${box} .fd-note:has-text("${en['file.copyUndone']}")`);
      await page.waitForSelector('.recent-box', { state: 'detached' });
      equal(await page.locator(`${box} .result-box`).count(), 0, 'the copy result, no longer true');
      equal(await undoOffers(page), 0, 'undo offers left');
      equal((await calls(page)).filter((c) => c.command === 'undo_recent_operation').length, 1, 'undo calls');
      await context.close();
    });
  }

  test('a later operation withdraws the undo offer of an earlier copy', async () => {
    const { page, context } = await project(COPIES);
    await replaceCover(page);
    // Another window copied something else: the journal now holds that one.
    await page.evaluate(() => {
      window.__fx.recent = { kind: 'copy', created_at: Math.floor(Date.now() / 1000), source_hash: 'x', paths: ['other.txt'] };
      window.__emit('corvane://changed', '/p/Art');
    });
    await page.waitForSelector(`.recent-box:has-text("other.txt")`);
    equal(await page.locator(`.result-box button:has-text("${en['recent.undo']}")`).count(), 0, 'stale offer in the file detail');
    await context.close();
  });

  // Previews of the newest save point ("...00ab") and the one before it ("...01ab"), told apart by colour.
  const svg = (fill, w = 480, h = 320) =>
    'data:image/svg+xml,' + encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="${w}" height="${h}" fill="${fill}"/></svg>`);
  const NEWER = svg('#2a6');
  const OLDER = svg('#c33');
  const heldEarlier = `
    window.__answers.get_preview_data_url = (a) => a.hash === '10000001ab'
      ? new Promise((resolve) => { window.__releaseEarlier = () => resolve(${JSON.stringify(OLDER)}); })
      : ${JSON.stringify(NEWER)};`;
  const stageBox = (page) => page.locator('.stage').boundingBox();

  test('the single preview fits the whole image into the stage', async () => {
    const { page, context } = await project(`window.__answers.get_preview_data_url = ${JSON.stringify(NEWER)};`);
    await page.waitForSelector('.inspector-panel:not(.settling) .stage img');
    const stage = await stageBox(page);
    const img = await page.locator('.stage img').boundingBox();
    const inside = img.x >= stage.x - 0.5 && img.y >= stage.y - 0.5 && img.x + img.width <= stage.x + stage.width + 0.5 && img.y + img.height <= stage.y + stage.height + 0.5;
    assert(inside, `image ${JSON.stringify(img)} is cut by the stage ${JSON.stringify(stage)}`);
    assert(Math.abs(img.width / img.height - 1.5) < 0.02, `image drawn at ${img.width}x${img.height}, not at 3:2`);
    await page.locator('.compare-stage').screenshot({ path: join(shots, 'stage-single-1080.png') });
    await context.close();
  });

  for (const layout of ['slider', 'side']) {
    test(`compare (${layout}): BEFORE shows a loading sign until the earlier image is there, never the newer one`, async () => {
      const { page, context } = await project(heldEarlier, { storage: { 'corvane.lang': 'en', 'corvane.compareLayout': layout } });
      await page.waitForSelector('.inspector-panel:not(.settling) .stage img');
      await click(page, `button[aria-label="${en['inspector.compare']}"]`);
      await page.waitForFunction(() => typeof window.__releaseEarlier === 'function');
      const before = layout === 'slider' ? '.stage-overlay' : '.stage-pair figure:first-child';
      await page.locator(`${before} [role="status"]`).waitFor({ state: 'visible' });
      equal(await page.locator(`${before} img`).count(), 0, 'an image on the BEFORE side while it loads');
      if (layout === 'slider') {
        // What is drawn left of the divider is the placeholder, not the newer image under it.
        const stage = await stageBox(page);
        const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('.stage-overlay') !== null, [stage.x + stage.width * 0.2, stage.y + stage.height / 2]);
        equal(hit, true, 'the left half is covered by the BEFORE side');
      }
      await page.locator('.compare-stage').screenshot({ path: join(shots, `stage-${layout}-loading.png`) });
      await page.evaluate(() => window.__releaseEarlier());
      await page.locator(`${before} img`).waitFor({ state: 'visible' });
      equal(await page.getAttribute(`${before} img`, 'src'), OLDER, 'the BEFORE side shows the earlier version');
      equal(await page.locator(`${before} [role="status"]`).count(), 0, 'loading sign gone');
      await context.close();
    });
  }

  test('a preview whose picture is still on its way shows the loading sign, then the picture', async () => {
    // The answer names a picture the browser still has to fetch and decode, as a large image takes.
    const { page, context } = await project(`window.__answers.get_preview_data_url = () =>
      new Promise((resolve) => { window.__answerPreview = () => resolve(location.origin + '/held/big.png'); });`);
    let requested;
    const asked = new Promise((resolve) => (requested = resolve));
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/held/big.png', async (route) => {
      requested();
      await held;
      await route.fulfill({ contentType: 'image/png', body: Buffer.from(PNG_1X1, 'base64') });
    });
    await page.waitForFunction(() => typeof window.__answerPreview === 'function');
    await page.evaluate(() => window.__answerPreview());
    await asked;
    await page.locator('.stage [role="status"]').waitFor({ state: 'visible' });
    equal(await page.locator('.stage img').count(), 0, 'an empty image element instead of the loading sign');
    release();
    await page.locator('.stage img').waitFor({ state: 'visible' });
    equal(await page.locator('.stage [role="status"]').count(), 0, 'loading sign gone');
    await context.close();
  });

  // Layout at the sizes the shell opens its windows with, in both languages.
  const LANGS = [['ja', ja], ['en', en]];
  const demo = (lang, viewport, globals = {}) =>
    open({ locale: lang === 'ja' ? 'ja-JP' : 'en-US', viewport, globals, storage: { 'corvane.lang': lang } });
  const rect = (page, selector) => page.locator(selector).first().evaluate((e) => e.getBoundingClientRect().toJSON());
  /** Lines a single-line element takes: its height over its line height. */
  const lines = (page, selector) =>
    page.locator(selector).first().evaluate((e) => {
      const style = getComputedStyle(e);
      const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
      return Math.round((e.getBoundingClientRect().height - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / line);
    });

  for (const [lang, texts] of LANGS) {
    test(`main window at 1080x720 (${lang}): the inspector menu, the copy question and the timeline fields fit`, async () => {
      const { page, context, pageErrors } = await demo(lang, { width: 1080, height: 720 });
      await page.waitForSelector('.project-view .sp-row');
      const more = `.insp-actions button[aria-label="${texts['inspector.moreActions']}"]`;
      await click(page, more);
      const menu = await rect(page, '.insp-actions .menu');
      assert(menu.left >= 0 && menu.right <= 1080, `the menu spans ${menu.left}..${menu.right} of 1080 px`);
      equal(await lines(page, '.insp-actions .menu button'), 1, 'lines of the menu item');
      equal(await page.getAttribute(more, 'title'), null, 'tooltip over the open menu');
      await page.screenshot({ path: join(shots, `inspector-menu-1080-${lang}.png`) });
      await page.keyboard.press('Escape');

      // The copy question, as a user reaches it: a file of the save point, then "Copy to latest".
      await click(page, '.file-tree button.ft-row >> nth=0');
      await scrollTo(page, `.file-detail button:has-text("${texts['file.copyToLatest']}")`);
      await click(page, `.file-detail button:has-text("${texts['file.copyToLatest']}")`);
      await page.waitForSelector('.file-detail .choice-box');
      const box = await rect(page, '.file-detail .choice-box');
      assert(box.top >= 0 && box.bottom <= 720, `the question spans ${Math.round(box.top)}..${Math.round(box.bottom)} of 720 px`);
      const question = await rect(page, '.file-detail .choice-box > p');
      assert(question.width >= box.width * 0.8, `the question is ${Math.round(question.width)} px wide in a box of ${Math.round(box.width)}`);
      for (const key of ['file.copyReplace', 'file.copyAlongside', 'file.copyCancel']) {
        equal(await lines(page, `.file-detail .choice-box button:has-text("${texts[key]}")`), 1, `lines of "${texts[key]}"`);
      }
      await page.screenshot({ path: join(shots, `copy-choice-1080-${lang}.png`) });

      // The timeline's filter fields stay inside their panel.
      await click(page, `.chips.tools .chip:has-text("${texts['history.filters']}")`);
      const panel = await rect(page, '.filter-panel');
      const fields = await page.locator('.filter-panel input:not([type="checkbox"])').evaluateAll((list) => list.map((e) => e.getBoundingClientRect().toJSON()));
      for (const f of fields) assert(f.left >= panel.left && f.right <= panel.right + 0.5, `a filter field spans ${f.left}..${f.right} in a panel of ${panel.left}..${panel.right}`);
      equal(pageErrors, [], 'page errors');
      await context.close();
    });

    test(`settings window at 780x760 (${lang}): cards of the app and cloud tabs stand apart`, async () => {
      for (const tab of ['app', 'cloud']) {
        const { page, context } = await demo(lang, { width: 780, height: 760 }, { __CORVANE_SETTINGS__: { tab } });
        await page.waitForSelector('.settings-content .settings-block');
        await settled(page);
        const gaps = await page.evaluate(() => {
          // Cards of the tab itself, not the rows inside a card.
          const cards = [...document.querySelectorAll('.settings-content .settings-block')].filter((e) => !e.parentElement.closest('.settings-block'));
          return cards.slice(1).map((card, i) => card.getBoundingClientRect().top - cards[i].getBoundingClientRect().bottom);
        });
        assert(gaps.length >= 2, `${tab}: only ${gaps.length + 1} cards`);
        for (const gap of gaps) assert(gap >= 8, `${tab}: two cards ${gap} px apart`);
        await page.screenshot({ path: join(shots, `settings-${tab}-780-${lang}.png`), fullPage: true });
        await context.close();
      }
    });
  }
}

const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
