// The start-up restore of the projects that were open when the app last ran.
import { getActiveProject, getHistoryDeletionWarnings, getOpenProjects, registerProject } from '../../commands';
import type { RegisteredProject } from '../../commands/types';
import { describeError, failureText, type Notice } from '../../notices/describeError';
import { firstHistoryRead, startFirstReads } from '../project/projectReads';

export interface RestoreOutcome {
  projects: RegisteredProject[];
  active: string | null;
}

/**
 * Registers the stored projects again, in order. A folder whose history
 * deletion needs attention is reported and skipped; a missing engine ends the
 * loop (every later folder would fail the same way); other failures skip
 * the folder quietly. Failures of the three reads end the whole sequence.
 *
 * The three reads depend on nothing the registrations change, so they start
 * together; their answers are taken in order. The registrations stay one
 * after another: each one stores the open folders, whose order is the tabs'.
 */
async function restoreOpenProjects(notify: (notice: Notice) => void): Promise<RestoreOutcome> {
  const warningsRead = getHistoryDeletionWarnings();
  const pathsRead = getOpenProjects();
  const activeRead = getActiveProject();
  // Only the first failure in order is the sequence's; the others are not left unhandled.
  pathsRead.catch(() => undefined);
  activeRead.catch(() => undefined);
  const warnings = await warningsRead;
  if (warnings.length) notify({ level: 'warning', message: warnings.map((w) => describeError(w)).join('\n\n') });
  const paths = await pathsRead;
  const projects: RegisteredProject[] = [];
  for (const path of paths) {
    try {
      const project = await registerProject(path);
      startFirstReads(project.path);
      projects.push(project);
    } catch (failure) {
      const text = failureText(failure);
      if (text.startsWith('historyDeleteRecoveryRequired::')) notify({ level: 'warning', message: describeError(text) });
      else if (text.startsWith('zarnNotFound::')) {
        notify({ level: 'error', message: describeError(text) });
        break;
      }
    }
  }
  const stored = await activeRead;
  const active = projects.some((p) => p.path === stored) ? stored : (projects[0]?.path ?? null);
  // The window keeps its loading state until the shown folder's history is
  // in: drawing the project's own loading state first, then its answers,
  // costs the page a whole render and layout more.
  if (active !== null) await firstHistoryRead(active);
  return { projects, active };
}

// The restore's reads are the first calls of the main window: they start
// while the page still draws its first frame, and the window takes the
// outcome over when it mounts. Notices raised before then wait for it.
let started: Promise<RestoreOutcome> | null = null;
let notify: ((notice: Notice) => void) | null = null;
const waiting: Notice[] = [];

/** Starts the restore once per window; later calls return the same run. */
export function beginRestore(): Promise<RestoreOutcome> {
  if (!started) {
    started = restoreOpenProjects((notice) => (notify ? notify(notice) : waiting.push(notice)));
    // The window that follows it handles a failure; until then it is not unhandled.
    started.catch(() => undefined);
  }
  return started;
}

/** The window's side: its notices from now on (and those raised before), and the outcome. */
export function followRestore(onNotice: (notice: Notice) => void): Promise<RestoreOutcome> {
  notify = onNotice;
  for (const notice of waiting.splice(0)) onNotice(notice);
  return beginRestore();
}
