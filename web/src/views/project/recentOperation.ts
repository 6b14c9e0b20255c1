// The project's one undoable operation, shared with the views that start
// copies. A copy's own undo is offered only while the journal still holds that
// very copy, so an undo from any place withdraws every offer of it, and a later
// copy or a save point withdraws the offers of the earlier one.
import { createContext, useContext, useEffect, useRef } from 'react';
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
 * Calls `onUndone` when the recent box undoes the copy that gave `outcomes`,
 * so that a copy's result shown elsewhere reads as undone, as after its own
 * Undo, instead of still telling of the copy.
 */
export function useUndoneElsewhere(recent: RecentOperationState, outcomes: readonly CopyOutcome[] | null, onUndone: () => void) {
  const seen = useRef(recent.undone);
  useEffect(() => {
    if (recent.undone === seen.current) return;
    seen.current = recent.undone;
    if (outcomes && recent.undone && offersUndo(recent.undone, outcomes)) onUndone();
    // Only a new undo counts, not a result that came after it.
  }, [recent.undone]);
}
