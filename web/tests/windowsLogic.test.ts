import { describe, expect, it } from 'vitest';
import type { CloudBackupProgress, HistoryEntry, PluginInfo, PluginPermissions, TreeNode } from '../src/commands/types';
import en from '../src/i18n/en.json';
import ja from '../src/i18n/ja.json';
import { ancestorSelected, generationCount, keyWarnings, mayBeInUse, selectPath, DAY_MS } from '../src/views/appData/treeLogic';
import { archiveName, conflictSlot, intervalLabel, mergeLastSaved, parseInterval, shortestInterval, steppedInterval } from '../src/views/folder/schedule';
import { portValid } from '../src/views/main/checkoutForm';
import { elapsedText, percentOf, ProgressIntake, SpeedMeter, FLUSH_DELAY_MS } from '../src/views/progress/progressStore';
import {
  clampField, codeMatches, countPhrase, durationText, fillWords, historyDeletionCode, isFailedEntry, keyDeletionCode, minimizeHint,
  permissionSummary, repeatStyles, splitPhraseWords, supportErrorKey, withoutPattern, withPattern,
} from '../src/views/settings/logic';
import { noneConnected, pluginState, type TargetStatus } from '../src/views/settings/targetStatus';

const t = (key: string, values?: Record<string, unknown>) => (values ? `${key}${JSON.stringify(values)}` : key);
/** A catalogue table's texts with the values put in, as the page's lookup does. */
const lookupIn = (table: Record<string, string>) => (key: string, values: Record<string, unknown> = {}) =>
  (table[key] ?? key).replace(/\{\{(\w+)\}\}/g, (all, name: string) => (name in values ? String(values[name]) : all));

describe('number fields', () => {
  it.each([
    ['0', 1, 10, 0, 1], ['', 1, 10, 0, 1], ['15', 1, 10, 0, 10], ['500', 1, 120, 0, 120], ['0', 1, 120, 0, 1],
    ['12', 1, 8, 1, 8], ['2.7', 0, 30, 0, 2], ['', 0, 10000, 0, 0], ['abc', 1, 8, 1, 1], ['-3', 0, 30, 0, 0],
  ])('%j in %i..%i (empty %i) becomes %i', (text, min, max, empty, expected) => {
    expect(clampField(text, min, max, empty)).toBe(expected);
  });
});

describe('exclusion list editing', () => {
  it('appends the trimmed text, keeps repeats for the native side, ignores blanks', () => {
    expect(withPattern(['<hidden>'], '  *.psd ')).toEqual(['<hidden>', '*.psd']);
    expect(withPattern(['*.psd'], '*.psd')).toEqual(['*.psd', '*.psd']);
    expect(withPattern(['a'], '   ')).toBeNull();
    expect(withoutPattern(['<hidden>', 'x', '<hidden>'], '<hidden>')).toEqual(['x']);
  });
});

const perms = (p: Partial<PluginPermissions>): PluginPermissions => ({
  read_fragments: false, cloud_storage: false, network: false, filesystem: 'none', crypto: false, oauth: false, allowed_hosts: [], ...p,
});

describe('plugin permission summary', () => {
  it('lists every requested permission in order', () => {
    expect(permissionSummary(perms({ filesystem: 'read_write', read_fragments: true, cloud_storage: true, network: true, allowed_hosts: ['a.example', 'b.example'], crypto: true }), t)).toEqual([
      'settings.plugins.perm.filesystem.read_write', 'settings.plugins.perm.readFragments', 'settings.plugins.perm.cloudStorage',
      'settings.plugins.perm.networkHosts{"hosts":"a.example, b.example"}', 'settings.plugins.perm.crypto',
    ]);
    expect(permissionSummary(perms({ network: true }), t)).toEqual(['settings.plugins.perm.networkNoHosts']);
    expect(permissionSummary(perms({}), t)).toEqual(['settings.plugins.perm.none']);
  });
  it('names the browser sign-in of a plugin that asks only for it', () => {
    expect(permissionSummary(perms({ oauth: true }), t)).toEqual(['settings.plugins.perm.oauth']);
  });
});

