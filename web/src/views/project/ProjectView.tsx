import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { RegisteredProject } from '../../commands/types';
import { useNow } from '../../foundation/hooks';
import { STORAGE_KEYS, storedShowAuto, writeStored } from '../../foundation/storage';
import { dailyCounts } from '../../foundation/time';
import { catalogue } from '../../i18n';
import { NoticeBar } from '../../notices/NoticeBar';
import { InspectorColumn } from '../inspector/InspectorColumn';
import { isDebugEdition, useEdition } from '../main/edition';
import { ACTIVITY_DAYS } from '../timeline/ActivityBars';
import { buildTimeline, filterCount as countFilters, readTime, visibleHistory, type TimelineFilters } from '../timeline/pipeline';
import { TimelineColumn } from '../timeline/TimelineColumn';
import { useTimelineKeys } from '../timeline/useTimelineKeys';
import { ChangesColumn } from './ChangesColumn';
import { MoveDialog, RestoreAllDialog } from './dialogs';
import { displayMessage } from './displayMessage';
import { ProjectHero, StatusBar } from './ProjectHeader';
import { RecentOperationContext } from './recentOperation';
import { canSave as canSaveRule, useProjectActions } from './useProjectActions';
import { useProjectData } from './useProjectData';
import { useProjectToasts } from './useProjectToasts';

// The automatic message is recognised in both languages, whatever is shown.
export const AUTO_MESSAGES: ReadonlySet<string> = new Set([catalogue.ja['savepoint.autoMessage'], catalogue.en['savepoint.autoMessage']]);

export interface ProjectViewProps {
  project: RegisteredProject;
  isActive: boolean;
  onPendingChange: (path: string, count: number) => void;
}

