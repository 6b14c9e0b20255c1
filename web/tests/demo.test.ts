import { afterEach, describe, expect, it, vi } from 'vitest';
import * as commands from '../src/commands';
import { CANNED_TIMELINE, changesOf, filesAt } from '../src/commands/demo/history';
import { DEMO_OPEN_PROJECT } from '../src/commands/demo/state';
import { onCloudBackupProgress } from '../src/commands/events';
import { pickArchiveDestination, pickExportDestination, pickProjectFolder } from '../src/commands/pickers';
import { initialLanguage, systemLanguage } from '../src/i18n';

const P = DEMO_OPEN_PROJECT;

afterEach(() => {
  vi.useRealTimers();
  window.history.replaceState(null, '', '/');
});

describe('demo history', () => {
  it('serves 14 save points newest first, two of them automatic', async () => {
    const history = await commands.getHistory(P);
    expect(history).toHaveLength(14);
    const times = history.map((h) => Date.parse(h.timestamp));
    expect([...times].sort((a, b) => b - a)).toEqual(times);
    expect(history.filter((h) => h.message === '自動保存').map((h) => history.indexOf(h))).toEqual([2, 6]);
  });

  it('answers nothing after an unknown save point and pages after a known one', async () => {
    expect(await commands.getHistory(P, 'ffffffff')).toEqual([]);
    const page = await commands.getHistory(P, CANNED_TIMELINE[11].hash, 5);
    expect(page.map((h) => h.hash)).toEqual([CANNED_TIMELINE[12].hash, CANNED_TIMELINE[13].hash]);
  });

  it('builds file lists and change lists from the position in the timeline', () => {
    expect(filesAt(CANNED_TIMELINE, 'unknown')).toHaveLength(19);
    expect(filesAt(CANNED_TIMELINE, CANNED_TIMELINE[13].hash)).toHaveLength(9);
    expect(changesOf(CANNED_TIMELINE, CANNED_TIMELINE[13].hash).every((c) => c.kind === 'added')).toBe(true);
    expect(changesOf(CANNED_TIMELINE, CANNED_TIMELINE[1].hash)).toHaveLength(3);
  });

  it('creates a save point once, then finds nothing staged', async () => {
    const project = '/demo/保存テスト';
    await commands.registerProject(project);
    const made = await commands.createSavepoint(project, 'メモ');
    expect(made.sync_warning).toBeNull();
    expect(made.savepoint.hash).toMatch(/^[0-9a-f]{8}$/);
    expect((await commands.getHistory(project, null, 1))[0].hash).toBe(made.savepoint.hash);
    expect(await commands.getStatus(project)).toEqual([]);
    expect(await commands.getRecentOperation(project)).toBeNull();
    await expect(commands.createSavepoint(project, 'again')).rejects.toThrow('nothingStaged::Nothing staged');
  });

  it('moves to a save point and reports the position', async () => {
    const project = '/demo/移動テスト';
    await commands.registerProject(project);
    await commands.restoreSavepoint(project, CANNED_TIMELINE[4].hash, true);
    expect(await commands.getPosition(project)).toEqual({ current: CANNED_TIMELINE[4].hash, latest: CANNED_TIMELINE[0].hash, at_latest: false });
  });

  it('registers a folder once and names it after its last segment', async () => {
    expect(await commands.registerProject('C:\\art\\Poster')).toEqual({ name: 'Poster', path: 'C:\\art\\Poster', newly_initialized: true });
    expect((await commands.registerProject('C:\\art\\Poster')).newly_initialized).toBe(false);
  });

  it('starts with an empty history with ?fresh', async () => {
    window.history.replaceState(null, '', '/?fresh');
    const project = '/demo/まっさら';
    await commands.registerProject(project);
    expect(await commands.getHistory(project)).toEqual([]);
    expect(await commands.getPosition(project)).toEqual({ current: '', latest: '', at_latest: true });
  });

  it('trusts and revokes the remote of a checked-out project', async () => {
    await commands.checkoutExternalProject('/demo/co', 'zarn.example.com', 51337, 'art');
    expect(await commands.getRemoteInfo('/demo/co')).toEqual({ url: 'grpc://zarn.example.com:51337/art', kind: 'external', trusted: true });
    expect((await commands.revokeRemoteTrust('/demo/co')).trusted).toBe(false);
    await expect(commands.confirmRemoteConnection(P)).rejects.toThrow('noRemote::');
  });

  it('stores marks and removes them with no kind and a blank note', async () => {
    const hash = CANNED_TIMELINE[0].hash;
    await commands.setSavepointMark(P, hash, 'favorite', '  いい感じ ');
    expect((await commands.getSavepointMarks(P))[hash]).toEqual({ kind: 'favorite', note: 'いい感じ' });
    await commands.setSavepointMark(P, hash, null, '  ');
    expect((await commands.getSavepointMarks(P))[hash]).toBeUndefined();
  });

  it('normalises stored pattern lists', async () => {
    expect(await commands.setExcludedPatterns([' *.tmp ', '', '*.tmp', 'a/'])).toEqual(['*.tmp', 'a/']);
    expect(await commands.getExcludedPatterns()).toEqual(['*.tmp', 'a/']);
  });

  it('fails where only the desktop app can act and rejects plugin comparison by its code', async () => {
    await expect(commands.deleteManagedBackupKey()).rejects.toBeInstanceOf(Error);
    await expect(commands.compareWithPlugin(P, null, 'h', 'a.png', 'ja')).rejects.toThrow('noCompareProvider::browser preview has no plugins');
  });

  it('lists three usable cloud targets of four', async () => {
    expect(await commands.listPlugins()).toHaveLength(4);
    expect(await commands.listBackupTargetPlugins()).toHaveLength(3);
  });

  it('walks the stored-data tree down to the manifests', async () => {
    const keys = (await commands.cloudTreeList('cloudbox', ['keys'])).items;
    expect(keys.map((k) => k.current_key)).toEqual([true, false]);
    const devices = (await commands.cloudTreeList('cloudbox', keys[0].children!)).items;
    const projects = (await commands.cloudTreeList('cloudbox', devices[0].children!)).items;
    const manifests = (await commands.cloudTreeList('cloudbox', projects[0].children!)).items;
    expect(manifests.map((m) => [m.label, m.can_delete])).toEqual([['current', false], ['g-1', true], ['g-2', true]]);
  });

  it('answers the pickers with demo paths', async () => {
    expect(await pickProjectFolder('Choose a folder')).toBe('/demo/魔法少女キャラデザ');
    expect(await pickExportDestination('a.png', 'Export')).toBeNull();
    expect(await pickArchiveDestination('x.corvane')).toBe('/demo/x.corvane');
  });
});

