// Browser tests of the secondary windows and the main window's close dialogs,
// with the recording fake bridge and answers set per test.
import { join } from 'node:path';
import { settled } from './settled.mjs';
import { click, scrollTo, staysInside } from './visible.mjs';

export function register({ test, open, calls, equal, assert, shots, ja, en }) {
  // Answers that are functions travel as source text: the window's init script cannot take functions.
  const shellWindow = (globals, answers = {}, extra = {}) => {
    const plain = Object.fromEntries(Object.entries(answers).filter(([, v]) => typeof v !== 'function'));
    const fns = Object.entries(answers).filter(([, v]) => typeof v === 'function');
    const initScript = fns.map(([k, v]) => `window.__answers[${JSON.stringify(k)}] = ${v.toString()};`).join('\n');
    return open({ shell: true, locale: 'en-US', storage: { 'corvane.lang': 'en' }, globals, answers: plain, initScript, ...extra });
  };
  const named = (page, command) => page.evaluate((c) => window.__calls.filter((x) => x.command === c).map((x) => x.args), command);
  const waitCalls = (page, command, n = 1) =>
    page.waitForFunction(([c, k]) => window.__calls.filter((x) => x.command === c).length >= k, [command, n]);
  const strip = (args) => {
    const { recordingLocale, ...rest } = args;
    return rest;
  };
  const confirms = (page) => page.evaluate(() => window.__calls.filter((c) => c.command === 'plugin:dialog|message').map((c) => c.args.message));

  // A new key's passphrase: both fields, as a user types them.
  const typeNewPassphrase = async (page, first, second) => {
    await page.waitForSelector('dialog.passphrase-dialog');
    const fields = page.locator('dialog.passphrase-dialog input[type="password"]');
    equal(await fields.count(), 2, 'the passphrase is asked twice');
    await fields.nth(0).fill(first);
    await fields.nth(1).fill(second);
    await click(page, 'dialog.passphrase-dialog button[type="submit"]');
  };

  const SETTINGS_ANSWERS = {
    get_launch_at_startup: false, get_tray_enabled: true, get_tray_available: true, get_close_behavior: 'minimize', get_show_close_dialog: true,
    get_tray_history_count: 5, get_tray_history_minutes: 30, get_excluded_patterns: ['<hidden>', '*.tmp'],
    get_require_savepoint_note: true, get_auto_savepoint_on_backup: true, get_auto_savepoint_interval_minutes: 30,
    set_excluded_patterns: (a) => [...new Set(a.patterns.map((p) => p.trim()).filter(Boolean))],
    get_unseen_backup_failures: 2, list_plugins: [], get_cloud_transfer_limits: { concurrency: 4, limit_mbps: 0 },
    get_cloud_backup_generations: 3, get_managed_backup_key_id: null, get_backup_history: [],
    get_device_identity: { device_id: 'd', name: 'Studio Mac', name_confirmed: false },
  };

  test('settings: opens on the requested tab, switches on request and clamps the tray fields', async () => {
    const { page, context, pageErrors } = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'history' } }, SETTINGS_ANSWERS);
    await page.waitForSelector('.history-tab');
    equal(await page.textContent('.tab-badge.unseen'), '⚠ 2', 'unseen badge');
    await waitCalls(page, 'mark_backup_history_seen');
    await page.evaluate(() => (window.__answers.get_unseen_backup_failures = 0));
    await click(page, 'button.refresh');
    await page.waitForSelector('.tab-badge.unseen', { state: 'detached' });
    await page.evaluate(() => window.__emit('corvane://settings-select-tab', 'app'));
    await page.waitForSelector('.general-settings input[name="tray-count"]:not([disabled])');
    for (const [field, text] of [['tray-count', '0'], ['tray-count', ''], ['tray-count', '15'], ['tray-minutes', '500'], ['tray-minutes', '0']]) {
      await page.fill(`input[name="${field}"]`, text);
    }
    equal((await named(page, 'set_tray_history_count')).map((a) => a.count), [1, 1, 10], 'stored counts');
    equal((await named(page, 'set_tray_history_minutes')).map((a) => a.minutes), [120, 1], 'stored minutes');
    equal(await page.locator('select[name="auto-interval"] option').allTextContents(), Array.from({ length: 11 }, (_, i) => `${10 + 5 * i} min`), 'interval choices');
    await page.screenshot({ path: join(shots, 'settings-app.png'), fullPage: true });
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('settings: exclusions show the hidden-files token as text and send the edited list', async () => {
    const { page, context } = await shellWindow({ __CORVANE_SETTINGS__: { tab: null } }, SETTINGS_ANSWERS);
    await page.waitForSelector('.global-exclusions .pattern-row');
    equal(await page.locator('.global-exclusions .pattern-row').first().textContent(), en['settings.exclude.hiddenFiles'] + en['settings.exclude.remove'], 'hidden token row');
    await page.fill('.global-exclusions .pattern-input', '   ');
    equal(await page.isDisabled('.global-exclusions .add-pattern'), true, 'blank text cannot be added');
    await page.press('.global-exclusions .pattern-input', 'Enter');
    await page.fill('.global-exclusions .pattern-input', '*.tmp');
    await page.press('.global-exclusions .pattern-input', 'Enter');
    await waitCalls(page, 'set_excluded_patterns');
    equal(strip((await named(page, 'set_excluded_patterns'))[0]), { patterns: ['<hidden>', '*.tmp', '*.tmp'] }, 'repeat sent');
    await page.waitForFunction(() => document.querySelectorAll('.global-exclusions .pattern-row').length === 2);
    await click(page, page.locator('.global-exclusions .pattern-row', { hasText: en['settings.exclude.hiddenFiles'] }).locator('button'));
    await waitCalls(page, 'set_excluded_patterns', 2);
    equal(strip((await named(page, 'set_excluded_patterns'))[1]), { patterns: ['*.tmp'] }, 'removed');
    const emits = (await calls(page)).filter((c) => c.command === 'plugin:event|emit').map((c) => c.args);
    assert(emits.length >= 2 && emits.every((e) => e.event === 'corvane://app-settings-updated' && e.payload === 'settings'), 'broadcasts');
    await context.close();
  });

  const BOX = {
    name: 'cloudbox', display_name: 'CloudBox', version: '1.2.0', extension_points: ['BackupTarget'], enabled: true, error: null,
    permissions: { read_fragments: false, cloud_storage: true, network: true, filesystem: 'none', crypto: false, oauth: true, allowed_hosts: ['api.cloudbox.example'] },
    settings: { fields: [{ key: 'client_id', label_ja: 'ID', label_en: 'Client ID', description_ja: '', description_en: '', input_type: 'text', placeholder_ja: '', placeholder_en: '', required: true }] },
  };

  test('settings: cloud tab, recovery phrase and key deletion with its typed code', async () => {
    const phrase = Array.from({ length: 36 }, (_, i) => ['abandon', 'ability', 'able'][i % 7 === 0 ? 0 : i % 3] + (i % 7 === 0 ? '' : i)).join(' ');
    const answers = {
      ...SETTINGS_ANSWERS, list_plugins: [BOX], get_backup_target_status: { authorized: true, configured: true, account_email: 'me@example.com' },
      get_managed_backup_key_id: '0123456789abcdef0123456789abcdef', get_managed_backup_key_phrase: phrase, 'plugin:dialog|message': true,
    };
    const { page, context } = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'cloud' } }, answers, { viewport: { width: 980, height: 900 } });
    await page.waitForSelector('.target-row[data-state="connected"]');
    equal(await page.textContent('.target-row .account'), 'me@example.com', 'account');
    await click(page, '.advanced-cloud summary');
    await page.fill('input[name="concurrency"]', '12');
    await page.fill('input[name="generations"]', '2.7');
    await page.fill('input[name="speed"]', '');
    equal((await named(page, 'set_cloud_transfer_limits')).map(strip), [{ concurrency: 8, limitMbps: 0 }, { concurrency: 8, limitMbps: 0 }], 'limits');
    equal((await named(page, 'set_cloud_backup_generations')).map(strip), [{ count: 2 }], 'generations');
    await page.screenshot({ path: join(shots, 'settings-cloud.png'), fullPage: true });
    await click(page, '[data-action="phrase"]');
    await page.waitForSelector('.phrase-dialog');
    equal(strip((await named(page, 'get_managed_backup_key_phrase'))[0]), { passphrase: '' }, 'cached key asked with an empty passphrase');
    equal(await page.locator('.phrase-word').count(), 36, 'words');
    assert((await page.locator('.phrase-word.repeat-0').count()) === 6, 'the repeated word is highlighted');
    equal(await page.getAttribute('.phrase-word.repeat-0', 'title'), 'abandon ×6', 'repeat tooltip');
    await page.screenshot({ path: join(shots, 'recovery-phrase.png') });
    await click(page, '.close-phrase');
    await page.waitForSelector('.phrase-dialog', { state: 'detached' });

    await click(page, '[data-action="delete"]');
    await page.waitForSelector('dialog.passphrase-dialog');
    const code = (await page.textContent('dialog.passphrase-dialog span')).match(/(\d{6})/)[1];
    await page.fill('dialog.passphrase-dialog input', String((Number(code) + 1) % 1000000).padStart(6, '0'));
    await click(page, 'dialog.passphrase-dialog button[type="submit"]');
    await page.waitForFunction((t) => document.querySelector('.key-message')?.textContent === t, en['settings.backupKey.deleteCodeMismatch']);
    equal((await named(page, 'delete_managed_backup_key')).length, 0, 'nothing deleted on a mismatch');
    await click(page, '[data-action="delete"]');
    await page.waitForSelector('dialog.passphrase-dialog');
    const second = (await page.textContent('dialog.passphrase-dialog span')).match(/(\d{6})/)[1];
    await page.fill('dialog.passphrase-dialog input', `  ${second} `);
    await click(page, 'dialog.passphrase-dialog button[type="submit"]');
    await waitCalls(page, 'delete_managed_backup_key');
    await page.waitForFunction((t) => document.querySelector('.key-message')?.textContent === t, en['settings.backupKey.deleted']);
    await context.close();
  });

  test('settings: a created key is kept under a passphrase typed twice and its phrase is shown at once', async () => {
    const phrase = Array.from({ length: 36 }, (_, i) => `w${i}`).join(' ');
    const answers = { ...SETTINGS_ANSWERS, create_managed_backup_key: 'abcabcabcabcabcabcabcabcabcabcab', get_managed_backup_key_phrase: phrase };
    const { page, context } = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'cloud' } }, answers);
    await page.waitForSelector('[data-action="delete"][disabled]');
    // Without a key "Delete key" is off and is drawn like the other buttons that are off, not in red.
    const look = (sel) => page.$eval(sel, (el) => { const s = getComputedStyle(el); return [s.color, s.borderTopColor, s.backgroundColor]; });
    equal(await look('[data-action="delete"]'), await look('[data-action="export"]'), 'a disabled danger button looks disabled');
    await click(page, '[data-action="create"]');
    await typeNewPassphrase(page, 'one', 'two');
    await page.waitForSelector('dialog.passphrase-dialog .dialog-problem:not([hidden])');
    await page.locator('dialog.passphrase-dialog input').nth(0).fill('two');
    await click(page, 'dialog.passphrase-dialog button[type="submit"]');
    await page.waitForSelector('.phrase-dialog');
    equal(await page.locator('.phrase-word').count(), 36, 'phrase shown');
    equal(await page.textContent('.active-key'), en['settings.backupKey.activeId'].replace('{{id}}', 'abcabcabcabcabcabcabcabcabcabcab'), 'the new key is active behind the phrase');
    equal((await named(page, 'create_managed_backup_key')).map(strip), [{ passphrase: 'two', replace: false }], 'one key made, with the agreed passphrase');
    equal((await named(page, 'get_managed_backup_key_phrase')).map(strip), [{ passphrase: 'two' }], 'phrase read with it');
    await context.close();
  });

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`settings (${lang}): the prompt and the phrase dialog keep Tab inside, close on one Escape and give the focus back; the exclusion field has a name`, async () => {
      const answers = { ...SETTINGS_ANSWERS, get_managed_backup_key_id: '0123456789abcdef0123456789abcdef', get_managed_backup_key_phrase: Array(36).fill('able').join(' '), 'plugin:dialog|message': true };
      const { page, context } = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'cloud' } }, answers, { locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang }, viewport: { width: 780, height: 760 } });
      await page.waitForSelector('[data-action="delete"]:not([disabled])');
      for (const [opener, dialog] of [['[data-action="delete"]', 'dialog.passphrase-dialog'], ['[data-action="phrase"]', '.phrase-dialog']]) {
        await click(page, opener);
        await page.waitForSelector(dialog);
        await staysInside(page, dialog, 4, equal);
        await page.keyboard.press('Escape');
        await page.waitForSelector(dialog, { state: 'detached' });
        equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), opener), true, `focus back on ${opener}`);
      }
      equal((await named(page, 'delete_managed_backup_key')).length, 0, 'Escape deletes nothing');
      await click(page, '[data-tab="app"]');
      const field = page.getByRole('textbox', { name: texts['settings.exclude.fieldLabel'], exact: true });
      await field.waitFor();
      equal(await field.evaluate((el) => el.closest('.global-exclusions') !== null), true, 'the settings exclusion field');
      await context.close();
    });
  }

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`settings (${lang}): a key the keyring cannot keep is still made, its phrase shown, and both say the keyring could not be used`, async () => {
      const phrase = Array.from({ length: 36 }, (_, i) => `w${i}`).join(' ');
      const answers = { ...SETTINGS_ANSWERS, create_managed_backup_key: 'abcabcabcabcabcabcabcabcabcabcab', get_managed_backup_key_phrase: phrase, is_managed_backup_key_cached: false };
      const { page, context, pageErrors } = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'cloud' } }, answers, { locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang } });
      await page.waitForSelector('[data-action="create"]');
      await click(page, '[data-action="create"]');
      await typeNewPassphrase(page, 'two', 'two');
      await page.waitForSelector('.phrase-dialog');
      equal(await page.locator('.phrase-word').count(), 36, 'phrase shown');
      equal(await page.textContent('.phrase-dialog .phrase-warning'), texts['settings.backupKey.keyringUnused'], 'the phrase dialog says the keyring was not used');
      await page.screenshot({ path: join(shots, `phrase-keyring-unused-${lang}.png`) });
      await click(page, '.close-phrase');
      await page.waitForFunction((t) => document.querySelector('.key-message')?.textContent === t,
        `${texts['settings.backupKey.created'].replace('{{id}}', 'abcabcabcabcabcabcabcabcabcabcab')} ${texts['settings.backupKey.keyringUnused']}`);
      equal(pageErrors, [], 'page errors');
      await context.close();
    });
  }

  test('settings: a cancelled local backup is "Cancelled" in the history with its own words, a missing folder names its place', async () => {
    const entry = (kind, error) => ({ at_ms: Date.UTC(2026, 0, 2), duration_ms: 4000, project_path: FOLDER, project_name: 'Art Book', kind, trigger: 'manual', ok: false, error, transferred: 0, skipped: 0, destination: '', notified: true, warning: null });
    const history = [entry('local_archive', 'backupCancelled::the local backup was cancelled before it finished'), entry('cloud', `projectFolderMissing::${FOLDER}`)];
    const { page, context } = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'history' } }, { ...SETTINGS_ANSWERS, get_backup_history: history });
    await page.waitForSelector('.history-item');
    equal(await page.$$eval('.history-item .pill', (ps) => ps.map((p) => p.textContent)), [en['settings.history.cancelled'], en['settings.history.failed']], 'results');
    equal(await page.$$eval('.history-item .fd-error', (ps) => ps.map((p) => p.textContent)),
      [en['settings.history.localCancelled'], en['error.code.projectFolderMissing'].replace('{{detail}}', FOLDER)], 'what each says');
    await page.screenshot({ path: join(shots, 'settings-history-cancelled-missing.png'), fullPage: true });
    await context.close();
  });

  test('settings: restoring from a pasted recovery phrase fills the fields in order', async () => {
    const words = ['abandon', 'ability', 'able', 'about'];
    const answers = { ...SETTINGS_ANSWERS, backup_phrase_word_list: words, import_managed_backup_key_from_phrase: 'feedfeedfeedfeedfeedfeedfeedfeed' };
    const { page, context } = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'cloud' } }, answers);
    await click(page, '[data-action="restore-phrase"]');
    await page.waitForSelector('.phrase-input-dialog');
    const paste = (index, text) =>
      page.evaluate(([i, t]) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', t);
        document.querySelectorAll('.phrase-grid input')[i].dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, [index, text]);
    const forty = Array.from({ length: 40 }, (_, i) => `${i + 1}. ${words[i % 4].toUpperCase()}`).join(',\n');
    await paste(0, forty);
    const values = () => page.$$eval('.phrase-grid input', (els) => els.map((e) => e.value));
    equal((await values()).slice(0, 5), ['abandon', 'ability', 'able', 'about', 'abandon'], 'filled in order');
    equal(await page.textContent('.phrase-status'), '36 / 36 words', 'count');
    await page.fill('.phrase-grid input >> nth=35', '');
    equal(await page.isDisabled('.confirm-phrase'), true, '35 words are not enough');
    await paste(29, 'able typo');
    equal((await values()).slice(28, 32), ['abandon', 'able', 'typo', 'about'], 'paste into field 30 fills from there only');
    equal(await page.textContent('.phrase-status'), en['settings.backupKey.phraseInputInvalid'], 'invalid word reported');
    await paste(30, 'about');
    await page.fill('.phrase-grid input >> nth=35', 'About');
    await click(page, '.confirm-phrase');
    await typeNewPassphrase(page, 'secret', 'secret');
    await waitCalls(page, 'import_managed_backup_key_from_phrase');
    const sent = (await named(page, 'import_managed_backup_key_from_phrase'))[0];
    equal(sent.phrase.split(' ').length, 36, 'thirty-six words sent');
    equal(sent.phrase.split(' ')[35], 'about', 'lower-cased');
    equal(sent.passphrase, 'secret', 'passphrase');
    await context.close();
  });

  test('settings: a refused plugin install still removes its temporary folder and names the sign-in permission', async () => {
    const answers = {
      ...SETTINGS_ANSWERS, list_plugins: [BOX], 'plugin:dialog|open': '/Users/me/box.zip', verify_plugin_zip: '/tmp/corvane-plugin-zip-0123456789abcdef',
      preview_plugin_install: { ...BOX, permissions: { ...BOX.permissions, cloud_storage: false, network: false } }, 'plugin:dialog|message': false,
    };
    const { page, context } = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'plugins' } }, answers);
    await page.waitForSelector('.plugin-row');
    await page.screenshot({ path: join(shots, 'settings-plugins.png'), fullPage: true });
    await click(page, '.install-zip');
    await waitCalls(page, 'cleanup_plugin_zip_temp');
    equal(strip((await named(page, 'cleanup_plugin_zip_temp'))[0]), { tempDir: '/tmp/corvane-plugin-zip-0123456789abcdef' }, 'cleanup');
    equal((await named(page, 'install_plugin')).length, 0, 'not installed');
    assert((await confirms(page))[0].includes(en['settings.plugins.perm.oauth']), 'sign-in permission named');
    await page.evaluate(() => (window.__answers['plugin:dialog|message'] = true, window.__answers.install_plugin = { reject: 'pluginNotVerified::only an official signed plugin ZIP can be installed' }));
    await click(page, '.install-zip');
    await waitCalls(page, 'cleanup_plugin_zip_temp', 2);
    equal(await page.textContent('.install-error'), en['error.code.pluginNotVerified'], 'a failed install in the interface language');
    equal((await named(page, 'install_plugin')).map(strip), [{ sourceDir: '/tmp/corvane-plugin-zip-0123456789abcdef' }], 'installed from the verified folder');
    await page.evaluate(() => (window.__answers.verify_plugin_zip = { reject: 'pluginSignatureInvalid::this ZIP could not be verified as an official Corvane plugin' }));
    await click(page, '.install-zip');
    await page.waitForSelector('.install-error');
    equal(await page.textContent('.install-error'), en['error.code.pluginSignatureInvalid'], 'translated by its code');
    equal((await named(page, 'preview_plugin_install')).length, 2, 'no preview after a failed verification');
    await click(page, '[data-tab="history"]');
    await page.waitForSelector('.history-tab');
    await page.screenshot({ path: join(shots, 'settings-history.png'), fullPage: true });
    await context.close();
  });

  const FOLDER = '/Users/me/Art Book';
  const folderAnswers = (extra = {}) => ({
    get_auto_savepoint_enabled: true, get_project_excluded_patterns: ['<hidden>'], get_remote_info: null,
    get_cloud_backup_schedule: [{ enabled: true, plugin_name: 'cloudbox', interval_minutes: 65, next_backup_at: null }],
    list_backup_target_plugins: [BOX], get_backup_target_status: { authorized: true, configured: true, account_email: 'me@example.com' },
    get_cloud_last_saved: { cloudbox: Date.UTC(2026, 0, 1) }, get_backup_history: [], get_managed_backup_key_id: 'k', is_managed_backup_key_cached: true,
    set_cloud_backup_schedule: (a) => ({ enabled: true, plugin_name: a.pluginName, interval_minutes: a.intervalMinutes, next_backup_at: null }),
    ...extra,
  });

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`cloud connection (${lang}): Settings and the folder settings show the one state the target answers`, async () => {
      const locale = { locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang } };
      const pill = (page, selector) => page.textContent(`${selector} .pill`);
      // A sign-in the target does not keep: it answers "not signed in" right after.
      const notKept = { authorized: false, configured: true, account_email: null };
      const settings = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'cloud' } }, { ...SETTINGS_ANSWERS, list_plugins: [BOX], get_backup_target_status: notKept }, locale);
      await settings.page.waitForSelector('.target-row[data-state="idle"]');
      await click(settings.page, '.target-row .connect');
      await waitCalls(settings.page, 'get_backup_target_status', 2);
      await settings.page.waitForSelector('.target-row .connect:not([disabled])');
      equal(await settings.page.getAttribute('.target-row', 'data-state'), 'idle', 'Settings: not shown as connected');
      equal(await pill(settings.page, '.target-row'), texts['settings.plugins.state.idle'], 'Settings: pill');
      await settings.context.close();
      const folder = await shellWindow({ __CORVANE_FOLDER_SETTINGS__: { projectPath: FOLDER } }, folderAnswers({ get_backup_target_status: notKept }), locale);
      await folder.page.waitForSelector('.target-card[data-state="idle"]');
      equal(await pill(folder.page, '.target-card'), texts['settings.plugins.state.idle'], 'folder settings: the same pill');
      equal(await folder.page.textContent('.cloud-storage .not-connected p'), texts['settings.cloudStorage.notConnected'], 'folder settings: says none is connected');
      await folder.context.close();

      // A target whose status is slow to come is not reported as unconnected meanwhile.
      const held = () => new Promise((resolve) => (window.__answerStatus = () => resolve({ authorized: true, configured: true, account_email: 'me@example.com' })));
      const slow = await shellWindow({ __CORVANE_FOLDER_SETTINGS__: { projectPath: FOLDER } }, folderAnswers({ get_backup_target_status: held }), locale);
      await slow.page.waitForSelector('.target-card');
      await waitCalls(slow.page, 'get_backup_target_status');
      equal(await slow.page.locator('.not-connected').count(), 0, 'no "not connected" while the status is read');
      equal(await slow.page.locator('.target-card .pill').count(), 0, 'no pill before the answer');
      await slow.page.evaluate(() => window.__answerStatus());
      await slow.page.waitForSelector('.target-card[data-state="connected"]');
      equal(await pill(slow.page, '.target-card'), texts['settings.plugins.state.connected'], 'connected once it answers');
      equal(await slow.page.locator('.not-connected').count(), 0, 'and never "not connected"');
      await slow.page.screenshot({ path: join(shots, `folder-settings-connected-${lang}.png`), fullPage: true });
      await slow.context.close();
    });
  }

  test('folder settings: the schedule stepper keeps its bounds and the history deletion checks its code', async () => {
    const { page, context, pageErrors } = await shellWindow({ __CORVANE_FOLDER_SETTINGS__: { projectPath: FOLDER } }, folderAnswers({ 'plugin:dialog|message': true, delete_project_history_and_close: { cleanupWarning: null } }), { viewport: { width: 900, height: 1000 } });
    await page.waitForSelector('.target-card .interval-label');
    equal(await page.textContent('.folder-head h1'), 'Art Book', 'folder name');
    await click(page, '.step[data-step="-10"]');
    await waitCalls(page, 'set_cloud_backup_schedule');
    equal(strip((await named(page, 'set_cloud_backup_schedule'))[0]), { projectPath: FOLDER, pluginName: 'cloudbox', passphrase: '', intervalMinutes: 60 }, 'stepped to the shortest');
    await page.waitForFunction(() => document.querySelector('.interval-label')?.textContent === '1 hours');
    equal(await page.isDisabled('.step[data-step="-1"]'), true, '-1 disabled at 60');
    equal(await page.isDisabled('.step[data-step="-10"]'), true, '-10 disabled at 60');
    await page.screenshot({ path: join(shots, 'folder-settings.png'), fullPage: true });
    await click(page, '.danger-zone summary');
    await click(page, '.delete-history');
    await page.waitForSelector('dialog.passphrase-dialog');
    await page.fill('dialog.passphrase-dialog input', '12');
    await click(page, 'dialog.passphrase-dialog button[type="submit"]');
    await page.waitForSelector('.notice-warning');
    equal(await page.textContent('.notice-message'), en['settings.deleteHistory.mismatch'], 'mismatch warning');
    equal((await named(page, 'delete_project_history_and_close')).length, 0, 'nothing deleted');
    await click(page, '.delete-history');
    await page.waitForSelector('dialog.passphrase-dialog');
    const code = (await page.textContent('dialog.passphrase-dialog span')).match(/(\d{4})/)[1];
    await page.fill('dialog.passphrase-dialog input', ` ${code}  `);
    await click(page, 'dialog.passphrase-dialog button[type="submit"]');
    await waitCalls(page, 'plugin:window|close');
    equal(strip((await named(page, 'delete_project_history_and_close'))[0]), { projectPath: FOLDER }, 'deleted');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`folder settings (${lang}): a local backup without a key asks first, takes the passphrase twice and shows the new key's phrase before backing up`, async () => {
      const phrase = Array.from({ length: 36 }, (_, i) => `word${i}`).join(' ');
      const answers = folderAnswers({
        get_managed_backup_key_id: null, 'plugin:dialog|message': true, 'plugin:dialog|save': '/Users/me/Art Book.corvane', local_backup_name_id: 'n1',
        create_managed_backup_key: 'feedfeedfeedfeedfeedfeedfeedfeed', get_managed_backup_key_phrase: phrase,
        backup_project_encrypted: { encrypted_chunks: 5, reused_chunks: 0, backup_id: 'feedfeedfeedfeedfeedfeedfeedfeed' }, get_auto_savepoint_interval_minutes: 10,
      });
      // The folder settings window's own size.
      const { page, context, pageErrors } = await shellWindow({ __CORVANE_FOLDER_SETTINGS__: { projectPath: FOLDER } }, answers, { locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang }, viewport: { width: 560, height: 520 } });
      // The automatic save points' text names the interval chosen in the settings.
      await page.waitForFunction((t) => document.querySelector('.auto-desc')?.textContent === t, texts['settings.autoSavepoint.desc'].replace('{{minutes}}', '10'));
      await click(page, '.local-backup');
      await typeNewPassphrase(page, 'correct horse', 'correct hose');
      await page.waitForSelector('dialog.passphrase-dialog .dialog-problem:not([hidden])');
      equal(await page.textContent('dialog.passphrase-dialog .dialog-problem'), texts['settings.backupKey.passphraseMismatch'], 'a mismatch is refused in the dialog');
      equal((await named(page, 'create_managed_backup_key')).length, 0, 'no key made from two different passphrases');
      equal(await confirms(page), [texts['settings.backupKey.createQuestion']], 'asked as a yes/no question first');
      await page.locator('dialog.passphrase-dialog input').nth(1).fill('correct horse');
      await click(page, 'dialog.passphrase-dialog button[type="submit"]');
      await page.waitForSelector('.phrase-dialog');
      equal(await page.textContent('.phrase-dialog h2'), texts['settings.backupKey.phraseTitle'].replace('{{id}}', 'feedfeedfeedfeedfeedfeedfeedfeed'), 'the new key named');
      // The dialog is taller than this window: it opens at its heading, the key's ID in view.
      equal(await page.evaluate(() => {
        const dialog = document.querySelector('.phrase-dialog');
        const heading = dialog.querySelector('h2').getBoundingClientRect();
        const box = dialog.getBoundingClientRect();
        return [dialog.scrollHeight > dialog.clientHeight, dialog.scrollTop, heading.top >= box.top && heading.bottom <= box.bottom];
      }), [true, 0, true], 'taller than the window, scrolled to its top, the heading seen');
      equal(await page.locator('.phrase-word').count(), 36, 'all words shown');
      equal(strip((await named(page, 'create_managed_backup_key'))[0]), { passphrase: 'correct horse', replace: false }, 'key made');
      equal(strip((await named(page, 'get_managed_backup_key_phrase'))[0]), { passphrase: 'correct horse' }, 'unlocked with the passphrase just typed');
      equal((await named(page, 'backup_project_encrypted')).length, 0, 'the backup waits until the phrase is put away');
      await page.screenshot({ path: join(shots, `new-key-phrase-${lang}.png`) });
      await scrollTo(page, '.close-phrase');
      await click(page, '.close-phrase');
      await waitCalls(page, 'backup_project_encrypted');
      equal(strip((await named(page, 'backup_project_encrypted'))[0]), { projectPath: FOLDER, destination: '/Users/me/Art Book.corvane', passphrase: 'correct horse' }, 'backup with the new key');
      await page.waitForSelector('.status-line');
      equal(pageErrors, [], 'page errors');
      await context.close();
    });
  }

  test('folder settings: a local backup shows what runs and for how long, keeps the other actions off and says when it ended', async () => {
    const held = () => new Promise((resolve) => (window.__finishBackup = () => resolve({ encrypted_chunks: 7, reused_chunks: 2, backup_id: 'k1' })));
    const answers = folderAnswers({ 'plugin:dialog|save': '/Volumes/USB/Art Book_n1.corvane', local_backup_name_id: 'n1', backup_project_encrypted: held });
    const { page, context, pageErrors } = await shellWindow({ __CORVANE_FOLDER_SETTINGS__: { projectPath: FOLDER } }, answers, { viewport: { width: 560, height: 520 }, clock: true });
    await page.waitForSelector('.target-card .backup-now:not([disabled])');
    await click(page, '.local-backup');
    await page.waitForSelector('.local-run');
    equal(await page.textContent('.local-run .run-text'), ` ${en['localRun.backup'].replace('{{file}}', 'Art Book_n1.corvane')}`, 'what runs, naming the archive');
    await page.clock.runFor(65_000);
    await page.waitForFunction((t) => document.querySelector('.run-elapsed')?.textContent === t, en['localRun.elapsed'].replace('{{time}}', '1:05'));
    equal(await page.locator('.local-run .files-done').count(), 0, 'a moving mark until the writer has counted');
    await page.evaluate((folder) => {
      window.__emit('corvane://local-run-progress', { kind: 'restore', path: folder, done: 1, total: 2 });
      window.__emit('corvane://local-run-progress', { kind: 'backup', path: folder, done: 4321, total: 20000 });
    }, FOLDER);
    await page.waitForSelector('.local-run .files-done');
    equal(await page.textContent('.local-run .files-done .hint'), en['localRun.files'].replace('{{done}}', '4,321').replace('{{total}}', '20,000'), 'files done of all');
    equal(await page.evaluate(() => [document.querySelector('.local-run progress').value, document.querySelector('.local-run progress').max]), [4321, 20000], 'the bar fills with the count');
    equal(await page.locator('.local-run .run-bar').count(), 0, 'the moving mark gives way to the bar');
    for (const control of ['.local-backup', '.verify', '.gc', '.delete-history', '.backup-now', '.schedule-toggle', 'input[name="auto-savepoint"]']) {
      equal(await page.isDisabled(control), true, `${control} off while the backup runs`);
    }
    await page.evaluate(() => window.__finishBackup());
    await page.waitForSelector('.local-run', { state: 'detached' });
    const line = await page.textContent('.status-line');
    assert(line.startsWith(en['backup.encryptedDone'].replace('{{count}}', '7').replace('{{reused}}', '2')), `the outcome: ${line}`);
    assert(line.endsWith(en['localRun.took'].replace('{{time}}', '1:05')), `how long it took: ${line}`);
    equal(await page.isDisabled('.verify'), false, 'actions back on');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('folder settings: a local backup waiting for the keyring says so after a moment, and goes back to what runs', async () => {
    // The run asks the keyring first, and in the app its word can come before the run's line has
    // drawn and listened (listening goes through the native side): here it comes just before the run.
    const early = () => (window.__emit('corvane://keyring-wait', true), null);
    const answers = folderAnswers({
      'plugin:dialog|save': '/Volumes/USB/Art Book_n1.corvane', local_backup_name_id: 'n1',
      check_local_backup_destination: early, backup_project_encrypted: () => new Promise(() => {}),
    });
    const { page, context, pageErrors } = await shellWindow({ __CORVANE_FOLDER_SETTINGS__: { projectPath: FOLDER } }, answers, { viewport: { width: 560, height: 520 }, clock: true });
    await page.waitForSelector('.target-card .backup-now:not([disabled])');
    await click(page, '.local-backup');
    await page.waitForSelector('.local-run');
    const runText = ` ${en['localRun.backup'].replace('{{file}}', 'Art Book_n1.corvane')}`;
    const shows = (text) => page.waitForFunction((t) => document.querySelector('.local-run .run-text')?.textContent === t, text);
    await page.clock.runFor(1000);
    await shows(` ${en['localRun.keyringWait']}`);
    // A keyring that answers at once never shows.
    await page.evaluate(() => (window.__emit('corvane://keyring-wait', true), window.__emit('corvane://keyring-wait', false)));
    await page.clock.runFor(1000);
    equal(await page.textContent('.local-run .run-text'), runText, 'a quick answer leaves the line as it was');
    await page.evaluate(() => window.__emit('corvane://keyring-wait', true));
    await page.clock.runFor(1000);
    await shows(` ${en['localRun.keyringWait']}`);
    await page.screenshot({ path: join(shots, 'folder-settings-keyring-wait.png') });
    await page.evaluate(() => window.__emit('corvane://keyring-wait', false));
    await shows(runText);
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`folder settings (${lang}): a name that is not text is named with what to do, and the notice is drawn over the exclusion card`, async () => {
      const shown = 'layers/caf\uFFFD.psd';
      const answers = folderAnswers({ 'plugin:dialog|save': '/Volumes/USB/Art Book_n1.corvane', local_backup_name_id: 'n1', backup_project_encrypted: { reject: `invalidBackupPath::${shown}` } });
      const { page, context, pageErrors } = await shellWindow({ __CORVANE_FOLDER_SETTINGS__: { projectPath: FOLDER } }, answers, { locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang }, viewport: { width: 560, height: 520 } });
      await page.waitForSelector('.target-card .backup-now:not([disabled])');
      await click(page, '.local-backup');
      await page.waitForSelector('.notice-bar');
      equal(await page.textContent('.notice-message'), texts['error.code.invalidBackupPath'].replace('{{detail}}', shown), 'the file named, and what to do');
      // The exclusion card's buttons brought under the notice, as a user scrolling the window would.
      await page.locator('.add-pattern').evaluate((el) => el.scrollIntoView({ block: 'end' }));
      const covered = await page.evaluate(() => {
        const bar = document.querySelector('.notice-bar').getBoundingClientRect();
        const add = document.querySelector('.add-pattern').getBoundingClientRect();
        const y = Math.max(bar.top + 2, Math.min(add.top + add.height / 2, bar.bottom - 2));
        const hit = document.elementFromPoint(add.left + add.width / 2, y);
        return { overlaps: add.bottom > bar.top, onTop: !!hit?.closest('.notice-bar') };
      });
      assert(covered.overlaps, 'the "+ Add" button lies where the notice is');
      assert(covered.onTop, 'the notice, not the button, is drawn there');
      await page.screenshot({ path: join(shots, `folder-settings-bad-name-${lang}.png`) });
      equal(pageErrors, [], 'page errors');
      await context.close();
    });
  }

  test('folder settings: declining the new-key question makes nothing', async () => {
    const answers = folderAnswers({ get_managed_backup_key_id: null, 'plugin:dialog|message': false, 'plugin:dialog|save': '/Users/me/a.corvane' });
    const { page, context } = await shellWindow({ __CORVANE_FOLDER_SETTINGS__: { projectPath: FOLDER } }, answers);
    await click(page, '.local-backup');
    await waitCalls(page, 'plugin:dialog|message');
    await page.waitForSelector('.local-backup:not([disabled])');
    equal(await page.locator('dialog.passphrase-dialog').count(), 0, 'no passphrase asked');
    equal((await named(page, 'create_managed_backup_key')).length + (await named(page, 'backup_project_encrypted')).length, 0, 'nothing made');
    equal(await page.locator('.project-exclusions').getByRole('textbox', { name: en['settings.exclude.fieldLabel'], exact: true }).count(), 1, 'the folder exclusion field has a name');
    await context.close();
  });

  test('folder settings: a schedule start refuses 59 minutes and records the first save point before backing up', async () => {
    const answers = folderAnswers({ get_cloud_backup_schedule: [], get_history: [], 'plugin:dialog|message': true, get_device_identity: { device_id: 'd', name: 'Mac', name_confirmed: true }, backup_project_to_plugin: { transferred_files: 3, skipped_files: 1 } });
    const { page, context } = await shellWindow({ __CORVANE_FOLDER_SETTINGS__: { projectPath: FOLDER } }, answers);
    await page.waitForSelector('.schedule-toggle');
    await click(page, '.schedule-toggle');
    await page.waitForSelector('dialog.passphrase-dialog');
    equal(await page.inputValue('dialog.passphrase-dialog input'), '120', 'prefilled');
    await page.fill('dialog.passphrase-dialog input', '59');
    await click(page, 'dialog.passphrase-dialog button[type="submit"]');
    await page.waitForSelector('.notice-bar');
    equal(await page.textContent('.notice-message'), `CloudBox: ${en['error.code.invalidBackupInterval'].replace('{{detail}}', 'scheduled backup interval must be between 60 and 1440 minutes')}`, 'interval notice');
    await click(page, '.schedule-toggle');
    await page.waitForSelector('dialog.passphrase-dialog');
    await page.fill('dialog.passphrase-dialog input', ' 90 ');
    await click(page, 'dialog.passphrase-dialog button[type="submit"]');
    await waitCalls(page, 'backup_project_to_plugin');
    equal(strip((await named(page, 'create_savepoint'))[0]), { projectPath: FOLDER, message: en['savepoint.initialMessage'] }, 'first save point');
    equal(strip((await named(page, 'backup_project_to_plugin'))[0]), { projectPath: FOLDER, pluginName: 'cloudbox', passphrase: '', copyIndex: null, scheduleIntervalMinutes: 90 }, 'backup with schedule');
    const order = (await calls(page)).map((c) => c.command).filter((c) => ['create_savepoint', 'open_cloud_backup_progress', 'backup_project_to_plugin'].includes(c));
    equal(order, ['create_savepoint', 'open_cloud_backup_progress', 'backup_project_to_plugin'], 'order');
    await context.close();
  });

  test('progress window: demo upload and restore beside it', async () => {
    const { page, context } = await open({ locale: 'en-US', query: '?progress=uploading', globals: { __CORVANE_BACKUP_PROGRESS__: true }, viewport: { width: 760, height: 760 }, clock: true });
    await page.waitForSelector('.service-card .item-row');
    equal(await page.textContent('h1'), en['backup.progress.title'], 'heading');
    // The shot shows the transfers after their first live update.
    await page.clock.runFor(1000);
    await settled(page);
    await page.screenshot({ path: join(shots, 'progress-uploading.png'), fullPage: true });
    await context.close();
    const second = await open({ locale: 'en-US', query: '?progress=download', globals: { __CORVANE_BACKUP_PROGRESS__: true } });
    await second.page.waitForSelector('.service-card');
    equal(await second.page.textContent('h1'), en['backup.progress.download.title'], 'restore heading');
    equal(await second.page.locator('.prep-card').count(), 0, 'no preparation card for a restore alone');
    await second.context.close();
  });

  test('progress window: chunks sent while sealing give a speed from the first figure on, in both languages', async () => {
    const MIB = 1024 * 1024;
    for (const [lang, table] of [['en', en], ['ja', ja]]) {
      // First seen at 57 %: 114 MiB went out in the 20 s since the run started, while the snapshot was sealed.
      const startedAgo = 20_000;
      const rec = { plugin_name: 'cloudbox', service_name: 'CloudBox', phase: 'uploading', direction: 'upload', started_at_ms: Date.now() - startedAgo, transfer_started_at_ms: Date.now(), finished_at_ms: 0, current_file: 'chunks/9', completed_files: 57, total_files: 100, uploaded_bytes: 114 * MIB, total_bytes: 200 * MIB, item_status: null, item_size: null, finished: false, error: null };
      const { page, context } = await shellWindow({ __CORVANE_BACKUP_PROGRESS__: true }, { get_cloud_backup_progress: [rec], get_cloud_backup_items: {} }, { locale: lang, storage: { 'corvane.lang': lang }, clock: true });
      await page.waitForSelector('.service-card .speed');
      equal(await page.textContent('.service-card .figures div:nth-child(3) dt'), table['backup.progress.speed'], `${lang}: speed label`);
      const speed = Number.parseFloat(await page.textContent('.service-card .speed'));
      const expected = (114 * 8) / (startedAgo / 1000);
      assert(Math.abs(speed - expected) < expected * 0.1, `${lang}: ${speed} Mibps, about ${expected.toFixed(2)} expected`);
      await context.close();
    }
  });

  test('progress window: a full cloud storage is said in words, in both languages', async () => {
    const rec = { plugin_name: 'cloudbox', service_name: 'CloudBox', phase: 'failed', direction: 'upload', started_at_ms: Date.now() - 5000, transfer_started_at_ms: Date.now() - 4000, finished_at_ms: Date.now(), current_file: null, completed_files: 3, total_files: 9, uploaded_bytes: 300, total_bytes: 900, item_status: null, item_size: null, finished: true, error: 'cloudStorageFull::the cloud storage is full' };
    for (const [lang, table] of [['en', en], ['ja', ja]]) {
      const { page, context } = await shellWindow({ __CORVANE_BACKUP_PROGRESS__: true }, { get_cloud_backup_progress: [rec], get_cloud_backup_items: {} }, { locale: lang, storage: { 'corvane.lang': lang } });
      await page.waitForSelector('.service-card.state-failed .fd-error');
      equal(await page.textContent('.service-card .fd-error'), table['error.code.cloudStorageFull'], `${lang}: the failure`);
      await page.screenshot({ path: join(shots, `progress-storage-full-${lang}.png`), fullPage: true });
      await context.close();
    }
  });

  test('progress window: 25,000 item events arrive in batches, none dropped, few rows drawn', async () => {
    const N = 25_000;
    const rec = { plugin_name: 'cloudbox', service_name: 'CloudBox', phase: 'uploading', direction: 'upload', started_at_ms: Date.now() - 1000, transfer_started_at_ms: 0, finished_at_ms: 0, current_file: null, completed_files: 0, total_files: N, uploaded_bytes: 0, total_bytes: N * 4, item_status: null, item_size: null, finished: false, error: null };
    const items = { cloudbox: Array.from({ length: N }, (_, i) => ({ name: `chunks/${i}`, status: 'pending', size: 4 })) };
    const { page, context } = await shellWindow({ __CORVANE_BACKUP_PROGRESS__: true }, { get_cloud_backup_progress: [rec], get_cloud_backup_items: items });
    await page.waitForSelector('.item-list[data-count="25000"]');
    const renders = await page.evaluate(async ([base, n]) => {
      let commits = 0;
      const list = document.querySelector('.progress-cards');
      new MutationObserver(() => commits++).observe(list, { subtree: true, childList: true, characterData: true });
      for (let i = 0; i < n; i += 1000) {
        for (let k = i; k < i + 1000; k++) {
          window.__emit('cloud-backup-progress', { ...base, current_file: `chunks/${k}`, item_status: 'uploaded', completed_files: k + 1, uploaded_bytes: (k + 1) * 4 });
        }
        await new Promise((r) => setTimeout(r, 10));
      }
      return commits;
    }, [rec, N]);
    await page.waitForFunction((n) => document.querySelector('.file-count')?.textContent === `${n} / ${n} processed`, N, { timeout: 10000 });
    assert(await page.locator('.item-row').count() < 60, 'only the visible rows are drawn');
    await page.$eval('.item-list', (el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction((n) => document.querySelector(`.item-row [title="chunks/${n - 1}"]`) !== null, N);
    equal(await page.locator('.item-row[data-status="pending"]').count(), 0, 'every item updated');
    assert(renders < 2000, `batched rendering (${renders} DOM mutations)`);
    await context.close();
  });

  test('stored data: backups tree, raw selection rules and the demo window', async () => {
    const now = Date.now();
    const key = { path: ['keys', 'k-abc'], kind: 'key', label: 'abc', children: ['keys', 'k-abc', 'devices'], size: null, modified_ms: null, meta: { created_by_name: 'Mac', created_at: String(now), chunk_bytes: '2048' }, current_key: true, this_device: false, can_delete: true, generation: null };
    const answers = {
      list_plugins: [BOX], 'plugin:dialog|message': (a) => (window.__asked = (window.__asked || []).concat(a.message), false),
      cloud_tree_list: (a) => (a.path.length === 1 ? { items: [window.__treeKey], next_page_token: null } : Promise.reject('notAuthorized::x')),
      cloud_raw_list: (a) => ({ items: a.path.length === 0 ? [{ path: ['crv2'], is_folder: true, size: null, modified_ms: Date.now() }, { path: ['x.bin'], is_folder: false, size: 10, modified_ms: Date.now() }] : [{ path: ['crv2', 'f'], is_folder: false, size: 5, modified_ms: Date.now() }], next_page_token: null }),
    };
    const { page, context } = await shellWindow({ __CORVANE_APP_DATA_PLUGIN__: 'cloudbox', __treeKey: key }, answers);
    await page.waitForSelector('.tree-node[data-kind="key"]');
    equal(await page.textContent('h1'), 'CloudBox storage', 'display name heading');
    await click(page, '.more-menu');
    await click(page, '[role="menuitem"]');
    await page.waitForFunction(() => (window.__asked || []).length === 1);
    const asked = (await page.evaluate(() => window.__asked))[0].split('\n');
    equal(asked.slice(0, 2), [en['settings.cloudBackup.appData.warnOthers'], en['settings.cloudBackup.appData.warnActiveKey']], 'worst-case warnings when devices cannot be listed');
    equal((await named(page, 'cloud_tree_delete_folder')).length, 0, 'nothing deleted on cancel');
    await click(page, '[data-tab="raw"]');
    await page.waitForSelector('.raw-node');
    await click(page, '.raw-node[data-path="crv2"] .tree-toggle button');
    await page.waitForSelector('.raw-node[data-path="crv2/f"]');
    await page.check('input[aria-label="crv2/f"]');
    await page.check('input[aria-label="crv2"]');
    equal(await page.textContent('.selected-count'), en['settings.cloudBackup.appData.selectedCount'].replace('{{count}}', '1'), 'only the folder stays selected');
    equal(await page.isChecked('input[aria-label="crv2/f"]'), true, 'child shows checked');
    equal(await page.isDisabled('input[aria-label="crv2/f"]'), true, 'child cannot be changed');
    await page.check('input[name="select-all"]');
    equal(await page.textContent('.selected-count'), en['settings.cloudBackup.appData.selectedCount'].replace('{{count}}', '2'), 'select all takes the root level');
    await page.evaluate(() => (window.__answers['plugin:dialog|message'] = true, window.__answers.cloud_raw_delete_many = { reject: 'cloudBusy::busy' }));
    await click(page, '.delete-selected');
    await page.waitForSelector('.tool-error');
    equal(strip((await named(page, 'cloud_raw_delete_many'))[0]), { pluginName: 'cloudbox', paths: [['crv2'], ['x.bin']] }, 'paths');
    equal(await page.textContent('.selected-count'), en['settings.cloudBackup.appData.selectedCount'].replace('{{count}}', '2'), 'a failed deletion keeps the selection');
    await context.close();
    const demo = await open({ locale: 'en-US', query: '?appData=cloudbox', viewport: { width: 1000, height: 760 } });
    await demo.page.waitForSelector('.tree-node');
    await click(demo.page, 'button.usage');
    await demo.page.waitForSelector('.usage-report');
    await demo.page.screenshot({ path: join(shots, 'stored-data.png'), fullPage: true });
    await demo.context.close();
  });

  test('save-point window: images open in the viewer, fetched once, compared with another save point', async () => {
    const SP = { kind: 'filelist', projectPath: '/p/Art', hash: 'bbbb2222' };
    const answers = {
      get_history: (a) => (a.after ? [] : [{ hash: 'cccc3333', message: 'newer', timestamp: '2026-01-02T10:00:00Z' }, { hash: 'bbbb2222', message: 'mine', timestamp: '2026-01-01T10:00:00Z' }]),
      list_all_files_at: ['art/', 'art/a.PNG', 'art/b.svg', 'c.bmp'],
      get_preview_data_url: (a) => 'data:image/svg+xml,' + encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="${a.hash === 'bbbb2222' ? '#c84' : '#48c'}"/></svg>`),
    };
    const { page, context } = await shellWindow({ __CORVANE_SAVEPOINT__: SP }, answers);
    await page.waitForSelector('.savepoint-line');
    equal(await page.locator('.ft-eye').count(), 2, 'only png and bmp are viewable');
    await click(page, page.locator('.ft-row', { hasText: 'a.PNG' }));
    await page.waitForSelector('.viewer-image');
    await page.selectOption('select[name="compare"]', 'cccc3333');
    await page.waitForSelector('.compare-image');
    await page.screenshot({ path: join(shots, 'savepoint-viewer.png') });
    await click(page, '.viewer-back');
    await click(page, page.locator('.ft-row', { hasText: 'a.PNG' }));
    await page.waitForSelector('.viewer-image');
    equal(await page.locator('select[name="compare"]').inputValue(), '', 'no comparison after reopening');
    equal((await named(page, 'get_preview_data_url')).map((a) => a.hash), ['bbbb2222', 'cccc3333'], 'each image fetched once');
    // A picture the web view cannot draw says so on its own side, not as an empty box.
    await click(page, '.viewer-back');
    await click(page, page.locator('.ft-row', { hasText: 'c.bmp' }));
    await page.waitForSelector('.viewer-image');
    await page.evaluate(() => (window.__answers.get_preview_data_url = () => 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAF3AAABdwCAYAAAA'));
    await page.selectOption('select[name="compare"]', 'cccc3333');
    await page.waitForSelector('.viewer-pair .fd-error');
    equal(await page.locator('.viewer-pair figure').evaluateAll((f) => f.map((x) => x.querySelector('.fd-error')?.textContent ?? null)),
      [null, en['inspector.previewUndrawable']], 'the compared side says why it is blank');
    equal(await page.locator('.viewer-image').count(), 1, 'this side still shows its picture');
    await context.close();
  });

  test('demo: the settings panel opens over the main window and closes', async () => {
    const { page, context, pageErrors } = await open({ locale: 'en-US', query: '?fresh' });
    await click(page, `button[aria-label="${en['settings.open']}"]`);
    await page.waitForSelector('.settings-modal .general-settings');
    await click(page, '.settings-modal [data-tab="plugins"]');
    await page.waitForSelector('.settings-modal .plugin-row');
    await click(page, `.settings-modal .settings-head button:has-text("${en['settings.close']}")`);
    await page.waitForSelector('.settings-modal', { state: 'detached' });
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('settings: a tab asked for while the page was starting is shown once it listens', async () => {
    const take = () => {
      const tab = window.__waiting ?? null;
      window.__waiting = null;
      return tab;
    };
    const { page, context } = await shellWindow({ __CORVANE_SETTINGS__: { tab: null }, __waiting: 'cloud' }, { ...SETTINGS_ANSWERS, take_settings_tab: take });
    await page.waitForSelector('.settings-content[data-tab="cloud"]');
    await page.evaluate(() => window.__emit('corvane://settings-select-tab', 'history'));
    await page.waitForSelector('.settings-content[data-tab="history"]');
    await waitCalls(page, 'take_settings_tab', 2);
    await settled(page);
    equal(await page.getAttribute('.settings-content', 'data-tab'), 'history', 'the event\'s tab stays');
    await context.close();
  });

  test('settings: without a tray on this desktop the row says so and a refused switch shows a notice', async () => {
    const { page, context } = await shellWindow({ __CORVANE_SETTINGS__: { tab: 'app' } }, {
      ...SETTINGS_ANSWERS, get_tray_enabled: false, get_tray_available: false,
      set_tray_enabled: { reject: 'trayUnavailable::no status notifier host is running on this desktop' },
    });
    await page.waitForSelector(`[data-setting="tray"]:has-text("${en['settings.tray.noHost']}")`);
    equal(await page.isDisabled('input[name="tray"]'), true, 'nothing to switch on');
    equal(await page.textContent('.choice-box:has(input[value="minimize"]) small'), en['closeDialog.minimizeNoTray'], 'minimise hint');
    await page.evaluate(() => (window.__answers.get_tray_available = true));
    await page.evaluate(() => window.__emit('corvane://settings-select-tab', 'plugins'));
    await page.evaluate(() => window.__emit('corvane://settings-select-tab', 'app'));
    await page.waitForSelector('input[name="tray"]:not([disabled])');
    await click(page, 'input[name="tray"]');
    await page.waitForSelector('.general-settings .notice-bar');
    equal(await page.textContent('.general-settings .notice-message'), en['error.code.trayUnavailable'], 'the failure as a notice');
    equal(await page.isChecked('input[name="tray"]'), false, 'the switch stays off');
    await page.screenshot({ path: join(shots, 'settings-no-tray.png'), fullPage: true });
    await context.close();
  });

  const MAIN = { get_tray_available: true, get_open_projects: [], get_history_deletion_warnings: [], list_backup_target_plugins: [], get_plugin_translations: {} };

  test('main window: the close dialog follows the tray setting and sends the choice', async () => {
    const { page, context } = await shellWindow({}, { ...MAIN, get_tray_enabled: false });
    await page.waitForSelector('.landing');
    await page.evaluate(() => window.__emit('corvane://close-requested', null));
    await page.waitForSelector('.close-dialog');
    await page.waitForFunction(() => document.querySelector('input[value="exit"]')?.checked);
    equal(await page.isDisabled('input[value="minimize"]'), true, 'minimize disabled without the tray');
    equal(await page.textContent('.close-dialog .choice-box.disabled small'), en['closeDialog.minimizeDisabled'], 'the setting is off');
    await page.screenshot({ path: join(shots, 'close-dialog.png') });
    await page.evaluate(() => (window.__answers.get_tray_enabled = true, window.__emit('corvane://app-settings-updated', 'settings')));
    await page.waitForFunction(() => !document.querySelector('input[value="minimize"]')?.disabled);
    equal(await page.isChecked('input[value="exit"]'), true, 'the choice stays on quit');
    await page.uncheck('input[name="save-choice"]');
    await click(page, '.close-dialog .btn.primary');
    await waitCalls(page, 'resolve_close_dialog');
    equal(strip((await named(page, 'resolve_close_dialog'))[0]), { behavior: 'exit', saveChoice: false, showNextTime: false }, 'choice');
    await page.waitForSelector('.close-dialog', { state: 'detached' });
    await page.evaluate(() => (window.__answers.cancel_backup_and_exit = { reject: 'x' }, window.__emit('corvane://exit-during-backup', null)));
    await page.waitForSelector('.exit-dialog');
    await click(page, '.exit-dialog .btn.danger');
    await waitCalls(page, 'cancel_backup_and_exit');
    await page.waitForFunction(() => !document.querySelector('.exit-dialog .btn.danger')?.disabled);
    await click(page, '.exit-dialog .btn.primary');
    await page.waitForSelector('.exit-dialog', { state: 'detached' });
    equal((await named(page, 'cancel_backup_and_exit')).length, 1, 'keep backing up sends nothing');
    await context.close();
  });

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    for (const theme of ['light', 'dark']) {
      test(`main window (${lang}, ${theme}): quitting during a local backup, a local restore or both asks the cloud backup's question about that work`, async () => {
        const { page, context, pageErrors } = await shellWindow({}, { ...MAIN, get_tray_enabled: true }, { locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang, 'corvane.theme': theme } });
        await page.waitForSelector('.landing');
        const cases = [
          [['local_backup'], 'exitDuringBackup.localBackupTitle', ['exitDuringBackup.localBackupBody'], 'exitDuringBackup.keep'],
          [['local_restore'], 'exitDuringBackup.localRestoreTitle', ['exitDuringBackup.localRestoreBody'], 'exitDuringBackup.keepRestoring'],
          [['local_restore', 'cloud_backup'], 'exitDuringBackup.severalTitle', ['exitDuringBackup.body', 'exitDuringBackup.localRestoreBody'], 'exitDuringBackup.keep'],
        ];
        for (const [runs, title, body, keep] of cases) {
          await page.evaluate((r) => window.__emit('corvane://exit-during-backup', { runs: r }), runs);
          await page.waitForSelector('.exit-dialog');
          equal(await page.textContent('.exit-dialog h2'), texts[title], `${runs}: title`);
          equal(await page.$$eval('.exit-dialog p', (ps) => ps.map((p) => p.textContent)), body.map((k) => texts[k]), `${runs}: what quitting would cut`);
          equal(await page.textContent('.exit-dialog .btn.primary'), texts[keep], `${runs}: keep it going`);
          equal(await page.textContent('.exit-dialog .btn.danger'), texts['exitDuringBackup.cancelAndExit'], `${runs}: cancel and quit`);
          if (runs[0] === 'local_backup') await page.screenshot({ path: join(shots, `exit-local-backup-${lang}-${theme}.png`) });
          await click(page, '.exit-dialog .btn.primary');
          await page.waitForSelector('.exit-dialog', { state: 'detached' });
        }
        equal((await named(page, 'cancel_backup_and_exit')).length, 0, 'keeping it going sends nothing');
        await page.evaluate(() => window.__emit('corvane://exit-during-backup', { runs: ['local_backup'] }));
        await click(page, '.exit-dialog .btn.danger');
        await waitCalls(page, 'cancel_backup_and_exit');
        equal(pageErrors, [], 'page errors');
        await context.close();
      });
    }
  }

  test('main window: on a desktop without a tray the close dialog says so', async () => {
    const { page, context } = await shellWindow({}, { ...MAIN, get_tray_enabled: false, get_tray_available: false });
    await page.waitForSelector('.landing');
    await page.evaluate(() => window.__emit('corvane://close-requested', null));
    await page.waitForSelector('.close-dialog');
    await page.waitForSelector(`.close-dialog .choice-box.disabled small:has-text("${en['closeDialog.minimizeNoTray']}")`);
    equal(await page.isChecked('input[value="exit"]'), true, 'quit chosen');
    // No way out but an answer: Escape leaves it, Tab stays in it.
    await page.keyboard.press('Escape');
    equal(await page.locator('.close-dialog').count(), 1, 'Escape does not dismiss the close dialog');
    await staysInside(page, '.close-dialog', 5, equal);
    await page.screenshot({ path: join(shots, 'close-dialog-no-tray.png') });
    await context.close();
  });

  test('main window: the close dialog is drawn only once the tray is known, never offering minimise first', async () => {
    // The tray question is held until the test lets it go; a slow answer is
    // where a first frame could offer what this desktop cannot do.
    const held = () => new Promise((resolve) => (window.__releaseTray = () => resolve(false)));
    const { page, context } = await shellWindow({}, { ...MAIN, get_tray_enabled: held, get_tray_available: false });
    await page.waitForSelector('.landing');
    await page.evaluate(() => {
      window.__firstMinimise = null;
      new MutationObserver(() => {
        const input = document.querySelector('.close-dialog input[value="minimize"]');
        if (input && window.__firstMinimise === null) window.__firstMinimise = { checked: input.checked, disabled: input.disabled };
      }).observe(document.body, { childList: true, subtree: true });
      window.__emit('corvane://close-requested', null);
    });
    await waitCalls(page, 'get_tray_enabled');
    equal(await page.locator('.close-dialog').count(), 0, 'nothing drawn while the tray is not known');
    await page.evaluate(() => window.__releaseTray());
    await page.waitForSelector('.close-dialog');
    equal(await page.evaluate(() => window.__firstMinimise), { checked: false, disabled: true }, 'the first frame');
    await click(page, '.close-dialog .btn.primary');
    await waitCalls(page, 'resolve_close_dialog');
    equal(strip((await named(page, 'resolve_close_dialog'))[0]), { behavior: 'exit', saveChoice: false, showNextTime: false }, 'OK quits');
    await context.close();
  });

  test('main window: the close dialog remembers nothing unless asked, and Enter on a choice answers with it', async () => {
    const { page, context } = await shellWindow({}, { ...MAIN, get_tray_enabled: true });
    await page.waitForSelector('.landing');
    await page.evaluate(() => window.__emit('corvane://close-requested', null));
    await page.waitForSelector('.close-dialog');
    equal(await page.isChecked('input[name="save-choice"]'), false, 'remember is off at first');
    equal(await page.isChecked('input[value="minimize"]'), true, 'minimise chosen at first');
    await page.focus('input[value="minimize"]');
    // Arrow keys move the choice inside the group; Enter then answers.
    await page.keyboard.press('ArrowDown');
    equal(await page.isChecked('input[value="exit"]'), true, 'the arrow moved the choice');
    await page.keyboard.press('Enter');
    await waitCalls(page, 'resolve_close_dialog');
    equal(strip((await named(page, 'resolve_close_dialog'))[0]), { behavior: 'exit', saveChoice: false, showNextTime: false }, 'Enter sent the choice');
    await page.waitForSelector('.close-dialog', { state: 'detached' });
    // Ticked by hand, the choice is kept; Enter on the check box answers too.
    await page.evaluate(() => window.__emit('corvane://close-requested', null));
    await page.waitForSelector('.close-dialog');
    await page.check('input[name="save-choice"]');
    await page.focus('input[name="save-choice"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'resolve_close_dialog').length === 2);
    equal(strip((await named(page, 'resolve_close_dialog'))[1]), { behavior: 'minimize', saveChoice: true, showNextTime: false }, 'remembered when ticked');
    await context.close();
  });

  test('main window (ja): a restore from a local archive shows the run until the new tab opens, and no second restore starts meanwhile', async () => {
    // The archive is restored into the folder chosen, which becomes the project.
    const held = (a) => new Promise((resolve) => (window.__finishRestore = () => resolve({ name: 'Restored', path: a.destProjectPath, newly_initialized: false })));
    const picked = (a) => (a.options.directory ? '/Users/me/Restored' : '/Volumes/USB/Art Book_n1.corvane');
    const answers = { ...MAIN, get_local_backup_id: null, get_managed_backup_key_id: 'k', is_managed_backup_key_cached: true, 'plugin:dialog|open': picked, restore_project_from_encrypted_backup: held };
    const { page, context, pageErrors } = await shellWindow({}, answers, { locale: 'ja-JP', storage: { 'corvane.lang': 'ja' }, viewport: { width: 1366, height: 768 }, clock: true });
    await page.waitForSelector('.landing');
    await click(page, `.landing button:has-text("${ja['restoreBackup.action']}")`);
    await page.waitForSelector('.local-run');
    equal(await page.textContent('.local-run .run-text'), ` ${ja['localRun.restore'].replace('{{file}}', 'Art Book_n1.corvane').replace('{{folder}}', '/Users/me/Restored')}`, 'what runs');
    equal(await page.isDisabled(`.landing button:has-text("${ja['restoreBackup.action']}")`), true, 'no second restore');
    await page.clock.runFor(95_000);
    await page.waitForFunction((t) => document.querySelector('.run-elapsed')?.textContent === t, ja['localRun.elapsed'].replace('{{time}}', '1:35'));
    await page.evaluate(() => {
      window.__emit('corvane://local-run-progress', { kind: 'restore', path: '/Users/me/Other', done: 9, total: 9 });
      window.__emit('corvane://local-run-progress', { kind: 'restore', path: '/Users/me/Restored', done: 3, total: 7 });
    });
    await page.waitForSelector('.local-run .files-done');
    equal(await page.textContent('.local-run .files-done .hint'), ja['localRun.files'].replace('{{done}}', '3').replace('{{total}}', '7'), 'files restored of all, in Japanese');
    await page.screenshot({ path: join(shots, 'restore-running-ja.png') });
    await page.evaluate(() => window.__finishRestore());
    await page.waitForSelector('.local-run', { state: 'detached' });
    await page.waitForSelector('.tab-btn');
    equal(await page.textContent('.toast'), ja['localRun.restored'].replace('{{file}}', 'Art Book_n1.corvane').replace('{{name}}', 'Restored').replace('{{time}}', '1:35'), 'says what was restored, where, and when it ended');
    equal((await named(page, 'restore_project_from_encrypted_backup')).map(strip), [{ source: '/Volumes/USB/Art Book_n1.corvane', passphrase: '', destProjectPath: '/Users/me/Restored' }], 'one restore');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('main window: checkout checks its fields and sends them trimmed', async () => {
    const answers = { ...MAIN, get_edition: { edition: 'debug', commit: 'x' }, 'plugin:dialog|open': '/Users/me/dest',
      checkout_external_project: (a) => ({ name: a.repoName, path: `${a.destPath}/${a.repoName}`, newly_initialized: false }) };
    const { page, context } = await shellWindow({}, { ...answers, register_project: null });
    await click(page, `button:has-text("${en['checkout.action']}")`);
    await page.waitForSelector('.checkout-dialog');
    await page.fill('input[name="host"]', '   ');
    equal(await page.isDisabled('.test-btn'), true, 'blank host');
    await page.fill('input[name="host"]', '  zarn.example.com ');
    for (const port of ['0', '-1', '80.5', '']) {
      await page.fill('input[name="port"]', port);
      equal(await page.isDisabled('.test-btn'), true, `port ${JSON.stringify(port)}`);
    }
    await page.fill('input[name="port"]', '65536');
    await click(page, '.test-btn');
    await waitCalls(page, 'test_remote_connection');
    equal(strip((await named(page, 'test_remote_connection'))[0]), { host: 'zarn.example.com', port: 65536 }, 'test arguments');
    await page.fill('input[name="repo"]', ' character-project ');
    equal(await page.isDisabled('.connect-btn'), true, 'no destination yet');
    await click(page, '.choose-dest');
    await page.waitForFunction(() => document.querySelector('.dest-path')?.textContent === '/Users/me/dest');
    await page.screenshot({ path: join(shots, 'checkout-dialog.png') });
    await click(page, '.connect-btn');
    await page.waitForSelector('.toast');
    equal(strip((await named(page, 'checkout_external_project'))[0]), { destPath: '/Users/me/dest', host: 'zarn.example.com', port: 65536, repoName: 'character-project' }, 'checkout arguments');
    equal(await page.textContent('.toast'), en['checkout.done'], 'toast');
    await context.close();
  });
}
