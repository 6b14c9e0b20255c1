// What a cloud target's card asks: a backup now, and a schedule switched on,
// off or stepped. Every upload opens the progress window first.
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import { cloudBackupWindowTitle } from '../../commands/titles';
import type { PluginInfo } from '../../commands/types';
import { confirmAction } from '../../foundation/confirm';
import { failureText } from '../../notices/describeError';
import { askBackupKeyPassphrase } from '../main/askBackupKeyPassphrase';
import { promptText } from '../main/PassphraseDialog';
import { confirmDeviceName } from '../settings/GeneralSettings';
import { conflictSlot, DEFAULT_INTERVAL, intervalLabel, LONGEST_INTERVAL, parseInterval, steppedInterval } from './schedule';
import type { CloudTargets } from './useCloudTargets';
import type { FolderWork } from './useFolderWork';

export function useTargetActions(
  projectPath: string,
  shortest: number,
  cloud: CloudTargets,
  work: FolderWork,
) {
  const { t } = useTranslation();
  const { schedules, setSchedules, scheduleOf } = cloud;

  // Another device's backup in the same slot is overwritten only when the user says so.
  const backupWithRetry = async (p: PluginInfo, passphrase: string, interval: number | null) => {
    await cmd.openCloudBackupProgress(cloudBackupWindowTitle());
    try {
      return await cmd.backupProjectToPlugin(projectPath, p.name, passphrase, null, interval);
    } catch (f) {
      const slot = conflictSlot(failureText(f));
      if (slot === null || !(await confirmAction(t('backup.cloudConflictPrompt')))) throw f;
      return cmd.backupProjectToPlugin(projectPath, p.name, passphrase, slot, interval);
    }
  };
  const backupNow = (p: PluginInfo) =>
    work.targetAction(p, async () => {
      if (!(await confirmDeviceName())) return null;
      const passphrase = await askBackupKeyPassphrase(t, true);
      if (passphrase === null) return null;
      const r = await backupWithRetry(p, passphrase, null);
      return t('backup.cloudDone', { uploaded: r.transferred_files, skipped: r.skipped_files });
    });
  const toggleSchedule = (p: PluginInfo) =>
    work.targetAction(p, async () => {
      const current = scheduleOf(p);
      if (current?.enabled) {
        if (!(await confirmAction(t('backup.cloudScheduleDisablePrompt')))) return null;
        await cmd.clearCloudBackupSchedule(projectPath, p.name);
        setSchedules((list) => list.filter((s) => s.plugin_name !== p.name));
        return t('backup.cloudScheduleDisabled');
      }
      if (!(await confirmDeviceName())) return null;
      const passphrase = await askBackupKeyPassphrase(t, true);
      if (passphrase === null) return null;
      const answer = await promptText(
        t('backup.cloudScheduleIntervalPrompt', { min: shortest, max: LONGEST_INTERVAL }),
        String(current?.interval_minutes ?? DEFAULT_INTERVAL),
        t('settings.backupKey.confirm'),
        t('settings.backupKey.cancel'),
      );
      if (answer === null || answer.trim() === '') return null;
      const interval = parseInterval(answer, shortest);
      if (typeof interval === 'string') throw interval;
      const first = await cmd.getHistory(projectPath, null, 1);
      if (!first?.length) await cmd.createSavepoint(projectPath, t('savepoint.initialMessage'));
      await backupWithRetry(p, passphrase, interval);
      const read = await cmd.getCloudBackupSchedule(projectPath).catch(() => null);
      const fresh = Array.isArray(read) ? read : schedules;
      setSchedules(fresh);
      const stored = fresh.find((s) => s.plugin_name === p.name)?.interval_minutes ?? interval;
      return t('backup.cloudScheduleEnabled', { interval: intervalLabel(stored, t) });
    });
  const step = (p: PluginInfo, by: number) =>
    work.targetAction(p, async () => {
      const current = scheduleOf(p)?.interval_minutes;
      const next = steppedInterval(current, by, shortest);
      if (next === (current ?? DEFAULT_INTERVAL)) return null;
      const passphrase = await askBackupKeyPassphrase(t, false);
      if (passphrase === null) return null;
      const view = await cmd.setCloudBackupSchedule(projectPath, p.name, passphrase, next);
      setSchedules((list) => [...list.filter((s) => s.plugin_name !== p.name), view]);
      return null;
    });
  return { backupNow, toggleSchedule, step };
}

export type TargetActions = ReturnType<typeof useTargetActions>;
