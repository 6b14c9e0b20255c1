// The main window's restore begins with three reads and the registration of
// the first stored folder, which it makes whatever the reads say. The page's
// main code takes about a tenth of a second to parse and run, so a small
// module of its own sends these calls as the page starts: their answers are
// in when the restore asks, and the new project's own reads go out before
// the first render instead of after it. The calls and their order are the
// restore's own; only the time they leave changes.
import { invokeCommand } from '../foundation/invoke';
import type { RootView } from '../foundation/rootView';
import { inShell } from '../foundation/shell';

const FIRST_READS = ['get_history_deletion_warnings', 'get_open_projects', 'get_active_project'] as const;
type FirstRead = (typeof FIRST_READS)[number];

const sent = new Map<FirstRead, Promise<unknown>>();
let firstRegistration: { path: string; answer: Promise<unknown> } | null = null;

// Handled by the call that takes it; a failure is not unhandled meanwhile.
function held<T>(answer: Promise<T>): Promise<T> {
  answer.catch(() => undefined);
  return answer;
}

export function sendFirstCalls(root: RootView): void {
  if (!inShell || root.view !== 'main') return;
  for (const command of FIRST_READS) sent.set(command, held(invokeCommand(command)));
  // Taken before the restore's own handler runs: this one was attached first.
  sent.get('get_open_projects')?.then(
    (paths) => {
      const path = Array.isArray(paths) ? paths[0] : undefined;
      if (typeof path === 'string') firstRegistration = { path, answer: held(invokeCommand('register_project', { path })) };
    },
    () => undefined,
  );
}

/** The early answer, to one caller only: a later call asks the shell again. */
export function takeFirstRead<T>(command: FirstRead): Promise<T> | undefined {
  const answer = sent.get(command);
  sent.delete(command);
  return answer as Promise<T> | undefined;
}

/** The first folder's early registration, to the first registration of that folder only. */
export function takeFirstRegistration<T>(path: string): Promise<T> | undefined {
  if (firstRegistration?.path !== path) return undefined;
  const { answer } = firstRegistration;
  firstRegistration = null;
  return answer as Promise<T>;
}
