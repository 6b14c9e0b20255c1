import { useEffect, useState, type RefObject } from 'react';
import { getCloudBackupProgress } from '../../commands';
import { onCloudBackupProgress } from '../../commands/events';
import type { CloudBackupProgress } from '../../commands/types';

/** Whether a progress record tells of an upload that still runs. */
export function isRunningUpload(record: CloudBackupProgress): boolean {
  return record.direction === 'upload' && !record.finished && record.phase !== '';
}

/** Whether any upload of any project still runs, from the progress so far and as it is reported. */
export function useBackingUp(alive: RefObject<boolean>): boolean {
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
  }, [alive]);
  return backingUp;
}
