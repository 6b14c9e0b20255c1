// A file's history, read in pages of 20; answers for an earlier file are dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { getFileHistory } from '../../commands';
import type { FileHistoryEntry } from '../../commands/types';
import { describeError, failureText } from '../../notices/describeError';

export function useFileHistory(projectPath: string, path: string, setError: (text: string) => void) {
  const [entries, setEntries] = useState<FileHistoryEntry[]>([]);
  const [next, setNext] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const historyGen = useRef(0);
  const failed = useRef(setError);
  failed.current = setError;

  const readPage = useCallback(
    async (after: string | null) => {
      const gen = historyGen.current;
      setLoading(true);
      try {
        const page = await getFileHistory(projectPath, path, after);
        if (gen !== historyGen.current) return;
        setEntries((prev) => (after === null ? page.entries : [...prev, ...page.entries]));
        setNext(page.next);
        setLoaded(true);
      } catch (failure) {
        if (gen === historyGen.current) failed.current(describeError(failureText(failure)));
      } finally {
        if (gen === historyGen.current) setLoading(false);
      }
    },
    [projectPath, path],
  );

  useEffect(() => {
    historyGen.current += 1;
    setEntries([]);
    setNext(null);
    setLoaded(false);
    void readPage(null);
  }, [readPage]);

  return { entries, next, loading, loaded, readPage };
}
