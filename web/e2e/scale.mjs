// Browser tests of what a user sees at the shell's default window sizes: the
// chooser's title, one undo offer per operation, image previews that fit and
// never show the wrong version, and menus and boxes that stay inside the window.
import { join } from 'node:path';
import { click } from './visible.mjs';

export function register({ test, open, calls, equal, assert, shots, ja, en }) {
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
}