describe('backup history', () => {
  const entry = (ok: boolean, error: string | null) => ({ ok, error }) as HistoryEntry;
  it('does not count a cancelled run as a failure', () => {
    expect(isFailedEntry(entry(false, 'backupCancelled::stopped'))).toBe(false);
    expect(isFailedEntry(entry(false, 'cloudBusy::x'))).toBe(true);
    expect(isFailedEntry(entry(true, null))).toBe(false);
  });
  it.each([
    [4200, '4.2 s', '4.2秒'], [37400, '37 s', '37秒'], [125000, '2 min 5 s', '2分5秒'], [9990, '10.0 s', '10.0秒'],
    [60000, '1 min 0 s', '1分0秒'], [78000, '1 min 18 s', '1分18秒'],
  ])('%i ms reads %s in English and %s in Japanese', (ms, english, japanese) => {
    expect(durationText(ms, lookupIn(en))).toBe(english);
    expect(durationText(ms, lookupIn(ja))).toBe(japanese);
  });
  it('maps support failures to their texts', () => {
    expect(supportErrorKey('rateLimited::slow down')).toBe('settings.support.error.rateLimited');
    expect(supportErrorKey('messageTooLong::x')).toBe('settings.support.error.messageTooLong');
    expect(supportErrorKey('http_error_500')).toBe('settings.support.error.other');
  });
});

describe('recovery phrase input', () => {
  it('splits pasted text at everything that is not an ASCII letter', () => {
    expect(splitPhraseWords('1. Abandon, ability\n3) ABLE  über')).toEqual(['abandon', 'ability', 'able', 'ber']);
    expect(splitPhraseWords('12, 34')).toEqual([]);
  });
  it('fills from the field pasted into and drops words beyond the last field', () => {
    const empty = Array(36).fill('');
    const forty = Array.from({ length: 40 }, (_, i) => `w${i}`);
    const all = fillWords(empty, 0, forty);
    expect(all.fields).toEqual(forty.slice(0, 36));
    expect(all.last).toBe(35);
    const tail = fillWords(empty, 29, forty);
    expect(tail.fields.slice(0, 29).every((f) => f === '')).toBe(true);
    expect(tail.fields.slice(29)).toEqual(forty.slice(0, 7));
  });
  it('counts capitals as valid and needs all 36 words', () => {
    const list = new Set(['abandon', 'ability']);
    const fields = Array(36).fill('Abandon');
    expect(countPhrase(fields, list).complete).toBe(true);
    fields[35] = '';
    expect(countPhrase(fields, list)).toMatchObject({ valid: 35, complete: false });
    fields[35] = 'nope';
    expect(countPhrase(fields, list).invalid[35]).toBe(true);
    expect(countPhrase(fields, new Set()).invalid[35]).toBe(false);
  });
  it('numbers repeated words in order of first appearance, modulo six', () => {
    const words = ['a', 'b', 'a', 'c', 'b', 'd', 'e', 'f', 'g', 'd', 'e', 'f', 'g', 'c'];
    const styles = repeatStyles(words);
    expect([...styles.entries()].map(([w, s]) => [w, s.style, s.count])).toEqual([
      ['a', 0, 2], ['b', 1, 2], ['c', 2, 2], ['d', 3, 2], ['e', 4, 2], ['f', 5, 2], ['g', 0, 2],
    ]);
  });
});

describe('confirmation codes', () => {
  it('draws six digits with leading zeros for the key and 1000..9999 for the history', () => {
    expect(keyDeletionCode(() => 42)).toBe('000042');
    expect(keyDeletionCode(() => 4_294_967_295)).toBe('967295');
    expect(historyDeletionCode(() => 0)).toBe('1000');
    expect(historyDeletionCode(() => 65535)).toBe(String(1000 + (65535 % 9000)));
    for (let i = 0; i < 50; i++) {
      expect(keyDeletionCode()).toMatch(/^\d{6}$/);
      const n = Number(historyDeletionCode());
      expect(n >= 1000 && n <= 9999).toBe(true);
    }
  });
  it('accepts surrounding blanks and nothing else', () => {
    expect(codeMatches('  004211 ', '004211')).toBe(true);
    expect(codeMatches('4211', '004211')).toBe(false);
    expect(codeMatches('004212', '004211')).toBe(false);
  });
});

