// The operations of one project view that change its folder or history: the
// save point by hand and at an interval, exclusion, moving, restoring the
// whole folder, confirming and undoing. `busy` keeps them from overlapping.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  cancelSavepoint, createSavepoint, getProjectExcludedPatterns, planRestoreAll, restoreAllToLatest,
  restoreSavepoint, restoreSavepointMerge, setProjectExcludedPatterns, syncProjectWithRemote, undoRecentOperation,
} from '../../commands';
import type { ChangeEntry, RecentOperation, RestorePlan, SavepointInfo } from '../../commands/types';
import { confirmAction } from '../../foundation/confirm';
import { t } from '../../i18n';
import { describeError, failureText, type Notice } from '../../notices/describeError';
import { displayMessage } from './displayMessage';
import { useIntervalSavepoint } from './useIntervalSavepoint';
import { useProjectBusy } from './useProjectBusy';

export interface ActionDeps {
  changes: ChangeEntry[];
  history: SavepointInfo[];
  atLatest: boolean;
  recentOp: RecentOperation | null;
  autoSavepointEnabled: boolean;
  autoSavepointMinutes: number;
  requireSavepointNote: boolean;
  refresh: () => Promise<void>;
  report: (failure: unknown) => void;
  flash: (text: string) => void;
  flashQuiet: (text: string) => void;
  setNotice: (notice: Notice | null) => void;
  setSelectedHash: (hash: string | null) => void;
}

const isBlank = (text: string) => text.trim() === '';

export function canSave(busy: boolean, atLatest: boolean, requireNote: boolean, note: string): boolean {
  return !busy && atLatest && (!requireNote || !isBlank(note));
}

