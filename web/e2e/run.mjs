// Browser tests: the built page in Debian's Chromium, in demo mode and with a
// recording fake shell bridge. Exits non-zero when any test fails.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, statSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serve } from './server.mjs';
import { click } from './visible.mjs';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(web, 'dist');
const shots = join(web, 'test-output', 'screenshots');
const ja = JSON.parse(readFileSync(join(web, 'src/i18n/ja.json'), 'utf8'));
const en = JSON.parse(readFileSync(join(web, 'src/i18n/en.json'), 'utf8'));
const bridgeScript = readFileSync(join(web, 'e2e/fakeBridge.js'), 'utf8');

function newestSource(dir) {
  let newest = 0;
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const s = statSync(path);
    newest = Math.max(newest, s.isDirectory() ? newestSource(path) : s.mtimeMs);
  }
  return newest;
}

function buildIfNeeded() {
  const index = join(dist, 'index.html');
  const sources = Math.max(newestSource(join(web, 'src')), statSync(join(web, 'index.html')).mtimeMs);
  if (existsSync(index) && statSync(index).mtimeMs >= sources) return;
  const r = spawnSync('npm', ['run', 'build'], { cwd: web, stdio: 'inherit' });
  if (r.status !== 0) throw new Error('build failed');
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}
function equal(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

let browser;
let base;

/** A fresh window: its own storage, optional shell bridge, globals and answers. */
async function open({
  locale = 'ja-JP', shell = false, globals = {}, answers = {}, storage = {}, query = '', initScript = '', viewport = { width: 1180, height: 780 }, clock = false,
} = {}) {
  // Motion off: a menu that is still sliding in is not "stable" for a click.
  const context = await browser.newContext({ locale, viewport, reducedMotion: "reduce" });
  if (clock) {
    // Paused from the start: the page's time moves only when a test runs it
    // forward, so a slow machine's slow key presses never fire a timer.
    const start = Date.now();
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 1);
  }
  await context.addInitScript(
    ({ globals, answers, storage }) => {
      if (!sessionStorage.getItem('seeded')) {
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem('seeded', '1');
      }
      window.__answers = answers;
      Object.assign(window, globals);
    },
    { globals, answers, storage },
  );
  if (initScript) await context.addInitScript(initScript);
  if (shell) await context.addInitScript(bridgeScript);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`${base}/${query}`);
  await page.waitForSelector('[data-root-view], .error-boundary');
  return { page, context, pageErrors };
}

const calls = (page) => page.evaluate(() => window.__calls);
const programCalls = async (page) => (await calls(page)).filter((c) => !c.command.startsWith('plugin:'));

test('demo landing view in Japanese on a Japanese system', async () => {
  const { page, context } = await open({ locale: 'ja-JP' , query: '?fresh' });
  equal(await page.textContent('.landing h2'), ja['project.empty.title'], 'heading');
  equal(await page.getAttribute('html', 'lang'), 'ja', 'document language');
  equal(await page.getAttribute('.switch button[aria-pressed="true"]', 'aria-pressed'), 'true', 'a language pressed');
  equal(await page.textContent('.switch button[aria-pressed="true"]'), '日本語', 'pressed language');
  await page.screenshot({ path: join(shots, 'landing-ja.png'), fullPage: true });
  await context.close();
});

test('demo landing view in English on an English system', async () => {
  const { page, context } = await open({ locale: 'en-US' , query: '?fresh' });
  equal(await page.textContent('.landing h2'), en['project.empty.title'], 'heading');
  equal(await page.textContent('.landing-step h3'), en['landing.step.pick.title'], 'first step');
  await page.screenshot({ path: join(shots, 'landing-en.png'), fullPage: true });
  await context.close();
});

test('the stored language wins over the system language', async () => {
  const { page, context } = await open({ locale: 'ja-JP', storage: { 'corvane.lang': 'en' } , query: '?fresh' });
  equal(await page.textContent('.landing h2'), en['project.empty.title'], 'heading');
  await context.close();
});

test('a hand-edited stored language shows English with no language pressed', async () => {
  const { page, context } = await open({ locale: 'ja-JP', storage: { 'corvane.lang': 'de' } , query: '?fresh' });
  equal(await page.textContent('.landing h2'), en['project.empty.title'], 'heading');
  equal(await page.locator('[aria-label="Language"] button[aria-pressed="true"]').count(), 0, 'pressed buttons');
  await context.close();
});

