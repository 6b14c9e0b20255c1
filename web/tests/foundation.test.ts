import { describe, expect, it } from 'vitest';
import { backupFileName, lastPathSegment } from '../src/commands/titles';
import { formatBytes } from '../src/foundation/formatBytes';
import { redactPaths } from '../src/foundation/invoke';
import { initialOpenProjects, openProjectsReducer, type OpenProjectsState } from '../src/foundation/openProjects';
import { badgeLabel, extensionKind, fileExtension, foldFolders, splitPath } from '../src/foundation/paths';
import { chooseRootView } from '../src/foundation/rootView';
import { resolveTheme } from '../src/foundation/theme';
import { dailyCounts, dayKey, formatClock, formatDayHeading, formatFullTime, formatRelativeTime } from '../src/foundation/time';

describe('chooseRootView', () => {
  const sp = { kind: 'changes', projectPath: '/p', hash: 'abc' };
  it.each([
    ['nothing', {}, false, '', 'main'],
    ['settings', { __CORVANE_SETTINGS__: { tab: 'cloud' } }, true, '', 'settings'],
    ['settings wins over save point', { __CORVANE_SETTINGS__: { tab: null }, __CORVANE_SAVEPOINT__: sp }, true, '', 'settings'],
    ['stored data', { __CORVANE_APP_DATA_PLUGIN__: 'box' }, true, '', 'appData'],
    ['folder settings', { __CORVANE_FOLDER_SETTINGS__: { projectPath: '/p' } }, true, '', 'folderSettings'],
    ['progress', { __CORVANE_BACKUP_PROGRESS__: true }, true, '', 'backupProgress'],
    ['save point', { __CORVANE_SAVEPOINT__: sp }, true, '', 'savepoint'],
    ['false, 0 and "" are absent', { __CORVANE_BACKUP_PROGRESS__: false, __CORVANE_APP_DATA_PLUGIN__: '', __CORVANE_SETTINGS__: 0 }, true, '', 'main'],
    ['appData query outside the shell', {}, false, '?appData=box', 'appData'],
    ['appData query ignored inside the shell', {}, true, '?appData=box', 'main'],
  ])('%s', (_name, globals, inShell, search, view) => {
    expect(chooseRootView(globals, inShell, search).view).toBe(view);
  });

  it('passes the settings tab and the plugin name on', () => {
    expect(chooseRootView({ __CORVANE_SETTINGS__: { tab: 'history' } }, true, '')).toEqual({ view: 'settings', tab: 'history' });
    expect(chooseRootView({}, false, '?appData=my%20box')).toEqual({ view: 'appData', pluginName: 'my box' });
  });
});

describe('openProjectsReducer', () => {
  const p = (path: string) => ({ name: path, path, newly_initialized: false });
  const three: OpenProjectsState = { ...initialOpenProjects, projects: [p('a'), p('b'), p('c')], activeProjectPath: 'b', restored: true };

  it('closing the active one of three activates the first remaining', () => {
    const next = openProjectsReducer(three, { type: 'close', path: 'b' });
    expect(next.projects.map((x) => x.path)).toEqual(['a', 'c']);
    expect(next.activeProjectPath).toBe('a');
  });

  it('closing the last one leaves none active', () => {
    const one = { ...initialOpenProjects, projects: [p('a')], activeProjectPath: 'a' };
    expect(openProjectsReducer(one, { type: 'close', path: 'a' }).activeProjectPath).toBeNull();
  });

  it('opening a listed project selects it and keeps the list', () => {
    const next = openProjectsReducer(three, { type: 'open', project: p('c') });
    expect(next.projects).toBe(three.projects);
    expect(next.activeProjectPath).toBe('c');
  });

  it('ignores pending counts of unknown paths and unchanged counts', () => {
    expect(openProjectsReducer(three, { type: 'pending', path: 'zzz', count: 3 })).toBe(three);
    const once = openProjectsReducer(three, { type: 'pending', path: 'a', count: 3 });
    expect(once.pendingByPath).toEqual({ a: 3 });
    expect(openProjectsReducer(once, { type: 'pending', path: 'a', count: 3 })).toBe(once);
  });

  it('drops the pending count with the project and ignores unknown closes', () => {
    const withCount = openProjectsReducer(three, { type: 'pending', path: 'c', count: 2 });
    expect(openProjectsReducer(withCount, { type: 'close', path: 'c' }).pendingByPath).toEqual({});
    expect(openProjectsReducer(three, { type: 'close', path: 'x' })).toBe(three);
  });

  it('restore replaces the list and marks the state restored', () => {
    const next = openProjectsReducer(initialOpenProjects, { type: 'restore', projects: [p('x')], active: 'x' });
    expect(next).toEqual({ projects: [p('x')], activeProjectPath: 'x', pendingByPath: {}, restored: true });
  });
});

describe('redactPaths', () => {
  it.each([
    ['noProject::/Users/me/Art', '[path]'],
    ['writeFailed::cannot write C:\\Users\\me\\file.png now', 'writeFailed::cannot write [path] now'],
    ['cloudBusy::another backup is running', 'cloudBusy::another backup is running'],
    ['failed at (/tmp/x): gone', 'failed at [path] gone'],
  ])('%s', (text, expected) => {
    expect(redactPaths(text)).toBe(expected);
  });
});

