// The state one project view keeps of its project, loaded and refreshed here.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  getAutoSavepointEnabled, getAutoSavepointIntervalMinutes, getCloudBackupProgress, getCloudLastSaved, getHistory,
  getPluginPanels, getRequireSavepointNote, getSavepointMarks,
  HISTORY_PAGE_SIZE, FILE_SEARCH_PAGE_SIZE, rescanProject, searchHistoryByFile, setSavepointMark,
} from '../../commands';
import { onChanged, onCloudBackupProgress } from '../../commands/events';
import type {
  ChangeEntry, CloudBackupProgress, HistoryPosition, PluginPanel, RecentOperation, RemoteInfo, SavepointInfo, SavepointMark,
} from '../../commands/types';
import { SETTINGS_UPDATED_DOM_EVENT } from '../../foundation/broadcasts';
import { DEFAULT_AUTO_SAVEPOINT_INTERVAL } from '../../commands';
import { createRefreshLoop } from './refreshLoop';
import { answeredInOrder, answersAll, peekFirstReads, startProjectReads, takeFirstReads, type ProjectReads, type ReadValues } from './projectReads';

export const LIT_MS = 3200;
export const CLOUD_LAST_MS = 60_000;
export const FILE_SEARCH_DELAY_MS = 300;

export interface FileSearch {
  query: string;
  entries: SavepointInfo[];
  next: string | null;
  loading: boolean;
}

export interface ProjectDataDeps {
  report: (failure: unknown) => void;
  clearNotice: () => void;
  setSelectedHash: (hash: string | null) => void;
  setDrawerOpen: (open: boolean) => void;
}

function mergeByHash(loaded: SavepointInfo[], page: SavepointInfo[]): SavepointInfo[] {
  const known = new Set(loaded.map((sp) => sp.hash));
  return [...loaded, ...page.filter((sp) => !known.has(sp.hash))];
}

/** Whether a progress record tells of an upload that still runs. */
export function isRunningUpload(record: CloudBackupProgress): boolean {
  return record.direction === 'upload' && !record.finished && record.phase !== '';
}