export function ProjectView({ project, isActive, onPendingChange }: ProjectViewProps) {
  const { t, i18n } = useTranslation();
  const language = i18n.language;
  const now = useNow();
  const edition = useEdition();
  const toasts = useProjectToasts();
  const [selectedHash, setSelectedHash] = useState<string | null>(null);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [wide, setWide] = useState(false);
  const [focusFile, setFocusFile] = useState<{ path: string; at: number } | null>(null);
  const [query, setQuery] = useState('');
  const [filters, setFilters] = useState<TimelineFilters>(() => ({ from: '', to: '', file: '', showAuto: storedShowAuto(), markedOnly: false }));
  const [filtersOpen, setFiltersOpen] = useState(false);
  const [expandedRuns, setExpandedRuns] = useState<Set<string>>(() => new Set());
  const searchRef = useRef<HTMLInputElement>(null);
  const noteRef = useRef<HTMLTextAreaElement>(null);

  const file = filters.file.trim();
  const data = useProjectData(project.path, file, {
    report: toasts.report,
    clearNotice: toasts.clearNotice,
    setSelectedHash,
    setDrawerOpen,
  });
  const atLatest = data.position?.at_latest ?? true;
  const latestHash = data.history[0]?.hash ?? null;
  const actions = useProjectActions(project.path, {
    changes: data.changes,
    history: data.history,
    atLatest,
    recentOp: data.recentOp,
    autoSavepointEnabled: data.autoSavepointEnabled,
    autoSavepointMinutes: data.autoSavepointMinutes,
    requireSavepointNote: data.requireSavepointNote,
    refresh: data.refresh,
    report: toasts.report,
    flash: toasts.flash,
    flashQuiet: toasts.flashQuiet,
    setNotice: toasts.setNotice,
    setSelectedHash,
  });

  useEffect(() => onPendingChange(project.path, data.changes.length), [onPendingChange, project.path, data.changes.length]);

  const selected = data.history.find((sp) => sp.hash === selectedHash) ?? data.history[0] ?? null;
  const selectedIndex = selected ? data.history.indexOf(selected) : -1;
  const previous = selectedIndex >= 0 ? (data.history[selectedIndex + 1] ?? null) : null;

  const display = useCallback((message: string) => displayMessage(message, t), [t]);
  const currentHash = data.position?.current ?? null;
  const groups = useMemo(() => {
    const base = file ? (data.fileSearch?.entries ?? []) : data.history;
    const pinned = new Set<string>(Object.keys(data.marks));
    if (selected) pinned.add(selected.hash);
    if (currentHash) pinned.add(currentHash);
    return buildTimeline(base, {
      filters, query, marks: data.marks, display, autoMessages: AUTO_MESSAGES, pinned, expandedRuns, now, language,
    });
  }, [file, data.fileSearch, data.history, data.marks, selected, currentHash, filters, query, display, expandedRuns, now, language]);
  const visible = useMemo(() => visibleHistory(groups), [groups]);
  const filterCount = countFilters(filters);
  const filtersActive = filterCount > 0 || query.trim() !== '';

  const onTimelineKey = useTimelineKeys({
    isActive,
    drawerOpen,
    setDrawerOpen,
    searchRef,
    visibleHistory: visible,
    currentHash: selected?.hash ?? null,
    setSelectedHash,
  });

  const activity = useMemo(
    () => dailyCounts(data.history.flatMap((sp) => readTime(sp.timestamp)?.getTime() ?? []), now, ACTIVITY_DAYS),
    [data.history, now],
  );

  const canSave = canSaveRule(actions.busy, atLatest, data.requireSavepointNote, actions.note);
  const updateFilters = useCallback((patch: Partial<TimelineFilters>) => setFilters((f) => ({ ...f, ...patch })), []);
  const toggleShowAuto = useCallback(() => {
    setFilters((f) => {
      writeStored(STORAGE_KEYS.historyShowAuto, f.showAuto ? '0' : '1');
      return { ...f, showAuto: !f.showAuto };
    });
    setExpandedRuns(new Set());
  }, []);

  const sheetClass = ['sheet'];
  if (wide) sheetClass.push('wide');
  if (drawerOpen) sheetClass.push('drawer-open');

  const { recentOp, refresh } = data;
  const recentOperation = useMemo(() => ({ recentOp, undone: actions.undone, refresh: () => void refresh() }), [recentOp, actions.undone, refresh]);

  return (
    <div className="project-view" data-project-path={project.path} hidden={!isActive}>
      <ProjectHero
        project={project}
        history={data.history}
        historyLoaded={data.historyLoaded}
        historyHasMore={data.historyHasMore}
        changesCount={data.changes.length}
        statusLoaded={data.statusLoaded}
        remoteInfo={data.remoteInfo}
        debug={isDebugEdition(edition)}
        busy={actions.busy}
        now={now}
        language={language}
        activity={activity}
        onSyncRemote={() => void actions.onSyncRemote()}
      />
      <div className={sheetClass.join(' ')}>
        <ChangesColumn
          language={language}
          now={now}
          project={project}
          busy={actions.busy}
          checking={data.checking}
          statusLoaded={data.statusLoaded}
          changes={data.changes}
          atLatest={atLatest}
          latestHash={latestHash}
          recentOp={data.recentOp}
          restoreNote={actions.restoreNote}
          note={actions.note}
          requireSavepointNote={data.requireSavepointNote}
          saving={actions.saving}
          cancelling={actions.cancelling}
          canSave={canSave}
          noteRef={noteRef}
          savepointLabel={actions.savepointLabel}
          onRescan={() => void data.onRescan()}
          onRestore={actions.onRestore}
          onUndoRecent={() => void actions.onUndoRecent()}
          onConfirmRestore={() => void actions.onConfirmRestore()}
          setRestoreNote={actions.setRestoreNote}
          setNote={actions.setNote}
          onExcludeFile={(path) => void actions.onExcludeFile(path)}
          setFocusFile={setFocusFile}
          setDrawerOpen={setDrawerOpen}
          onSave={() => void actions.onSave()}
          onCancelSave={() => void actions.onCancelSave()}
          report={toasts.report}
        />
        <TimelineColumn
          language={language}
          history={data.history}
          historyLoaded={data.historyLoaded}
          historyHasMore={data.historyHasMore}
          query={query}
          setQuery={setQuery}
          searchRef={searchRef}
          filtersOpen={filtersOpen}
          setFiltersOpen={setFiltersOpen}
          filterCount={filterCount}
          filters={filters}
          updateFilters={updateFilters}
          toggleShowAuto={toggleShowAuto}
          setExpandedRuns={setExpandedRuns}
          changes={data.changes}
          filtersActive={filtersActive}
          noteRef={noteRef}
          groups={groups}
          fileActive={file !== ''}
          fileSearch={data.fileSearch}
          selected={selected}
          position={data.position}
          litHash={data.litHash}
          autoMessages={AUTO_MESSAGES}
          marks={data.marks}
          busy={actions.busy}
          atLatest={atLatest}
          markEditing={data.markEditing}
          setMarkEditing={data.setMarkEditing}
          onSaveMark={(hash, kind, note) => void data.onSaveMark(hash, kind, note)}
          selectSavepoint={(hash) => void data.selectSavepoint(hash)}
          onRestore={actions.onRestore}
          loadMoreFileSearch={() => void data.loadMoreFileSearch()}
          loadingMoreHistory={data.loadingMoreHistory}
          loadMoreHistory={() => void data.loadMoreHistory()}
          onTimelineKey={onTimelineKey}
        />
        <div className="drawer-backdrop" onClick={() => setDrawerOpen(false)} />
        <RecentOperationContext.Provider value={recentOperation}>
        <InspectorColumn
          project={project}
          selected={selected}
          loading={!data.historyLoaded}
          previous={previous}
          position={data.position}
          busy={actions.busy}
          panels={data.panels}
          now={now}
          focusFile={focusFile}
          latestHash={latestHash}
          onWideChange={setWide}
          onRestore={actions.onRestore}
          onRestoreAll={(hash) => void actions.onRestoreAll(hash)}
          onClose={() => setDrawerOpen(false)}
        />
        </RecentOperationContext.Provider>
      </div>
      <StatusBar
        projectPath={project.path}
        checking={data.checking}
        atLatest={data.position ? atLatest : null}
        autoSavepointEnabled={data.autoSavepointEnabled}
        autoSavepointMinutes={data.autoSavepointMinutes}
        backingUp={data.backingUp}
        cloudLast={data.cloudLast}
        now={now}
        language={language}
      />
      {actions.pendingMove && (
        <MoveDialog
          atLatest={atLatest}
          onCancel={() => actions.setPendingMove(null)}
          onDiscard={() => void actions.moveTo(actions.pendingMove as string, true)}
          onMerge={() => void actions.onMergeMove(actions.pendingMove as string)}
          onSaveThenMove={() => void actions.onSaveThenMove(actions.pendingMove as string)}
        />
      )}
      {actions.restorePlan && (
        <RestoreAllDialog
          plan={actions.restorePlan.plan}
          label={actions.savepointLabel(actions.restorePlan.hash)}
          onCancel={() => actions.setRestorePlan(null)}
          onRun={(saveFirst) => void actions.runRestoreAll((actions.restorePlan as { hash: string }).hash, saveFirst)}
        />
      )}
      {isActive && toasts.toast && (
        <div className="toast" role="status">
          {toasts.toast}
        </div>
      )}
      {isActive && toasts.quietToast && (
        <div className="toast quiet" role="status">
          {toasts.quietToast}
        </div>
      )}
      {isActive && <NoticeBar notice={toasts.notice} onClose={toasts.clearNotice} />}
    </div>
  );
}
