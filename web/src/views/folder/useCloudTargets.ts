// The cloud targets as this folder sees them: each target's sign-in, the last
// time the folder was saved to it and its schedule. Read again whenever the
// settings or a target's connection change.
import { useCallback, useEffect, useRef, useState } from 'react';
import * as cmd from '../../commands';
import { onCloudConnectionChanged } from '../../commands/events';
import type { CloudScheduleView, PluginInfo } from '../../commands/types';
import { SETTINGS_UPDATED_DOM_EVENT } from '../../foundation/broadcasts';
import { readTargetStatus, type TargetStatus } from '../settings/targetStatus';
import { mergeLastSaved } from './schedule';

export function useCloudTargets(projectPath: string) {
  const [targets, setTargets] = useState<PluginInfo[] | null>(null);
  const [auth, setAuth] = useState<Record<string, TargetStatus | null>>({});
  const [lastSaved, setLastSaved] = useState<Record<string, number>>({});
  const [schedules, setSchedules] = useState<CloudScheduleView[]>([]);
  // Only the latest reading is drawn: an earlier one may answer after it.
  const loads = useRef(0);

  const loadTargets = useCallback(async () => {
    const mine = ++loads.current;
    const answer = await cmd.listBackupTargetPlugins().catch(() => null);
    const list = Array.isArray(answer) ? answer : [];
    if (mine !== loads.current) return;
    setTargets(list);
    const answers = await Promise.all(list.map((p) => readTargetStatus(p.name)));
    if (mine !== loads.current) return;
    setAuth(Object.fromEntries(list.map((p, i) => [p.name, answers[i]])));
    const stored = await cmd.getCloudLastSaved(projectPath).catch(() => ({}) as Record<string, number>);
    const history = await cmd.getBackupHistory(500).catch(() => []);
    if (mine !== loads.current) return;
    setLastSaved(mergeLastSaved(stored ?? {}, Array.isArray(history) ? history : [], projectPath));
  }, [projectPath]);

  useEffect(() => {
    // The counter itself: its value when the window goes is the one to move past.
    const readings = loads;
    cmd.getCloudBackupSchedule(projectPath).then((list) => setSchedules(Array.isArray(list) ? list : []), () => setSchedules([]));
    void loadTargets();
    const onSettings = () => void loadTargets();
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, onSettings);
    let gone = false;
    let remove: (() => void) | null = null;
    void onCloudConnectionChanged(() => void loadTargets()).then((u) => (gone ? u() : (remove = u)));
    return () => {
      gone = true;
      readings.current++;
      remove?.();
      window.removeEventListener(SETTINGS_UPDATED_DOM_EVENT, onSettings);
    };
  }, [projectPath, loadTargets]);

  const scheduleOf = (p: PluginInfo) => schedules.find((s) => s.plugin_name === p.name);
  return { targets, auth, lastSaved, schedules, setSchedules, scheduleOf, loadTargets };
}

export type CloudTargets = ReturnType<typeof useCloudTargets>;