describe('demo transfer scenarios', () => {
  it.each([
    ['', 1, false],
    ['?progress=completed', 1, true],
    ['?progress=empty', 0, false],
    ['?progress=parallel', 2, false],
  ])('%s', async (search, count, finished) => {
    window.history.replaceState(null, '', `/${search}`);
    const records = await commands.getCloudBackupProgress();
    expect(records).toHaveLength(count);
    if (count) expect(records[0].finished).toBe(finished);
  });

  it('reports the failure with its error code', async () => {
    window.history.replaceState(null, '', '/?progress=failed');
    const [record] = await commands.getCloudBackupProgress();
    expect(record.error).toMatch(/^cloudServerError::/);
    expect(record.completed_files).toBe(15);
  });

  it('grows a running upload at 6 MiB per second', async () => {
    vi.useFakeTimers();
    const seen: number[] = [];
    const off = await onCloudBackupProgress((r) => seen.push(r.uploaded_bytes));
    vi.advanceTimersByTime(3000);
    off();
    vi.advanceTimersByTime(3000);
    expect(seen).toHaveLength(3);
    expect(seen[2] - seen[0]).toBeGreaterThanOrEqual(12 * 1024 * 1024 - 1);
  });

  it('sends 25,000 stress updates, one every 5 ms', async () => {
    window.history.replaceState(null, '', '/?progress=stress');
    vi.useFakeTimers();
    let received = 0;
    const off = await onCloudBackupProgress(() => received++);
    vi.advanceTimersByTime(5 * 25_000 + 100);
    off();
    expect(received).toBe(25_000);
    expect((window as unknown as { __stressEvents: number }).__stressEvents).toBe(25_000);
    const items = await commands.getCloudBackupItems();
    expect(Object.values(items)[0]).toHaveLength(25_000);
  });
});

describe('language rules', () => {
  it.each([
    ['ja-JP', 'ja'],
    ['ja', 'ja'],
    ['en-US', 'en'],
    ['fr', 'en'],
    ['zh-CN', 'en'],
  ])('system %s gives %s', (tag, lang) => {
    expect(systemLanguage(tag)).toBe(lang);
  });

  it('lets the stored choice win, even a hand-edited one', () => {
    Object.defineProperty(navigator, 'language', { value: 'ja-JP', configurable: true });
    window.localStorage.removeItem('corvane.lang');
    expect(initialLanguage()).toBe('ja');
    window.localStorage.setItem('corvane.lang', 'en');
    expect(initialLanguage()).toBe('en');
    window.localStorage.setItem('corvane.lang', 'de');
    expect(initialLanguage()).toBe('de');
    window.localStorage.removeItem('corvane.lang');
  });
});
