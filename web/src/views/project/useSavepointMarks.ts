// The project's marks on save points: read once (a failure leaves the map
// empty), and written one at a time from the mark editor.
import { useCallback, useEffect, useState, type RefObject } from 'react';
import { getSavepointMarks, setSavepointMark } from '../../commands';
import type { SavepointMark } from '../../commands/types';

export function useSavepointMarks(projectPath: string, alive: RefObject<boolean>, report: RefObject<(failure: unknown) => void>) {
  const [marks, setMarks] = useState<Record<string, SavepointMark>>({});
  const [markEditing, setMarkEditing] = useState<string | null>(null);
  useEffect(() => {
    getSavepointMarks(projectPath).then(
      (m) => alive.current && setMarks(m ?? {}),
      () => undefined,
    );
  }, [projectPath, alive]);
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
        report.current(failure);
      }
    },
    [projectPath, report],
  );
  return { marks, markEditing, setMarkEditing, onSaveMark };
}
