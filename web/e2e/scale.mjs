// Browser tests of what a user sees at the shell's default window sizes: the
// chooser's title, one undo offer per operation, image previews that fit and
// never show the wrong version, and menus and boxes that stay inside the window.
import { join } from 'node:path';
import { FIXTURE } from './project.mjs';
import { click, scrollTo } from './visible.mjs';

export function register({ test, open, calls, equal, assert, shots, ja, en }) {
  const project = (extra = '', opts = {}) =>
    open({
      shell: true, locale: 'en-US', storage: { 'corvane.lang': 'en' }, viewport: { width: 1080, height: 720 }, ...opts,
      initScript: `window.__answers = window.__answers || {}; window.__fx = {}; ${extra}\n${FIXTURE}`,
    });

  for (const [locale, texts] of [['en-US', en], ['ja-JP', ja]]) {
    test(`the folder chooser is titled in the interface language (${locale})`, async () => {
      const { page, context } = await open({ shell: true, locale, answers: { 'plugin:dialog|open': null } });
      await click(page, `.landing-actions button:has-text("${texts['project.select']}")`);
      await page.waitForFunction(() => window.__calls.some((c) => c.command === 'plugin:dialog|open'));
      const sent = (await calls(page)).find((c) => c.command === 'plugin:dialog|open');
      equal(sent.args.options, { directory: true, title: texts['project.select'], multiple: false }, 'chooser options');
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

  test('one copy, one undo: undoing it from the recent box withdraws the file detail\'s offer', async () => {
    const { page, context, pageErrors } = await project(COPIES);
    await replaceCover(page);
    await click(page, `.recent-box button:has-text("${en['recent.undo']}")`);
    await page.waitForSelector('.recent-box', { state: 'detached' });
    equal(await page.locator('.result-box').count(), 1, 'the copy result stays readable');
    equal(await undoOffers(page), 0, 'undo offers left');
    equal((await calls(page)).filter((c) => c.command === 'undo_recent_operation').length, 1, 'undo calls');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('one copy, one undo: undoing it from the file detail withdraws the recent box', async () => {
    const { page, context } = await project(COPIES);
    await replaceCover(page);
    await scrollTo(page, `.result-box button:has-text("${en['recent.undo']}")`);
    await click(page, `.result-box button:has-text("${en['recent.undo']}")`);
    await page.waitForSelector(`.fd-note:has-text("${en['file.copyUndone']}")`);
    await page.waitForSelector('.recent-box', { state: 'detached' });
    equal(await undoOffers(page), 0, 'undo offers left');
    await context.close();
  });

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
}
