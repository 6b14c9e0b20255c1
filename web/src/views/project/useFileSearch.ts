// The timeline's search by file name: 300 ms after the text last changed,
// again when a new save point becomes the newest, and paged on request.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { FILE_SEARCH_PAGE_SIZE, searchHistoryByFile } from '../../commands';
import type { SavepointInfo } from '../../commands/types';
import { mergeByHash } from './mergeByHash';

export const FILE_SEARCH_DELAY_MS = 300;

export interface FileSearch {
  query: string;
  entries: SavepointInfo[];
  next: string | null;
  loading: boolean;
}

export function useFileSearch(
  projectPath: string,
  file: string,
  newestHash: string | null,
  alive: RefObject<boolean>,
  report: RefObject<(failure: unknown) => void>,
) {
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
          report.current(failure);
        },
      );
    }, FILE_SEARCH_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [projectPath, file, newestHash, alive, report]);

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
      report.current(failure);
    }
  }, [projectPath, report]);

  return { fileSearch, loadMoreFileSearch };
}
