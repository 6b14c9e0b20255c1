// The interval save point: a tick reads the current settings; it marks the
// view busy before its first command, so ticks and saves never overlap.
import { useCallback, useEffect, type RefObject } from 'react';
import { createSavepoint, getPosition, getStatus } from '../../commands';
import { t } from '../../i18n';
import { failureText } from '../../notices/describeError';
import type { ActionDeps } from './useProjectActions';
import type { BusyOptions } from './useProjectBusy';

/** Only a lack of disk space is worth telling about when an automatic save point fails. */
export function reportsIntervalFailure(text: string): boolean {
  return text.startsWith('insufficientDiskSpace::') || text.startsWith('recordingSpaceUnavailable::');
}

export function useIntervalSavepoint(
  projectPath: string,
  d: RefObject<ActionDeps>,
  busyRef: RefObject<boolean>,
  withBusy: (action: () => Promise<void>, options?: BusyOptions) => Promise<void>,
): void {
  const tick = useCallback(async () => {
    const now = d.current;
    if (!now.autoSavepointEnabled || busyRef.current || now.recentOp?.kind === 'restore') return;
    await withBusy(
      async () => {
        const pos = await getPosition(projectPath);
        if (!pos.at_latest) return;
        const status = await getStatus(projectPath);
        if (!status.length) return;
        await createSavepoint(projectPath, t('savepoint.autoMessage'));
        await d.current.refresh();
        d.current.flashQuiet(t('savepoint.autoCreated'));
      },
      {
        onFailure: (failure) => {
          if (reportsIntervalFailure(failureText(failure))) d.current.report(failure);
        },
      },
    );
  }, [projectPath, d, busyRef, withBusy]);
  const minutes = d.current.autoSavepointMinutes;
  useEffect(() => {
    const timer = window.setInterval(() => void tick(), minutes * 60_000);
    return () => window.clearInterval(timer);
  }, [tick, minutes]);
}
