// The one form every operation of a project view takes: mark the view busy
// (and, for one that records a save point, saving) so operations never
// overlap, run it, report a failure, and always clear the marks again.
import { useCallback, useRef, useState } from 'react';
import { useBusy } from '../../foundation/hooks';

export interface BusyOptions {
  /** The operation may record a save point, which the composer shows and can cancel. */
  saving?: boolean;
  /** What a failure does instead of being reported as it is. */
  onFailure?: (failure: unknown) => void | Promise<void>;
}

export function useProjectBusy(report: (failure: unknown) => void) {
  const reportRef = useRef(report);
  reportRef.current = report;
  // `busyRef` is read by the interval tick, which must see a start made in this same render.
  const { busy, busyRef, whileBusy } = useBusy();
  const [saving, setSaving] = useState(false);
  const [cancelling, setCancelling] = useState(false);

  const withBusy = useCallback(
    async (action: () => Promise<void>, { saving: records = false, onFailure }: BusyOptions = {}) => {
      if (records) setSaving(true);
      try {
        await whileBusy(async () => {
          try {
            await action();
          } catch (failure) {
            if (onFailure) await onFailure(failure);
            else reportRef.current(failure);
          }
        });
      } finally {
        if (records) {
          setSaving(false);
          setCancelling(false);
        }
      }
    },
    [whileBusy],
  );

  return { busy, busyRef, saving, cancelling, setCancelling, withBusy };
}
