// The folder window's two kinds of work and what they tell. Maintenance of the
// folder's own history runs alone; each cloud target runs its own work beside
// the other targets', never beside maintenance. Every piece of work ends by
// reading the targets again, since any of them may have changed what they show.
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { PluginInfo } from '../../commands/types';
import { useBusy, type BusyRun } from '../../foundation/hooks';
import { failureText, isAuthorizationCancelled, toNotice, type Notice } from '../../notices/describeError';

/** Text returned by a piece of work; null shows nothing. */
export type Outcome = string | null;

export const displayName = (p: PluginInfo) => p.display_name || p.name;

export function useFolderWork(loadTargets: () => Promise<void>, setNotice: (notice: Notice | null) => void) {
  const { t } = useTranslation();
  const { busy, busyRef, whileBusy } = useBusy();
  const [running, setRunning] = useState<Set<string>>(new Set());
  const runningRef = useRef(new Set<string>());
  const [status, setStatus] = useState<string | null>(null);
  const [info, setInfo] = useState<Record<string, string | null>>({});

  // A failure that only informs is told where the work was asked for.
  const show = (failure: unknown, target?: PluginInfo) => {
    if (isAuthorizationCancelled(failure)) return;
    const n = toNotice(failureText(failure), t);
    if (n.level === 'info') {
      if (target) setInfo((m) => ({ ...m, [target.name]: n.message }));
      else setStatus(n.message);
    } else setNotice(target ? { level: n.level, message: `${displayName(target)}: ${n.message}` } : n);
  };

  const maintenanceIdle = () => !busyRef.current && runningRef.current.size === 0;
  const runMaintenance = async <T>(work: () => Promise<T>, run?: BusyRun): Promise<T | undefined> => {
    setStatus(null);
    setNotice(null);
    try {
      return await whileBusy(work, run);
    } catch (f) {
      show(f);
      return undefined;
    }
  };
  /** `work` runs once nothing else does; what it throws is shown, what it returns is the status line. */
  const maintenance = async (work: () => Promise<Outcome>) => {
    if (!maintenanceIdle()) return;
    const text = await runMaintenance(work);
    if (text) setStatus(text);
    void loadTargets();
  };
  /** The work after which the window closes: it stays held off once the work succeeded, and reads nothing again. */
  const closingMaintenance = (work: () => Promise<void>) => runMaintenance(work, { keepOnSuccess: true });

  const targetAction = async (p: PluginInfo, work: () => Promise<Outcome>) => {
    if (busyRef.current || runningRef.current.has(p.name)) return;
    runningRef.current.add(p.name);
    setRunning(new Set(runningRef.current));
    setInfo((m) => ({ ...m, [p.name]: null }));
    setNotice(null);
    try {
      const text = await work();
      if (text) setInfo((m) => ({ ...m, [p.name]: text }));
    } catch (f) {
      show(f, p);
    } finally {
      runningRef.current.delete(p.name);
      setRunning(new Set(runningRef.current));
      void loadTargets();
    }
  };

  return { busy, running, status, info, maintenanceIdle, maintenance, closingMaintenance, targetAction };
}

export type FolderWork = ReturnType<typeof useFolderWork>;
