/** The work that holds quitting back, as the native side names it. */
export type RunningWork = 'cloud_backup' | 'local_backup' | 'local_restore';

const ORDER: readonly RunningWork[] = ['cloud_backup', 'local_backup', 'local_restore'];
const TITLE: Record<RunningWork, string> = {
  cloud_backup: 'exitDuringBackup.title',
  local_backup: 'exitDuringBackup.localBackupTitle',
  local_restore: 'exitDuringBackup.localRestoreTitle',
};
const BODY: Record<RunningWork, string> = {
  cloud_backup: 'exitDuringBackup.body',
  local_backup: 'exitDuringBackup.localBackupBody',
  local_restore: 'exitDuringBackup.localRestoreBody',
};

/** The kinds named in the payload of "corvane://exit-during-backup"; a payload that names none is a cloud backup's. */
export function runningWorkOf(payload: unknown): RunningWork[] {
  const runs = (payload as { runs?: unknown } | null)?.runs;
  const named = Array.isArray(runs) ? ORDER.filter((kind) => runs.includes(kind)) : [];
  return named.length > 0 ? named : ['cloud_backup'];
}

export interface ExitQuestion {
  title: string;
  paragraphs: string[];
  keep: string;
}

/** Keys of the exit question's texts: one paragraph for each kind of work that quitting would cut. */
export function exitQuestion(runs: readonly RunningWork[]): ExitQuestion {
  const kinds = ORDER.filter((kind) => runs.includes(kind));
  return {
    title: kinds.length === 1 ? TITLE[kinds[0]] : 'exitDuringBackup.severalTitle',
    paragraphs: kinds.map((kind) => BODY[kind]),
    keep: kinds.length === 1 && kinds[0] === 'local_restore' ? 'exitDuringBackup.keepRestoring' : 'exitDuringBackup.keep',
  };
}
