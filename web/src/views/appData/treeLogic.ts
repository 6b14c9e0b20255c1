import type { TreeNode } from '../../commands/types';

export const DAY_MS = 86_400_000;
const ACTIVE_DAYS = 30;

function toDate(value: string | number | null | undefined): Date | null {
  if (value === null || value === undefined || value === '') return null;
  const text = String(value);
  const date = /^\d+$/.test(text) ? new Date(Number(text)) : new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function treeDate(value: string | number | null | undefined, lang: string): string {
  const date = toDate(value);
  if (!date) return '';
  return date.toLocaleString(lang, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
}

/** A device whose last backup is unknown, or no older than 30 days, may still be in use. */
export function mayBeInUse(lastBackup: string | undefined, now: number): boolean {
  const date = toDate(lastBackup);
  return !date || now - date.getTime() <= ACTIVE_DAYS * DAY_MS;
}

export const metaNumber = (meta: Record<string, string> | undefined, key: string): number | null => {
  const v = meta?.[key];
  if (v === undefined || v.trim() === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
};

export function generationCount(node: TreeNode, loaded: TreeNode[] | null): number {
  if (loaded) return 1 + loaded.filter((c) => c.generation !== null).length;
  return 1 + (metaNumber(node.meta, 'generations') ?? 0);
}

export const backupIdOf = (node: TreeNode) => (node.path[1] ?? '').replace(/^k-/, '');
export const osLabel = (os: string | undefined) =>
  os === undefined ? '' : ({ macos: 'macOS', windows: 'Windows', linux: 'Linux' } as Record<string, string>)[os] ?? os;

export const joinPath = (path: string[]) => path.join('/');

/** The set with the key taken out if it held it, else put in. */
export function toggled(set: ReadonlySet<string>, key: string): Set<string> {
  const next = new Set(set);
  if (!next.delete(key)) next.add(key);
  return next;
}

/** Checking a path drops every selected path beneath it. */
export function selectPath(selection: ReadonlySet<string>, path: string, on: boolean): Set<string> {
  const next = new Set<string>();
  for (const p of selection) if (p !== path && !(on && p.startsWith(`${path}/`))) next.add(p);
  if (on) next.add(path);
  return next;
}

export function ancestorSelected(selection: ReadonlySet<string>, path: string): boolean {
  const parts = path.split('/');
  for (let i = 1; i < parts.length; i++) if (selection.has(parts.slice(0, i).join('/'))) return true;
  return false;
}

export interface KeyWarnings { self: boolean; others: boolean; active: boolean }
/** What the device listing of a key tells before it is deleted; no answer assumes the worst. */
export function keyWarnings(answer: { items: TreeNode[]; next_page_token: string | null } | null, now: number): KeyWarnings {
  if (!answer) return { self: false, others: true, active: true };
  const devices = answer.items.filter((n) => n.kind === 'device');
  const others = devices.filter((d) => !d.this_device);
  return {
    self: devices.some((d) => d.this_device),
    others: answer.next_page_token !== null || others.length > 0,
    active: others.some((d) => mayBeInUse(d.meta?.last_backup_at, now)),
  };
}
