// The state one project view keeps of its project, loaded and refreshed here.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { getHistory, HISTORY_PAGE_SIZE, rescanProject } from '../../commands';
import { onChanged } from '../../commands/events';
import type { ChangeEntry, HistoryPosition, RecentOperation, RemoteInfo, SavepointInfo } from '../../commands/types';
import { SETTINGS_UPDATED_DOM_EVENT } from '../../foundation/broadcasts';
import { useAlive } from '../../foundation/hooks';
import { mergeByHash } from './mergeByHash';
import { answeredInOrder, answersAll, peekFirstReads, startProjectReads, takeFirstReads, type ProjectReads, type ReadValues } from './projectReads';
import { createRefreshLoop } from './refreshLoop';
import { useBackingUp } from './useBackingUp';
import { useFileSearch } from './useFileSearch';
import { useLitHash } from './useLitHash';
import { useSavepointMarks } from './useSavepointMarks';
import { CLOUD_LAST_MS, useViewSettings } from './useViewSettings';

export type { FileSearch } from './useFileSearch';

export interface ProjectDataDeps {
  report: (failure: unknown) => void;
  clearNotice: () => void;
  setSelectedHash: (hash: string | null) => void;
  setDrawerOpen: (open: boolean) => void;
}

export function useProjectData(projectPath: string, file: string, deps: ProjectDataDeps) {
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const report = useRef((failure: unknown) => depsRef.current.report(failure));
  const alive = useAlive();

  // A view drawn after its first answers arrived starts from them; its first
  // pass then applies only the rest.
  const first = useRef<{ reads: ProjectReads; taken: Partial<ReadValues> } | null | undefined>(undefined);
  if (first.current === undefined) {
    const reads = peekFirstReads(projectPath, HISTORY_PAGE_SIZE);
    first.current = reads ? { reads, taken: answeredInOrder(reads) } : null;
  }
  const taken = first.current?.taken ?? {};

  const [history, setHistoryState] = useState<SavepointInfo[]>(() => taken.history ?? []);
  const historyRef = useRef<SavepointInfo[]>(taken.history ?? []);
  const reloadSize = useRef(Math.max(HISTORY_PAGE_SIZE, taken.history?.length ?? 0));
  const setHistory = useCallback((list: SavepointInfo[]) => {
    historyRef.current = list;
    reloadSize.current = Math.max(HISTORY_PAGE_SIZE, list.length);
    setHistoryState(list);
  }, []);
  const [historyHasMore, setHistoryHasMore] = useState(() => (taken.history?.length ?? 0) >= HISTORY_PAGE_SIZE);
  const [loadingMoreHistory, setLoadingMoreHistory] = useState(false);
  const [position, setPosition] = useState<HistoryPosition | null>(() => taken.position ?? null);
  const [changes, setChanges] = useState<ChangeEntry[]>(() => taken.status ?? []);
  const [remoteInfo, setRemoteInfo] = useState<RemoteInfo | null>(() => taken.remote ?? null);
  const [recentOp, setRecentOp] = useState<RecentOperation | null>(() => taken.recent ?? null);
  const [checking, setChecking] = useState(() => !answersAll(taken));
  // Until the first answers, the view shows that it is loading rather than an empty project.
  const [historyLoaded, setHistoryLoaded] = useState(() => Object.hasOwn(taken, 'history'));
  const [statusLoaded, setStatusLoaded] = useState(() => Object.hasOwn(taken, 'status'));

  const refresh = useMemo(
    () =>
      createRefreshLoop(async () => {
        const limit = reloadSize.current;
        const reads = takeFirstReads(projectPath, limit) ?? startProjectReads(projectPath, limit);
        // What the view started from is not applied again.
        const skip = first.current?.reads === reads ? first.current.taken : {};
        first.current = null;
        const apply = async <K extends keyof ReadValues>(key: K, put: (value: ReadValues[K]) => void): Promise<boolean> => {
          if (Object.hasOwn(skip, key)) return true;
          const value = (await reads[key]) as ReadValues[K];
          if (!alive.current) return false;
          put(value);
          return true;
        };
        try {
          const applied =
            (await apply('history', (list) => {
              setHistory(list);
              setHistoryHasMore(list.length >= limit);
              setHistoryLoaded(true);
            })) &&
            (await apply('position', setPosition)) &&
            (await apply('remote', setRemoteInfo)) &&
            (await apply('status', (status) => {
              setChanges(status);
              setStatusLoaded(true);
            })) &&
            (await apply('recent', setRecentOp));
          if (applied) depsRef.current.clearNotice();
        } catch (failure) {
          if (alive.current) depsRef.current.report(failure);
        } finally {
          if (alive.current) setChecking(false);
        }
      }),
    [projectPath, setHistory, alive],
  );

  const onRescan = useCallback(async () => {
    setChecking(true);
    try {
      await rescanProject(projectPath);
    } catch (failure) {
      depsRef.current.report(failure);
    }
    await refresh();
  }, [projectPath, refresh]);

  // Paging: one page of 100 older entries, merged by hash.
  const readMore = useCallback(async (): Promise<number> => {
    const loaded = historyRef.current;
    const last = loaded.length ? loaded[loaded.length - 1].hash : null;
    const page = await getHistory(projectPath, last, HISTORY_PAGE_SIZE);
    if (!alive.current) return page.length;
    setHistory(mergeByHash(historyRef.current, page));
    setHistoryHasMore(page.length >= HISTORY_PAGE_SIZE);
    return page.length;
  }, [projectPath, setHistory, alive]);

  const loadMoreHistory = useCallback(async () => {
    setLoadingMoreHistory(true);
    try {
      await readMore();
    } catch (failure) {
      depsRef.current.report(failure);
    } finally {
      if (alive.current) setLoadingMoreHistory(false);
    }
  }, [readMore, alive]);

  const selectSavepoint = useCallback(
    async (hash: string) => {
      try {
        while (!historyRef.current.some((sp) => sp.hash === hash)) {
          const n = await readMore();
          if (n < HISTORY_PAGE_SIZE) break;
        }
      } catch (failure) {
        depsRef.current.report(failure);
        return;
      }
      if (!alive.current) return;
      depsRef.current.setSelectedHash(hash);
      depsRef.current.setDrawerOpen(true);
    },
    [readMore, alive],
  );

  const settings = useViewSettings(projectPath, alive, report);
  const { loadSettings, loadCloudLast } = settings;

  useEffect(() => {
    // A view that started from every first answer has nothing to check.
    if (!first.current || !answersAll(first.current.taken)) setChecking(true);
    void refresh();
    loadSettings();
    loadCloudLast();
    const cloudTimer = window.setInterval(loadCloudLast, CLOUD_LAST_MS);
    const onSettings = () => {
      void refresh();
      loadSettings();
      loadCloudLast();
    };
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, onSettings);
    let unlisten: (() => void) | null = null;
    let gone = false;
    void onChanged((path) => {
      if (path === projectPath) void refresh();
    }).then((u) => (gone ? u() : (unlisten = u)));
    return () => {
      gone = true;
      window.clearInterval(cloudTimer);
      window.removeEventListener(SETTINGS_UPDATED_DOM_EVENT, onSettings);
      unlisten?.();
    };
  }, [projectPath, refresh, loadSettings, loadCloudLast]);

  const marks = useSavepointMarks(projectPath, alive, report);
  const backingUp = useBackingUp(alive);
  const newestHash = history[0]?.hash ?? null;
  const search = useFileSearch(projectPath, file, newestHash, alive, report);
  const litHash = useLitHash(checking, newestHash);

  return {
    historyLoaded, statusLoaded, changes, history, historyHasMore, loadingMoreHistory, position, checking, remoteInfo, recentOp,
    panels: settings.panels, autoSavepointEnabled: settings.autoSavepointEnabled, requireSavepointNote: settings.requireSavepointNote,
    autoSavepointMinutes: settings.autoSavepointMinutes, ...marks, ...search, cloudLast: settings.cloudLast, backingUp, litHash, refresh,
    loadMoreHistory, onRescan, selectSavepoint,
  };
}

export type ProjectData = ReturnType<typeof useProjectData>;