const SP = { kind: 'changes', projectPath: '/Users/me/Art', hash: 'a3f9c201' };
for (const [name, globals, view] of [
  ['main', {}, 'main'],
  ['settings', { __CORVANE_SETTINGS__: { tab: 'cloud' } }, 'settings'],
  ['stored data', { __CORVANE_APP_DATA_PLUGIN__: 'cloudbox' }, 'appData'],
  ['folder settings', { __CORVANE_FOLDER_SETTINGS__: { projectPath: '/Users/me/Art' } }, 'folderSettings'],
  ['backup progress', { __CORVANE_BACKUP_PROGRESS__: true }, 'backupProgress'],
  ['save point', { __CORVANE_SAVEPOINT__: SP }, 'savepoint'],
  ['settings before save point', { __CORVANE_SETTINGS__: { tab: null }, __CORVANE_SAVEPOINT__: SP }, 'settings'],
]) {
  test(`root view for ${name}`, async () => {
    const { page, context, pageErrors } = await open({ shell: true, globals });
    equal(await page.getAttribute('[data-root-view]', 'data-root-view'), view, 'root view');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });
}

test('a dark theme is painted from the first frame, while the main code is still loading', async () => {
  for (const [name, options, storage] of [
    ['stored dark choice on a light system', { colorScheme: 'light' }, { 'corvane.theme': 'dark' }],
    ['system dark, no choice stored', { colorScheme: 'dark' }, {}],
  ]) {
    const context = await browser.newContext({ ...options, viewport: { width: 800, height: 600 } });
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
    const page = await context.newPage();
    // The main code is held back, as on a machine too busy to load it for seconds.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    // Module scripts hold back the "loaded" events: what is drawn by then is the head's and the style sheet's doing.
    await page.goto(`${base}/?fresh`, { waitUntil: 'commit' });
    await page.waitForFunction(() => document.body && [...document.styleSheets].some((sheet) => sheet.cssRules.length > 0));
    equal(await page.evaluate(() => document.querySelector('[data-root-view]') === null), true, `${name}: the main code has not run yet`);
    equal(await page.getAttribute('html', 'data-theme'), 'dark', `${name}: theme`);
    const paper = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const [r, g, b] = paper.match(/\d+/g).map(Number);
    assert(r + g + b < 200, `${name}: the page is painted dark (${paper})`);
    release();
    await page.waitForSelector('[data-root-view]');
    equal(await page.getAttribute('html', 'data-theme'), 'dark', `${name}: the main code keeps it`);
    await context.close();
  }
});

test('the main window loads only what it draws: the settings and the other windows come when asked for', async () => {
  const { page, context, pageErrors } = await open({ locale: 'en-US', viewport: { width: 1280, height: 820 } });
  await page.waitForSelector('.project-view .sp-row');
  const scripts = () => page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.js')));
  const later = /(SettingsWindow|AppDataWindow|FolderSettingsWindow|BackupProgressWindow|SavepointWindow|CloseDialogs)-/;
  equal((await scripts()).filter((n) => later.test(n)), [], 'scripts of views not drawn yet');
  await click(page, `button[aria-label="${en['settings.open']}"]`);
  await page.waitForSelector('.settings-modal .general-settings');
  assert((await scripts()).some((n) => n.includes('/SettingsWindow-')), 'the settings came when opened');
  equal((await scripts()).filter((n) => /(AppDataWindow|FolderSettingsWindow|BackupProgressWindow|SavepointWindow)-/.test(n)), [], 'no other window');
  equal(pageErrors, [], 'page errors');
  await context.close();
});

test('a window whose code cannot be loaded says so instead of staying blank', async () => {
  const context = await browser.newContext({ locale: 'ja-JP' });
  await context.route(/BackupProgressWindow-.*\.js$/, (route) => route.abort());
  await context.addInitScript(bridgeScript);
  await context.addInitScript(() => Object.assign(window, { __CORVANE_BACKUP_PROGRESS__: true }));
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.waitForSelector('.error-boundary');
  equal(await page.locator('[data-root-view]').count(), 0, 'no window view');
  await context.close();
});

test('every command carries the regional browser language as recordingLocale', async () => {
  const { page, context } = await open({ shell: true, locale: 'en-GB' });
  equal(await page.textContent('.landing h2'), en['project.empty.title'], 'English interface');
  await click(page, `button[aria-label="${en['settings.open']}"]`);
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'open_settings_window'));
  const sent = await programCalls(page);
  const names = sent.map((c) => c.command);
  for (const expected of ['get_plugin_translations', 'get_edition', 'list_backup_target_plugins', 'open_settings_window']) {
    assert(names.includes(expected), `${expected} was sent`);
  }
  for (const c of sent) equal(c.args.recordingLocale, 'en-GB', `recordingLocale of ${c.command}`);
  equal(sent.find((c) => c.command === 'open_settings_window').args, { tab: null, title: 'Settings - Corvane', recordingLocale: 'en-GB' }, 'settings window arguments');
  equal(sent.find((c) => c.command === 'get_plugin_translations').args, { lang: 'en', recordingLocale: 'en-GB' }, 'plugin texts');
  await context.close();
});

