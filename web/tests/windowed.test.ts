import { describe, expect, it } from 'vitest';
import { MAX_SCROLL_HEIGHT, keyTarget, listOffset, offsetShowing, scrollTopFor, windowLayout, windowRange } from '../src/foundation/windowed';
import { buildTree, flattenTree } from '../src/views/files/fileTree';

describe('windowed rows', () => {
  it('draws the rows in view and eight beyond each edge, never past the list', () => {
    const cases: [number, number, number, [number, number]][] = [
      [0, 340, 25_000, [0, 18]],
      [3400, 340, 25_000, [92, 118]],
      [0, 340, 5, [0, 5]],
      // Scrolled to the very end of 200,000 rows of 52 px.
      [200_000 * 52 - 520, 520, 200_000, [199_982, 200_000]],
      // A box that shrank under an old offset shows the last rows, not none.
      [10_000, 340, 20, [2, 20]],
      [0, 0, 0, [0, 0]],
    ];
    for (const [offset, height, count, range] of cases) {
      const rowHeight = count === 200_000 ? 52 : 34;
      expect(windowRange(offset, height, count, rowHeight), `${offset} ${height} ${count}`).toEqual(range);
    }
  });

  it('scrolls just enough to show a row whole', () => {
    expect(offsetShowing(5, 0, 340, 34)).toBe(0);
    expect(offsetShowing(10, 0, 340, 34)).toBe(34);
    expect(offsetShowing(2, 340, 340, 34)).toBe(68);
    expect(offsetShowing(0, 0, 10, 34)).toBe(0);
  });

  it('lays a list no taller than the box can be out one to one', () => {
    for (const [scrollTop, count, rowHeight] of [[0, 200_000, 52], [5_200_000, 200_000, 52], [10_399_480, 200_000, 52], [340, 20, 34]]) {
      const layout = windowLayout(scrollTop, 520, count, rowHeight);
      const [first, end] = windowRange(scrollTop, 520, count, rowHeight);
      expect(layout, `${scrollTop} ${count}`).toEqual({ first, end, before: first * rowHeight, after: (count - end) * rowHeight, content: count * rowHeight, offset: scrollTop });
    }
  });

  it('maps a list taller than the box can be onto it, every row reachable by scrolling and by keys', () => {
    for (const [count, rowHeight, height] of [[1_000_000, 52, 520], [2_000_000, 28, 700], [400_000, 52, 340]]) {
      const where = `${count} rows of ${rowHeight}`;
      const content = MAX_SCROLL_HEIGHT;
      let shownBefore = -1;
      for (let step = 0; step <= 1000; step++) {
        const scrollTop = Math.round(((content - height) * step) / 1000) + (step % 7);
        const top = Math.min(scrollTop, content - height);
        const l = windowLayout(top, height, count, rowHeight);
        expect(l.content, where).toBe(content);
        expect(l.before, `${where} at ${top}`).toBeGreaterThanOrEqual(0);
        expect(l.after, `${where} at ${top}`).toBeGreaterThanOrEqual(0);
        expect(l.before + (l.end - l.first) * rowHeight + l.after, `${where} at ${top}`).toBeCloseTo(content, 3);
        // The row drawn at the box's top is the one the list offset names, and scrolling down never shows an earlier one.
        const shown = l.first + Math.floor((top - l.before) / rowHeight + 1e-9);
        expect(shown, `${where} at ${top}`).toBe(Math.floor(l.offset / rowHeight + 1e-9));
        expect(shown, `${where} at ${top}`).toBeGreaterThanOrEqual(shownBefore);
        shownBefore = shown;
        expect(scrollTopFor(listOffset(top, height, count, rowHeight), height, count, rowHeight)).toBeCloseTo(top, 3);
      }
      // The box's end shows the list's end, and End brings the last row in whole.
      const end = windowLayout(content - height, height, count, rowHeight);
      expect([end.end, end.after], where).toEqual([count, 0]);
      for (const from of [0, content / 2]) {
        const offset = offsetShowing(count - 1, listOffset(from, height, count, rowHeight), height, rowHeight);
        const top = scrollTopFor(offset, height, count, rowHeight);
        const l = windowLayout(top, height, count, rowHeight);
        expect(l.end, where).toBe(count);
        const rowTop = l.before + (count - 1 - l.first) * rowHeight - top;
        expect(rowTop, where).toBeGreaterThanOrEqual(-1e-6);
        expect(rowTop + rowHeight, where).toBeLessThanOrEqual(height + 1e-6);
      }
    }
  });

  it('moves the active row by the navigation keys and stops at the ends', () => {
    const table: [string, number, number | null][] = [
      ['ArrowDown', 3, 4], ['ArrowDown', 99, 99], ['ArrowUp', 0, 0], ['ArrowUp', 3, 2],
      ['PageDown', 3, 13], ['PageDown', 95, 99], ['PageUp', 5, 0], ['Home', 50, 0], ['End', 3, 99], ['a', 3, null],
    ];
    for (const [key, from, to] of table) expect(keyTarget(key, from, 100, 10), `${key} from ${from}`).toBe(to);
    expect(keyTarget('ArrowDown', 0, 0, 10)).toBeNull();
    expect(keyTarget('PageDown', 0, 100, 0)).toBe(1);
  });
});

describe('flattenTree', () => {
  const root = buildTree([
    { path: 'a/b/c/x.png', kind: 'added' },
    { path: 'a/b/c/y.png', kind: 'modified' },
    { path: 'notes/one.txt', kind: 'modified' },
    { path: 'z.txt', kind: 'deleted' },
  ]);
  const shape = (rows: ReturnType<typeof flattenTree>) => rows.map((r) => `${r.depth}:${r.kind === 'folder' ? r.label + '/' : r.node.name}`);

  it('lists folders before files in order, with a chain of single folders as one row', () => {
    expect(shape(flattenTree(root, new Set()))).toEqual(['0:a/b/c/', '1:x.png', '1:y.png', '0:notes/', '1:one.txt', '0:z.txt']);
  });

  it('leaves out what a collapsed folder holds, the chain by its deepest folder', () => {
    expect(shape(flattenTree(root, new Set(['a/b/c', 'notes'])))).toEqual(['0:a/b/c/', '0:notes/', '0:z.txt']);
  });

  it('flattens 20,000 files into 20,000 file rows and their folders', () => {
    const items = Array.from({ length: 20_000 }, (_, i) => ({ path: `f${i % 50}/file-${i}.txt`, kind: 'modified' }));
    const rows = flattenTree(buildTree(items), new Set());
    expect(rows.filter((r) => r.kind === 'file')).toHaveLength(20_000);
    expect(rows.filter((r) => r.kind === 'folder')).toHaveLength(50);
  });
});
