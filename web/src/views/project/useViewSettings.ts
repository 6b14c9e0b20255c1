// The settings a project view follows, and when its folder was last saved
// to the cloud. Every reading is independent; a stale one is dropped.
import { useCallback, useRef, useState, type RefObject } from 'react';
import {
  DEFAULT_AUTO_SAVEPOINT_INTERVAL, getAutoSavepointEnabled, getAutoSavepointIntervalMinutes, getCloudLastSaved, getPluginPanels,
  getRequireSavepointNote,
} from '../../commands';
import type { PluginPanel } from '../../commands/types';

export const CLOUD_LAST_MS = 60_000;

export function useViewSettings(projectPath: string, alive: RefObject<boolean>, report: RefObject<(failure: unknown) => void>) {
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
          if (alive.current && gen === settingsGen.current) report.current(failure);
        },
      );
    void read(getPluginPanels(), (v) => setPanels(Array.isArray(v) ? v : []));
    void read(getAutoSavepointEnabled(projectPath), (v) => setAutoSavepointEnabled(v === true));
    void read(getRequireSavepointNote(), (v) => setRequireSavepointNote(v !== false));
    void read(getAutoSavepointIntervalMinutes(), (v) => {
      if (typeof v === 'number' && v > 0) setAutoSavepointMinutes(v);
    });
  }, [projectPath, alive, report]);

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
  }, [projectPath, alive]);

  return { panels, autoSavepointEnabled, requireSavepointNote, autoSavepointMinutes, loadSettings, cloudLast, loadCloudLast };
}