test('the language switch stores, broadcasts and follows other windows', async () => {
  const { page, context } = await open({ shell: true, locale: 'ja-JP' });
  await click(page, 'text=EN');
  await page.waitForFunction((t) => document.querySelector('.landing h2')?.textContent === t, en['project.empty.title']);
  equal(await page.evaluate(() => localStorage.getItem('corvane.lang')), 'en', 'stored language');
  const emits = (await calls(page)).filter((c) => c.command === 'plugin:event|emit');
  equal(emits.map((c) => c.args), [{ event: 'corvane://language-changed', payload: 'en' }], 'broadcast');
  await page.evaluate(() => window.__emit('corvane://language-changed', 'ja'));
  await page.waitForFunction((t) => document.querySelector('.landing h2')?.textContent === t, ja['project.empty.title']);
  const after = (await calls(page)).filter((c) => c.command === 'plugin:event|emit');
  equal(after.length, 1, 'a received switch sends nothing');
  await context.close();
});

test('a secondary window retitles itself on a language switch', async () => {
  const { page, context } = await open({ shell: true, locale: 'ja-JP', globals: { __CORVANE_SETTINGS__: { tab: null } } });
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'plugin:window|set_title'));
  await page.evaluate(() => window.__emit('corvane://language-changed', 'en'));
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'plugin:window|set_title').length >= 2);
  const titles = (await calls(page)).filter((c) => c.command === 'plugin:window|set_title').map((c) => c.args.value);
  equal(titles, ['設定 - Corvane', 'Settings - Corvane'], 'titles');
  await context.close();
});

test('the theme switch re-themes this window at once and others through storage', async () => {
  const { page, context } = await open({ locale: 'en-US' , query: '?fresh' });
  const other = await context.newPage();
  await other.goto(`${base}/?appData=cloudbox`);
  await other.waitForSelector('[data-root-view="appData"]');
  await click(page, `button[title="${en['theme.dark']}"]`);
  equal(await page.getAttribute('html', 'data-theme'), 'dark', 'this window');
  equal(await page.evaluate(() => localStorage.getItem('corvane.theme')), 'dark', 'stored');
  await other.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  await page.screenshot({ path: join(shots, 'landing-en-dark.png'), fullPage: true });
  await click(page, `button[title="${en['theme.system']}"]`);
  equal(await page.evaluate(() => localStorage.getItem('corvane.theme')), null, 'system removes the key');
  await context.close();
});

test('failures are logged with paths redacted and still reach the page', async () => {
  const reject = 'unknown::/Users/me/Secret Art/plugins failed';
  const { page, context } = await open({ shell: true, answers: { get_plugin_translations: { reject } } });
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'plugin:log|log').length >= 2);
  const lines = (await calls(page)).filter((c) => c.command === 'plugin:log|log').map((c) => c.args);
  equal(lines[0], { level: 'error', message: 'invoke:get_plugin_translations failed: [path] [path] failed' }, 'invoke line');
  assert(lines.some((l) => l.message === `unhandled rejection: ${reject}`), 'unhandled rejection line');
  equal(await page.textContent('.landing h2'), ja['project.empty.title'], 'built-in texts stay');
  await context.close();
});

test('a failed action shows a translated notice, never as HTML', async () => {
  const answers = {
    'plugin:dialog|open': '/Users/me/file.txt',
    register_project: { reject: 'notADirectory::<img src=x onerror="window.__pwned=1">' },
  };
  const { page, context } = await open({ shell: true, answers });
  await click(page, `.landing-actions button:has-text("${ja["project.select"]}")`);
  await page.waitForSelector('.notice-bar');
  equal(await page.textContent('.notice-title'), ja['warning.title'], 'warning title');
  equal(await page.textContent('.notice-message'), ja['error.code.notADirectory'], 'message');
  await click(page, '.notice-close');
  equal(await page.locator('.notice-bar').count(), 0, 'closed');
  await page.evaluate(() => {
    window.__answers.register_project = { reject: 'strangeCode::<img src=x onerror="window.__pwned=1">' };
  });
  await click(page, `.landing-actions button:has-text("${ja["project.select"]}")`);
  await page.waitForSelector('.notice-error');
  equal(await page.textContent('.notice-message'), '<img src=x onerror="window.__pwned=1">', 'detail shown as text');
  equal(await page.locator('.notice-bar img').count(), 0, 'no element made from the text');
  equal(await page.evaluate(() => window.__pwned ?? null), null, 'no script ran');
  await page.screenshot({ path: join(shots, 'notice-error.png') });
  await page.evaluate(() => {
    window.__answers.register_project = { reject: 'alreadyOpen::this folder is already open' };
  });
  await click(page, `.landing-actions button:has-text("${ja["project.select"]}")`);
  await page.waitForSelector('.toast');
  equal(await page.textContent('.toast'), ja['error.code.alreadyOpen'], 'info as toast');
  await page.waitForSelector('.toast', { state: 'detached', timeout: 4000 });
  await context.close();
});

