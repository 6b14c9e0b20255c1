import { describe, expect, it, vi } from 'vitest';
import { rowVersion } from '../src/views/files/FileDetail';
import { buildTree, checkState, collapseChain, selectablePaths } from '../src/views/files/fileTree';
import { stepImage } from '../src/views/inspector/CompareStage';
import { splitKinds } from '../src/views/project/ChangesColumn';
import { displayMessage } from '../src/views/project/displayMessage';
import { createRefreshLoop } from '../src/views/project/refreshLoop';
import { canSave } from '../src/views/project/useProjectActions';
import { buildTimeline, foldAutomaticRuns, keepEntry, stepSelection, type TimelineFilters } from '../src/views/timeline/pipeline';

const t = (key: string, v?: Record<string, unknown>) => `${key}(${JSON.stringify(v)})`;
const sp = (hash: string, message: string, timestamp: string) => ({ hash, message, timestamp });
const AUTO = new Set(['自動保存', 'Auto-save']);
const noFilters: TimelineFilters = { from: '', to: '', file: '', showAuto: false, markedOnly: false };

describe('refresh loop', () => {
  it('runs one more pass for any number of calls during a pass, and every wait ends after it', async () => {
    let release: () => void = () => undefined;
    const pass = vi.fn(() => new Promise<void>((r) => (release = r)));
    const refresh = createRefreshLoop(pass);
    const first = refresh();
    const waits = [refresh(), refresh(), refresh()];
    release();
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(pass).toHaveBeenCalledTimes(2);
    release();
    await Promise.all([first, ...waits]);
    expect(pass).toHaveBeenCalledTimes(2);
  });
});

describe('display message', () => {
  it('unwraps nested restore markers, each with its own short hash', () => {
    const text = displayMessage('restoredTo::aaaaaaaa1111::restoredTo::bbbbbbbb2222::線画', t);
    expect(text).toBe(`history.restoredTo(${JSON.stringify({ message: `history.restoredTo(${JSON.stringify({ message: '線画', hash: 'bbbbbbbb' })})`, hash: 'aaaaaaaa' })})`);
    expect(displayMessage('restoredTo::cccccccc3333::', t)).toBe(`history.restoredToNoMessage(${JSON.stringify({ hash: 'cccccccc' })})`);
    expect(displayMessage('restoredTo::nohash', t)).toBe('restoredTo::nohash');
  });
});

describe('timeline pipeline', () => {
  const day = (d: number, h: number) => new Date(2024, 4, d, h).toISOString();

  it('keeps marked, selected and current automatic save points between runs, and never folds across days', () => {
    const items = [sp('a', 'note', day(2, 9)), sp('b', '自動保存', day(2, 8)), sp('c', 'Auto-save', day(2, 7)), sp('d', 'Auto-save', day(2, 6)), sp('e', '自動保存', day(2, 0)), sp('f', 'Auto-save', day(1, 23))];
    const rows = foldAutomaticRuns(items, { autoMessages: AUTO, pinned: new Set(['c']), expandedRuns: new Set() });
    expect(rows.map((r) => (r.kind === 'item' ? r.sp.hash : `run:${r.key}:${r.items.length}`))).toEqual(['a', 'run:b:1', 'c', 'run:d:3']);
    const groups = buildTimeline(items, { filters: noFilters, query: '', marks: {}, display: (m) => m, autoMessages: AUTO, pinned: new Set(), expandedRuns: new Set(['b']), now: Date.parse(day(3, 12)), language: 'en' });
    expect(groups.map((g) => g.rows.map((r) => (r.kind === 'item' ? r.sp.hash : `run:${r.key}`)))).toEqual([['a', 'b', 'c', 'd', 'e'], ['run:f']]);
  });

  it('filters by date bounds, marks and search text', () => {
    const input = { filters: { ...noFilters, from: '2024-05-02' }, query: '', marks: { x: { kind: null, note: 'Client OK' } }, display: (m: string) => m };
    expect(keepEntry(sp('x', 'm', day(2, 0)), input)).toBe(true);
    expect(keepEntry(sp('x', 'm', day(1, 23)), input)).toBe(false);
    expect(keepEntry(sp('x', 'm', 'not a date'), input)).toBe(false);
    expect(keepEntry(sp('abc123', 'm', 'not a date'), { ...input, filters: noFilters, query: 'ABC' })).toBe(true);
    expect(keepEntry(sp('x', 'm', day(2, 0)), { ...input, filters: noFilters, query: 'client' })).toBe(true);
    expect(keepEntry(sp('y', 'm', day(2, 0)), { ...input, filters: { ...noFilters, markedOnly: true } })).toBe(false);
  });

  it('steps the selection and stops at the ends', () => {
    const list = [{ hash: 'a' }, { hash: 'b' }, { hash: 'c' }];
    expect([stepSelection(list, 'c', 'ArrowDown'), stepSelection(list, 'a', 'ArrowUp'), stepSelection(list, 'x', 'ArrowDown'), stepSelection(list, 'b', 'Home'), stepSelection(list, 'b', 'End')]).toEqual([2, 0, 1, 0, 2]);
    expect(stepSelection([], null, 'Home')).toBeNull();
  });
});

