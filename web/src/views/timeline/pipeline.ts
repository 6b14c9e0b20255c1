// The timeline's rows, computed from the loaded history and the view's filters.
import type { SavepointInfo, SavepointMark } from '../../commands/types';
import { dayKey, formatDayHeading } from '../../foundation/time';

export interface TimelineFilters {
  from: string;
  to: string;
  file: string;
  showAuto: boolean;
  markedOnly: boolean;
}

export type TimelineRow = { kind: 'item'; sp: SavepointInfo } | { kind: 'run'; key: string; items: SavepointInfo[] };

export interface TimelineGroup {
  key: string;
  label: string;
  items: SavepointInfo[];
  rows: TimelineRow[];
}

export type Marks = Record<string, SavepointMark>;

export function readTime(timestamp: string): Date | null {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** A local date written like a date field: YYYY-MM-DD. */
export function dateFieldValue(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function filterCount(filters: TimelineFilters): number {
  return (filters.from ? 1 : 0) + (filters.to ? 1 : 0) + (filters.file.trim() ? 1 : 0) + (filters.markedOnly ? 1 : 0);
}

export interface FilterInput {
  filters: TimelineFilters;
  query: string;
  marks: Marks;
  display: (message: string) => string;
}

export function keepEntry(sp: SavepointInfo, { filters, query, marks, display }: FilterInput): boolean {
  if (filters.from || filters.to) {
    const d = readTime(sp.timestamp);
    if (!d) return false;
    const day = dateFieldValue(d);
    if (filters.from && day < filters.from) return false;
    if (filters.to && day > filters.to) return false;
  }
  if (filters.markedOnly && !marks[sp.hash]) return false;
  const q = query.trim().toLowerCase();
  if (!q) return true;
  if (display(sp.message).toLowerCase().includes(q)) return true;
  if (sp.hash.toLowerCase().startsWith(q)) return true;
  const note = marks[sp.hash]?.note;
  return !!note && note.toLowerCase().includes(q);
}

export interface FoldInput {
  autoMessages: ReadonlySet<string>;
  pinned: ReadonlySet<string>;
  expandedRuns: ReadonlySet<string>;
}

/** Folds consecutive automatic save points of one day into runs; pinned ones stay as items. */
export function foldAutomaticRuns(items: readonly SavepointInfo[], { autoMessages, pinned, expandedRuns }: FoldInput): TimelineRow[] {
  const rows: TimelineRow[] = [];
  let run: SavepointInfo[] = [];
  const endRun = () => {
    if (!run.length) return;
    const key = run[0].hash;
    if (expandedRuns.has(key)) for (const sp of run) rows.push({ kind: 'item', sp });
    else rows.push({ kind: 'run', key, items: run });
    run = [];
  };
  for (const sp of items) {
    if (autoMessages.has(sp.message) && !pinned.has(sp.hash)) {
      run.push(sp);
    } else {
      endRun();
      rows.push({ kind: 'item', sp });
    }
  }
  endRun();
  return rows;
}

export interface TimelineInput extends FilterInput, FoldInput {
  now: number;
  language: string;
}

export function buildTimeline(base: readonly SavepointInfo[], input: TimelineInput): TimelineGroup[] {
  const groups: TimelineGroup[] = [];
  for (const sp of base) {
    if (!keepEntry(sp, input)) continue;
    const d = readTime(sp.timestamp);
    const key = d ? dayKey(d) : 'unknown';
    let group = groups[groups.length - 1];
    if (!group || group.key !== key) {
      group = { key, label: d ? formatDayHeading(d, input.now, input.language) : '—', items: [], rows: [] };
      groups.push(group);
    }
    group.items.push(sp);
  }
  for (const group of groups) {
    group.rows = input.filters.showAuto ? group.items.map((sp) => ({ kind: 'item', sp })) : foldAutomaticRuns(group.items, input);
  }
  return groups;
}

export function visibleHistory(groups: readonly TimelineGroup[]): SavepointInfo[] {
  return groups.flatMap((g) => g.rows.flatMap((r) => (r.kind === 'item' ? [r.sp] : [])));
}

/** The place the arrow, Home and End keys move to in the visible list. */
export function stepSelection(list: readonly { hash: string }[], current: string | null, key: string): number | null {
  if (!list.length) return null;
  const found = list.findIndex((sp) => sp.hash === current);
  const at = found < 0 ? 0 : found;
  switch (key) {
    case 'ArrowDown':
      return Math.min(list.length - 1, at + 1);
    case 'ArrowUp':
      return Math.max(0, at - 1);
    case 'Home':
      return 0;
    case 'End':
      return list.length - 1;
    default:
      return null;
  }
}