export function useProjectData(projectPath: string, file: string, deps: ProjectDataDeps) {
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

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
        const apply = async <K extends keyof ReadValues>(key: K, use: (value: ReadValues[K]) => void): Promise<boolean> => {
          if (Object.hasOwn(skip, key)) return true;
          const value = (await reads[key]) as ReadValues[K];
          if (!alive.current) return false;
          use(value);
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
    [projectPath, setHistory],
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
  }, [projectPath, setHistory]);

  const loadMoreHistory = useCallback(async () => {
    setLoadingMoreHistory(true);
    try {
      await readMore();
    } catch (failure) {
      depsRef.current.report(failure);
    } finally {
      if (alive.current) setLoadingMoreHistory(false);
    }
  }, [readMore]);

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
    [readMore],
  );

  // View settings: every reading is independent; a stale one is dropped.
  const [panels, setPanels] = useState<PluginPanel[]>([]);
  const [autoSavepointEnabled, setAutoSavepointEnabled] = useState(false);
  const [requireSavepointNote, setRequireSavepointNote] = useState(true);
  const [autoSavepointMinutes, setAutoSavepointMinutes] = useState(DEFAULT_AUTO_SAVEPOINT_INTERVAL);
  const settingsGen = useRef(0);
  const loadSettings = useCallback(() => {
    const gen = ++settingsGen.current;
    const read = <T,>(p: Promise<T>, apply: (v: T) => void) =>
      p.then(
        (v) => {
          if (alive.current && gen === settingsGen.current) apply(v);
        },
        (failure) => {
          if (alive.current && gen === settingsGen.current) depsRef.current.report(failure);
        },
      );
    void read(getPluginPanels(), (v) => setPanels(Array.isArray(v) ? v : []));
    void read(getAutoSavepointEnabled(projectPath), (v) => setAutoSavepointEnabled(v === true));
    void read(getRequireSavepointNote(), (v) => setRequireSavepointNote(v !== false));
    void read(getAutoSavepointIntervalMinutes(), (v) => {
      if (typeof v === 'number' && v > 0) setAutoSavepointMinutes(v);
    });
  }, [projectPath]);

  const [cloudLast, setCloudLast] = useState<number | null>(null);
  const loadCloudLast = useCallback(() => {
    getCloudLastSaved(projectPath).then(
      (map) => {
        if (!alive.current) return;
        const best = Math.max(0, ...Object.values(map ?? {}).filter((v) => typeof v === 'number'));
        setCloudLast(best > 0 ? best : null);
      },
      () => alive.current && setCloudLast(null),
    );
  }, [projectPath]);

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

  // Marks: read once; a failure leaves the map empty.
  const [marks, setMarks] = useState<Record<string, SavepointMark>>({});
  const [markEditing, setMarkEditing] = useState<string | null>(null);
  useEffect(() => {
    getSavepointMarks(projectPath).then(
      (m) => alive.current && setMarks(m ?? {}),
      () => undefined,
    );
  }, [projectPath]);
  const onSaveMark = useCallback(
    async (hash: string, kind: SavepointMark['kind'], note: string) => {
      try {
        await setSavepointMark(projectPath, hash, kind, note);
        setMarks((prev) => {
          const next = { ...prev };
          if (!kind && note === '') delete next[hash];
          else next[hash] = { kind, note };
          return next;
        });
        setMarkEditing(null);
      } catch (failure) {
        depsRef.current.report(failure);
      }
    },
    [projectPath],
  );

  // Backing up: any upload of any project that still runs.
  const [backingUp, setBackingUp] = useState(false);
  useEffect(() => {
    const running = new Set<string>();
    const take = (record: CloudBackupProgress) => {
      if (isRunningUpload(record)) running.add(record.plugin_name);
      else running.delete(record.plugin_name);
      if (alive.current) setBackingUp(running.size > 0);
    };
    getCloudBackupProgress().then(
      (list) => (Array.isArray(list) ? list : []).forEach(take),
      () => undefined,
    );
    let unlisten: (() => void) | null = null;
    let gone = false;
    void onCloudBackupProgress(take).then((u) => (gone ? u() : (unlisten = u)));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // File search, 300 ms after the text last changed; restarts on a new newest save point.
  const newestHash = history[0]?.hash ?? null;
  const [fileSearch, setFileSearch] = useState<FileSearch | null>(null);
  const fileSearchRef = useRef<FileSearch | null>(null);
  fileSearchRef.current = fileSearch;
  const searchGen = useRef(0);
  useEffect(() => {
    const gen = ++searchGen.current;
    if (!file) {
      setFileSearch(null);
      return;
    }
    setFileSearch((prev) => ({ query: file, entries: prev && prev.query === file ? prev.entries : [], next: null, loading: true }));
    const timer = window.setTimeout(() => {
      searchHistoryByFile(projectPath, file, null, FILE_SEARCH_PAGE_SIZE).then(
        (page) => {
          if (alive.current && gen === searchGen.current) {
            setFileSearch({ query: file, entries: page.entries, next: page.next, loading: false });
          }
        },
        (failure) => {
          if (!alive.current || gen !== searchGen.current) return;
          setFileSearch({ query: file, entries: [], next: null, loading: false });
          depsRef.current.report(failure);
        },
      );
    }, FILE_SEARCH_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [projectPath, file, newestHash]);

  const loadMoreFileSearch = useCallback(async () => {
    const state = fileSearchRef.current;
    if (!state || !state.next) return;
    const { query, next } = state;
    setFileSearch({ ...state, loading: true });
    try {
      const page = await searchHistoryByFile(projectPath, query, next, FILE_SEARCH_PAGE_SIZE);
      setFileSearch((prev) =>
        prev && prev.query === query ? { query, entries: mergeByHash(prev.entries, page.entries), next: page.next, loading: false } : prev,
      );
    } catch (failure) {
      setFileSearch((prev) => (prev && prev.query === query ? { ...prev, loading: false } : prev));
      depsRef.current.report(failure);
    }
  }, [projectPath]);

  // A save point that newly appeared at the top is lit for a moment.
  const [litHash, setLitHash] = useState<string | null>(null);
  const seenNewest = useRef<string | null | undefined>(undefined);
  const litTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(litTimer.current), []);
  useEffect(() => {
    if (checking) return;
    if (seenNewest.current === undefined) {
      seenNewest.current = newestHash;
      return;
    }
    if (newestHash === seenNewest.current) return;
    seenNewest.current = newestHash;
    if (!newestHash) return;
    setLitHash(newestHash);
    window.clearTimeout(litTimer.current);
    litTimer.current = window.setTimeout(() => setLitHash(null), LIT_MS);
  }, [checking, newestHash]);

  return {
    historyLoaded, statusLoaded, changes, history, historyHasMore, loadingMoreHistory, position, checking, remoteInfo, recentOp, panels,
    autoSavepointEnabled, requireSavepointNote, autoSavepointMinutes, marks, markEditing, setMarkEditing, onSaveMark,
    fileSearch, loadMoreFileSearch, cloudLast, backingUp, litHash, refresh, loadMoreHistory, onRescan, selectSavepoint,
  };
}

export type ProjectData = ReturnType<typeof useProjectData>;
