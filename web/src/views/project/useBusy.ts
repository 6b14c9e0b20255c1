// The one form every operation of a project view takes: mark the view busy
// (and, for one that records a save point, saving) so operations never
// overlap, run it, report a failure, and always clear the marks again.
import { useCallback, useRef, useState } from 'react';

export interface BusyOptions {
  /** The operation may record a save point, which the composer shows and can cancel. */
  saving?: boolean;
  /** What a failure does instead of being reported as it is. */
  onFailure?: (failure: unknown) => void | Promise<void>;
}

export function useBusy(report: (failure: unknown) => void) {
  const reportRef = useRef(report);
  reportRef.current = report;
  const [busy, setBusyState] = useState(false);
  // Read by the interval tick, which must see a start made in this same render.
  const busyRef = useRef(false);
  const setBusy = useCallback((v: boolean) => {
    busyRef.current = v;
    setBusyState(v);
  }, []);
  const [saving, setSaving] = useState(false);
  const [cancelling, setCancelling] = useState(false);

  const withBusy = useCallback(
    async (action: () => Promise<void>, { saving: records = false, onFailure }: BusyOptions = {}) => {
      setBusy(true);
      if (records) setSaving(true);
      try {
        await action();
      } catch (failure) {
        if (onFailure) await onFailure(failure);
        else reportRef.current(failure);
      } finally {
        setBusy(false);
        if (records) {
          setSaving(false);
          setCancelling(false);
        }
      }
    },
    [setBusy],
  );

  return { busy, busyRef, saving, cancelling, setCancelling, withBusy };
}