describe('schedule bounds', () => {
  it.each([['59', 60, false], ['60', 60, true], ['1440', 60, true], ['1441', 60, false], ['90.5', 60, false], ['abc', 60, false], [' 120 ', 60, true], ['1', 1, true]])(
    '%j with a shortest of %i is accepted: %s', (text, shortest, ok) => {
      const r = parseInterval(text, shortest);
      expect(typeof r === 'number').toBe(ok);
      if (!ok) expect(r).toBe(`invalidBackupInterval::scheduled backup interval must be between ${shortest} and 1440 minutes`);
    },
  );
  it('steps within bounds, from 120 when none is stored', () => {
    expect(steppedInterval(65, -10, 60)).toBe(60);
    expect(steppedInterval(1435, 10, 60)).toBe(1440);
    expect(steppedInterval(undefined, 1, 60)).toBe(121);
    expect(shortestInterval(true)).toBe(1);
    expect(intervalLabel(60, t)).toBe('backup.interval.hours{"count":1}');
    expect(intervalLabel(90, t)).toBe('backup.interval.minutes{"count":90}');
  });
  it('moves the last-saved time forward from successful cloud runs of this project only', () => {
    const e = (p: Partial<HistoryEntry>) => ({ ok: true, kind: 'cloud', project_path: '/p', destination: 'box', at_ms: 1000, duration_ms: 500, ...p }) as HistoryEntry;
    expect(mergeLastSaved({ box: 1200 }, [e({}), e({ ok: false, at_ms: 9000 }), e({ project_path: '/q', at_ms: 9000 }), e({ kind: 'local_archive', at_ms: 9000 })], '/p')).toEqual({ box: 1500 });
    expect(mergeLastSaved({ box: 5000 }, [e({})], '/p')).toEqual({ box: 5000 });
  });
  it('reads the copy slot of a conflict and names the archive', () => {
    expect(conflictSlot('backupConflict::7')).toBe(7);
    expect(conflictSlot('backupConflictLocal::x')).toBeNull();
    expect(archiveName('a:b*c', 'id9', new Date(2026, 0, 5))).toBe('a_b_c_id9_2026-01-05.corvane');
    expect(archiveName('  ', null, new Date(2026, 11, 31))).toBe('backup_2026-12-31.corvane');
  });
});

describe('checkout port', () => {
  it.each([['0', false], ['-1', false], ['80.5', false], ['', false], [' 51337 ', true], ['65536', true], ['x', false]])('%j valid: %s', (text, ok) => {
    expect(portValid(text)).toBe(ok);
  });
});

const rec = (p: Partial<CloudBackupProgress>): CloudBackupProgress => ({
  plugin_name: 'box', service_name: 'Box', phase: 'uploading', direction: 'upload', started_at_ms: 1, transfer_started_at_ms: 0, finished_at_ms: 0,
  current_file: null, completed_files: 0, total_files: 0, uploaded_bytes: 0, total_bytes: 0, item_status: null, item_size: null, finished: false, error: null, ...p,
});

function manualTimer() {
  const queue: { fn: () => void; ms: number }[] = [];
  return { queue, timer: { set: (fn: () => void, ms: number) => queue.push({ fn, ms }), clear: () => queue.splice(0) } };
}