describe('formatBytes', () => {
  it.each([
    [-5, '0 B'],
    [512, '512 B'],
    [1536, '1.50 KiB'],
    [10240, '10.0 KiB'],
    [5 * 1024 ** 3, '5.00 GiB'],
    [2048 * 1024 ** 4, '2,048.0 TiB'],
  ])('%d bytes', (bytes, expected) => {
    expect(formatBytes(bytes, 'en')).toBe(expected);
  });
});

describe('extension badge', () => {
  it.each([
    ['art/cover.PNG', 'PNG', 'image', 'PNG'],
    ['notes/readme.md', 'md', 'text', 'md'],
    ['doc.pdf', 'pdf', 'pdf', 'pdf'],
    ['deck.pptx', 'pptx', 'document', 'pptx'],
    ['data.verylongext', 'verylongext', 'other', 'verylo...'],
  ])('%s', (path, ext, kind, label) => {
    expect(fileExtension(path)).toBe(ext);
    expect(extensionKind(ext)).toBe(kind);
    expect(badgeLabel(ext)).toBe(label);
  });

  it.each(['.gitignore', 'folder/name.', 'Makefile'])('%s has none', (path) => {
    expect(fileExtension(path)).toBeNull();
  });
});

describe('small helpers', () => {
  it('splits paths at the last slash', () => {
    expect(splitPath('a/b/c.png')).toEqual({ folder: 'a/b/', name: 'c.png' });
    expect(splitPath('c.png')).toEqual({ folder: '', name: 'c.png' });
    // A folder's own entry keeps a name.
    expect(splitPath('art/layers/')).toEqual({ folder: 'art/', name: 'layers/' });
    expect(splitPath('layers/')).toEqual({ folder: '', name: 'layers/' });
  });

  it.each([
    ['a folder with its files listed goes', ['layers/', 'layers/poster layers.psd'], ['layers/poster layers.psd']],
    ['an empty folder stays', ['empty/', 'notes.txt'], ['empty/', 'notes.txt']],
    ['every folder above a file goes, listed before or after it', ['a/b/c.png', 'a/', 'a/b/'], ['a/b/c.png']],
    ['a folder above an empty folder goes, the empty one stays', ['a/', 'a/b/'], ['a/b/']],
    ['a name that only starts alike is not under it', ['ab/', 'a/x.png'], ['ab/', 'a/x.png']],
    ['files alone are kept in order', ['b.txt', 'a/x.png'], ['b.txt', 'a/x.png']],
  ])('folding folder entries: %s', (_name, paths, kept) => {
    expect(foldFolders(paths, (p) => p)).toEqual(kept);
  });

  it('counts save points per day, today last', () => {
    const now = new Date(2025, 4, 10, 12).getTime();
    const times = [now, new Date(2025, 4, 10, 1).getTime(), new Date(2025, 4, 8, 23).getTime(), new Date(2025, 3, 1).getTime()];
    expect(dailyCounts(times, now, 4)).toEqual([0, 1, 0, 2]);
  });

  it('keys days without leading zeros and months from 0', () => {
    expect(dayKey(new Date(2025, 0, 5))).toBe('2025-0-5');
  });

  it('words times relative to now', () => {
    const now = Date.UTC(2025, 0, 1);
    expect(formatRelativeTime(now - 10_000, now, 'en')).toBe('now');
    expect(formatRelativeTime(now - 5 * 60_000, now, 'en')).toBe('5 minutes ago');
    expect(formatRelativeTime(now - 86_400_000, now, 'en')).toBe('yesterday');
  });

  it('words clocks and day headings in the language asked for, each time, as the dates themselves would', () => {
    const now = new Date(2025, 5, 18, 12).getTime();
    const dates = [new Date(2025, 5, 18, 9, 5), new Date(2025, 5, 17, 23, 59), new Date(2025, 2, 3, 7), new Date(2023, 11, 31, 18), new Date(NaN)];
    for (const lang of ['en', 'ja', 'en', 'ja']) {
      for (const date of dates) {
        expect(formatClock(date, lang)).toBe(date.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit' }));
        expect(formatFullTime(date, lang)).toBe(date.toLocaleString(lang, { dateStyle: 'medium', timeStyle: 'short' }));
        if (Math.round((now - date.getTime()) / 86_400_000) > 1 || Number.isNaN(date.getTime())) {
          const year = date.getFullYear() === new Date(now).getFullYear() ? {} : { year: 'numeric' as const };
          expect(formatDayHeading(date, now, lang)).toBe(date.toLocaleDateString(lang, { month: 'long', day: 'numeric', weekday: 'short', ...year }));
        }
      }
    }
    expect(formatDayHeading(new Date(2025, 5, 17, 8), now, 'en')).toBe('Yesterday');
    expect(formatDayHeading(new Date(2025, 5, 17, 8), now, 'ja')).toBe('昨日');
    expect(formatRelativeTime(now - 5 * 60_000, now, 'ja')).toBe('5 分前');
  });

  it('treats any stored theme but light and dark as the system choice', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('dark', false)).toBe('dark');
  });

  it('proposes a safe archive file name', () => {
    const day = new Date(2025, 2, 7);
    expect(backupFileName('a:b/c', 'ab12', day)).toBe('a_b_c_ab12_2025-03-07.corvane');
    expect(backupFileName('   ', null, day)).toBe('backup_2025-03-07.corvane');
    expect(lastPathSegment('/Users/me/Art/')).toBe('Art');
    expect(lastPathSegment('C:\\work\\Poster')).toBe('Poster');
  });
});
