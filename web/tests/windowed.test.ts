import { describe, expect, it } from 'vitest';
import { keyTarget, offsetShowing, windowRange } from '../src/foundation/windowed';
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