test('a render failure shows the fixed fallback and logs it', async () => {
  const initScript = `Object.defineProperty(window, '__CORVANE_SAVEPOINT__', { value: { get kind() { throw new Error('broken global'); }, hash: 'x', projectPath: '/p' } });`;
  const { page, context } = await open({ shell: true, initScript });
  await page.waitForSelector('.error-boundary');
  equal(await page.textContent('.error-boundary h1'), '予期しないエラーが発生しました', 'heading');
  equal(await page.textContent('.error-boundary button'), '再読み込み', 'reload button');
  const logs = (await calls(page)).filter((c) => c.command === 'plugin:log|log').map((c) => c.args.message);
  assert(logs.some((m) => m.startsWith('react render error: ') && m.includes('broken global') && m.split('\n').length > 2), `render error logged: ${logs}`);
  await page.screenshot({ path: join(shots, 'error-boundary.png'), fullPage: true });
  await click(page, '.error-boundary button');
  await page.waitForSelector('.error-boundary');
  await context.close();
});

test('inside the shell the context menu is suppressed and the debug probe is offered', async () => {
  const { page, context } = await open({ shell: true, answers: { get_edition: { edition: 'debug', commit: 'x' }, cloud_probe: { listed: 3 } } });
  const prevented = await page.evaluate(() => !document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
  equal(prevented, true, 'context menu prevented');
  await page.waitForFunction(() => typeof window.corvaneCloudProbe === 'function');
  equal(await page.evaluate(() => window.corvaneCloudProbe('cloudbox', 5)), { listed: 3 }, 'probe result');
  const probe = (await calls(page)).find((c) => c.command === 'cloud_probe');
  equal(probe.args, { pluginName: 'cloudbox', children: 5, recordingLocale: 'ja-JP' }, 'probe arguments');
  await context.close();
});

test('outside the shell nothing is suppressed and ?appData opens the stored-data view', async () => {
  const { page, context } = await open({ locale: 'en-US', query: '?appData=cloudbox' });
  equal(await page.textContent('h1'), 'CloudBox storage', 'stored-data title uses the display name');
  const prevented = await page.evaluate(() => !document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
  equal(prevented, false, 'context menu left alone');
  equal(await page.evaluate(() => typeof window.corvaneCloudProbe), 'undefined', 'no probe in demo mode');
  await context.close();
});

await import('./project.mjs').then((m) => m.register({ test, open, calls, programCalls, equal, assert, shots, ja, en }));
await import('./windows.mjs').then((m) => m.register({ test, open, calls, equal, assert, shots, ja, en }));
await import('./lists.mjs').then((m) => m.register({ test, open, equal, assert, shots, web }));
await import('./scale.mjs').then((m) => m.register({ test, open, calls, equal, assert, shots, ja, en }));
await import('./screens.mjs').then((m) => m.register({ test, open, equal, assert, shots, web }));

async function main() {
  buildIfNeeded();
  mkdirSync(shots, { recursive: true });
  const server = await serve(dist);
  base = server.url;
  // Playwright gives every launch a fresh, temporary profile of its own.
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  let failed = 0;
  // E2E_ONLY: parts of test names, separated by "|".
  const only = process.env.E2E_ONLY?.split('|').filter(Boolean) ?? [];
  const chosen = tests.filter((x) => only.length === 0 || only.some((part) => x.name.includes(part)));
  try {
    for (const { name, fn } of chosen) {
      try {
        await fn();
        console.log(`ok   ${name}`);
      } catch (error) {
        failed++;
        console.log(`FAIL ${name}\n     ${error instanceof Error ? error.message : error}`);
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`\n${chosen.length - failed} passed, ${failed} failed; screenshots in ${shots}`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
