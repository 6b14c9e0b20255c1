// The reads of one refresh pass of a project view, and the first pass of a
// restored project started before its view exists.
import { getHistory, getPosition, getRecentOperation, getRemoteInfo, getStatus, HISTORY_PAGE_SIZE } from '../../commands';
import { onChanged } from '../../commands/events';
import type { ChangeEntry, HistoryPosition, RecentOperation, RemoteInfo, SavepointInfo } from '../../commands/types';

export interface ProjectReads {
  limit: number;
  history: Promise<SavepointInfo[]>;
  position: Promise<HistoryPosition>;
  remote: Promise<RemoteInfo | null>;
  status: Promise<ChangeEntry[]>;
  recent: Promise<RecentOperation | null>;
}

/**
 * Starts every read at once, so the history never waits on a status scan.
 * The caller takes the answers in order; whichever fails first is its
 * failure, and the others are not left unhandled.
 */
export function startProjectReads(projectPath: string, limit: number): ProjectReads {
  const reads: ProjectReads = {
    limit,
    history: getHistory(projectPath, null, limit),
    position: getPosition(projectPath),
    remote: getRemoteInfo(projectPath),
    status: getStatus(projectPath),
    recent: getRecentOperation(projectPath),
  };
  for (const read of [reads.history, reads.position, reads.remote, reads.status, reads.recent]) read.catch(() => undefined);
  return reads;
}

// Rendering a project view takes longer than its first answers: the start-up
// restore starts them as soon as a folder is registered, and the view's first
// pass takes them over. Each is taken once; every later pass reads anew, and
// a change to the folder before the view takes them makes them stale.
const early = new Map<string, ProjectReads>();
let watching: Promise<() => void> | null = null;

export function startFirstReads(projectPath: string): void {
  early.set(projectPath, startProjectReads(projectPath, HISTORY_PAGE_SIZE));
  watching ??= onChanged((path) => early.delete(path)).catch(() => () => undefined);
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
