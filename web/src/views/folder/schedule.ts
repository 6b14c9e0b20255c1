import type { HistoryEntry } from '../../commands/types';

type Lookup = (key: string, values?: Record<string, unknown>) => string;

export const LONGEST_INTERVAL = 1440;
export const DEFAULT_INTERVAL = 120;
export const STEPS = [-10, -1, 1, 10] as const;
export const shortestInterval = (debug: boolean) => (debug ? 1 : 60);

export const intervalLabel = (minutes: number, t: Lookup) =>
  minutes % 60 === 0 ? t('backup.interval.hours', { count: minutes / 60 }) : t('backup.interval.minutes', { count: minutes });

export function steppedInterval(current: number | undefined, step: number, shortest: number): number {
  return Math.min(LONGEST_INTERVAL, Math.max(shortest, (current ?? DEFAULT_INTERVAL) + step));
}

/** The typed interval, or the failure text when it is not a whole number in bounds. */
export function parseInterval(text: string, shortest: number): number | string {
  const trimmed = text.trim();
  const n = /^[+-]?\d+(\.\d+)?$/.test(trimmed) ? Number(trimmed) : NaN;
  if (!Number.isInteger(n) || n < shortest || n > LONGEST_INTERVAL) {
    return `invalidBackupInterval::scheduled backup interval must be between ${shortest} and ${LONGEST_INTERVAL} minutes`;
  }
  return n;
}

/** Last-saved times per target: the stored ones, moved forward by later successful runs in the history. */
export function mergeLastSaved(stored: Record<string, number>, history: HistoryEntry[], projectPath: string): Record<string, number> {
  const out = { ...stored };
  for (const e of history) {
    if (!e.ok || e.kind !== 'cloud' || e.project_path !== projectPath || !e.destination) continue;
    const end = e.at_ms + e.duration_ms;
    if (!(out[e.destination] >= end)) out[e.destination] = end;
  }
  return out;
}

const UNSAFE = /[\\/:*?"<>|]/g;
export function archiveName(folder: string, nameId: string | null, date: Date = new Date()): string {
  const base = folder.replace(UNSAFE, '_').trim() || 'backup';
  const day = `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
  return `${[base, nameId ?? '', day].filter((p) => p !== '').join('_')}.corvane`;
}

export const conflictSlot = (text: string): number | null => {
  const m = /^backupConflict::(\d+)/.exec(text);
  return m ? Number(m[1]) : null;
};