describe('progress intake', () => {
  it('batches progress events into one flush and applies item updates by name', () => {
    const { queue, timer } = manualTimer();
    let published = 0;
    const intake = new ProgressIntake(() => published++, timer);
    intake.itemsSnapshot({ box: [{ name: 'a', status: 'pending', size: 1 }, { name: 'b', status: 'pending', size: null }] });
    const before = intake.state.lists.box.items;
    intake.progressEvent(rec({ current_file: 'a', item_status: 'uploaded', completed_files: 1 }));
    intake.progressEvent(rec({ current_file: 'b', item_status: 'uploading', item_size: 9, completed_files: 2 }));
    intake.progressEvent(rec({ current_file: 'zzz', item_status: 'uploaded', completed_files: 3 }));
    expect(queue).toHaveLength(1);
    expect(queue[0].ms).toBe(FLUSH_DELAY_MS);
    const count = published;
    queue.shift()!.fn();
    expect(published).toBe(count + 1);
    expect(intake.state.records.box.completed_files).toBe(3);
    expect(intake.state.lists.box.items).toEqual([{ name: 'a', status: 'uploaded', size: 1 }, { name: 'b', status: 'uploading', size: 9 }]);
    expect(before[0].status).toBe('pending');
  });
  it('lets an items event between a progress event and its flush win', () => {
    const { queue, timer } = manualTimer();
    const intake = new ProgressIntake(() => undefined, timer);
    intake.itemsEvent('box', [{ name: 'a', status: 'pending', size: null }]);
    intake.progressEvent(rec({ current_file: 'a', item_status: 'failed' }));
    intake.itemsEvent('box', [{ name: 'a', status: 'uploaded', size: null }, { name: 'b', status: 'pending', size: null }]);
    queue.shift()!.fn();
    expect(intake.state.lists.box.items.map((i) => i.status)).toEqual(['uploaded', 'pending']);
  });
  it('keeps what events brought over the snapshots that answer later', () => {
    const { queue, timer } = manualTimer();
    const intake = new ProgressIntake(() => undefined, timer);
    intake.progressEvent(rec({ completed_files: 9 }));
    queue.shift()!.fn();
    intake.itemsEvent('box', [{ name: 'x', status: 'uploaded', size: null }]);
    intake.progressSnapshot([rec({ completed_files: 1 }), rec({ plugin_name: 'other', direction: 'download' })]);
    intake.itemsSnapshot({ box: [], other: [{ name: 'y', status: 'pending', size: null }] });
    expect(intake.state.records.box.completed_files).toBe(9);
    expect(Object.keys(intake.state.records).sort()).toEqual(['box', 'other']);
    expect(intake.state.lists.box.items[0].name).toBe('x');
    expect(intake.state.lists.other.items[0].name).toBe('y');
  });
  it('takes 25,000 item updates in few flushes without losing one', () => {
    const { queue, timer } = manualTimer();
    let published = 0;
    const intake = new ProgressIntake(() => published++, timer);
    const n = 25_000;
    intake.itemsSnapshot({ box: Array.from({ length: n }, (_, i) => ({ name: `c${i}`, status: 'pending', size: 4 })) });
    for (let i = 0; i < n; i++) {
      intake.progressEvent(rec({ current_file: `c${i}`, item_status: 'uploaded', completed_files: i + 1 }));
      if (i % 5000 === 4999) queue.shift()!.fn();
    }
    expect(queue).toHaveLength(0);
    expect(published).toBe(1 + 5);
    expect(intake.state.lists.box.items.every((it) => it.status === 'uploaded')).toBe(true);
    expect(intake.state.records.box.completed_files).toBe(n);
  });
  it('ignores everything after it is closed', () => {
    const { queue, timer } = manualTimer();
    const intake = new ProgressIntake(() => undefined, timer);
    intake.progressEvent(rec({}));
    intake.close();
    expect(queue).toHaveLength(0);
    intake.progressSnapshot([rec({})]);
    expect(intake.state.records).toEqual({});
  });
});

describe('progress figures', () => {
  it('computes the percentage from bytes, else files', () => {
    expect(percentOf(rec({ uploaded_bytes: 999, total_bytes: 1000 }))).toBe(99);
    expect(percentOf(rec({ completed_files: 3, total_files: 4 }))).toBe(75);
    expect(percentOf(rec({ uploaded_bytes: 5, total_bytes: 4 }))).toBe(100);
    expect(percentOf(rec({}))).toBe(0);
  });
  it('writes the elapsed time frozen at the finish', () => {
    expect(elapsedText(0, 3_723_000, 9_999_999)).toBe('01:02:03');
    expect(elapsedText(10_000, 0, 5_000)).toBe('00:00:00');
    expect(elapsedText(0, 0, 3600_000 * 123)).toBe('123:00:00');
  });
  it('measures over ten seconds and starts over when the bytes go down', () => {
    const m = new SpeedMeter();
    m.sample(0, 0, 1);
    expect(m.sample(1000, 1024 * 1024, 1)).toBeCloseTo(8);
    m.sample(2000, 2 * 1024 * 1024, 1);
    expect(m.sample(3000, 100, 1)).toBeCloseTo(8);
    expect(m.sample(4000, 100 + 1024 * 1024 / 2, 1)).toBeCloseTo(4);
  });
  it('measures bytes sent before its first sample from the start of the run, not as nothing', () => {
    const MIB = 1024 * 1024;
    const m = new SpeedMeter();
    // 40 MiB already sent when the transfer is first seen, 10 s after the run started.
    expect(m.sample(11_000, 40 * MIB, 1000)).toBeCloseTo(32);
    expect(m.sample(12_000, 41 * MIB, 1000)).toBeCloseTo((41 * 8) / 11);
    // Once ten seconds of its own samples exist, the start no longer counts.
    m.sample(22_000, 51 * MIB, 1000);
    expect(m.sample(23_000, 52 * MIB, 1000)).toBeCloseTo(8);
  });
});

