// A list of project-relative paths as a folder tree with per-kind counts.
export interface TreeItem {
  path: string;
  kind?: string;
}

export interface KindCounts {
  total: number;
  modified: number;
  added: number;
  deleted: number;
}

export interface TreeNode {
  name: string;
  path: string;
  children: Map<string, TreeNode>;
  file: TreeItem | null;
  dir: boolean;
  sorted: TreeNode[];
  counts: KindCounts;
  selectableCache: string[] | null;
}

export const COUNTED_KINDS = ['modified', 'added', 'deleted'] as const;

function newNode(name: string, path: string): TreeNode {
  return {
    name, path, children: new Map(), file: null, dir: false, sorted: [],
    counts: { total: 0, modified: 0, added: 0, deleted: 0 }, selectableCache: null,
  };
}

export function isFolder(node: TreeNode): boolean {
  return node.children.size > 0 || node.dir || node.file === null;
}

const collator = new Intl.Collator(undefined, { numeric: true });

function finish(node: TreeNode): void {
  const kids = [...node.children.values()];
  for (const kid of kids) finish(kid);
  node.sorted = kids.sort((a, b) => {
    const fa = isFolder(a);
    const fb = isFolder(b);
    if (fa !== fb) return fa ? -1 : 1;
    return collator.compare(a.name, b.name);
  });
  const c = node.counts;
  const kind = node.file?.kind as keyof KindCounts | undefined;
  const counted = kind && (COUNTED_KINDS as readonly string[]).includes(kind);
  if (node.file && !node.dir) {
    c.total += 1;
    if (counted) c[kind] += 1;
  } else if (node.file && node.dir && kids.length === 0 && counted) {
    c[kind] += 1;
  }
  for (const kid of kids) {
    c.total += kid.counts.total;
    for (const k of COUNTED_KINDS) c[k] += kid.counts[k];
  }
}

export function buildTree(items: readonly TreeItem[]): TreeNode {
  const root = newNode('', '');
  for (const item of items) {
    const parts = item.path.split('/').filter((p) => p !== '');
    if (!parts.length) continue;
    let node = root;
    parts.forEach((part, i) => {
      let next = node.children.get(part);
      if (!next) {
        next = newNode(part, parts.slice(0, i + 1).join('/'));
        node.children.set(part, next);
      }
      node = next;
    });
    node.file = item;
    if (item.path.endsWith('/')) node.dir = true;
  }
  finish(root);
  return root;
}

/** The non-deleted files below a node (or the node itself). */
export function selectablePaths(node: TreeNode): string[] {
  if (node.selectableCache) return node.selectableCache;
  const out: string[] = [];
  const walk = (n: TreeNode) => {
    if (n.file && !n.dir && n.file.kind !== 'deleted') out.push(n.file.path);
    for (const kid of n.sorted) walk(kid);
  };
  walk(node);
  node.selectableCache = out;
  return out;
}

/** A chain of folders that each hold only one folder shows as one row. */
export function collapseChain(node: TreeNode): { label: string; node: TreeNode } {
  const names = [node.name];
  let at = node;
  while (at.sorted.length === 1 && !at.file && isFolder(at.sorted[0]) && at.sorted[0].sorted.length > 0) {
    at = at.sorted[0];
    names.push(at.name);
  }
  return { label: names.join('/'), node: at };
}

export type CheckState = 'none' | 'some' | 'all';

export function checkState(paths: readonly string[], checked: ReadonlySet<string>): CheckState {
  const n = paths.filter((p) => checked.has(p)).length;
  return n === 0 ? 'none' : n === paths.length ? 'all' : 'some';
}

/** One drawn row of the tree: a folder (a collapsed chain counts as one) or a file. */
export type TreeRow =
  | { kind: 'folder'; node: TreeNode; label: string; depth: number; open: boolean }
  | { kind: 'file'; node: TreeNode; item: TreeItem; depth: number };

/** The rows of the tree in display order, leaving out what lies in collapsed folders. */
export function flattenTree(root: TreeNode, collapsed: ReadonlySet<string>): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (start: TreeNode, depth: number) => {
    if (!isFolder(start)) {
      rows.push({ kind: 'file', node: start, item: start.file as TreeItem, depth });
      return;
    }
    const { label, node } = collapseChain(start);
    const open = !collapsed.has(node.path);
    rows.push({ kind: 'folder', node, label, depth, open });
    if (open) for (const kid of node.sorted) walk(kid, depth + 1);
  };
  for (const node of root.sorted) walk(node, 0);
  return rows;
}
