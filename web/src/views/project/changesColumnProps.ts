import type { RefObject } from 'react';
import type { ChangeEntry, RecentOperation } from '../../commands/types';
import type { FailurePlace } from '../../notices/describeError';

export interface ChangesColumnProps {
  language: string;
  now: number;
  project: { name: string; path: string };
  busy: boolean;
  checking: boolean;
  /** The first status has arrived. */
  statusLoaded: boolean;
  changes: ChangeEntry[];
  atLatest: boolean;
  latestHash: string | null;
  recentOp: RecentOperation | null;
  restoreNote: string;
  note: string;
  requireSavepointNote: boolean;
  saving: boolean;
  cancelling: boolean;
  canSave: boolean;
  noteRef: RefObject<HTMLTextAreaElement | null>;
  savepointLabel: (hash: string) => string;
  onRescan: () => void;
  onRestore: (hash: string) => void;
  onUndoRecent: () => void;
  onConfirmRestore: () => void;
  setRestoreNote: (v: string) => void;
  setNote: (v: string) => void;
  onExcludeFile: (path: string) => void;
  setFocusFile: (f: { path: string; at: number }) => void;
  setDrawerOpen: (open: boolean) => void;
  onSave: () => void;
  onCancelSave: () => void;
  report: (failure: unknown, place?: FailurePlace) => void;
}