export function useProjectActions(projectPath: string, deps: ActionDeps) {
  const d = useRef(deps);
  d.current = deps;
  const [note, setNoteState] = useState('');
  const noteRef = useRef('');
  const setNote = useCallback((v: string) => {
    noteRef.current = v;
    setNoteState(v);
  }, []);
  const { busy, busyRef, saving, cancelling, setCancelling, withBusy } = useProjectBusy((failure) => d.current.report(failure));
  const [pendingMove, setPendingMove] = useState<string | null>(null);
  const [restorePlan, setRestorePlan] = useState<{ hash: string; plan: RestorePlan } | null>(null);
  const [restoreNote, setRestoreNote] = useState('');
  // What the recent box's undo reverted last: the views that showed that copy's result say it is undone.
  const [undone, setUndone] = useState<RecentOperation | null>(null);

  const savepointLabel = useCallback((hash: string) => {
    const sp = d.current.history.find((s) => s.hash === hash);
    const text = sp ? displayMessage(sp.message, t) : '';
    return text || hash.slice(0, 8);
  }, []);

  const warnSync = (warning: string, prefix?: string) => {
    const text = describeError(warning);
    d.current.setNotice({ level: 'warning', message: prefix ? `${prefix} ${text}` : text });
  };
  // A failed restore may have changed the folder part-way: show what is there now.
  const reportAndRefresh = async (failure: unknown) => {
    d.current.report(failure);
    await d.current.refresh();
  };
  // A cancelled save point may have left the history as it was before or not.
  const reportRefreshingCancelled = async (failure: unknown) => {
    d.current.report(failure);
    if (failureText(failure).startsWith('cancel')) await d.current.refresh();
  };

  const onSave = useCallback(async () => {
    const message = noteRef.current;
    if (d.current.requireSavepointNote && isBlank(message)) return;
    await withBusy(
      async () => {
        const made = await createSavepoint(projectPath, message);
        setNote('');
        d.current.setSelectedHash(null);
        await d.current.refresh();
        if (made.sync_warning) warnSync(made.sync_warning);
        else d.current.flash(t('savepoint.created'));
      },
      { saving: true, onFailure: reportRefreshingCancelled },
    );
  }, [projectPath, withBusy, setNote]);

  const onCancelSave = useCallback(async () => {
    setCancelling(true);
    try {
      await cancelSavepoint(projectPath);
    } catch (failure) {
      d.current.report(failure);
    }
  }, [projectPath, setCancelling]);

  useIntervalSavepoint(projectPath, d, busyRef, withBusy);

  const onExcludeFile = useCallback(
    async (path: string) => {
      if (!(await confirmAction(t('changes.confirmExclude', { path })))) return;
      await withBusy(async () => {
        const patterns = await getProjectExcludedPatterns(projectPath);
        if (!patterns.includes(path)) await setProjectExcludedPatterns(projectPath, [...patterns, path]);
        await d.current.refresh();
        d.current.flash(t('changes.excluded', { path }));
      });
    },
    [projectPath, withBusy],
  );

  const moveTo = useCallback(
    async (hash: string, discard: boolean) => {
      setPendingMove(null);
      await withBusy(async () => {
        await restoreSavepoint(projectPath, hash, discard);
        d.current.setSelectedHash(hash);
        await d.current.refresh();
        d.current.flash(t('restore.done'));
      });
    },
    [projectPath, withBusy],
  );

  const onRestore = useCallback(
    (hash: string) => {
      if (d.current.changes.length > 0) setPendingMove(hash);
      else void moveTo(hash, false);
    },
    [moveTo],
  );

  const onSaveThenMove = useCallback(
    async (hash: string) => {
      setPendingMove(null);
      await withBusy(
        async () => {
          const made = await createSavepoint(projectPath, noteRef.current.trim() || t('savepoint.beforeMoveMessage'));
          setNote('');
          await restoreSavepoint(projectPath, hash, false);
          d.current.setSelectedHash(hash);
          await d.current.refresh();
          if (made.sync_warning) warnSync(made.sync_warning, t('restore.done'));
          else d.current.flash(t('restore.done'));
        },
        { saving: true, onFailure: reportAndRefresh },
      );
    },
    [projectPath, withBusy, setNote],
  );

  const onMergeMove = useCallback(
    async (hash: string) => {
      setPendingMove(null);
      await withBusy(async () => {
        const result = await restoreSavepointMerge(projectPath, hash, t('moveDialog.conflictSuffix'));
        d.current.setSelectedHash(hash);
        await d.current.refresh();
        const parts = [t('restore.done')];
        if (result.merged.length) parts.push(t('moveDialog.mergedNotice', { count: result.merged.length }));
        if (result.conflicts.length) parts.push(t('moveDialog.conflictNotice', { count: result.conflicts.length }));
        const message = parts.join(' ');
        if (result.conflicts.length) d.current.setNotice({ level: 'warning', message });
        else d.current.flash(message);
      });
    },
    [projectPath, withBusy],
  );

  const needLatest = () => d.current.setNotice({ level: 'warning', message: t('restoreAll.needLatest') });

  const onRestoreAll = useCallback(
    async (hash: string) => {
      if (!d.current.atLatest) {
        needLatest();
        return;
      }
      await withBusy(async () => {
        const plan = await planRestoreAll(projectPath, hash);
        if (!plan.at_latest) needLatest();
        else if (plan.already_latest) d.current.flash(t('restoreAll.alreadyLatest'));
        else if (!plan.added.length && !plan.modified.length && !plan.deleted.length && !plan.unsaved.length) {
          d.current.flash(t('restoreAll.nothing'));
        } else setRestorePlan({ hash, plan });
      });
    },
    [projectPath, withBusy],
  );

  const runRestoreAll = useCallback(
    async (hash: string, saveFirst: boolean) => {
      setRestorePlan(null);
      await withBusy(
        async () => {
          if (saveFirst) {
            const made = await createSavepoint(projectPath, noteRef.current.trim() || t('restoreAll.beforeMessage'));
            setNote('');
            if (made.sync_warning) warnSync(made.sync_warning);
          }
          const summary = await restoreAllToLatest(projectPath, hash);
          await d.current.refresh();
          if (summary.added === 0 && summary.modified === 0 && summary.deleted === 0) d.current.flash(t('restoreAll.nothing'));
        },
        { saving: saveFirst, onFailure: reportAndRefresh },
      );
    },
    [projectPath, withBusy, setNote],
  );

  // A pending restore's note starts from the default text for its source.
  const pendingSource = deps.recentOp?.kind === 'restore' ? deps.recentOp.source_hash : null;
  useEffect(() => {
    if (pendingSource) setRestoreNote(t('restoreAll.defaultNote', { message: savepointLabel(pendingSource) }));
  }, [pendingSource, savepointLabel]);

  const onConfirmRestore = useCallback(async () => {
    const op = d.current.recentOp;
    if (!op || op.kind !== 'restore') return;
    const message = restoreNote.trim() || t('restoreAll.defaultNote', { message: savepointLabel(op.source_hash) });
    await withBusy(
      async () => {
        const made = await createSavepoint(projectPath, message);
        d.current.setSelectedHash(null);
        await d.current.refresh();
        if (made.sync_warning) warnSync(made.sync_warning);
        else d.current.flash(t('restoreAll.confirmed'));
      },
      { saving: true, onFailure: reportRefreshingCancelled },
    );
  }, [projectPath, restoreNote, savepointLabel, withBusy]);

  const onUndoRecent = useCallback(async () => {
    const op = d.current.recentOp;
    const question = op?.kind === 'restore' ? t('restoreAll.undoConfirm') : t('recent.undoConfirm');
    if (!(await confirmAction(question))) return;
    await withBusy(
      async () => {
        await undoRecentOperation(projectPath);
        setUndone(op ?? null);
        await d.current.refresh();
        d.current.flash(t('recent.undone'));
      },
      { onFailure: reportAndRefresh },
    );
  }, [projectPath, withBusy]);

  const onSyncRemote = useCallback(async () => {
    await withBusy(async () => {
      await syncProjectWithRemote(projectPath);
      await d.current.refresh();
      d.current.flash(t('syncRemote.done'));
    });
  }, [projectPath, withBusy]);

  return {
    note, setNote, busy, saving, cancelling, onSave, onCancelSave, pendingMove, setPendingMove, restorePlan,
    setRestorePlan, restoreNote, setRestoreNote, savepointLabel, onSyncRemote, onRestore, moveTo, onSaveThenMove,
    onMergeMove, onRestoreAll, runRestoreAll, onConfirmRestore, onUndoRecent, undone, onExcludeFile,
  };
}

export type ProjectActions = ReturnType<typeof useProjectActions>;
