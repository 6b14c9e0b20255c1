import { beforeEach, describe, expect, it, vi } from 'vitest';

const fake = await vi.hoisted(async () => {
  const { installFakeBridge } = await import('./fakeBridge');
  window.localStorage.clear();
  return installFakeBridge();
});

import * as commands from '../src/commands';
import { onChanged, onCloudBackupProgress } from '../src/commands/events';
import { broadcastSettingsUpdate, relaySettingsBroadcasts, SETTINGS_UPDATED_DOM_EVENT } from '../src/foundation/broadcasts';
import { invokeCommand } from '../src/foundation/invoke';
import { i18n, mergePluginTexts, setLanguage, setUpTranslations } from '../src/i18n';
import { TABLE } from './pageCommands';

type Fn = (...args: unknown[]) => Promise<unknown>;

beforeEach(() => {
  fake.calls.length = 0;
  fake.answers = {};
  window.localStorage.clear();
});

describe('command layer inside the shell', () => {
  it('has one function for each of the page\'s commands', () => {
    const exported = Object.entries(commands).filter(([, v]) => typeof v === 'function').map(([k]) => k).sort();
    expect(exported).toEqual(TABLE.map(([fn]) => fn).sort());
    expect(new Set(TABLE.map(([, c]) => c)).size).toBe(TABLE.length);
  });

  it.each(TABLE)('%s sends %s with its exact argument keys and recordingLocale', async (fn, command, args, keys) => {
    window.localStorage.setItem('corvane.lang', 'ja');
    await (commands as unknown as Record<string, Fn>)[fn](...args);
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].command).toBe(command);
    expect(Object.keys(fake.calls[0].args)).toEqual([...keys, 'recordingLocale']);
    expect(fake.calls[0].args.recordingLocale).toBe('ja');
  });

  it('sends null for left-out optional arguments and the page sizes', async () => {
    await commands.openSettingsWindow(null, 'Settings');
    await commands.getHistory('/p');
    await commands.getFileHistory('/p', 'a.png');
    await commands.searchHistoryByFile('/p', 'a');
    await commands.backupProjectToPlugin('/p', 'box', '');
    expect(fake.calls.map((c) => c.args)).toMatchObject([
      { tab: null, title: 'Settings' },
      { after: null, limit: 100 },
      { after: null, limit: 20 },
      { after: null, limit: 30 },
      { copyIndex: null, scheduleIntervalMinutes: null },
    ]);
  });

  it('sends the full browser language tag when no language is stored', async () => {
    Object.defineProperty(navigator, 'language', { value: 'en-GB', configurable: true });
    await commands.getStatus('/p');
    expect(fake.calls[0].args.recordingLocale).toBe('en-GB');
  });
});

describe('invokeCommand failures', () => {
  it('logs a redacted line and rejects with the untouched error text', async () => {
    fake.answers.get_status = () => Promise.reject('noProject::/Users/me/Secret Art is gone');
    await expect(invokeCommand('get_status', { projectPath: '/x' })).rejects.toBe('noProject::/Users/me/Secret Art is gone');
    const log = fake.calls.find((c) => c.command === 'plugin:log|log');
    expect(log?.args).toEqual({ level: 'error', message: 'invoke:get_status failed: [path] Art is gone' });
  });

  it('logs a text without paths unchanged', async () => {
    fake.answers.cloud_usage = () => Promise.reject('cloudBusy::another backup is running');
    await expect(invokeCommand('cloud_usage', {})).rejects.toBe('cloudBusy::another backup is running');
    expect(fake.calls.find((c) => c.command === 'plugin:log|log')?.args.message).toBe(
      'invoke:cloud_usage failed: cloudBusy::another backup is running',
    );
  });
});

describe('broadcasts and the language', () => {
  it('emits settings updates to every window and relays them as a DOM event', async () => {
    await relaySettingsBroadcasts();
    const seen: unknown[] = [];
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, (e) => seen.push((e as CustomEvent).detail));
    await broadcastSettingsUpdate();
    expect(fake.calls.find((c) => c.command === 'plugin:event|emit')?.args).toEqual({
      event: 'corvane://app-settings-updated',
      payload: 'settings',
    });
    fake.emit('corvane://app-settings-updated', 'settings');
    expect(seen).toEqual(['settings']);
  });

  it('stores, switches and broadcasts the language; a received switch sends nothing back', async () => {
    setUpTranslations();
    await setLanguage('en');
    expect(window.localStorage.getItem('corvane.lang')).toBe('en');
    expect(i18n.language).toBe('en');
    expect(fake.calls.some((c) => c.command === 'plugin:event|emit' && c.args.payload === 'en')).toBe(true);
    await Promise.resolve();
    fake.calls.length = 0;
    fake.emit('corvane://language-changed', 'ja');
    await vi.waitFor(() => expect(i18n.language).toBe('ja'));
    expect(fake.calls.filter((c) => c.command === 'plugin:event|emit')).toEqual([]);
    // The new language's plugin texts are asked for.
    expect(fake.calls.some((c) => c.command === 'get_plugin_translations' && c.args.lang === 'ja')).toBe(true);
    fake.calls.length = 0;
    fake.emit('corvane://language-changed', 'ja');
    await Promise.resolve();
    expect(fake.calls).toEqual([]);
  });

  it('lets plugin texts add keys but never replace one', () => {
    mergePluginTexts('en', { 'closeDialog.title': 'Hijacked', 'error.code.myPluginError': 'My plugin failed', bad: 3 });
    expect(i18n.t('closeDialog.title', { lng: 'en' })).toBe('Closing the window');
    expect(i18n.t('error.code.myPluginError', { lng: 'en' })).toBe('My plugin failed');
    mergePluginTexts('en', { 'error.code.myPluginError': 'Second try' });
    expect(i18n.t('error.code.myPluginError', { lng: 'en' })).toBe('My plugin failed');
    expect(i18n.exists('bad')).toBe(false);
  });

  it('leaves a placeholder without a value as written', () => {
    expect(i18n.t('project.tabPending', { lng: 'en' })).toBe('{{count}} unsaved changes');
    expect(i18n.t('project.tabPending', { lng: 'en', count: 1 })).toBe('1 unsaved changes');
    expect(i18n.t('file.renamedTo', { lng: 'en', name: '<b>x</b>' })).toBe('Possibly renamed to: <b>x</b>');
  });

  it('registers listeners through the shell and removes them', async () => {
    const seen: string[] = [];
    const off = await onChanged((p) => seen.push(p));
    fake.emit('corvane://changed', '/p');
    off();
    fake.emit('corvane://changed', '/q');
    expect(seen).toEqual(['/p']);
    expect(fake.calls.some((c) => c.command === 'plugin:event|unlisten')).toBe(true);
    const offProgress = await onCloudBackupProgress(() => undefined);
    expect(fake.calls.some((c) => c.command === 'plugin:event|listen' && c.args.event === 'cloud-backup-progress')).toBe(true);
    offProgress();
  });
});
