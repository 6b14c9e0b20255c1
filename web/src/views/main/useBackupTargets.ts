import { useEffect, useState } from 'react';
import { listBackupTargetPlugins } from '../../commands';
import type { PluginInfo } from '../../commands/types';
import { SETTINGS_UPDATED_DOM_EVENT } from '../../foundation/broadcasts';

/** The plugins a backup can be restored from, asked again whenever a setting changes. */
export function useBackupTargets(): PluginInfo[] {
  const [targets, setTargets] = useState<PluginInfo[]>([]);
  useEffect(() => {
    const load = () =>
      listBackupTargetPlugins().then(
        (list) => setTargets(Array.isArray(list) ? list : []),
        () => setTargets([]),
      );
    load();
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, load);
    return () => window.removeEventListener(SETTINGS_UPDATED_DOM_EVENT, load);
  }, []);
  return targets;
}
