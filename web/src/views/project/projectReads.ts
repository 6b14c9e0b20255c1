// The reads of one refresh pass of a project view, and the first pass of a
// restored project started before its view exists.
import { getHistory, getPosition, getRecentOperation, getRemoteInfo, getStatus, HISTORY_PAGE_SIZE } from '../../commands';
import { onChanged } from '../../commands/events';
import type { ChangeEntry, HistoryPosition, RecentOperation, RemoteInfo, SavepointInfo } from '../../commands/types';

export interface ReadValues {
  history: SavepointInfo[];
  position: HistoryPosition;
  remote: RemoteInfo | null;
  status: ChangeEntry[];
  recent: RecentOperation | null;
}

/** The order in which a pass takes the answers. */
export const READ_ORDER = ['history', 'position', 'remote', 'status', 'recent'] as const;

export type ProjectReads = { limit: number; answered: Partial<ReadValues> } & { [K in keyof ReadValues]: Promise<ReadValues[K]> };

/**
 * The answers a pass taking them in order would already have applied: those
 * before the first that is still running or failed.
 */
export function answeredInOrder(reads: ProjectReads): Partial<ReadValues> {
  const taken: Partial<ReadValues> = {};
  for (const key of READ_ORDER) {
    if (!Object.hasOwn(reads.answered, key)) break;
    (taken as Record<string, unknown>)[key] = reads.answered[key];
  }
  return taken;
}

/** Whether these are the answers of every read. */
export function answersAll(values: Partial<ReadValues>): boolean {
  return READ_ORDER.every((key) => Object.hasOwn(values, key));
}

/**
 * Starts every read at once, so the history never waits on a status scan.
 * The caller takes the answers in order; whichever fails first is its
 * failure, and the others are not left unhandled.
 */
export function startProjectReads(projectPath: string, limit: number): ProjectReads {
  const reads: ProjectReads = {
    limit,
    answered: {},
    history: getHistory(projectPath, null, limit),
    position: getPosition(projectPath),
    remote: getRemoteInfo(projectPath),
    status: getStatus(projectPath),
    recent: getRecentOperation(projectPath),
  };
  for (const key of READ_ORDER) {
    (reads[key] as Promise<unknown>).then(
      (value) => void ((reads.answered as Record<string, unknown>)[key] = value),
      () => undefined,
    );
  }
  return reads;
}

// Rendering a project view takes longer than its first answers: the start-up
// restore starts them as soon as a folder is registered, and the view's first
// pass takes them over. Each is taken once; every later pass reads anew, and
// a change to the folder before the view takes them makes them stale. A view
// drawn after some have arrived starts from them (peekFirstReads), rather
// than drawing its loading state and then the answers.
const early = new Map<string, ProjectReads>();
let watching: Promise<() => void> | null = null;

export function startFirstReads(projectPath: string): void {
  early.set(projectPath, startProjectReads(projectPath, HISTORY_PAGE_SIZE));
  watching ??= onChanged((path) => early.delete(path)).catch(() => () => undefined);
}

/** The first reads of a folder, still to be taken by its view's first pass. */
export function peekFirstReads(projectPath: string, limit: number): ProjectReads | null {
  const reads = early.get(projectPath);
  return reads && reads.limit === limit ? reads : null;
}

/** Settles once the first history read of the folder has, whatever its answer (at once when there is none). */
export function firstHistoryRead(projectPath: string): Promise<void> {
  return early.get(projectPath)?.history.then(() => undefined, () => undefined) ?? Promise.resolve();
}

export function takeFirstReads(projectPath: string, limit: number): ProjectReads | null {
  const reads = early.get(projectPath);
  early.delete(projectPath);
  if (!early.size && watching) {
    void watching.then((stop) => stop());
    watching = null;
  }
  return reads && reads.limit === limit ? reads : null;
}