describe('file tree', () => {
  it('shows a chain of single folders as one row and counts kinds bottom up', () => {
    const root = buildTree([{ path: 'a/b/c/x.png', kind: 'added' }, { path: 'a/b/c/y.png', kind: 'deleted' }, { path: 'z.txt', kind: 'modified' }]);
    const chain = collapseChain(root.sorted[0]);
    expect(chain.label).toBe('a/b/c');
    expect(chain.node.sorted.map((n) => n.name)).toEqual(['x.png', 'y.png']);
    expect(root.counts).toEqual({ total: 3, modified: 1, added: 1, deleted: 1 });
    expect(selectablePaths(root.sorted[0])).toEqual(['a/b/c/x.png']);
    expect(root.sorted.map((n) => n.name)).toEqual(['a', 'z.txt']);
  });

  it('gives a folder of deleted files nothing to check and half-checks a partial pick', () => {
    const root = buildTree([{ path: 'gone/a.png', kind: 'deleted' }, { path: 'keep/a.png', kind: 'added' }, { path: 'keep/b.png', kind: 'added' }]);
    expect(selectablePaths(root.sorted[0])).toEqual([]);
    const keep = selectablePaths(root.sorted[1]);
    expect(checkState(keep, new Set(keep))).toBe('all');
    expect(checkState(keep, new Set([keep[0]]))).toBe('some');
  });
});

describe('project actions', () => {
  it('allows saving by busy, position and note rule only', () => {
    expect(canSave(false, true, true, '  ')).toBe(false);
    expect(canSave(false, true, true, ' a')).toBe(true);
    expect(canSave(false, true, false, '')).toBe(true);
    expect(canSave(true, true, false, 'x')).toBe(false);
    expect(canSave(false, false, false, 'x')).toBe(false);
  });

  it('steps images with wrap-around and opens the version before a deletion', () => {
    expect(stepImage(['a', 'b', 'c'], 'c', 1)).toBe('a');
    expect(stepImage(['a', 'b', 'c'], 'zz', -1)).toBe('a');
    expect(stepImage(['a'], 'a', 1)).toBeNull();
    const entries = [{ hash: 'h1', kind: 'deleted' }, { hash: 'h2', kind: 'modified' }, { hash: 'h3', kind: 'deleted' }] as never[];
    expect([rowVersion(entries, 0), rowVersion(entries, 1), rowVersion(entries, 2)]).toEqual(['h2', 'h2', null]);
  });
});

describe('changes by kind', () => {
  const c = (path: string, kind: string) => ({ path, kind });
  it.each([
    ['no changes', [], { modified: [], added: [], deleted: [] }],
    [
      'each kind in the list order',
      [c('b.txt', 'added'), c('a.txt', 'modified'), c('c.txt', 'added'), c('d.txt', 'deleted')],
      { modified: ['a.txt'], added: ['b.txt', 'c.txt'], deleted: ['d.txt'] },
    ],
    // A kind the page does not know, or one named like an object's own property, is in no list.
    ['unknown kinds', [c('x', 'renamed'), c('y', 'constructor'), c('z', 'toString'), c('w', 'deleted')], { modified: [], added: [], deleted: ['w'] }],
  ])('%s', (_, changes, expected) => {
    const lists = splitKinds(changes);
    expect(Object.fromEntries(Object.entries(lists).map(([k, v]) => [k, v.map((e) => e.path)]))).toEqual(expected);
  });
});