const node = (p: Partial<TreeNode>): TreeNode => ({
  path: ['keys', 'k-1'], kind: 'device', label: 'PC', children: null, size: null, modified_ms: null, meta: {}, current_key: false,
  this_device: false, can_delete: true, generation: null, ...p,
});

describe('stored-data trees', () => {
  it('selecting a folder takes over its selected contents; rows under it count as checked', () => {
    let s = selectPath(new Set(), 'a/b/file', true);
    s = selectPath(s, 'a/b', true);
    expect([...s]).toEqual(['a/b']);
    expect(ancestorSelected(s, 'a/b/file')).toBe(true);
    expect(ancestorSelected(s, 'a/bc')).toBe(false);
    expect([...selectPath(s, 'a/b', false)]).toEqual([]);
  });
  it('judges devices possibly in use and the warnings of a key deletion', () => {
    const now = Date.UTC(2026, 5, 1);
    expect(mayBeInUse(undefined, now)).toBe(true);
    expect(mayBeInUse('garbage', now)).toBe(true);
    expect(mayBeInUse(String(now - 31 * DAY_MS), now)).toBe(false);
    expect(mayBeInUse(new Date(now - 29 * DAY_MS).toISOString(), now)).toBe(true);
    expect(keyWarnings(null, now)).toEqual({ self: false, others: true, active: true });
    const old = String(now - 90 * DAY_MS);
    expect(keyWarnings({ items: [node({ this_device: true })], next_page_token: null }, now)).toEqual({ self: true, others: false, active: false });
    expect(keyWarnings({ items: [node({ meta: { last_backup_at: old } })], next_page_token: null }, now)).toEqual({ self: false, others: true, active: false });
    expect(keyWarnings({ items: [node({ this_device: true })], next_page_token: 'more' }, now).others).toBe(true);
  });
  it('counts a project\'s versions from metadata until its level is loaded', () => {
    expect(generationCount(node({ kind: 'project' }), null)).toBe(1);
    expect(generationCount(node({ kind: 'project', meta: { generations: '3' } }), null)).toBe(4);
    expect(generationCount(node({ kind: 'project', meta: { generations: '3' } }), [node({ kind: 'manifest' }), node({ kind: 'manifest', generation: 5 })])).toBe(2);
  });
});

describe('the hint under minimising to the tray', () => {
  it.each([
    [false, true, 'closeDialog.minimizeDesc'],
    [true, true, 'closeDialog.minimizeDisabled'],
    [true, false, 'closeDialog.minimizeNoTray'],
    [false, false, 'closeDialog.minimizeNoTray'],
  ])('tray off %s, tray on this desktop %s: %s', (trayOff, trayHost, key) => {
    expect(minimizeHint(trayOff, trayHost)).toBe(key);
  });
});

describe('a backup target\'s connection, as both windows show it', () => {
  const plugin = (name: string, extra: Partial<PluginInfo> = {}) =>
    ({ name, display_name: name, version: '1', extension_points: ['BackupTarget'], permissions: {}, enabled: true, error: null, settings: { fields: [] }, ...extra }) as PluginInfo;
  const on: TargetStatus = { authorized: true, configured: true, email: 'me@example.com' };
  const off: TargetStatus = { authorized: false, configured: true, email: null };
  const bare: TargetStatus = { authorized: false, configured: false, email: null };

  it.each([
    ['connected', plugin('a'), on, 'connected'],
    ['configured, not signed in', plugin('a'), off, 'idle'],
    ['not configured', plugin('a'), bare, 'needsConfig'],
    ['status not read yet', plugin('a'), undefined, null],
    ['status read failed', plugin('a'), null, 'error'],
    ['turned off', plugin('a', { enabled: false }), on, 'disabled'],
    ['broken plugin', plugin('a', { error: 'bad signature' }), on, 'error'],
  ] as const)('%s', (_name, p, s, expected) => {
    expect(pluginState(p, s)).toBe(expected);
  });

  it.each([
    ['no targets at all', [], {}, true],
    ['every target answered, none connected', ['a', 'b'], { a: off, b: bare }, true],
    ['one connected', ['a', 'b'], { a: off, b: on }, false],
    ['one still being read', ['a', 'b'], { a: off }, false],
    ['one that did not answer', ['a', 'b'], { a: off, b: null }, false],
  ] as const)('"none connected" with %s: %s', (_name, names, statuses, expected) => {
    expect(noneConnected(names.map((n) => plugin(n)), statuses as Record<string, TargetStatus | null>)).toBe(expected);
  });
});
