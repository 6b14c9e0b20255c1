// The project's one undoable operation, shared with the views that start
// copies. A copy's own undo is offered only while the journal still holds that
// very copy, so an undo from any place withdraws every offer of it, and a later
// copy or a save point withdraws the offers of the earlier one.
import { createContext, useContext, useEffect, useRef } from 'react';
import { undoRecentOperation } from '../../commands';
import type { CopyOutcome, RecentOperation } from '../../commands/types';

export interface RecentOperationState {
  /** The journal as last read; undefined where no project view provides it. */
  recentOp: RecentOperation | null | undefined;
  /** The operation that the recent box's undo reverted last. */
  undone: RecentOperation | null;
  /** Reads the journal again (with the rest of the project's data). */
  refresh: () => void;
}

export const RecentOperationContext = createContext<RecentOperationState>({ recentOp: undefined, undone: null, refresh: () => undefined });

export const useRecentOperation = () => useContext(RecentOperationContext);

/** Whether the copy that gave these outcomes is the operation an undo would revert now. */
export function offersUndo(op: RecentOperation | null | undefined, outcomes: readonly CopyOutcome[]): boolean {
  const written = outcomes.filter((o) => o.undoable && o.outcome !== 'unchanged');
  if (written.length === 0) return false;
  if (op === undefined) return true;
  return op?.kind === 'copy' && written.every((o) => op.paths.includes(o.path));
}

/**
 * The undo of a copy whose result a view shows. `onUndone` runs after the
 * view's own `undo` and also when the recent box undoes that copy, so the
 * result reads as undone wherever the undo was made, instead of still telling
 * of the copy.
 */
export function useCopyUndo(projectPath: string, outcomes: readonly CopyOutcome[] | null, onUndone: () => void) {
  const recent = useRecentOperation();
  const seen = useRef(recent.undone);
  useEffect(() => {
    if (recent.undone === seen.current) return;
    seen.current = recent.undone;
    if (outcomes && recent.undone && offersUndo(recent.undone, outcomes)) onUndone();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- only a new undo counts, not a result that came after it
  }, [recent.undone]);
  const undo = async () => {
    await undoRecentOperation(projectPath);
    onUndone();
    recent.refresh();
  };
  return { recent, undo };
}
