// What the maintenance block asks of the folder's history: an encrypted local
// backup, a check, a clean-up and, behind two confirmations, its deletion.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import { pickArchiveDestination, showWarningMessage } from '../../commands/pickers';
import { lastPathSegment } from '../../commands/titles';
import { confirmAction } from '../../foundation/confirm';
import { closeCurrentWindow, inShell } from '../../foundation/shell';
import { describeError, type Notice } from '../../notices/describeError';
import { askBackupKeyPassphrase } from '../main/askBackupKeyPassphrase';
import { elapsedText, type LocalRunState } from '../main/LocalRun';
import { promptText } from '../main/PassphraseDialog';
import { codeMatches, historyDeletionCode } from '../settings/logic';
import { archiveName } from './schedule';
import type { FolderWork } from './useFolderWork';

export function useMaintenanceActions(projectPath: string, work: FolderWork, setNotice: (notice: Notice) => void) {
  const { t } = useTranslation();
  const [localRun, setLocalRun] = useState<LocalRunState | null>(null);
  const folder = lastPathSegment(projectPath);

  const localBackup = () =>
    work.maintenance(async () => {
      const nameId = await cmd.localBackupNameId(projectPath).catch(() => null);
      const dest = await pickArchiveDestination(archiveName(folder, nameId));
      if (!dest) return null;
      await cmd.checkLocalBackupDestination(projectPath, dest);
      const passphrase = await askBackupKeyPassphrase(t, true);
      if (passphrase === null) return null;
      const startedAt = Date.now();
      setLocalRun({ text: t('localRun.backup', { file: lastPathSegment(dest) }), startedAt, kind: 'backup', path: projectPath });
      try {
        const r = await cmd.backupProjectEncrypted(projectPath, dest, passphrase);
        const took = t('localRun.took', { time: elapsedText(Date.now() - startedAt) });
        return `${t('backup.encryptedDone', { count: r.encrypted_chunks, reused: r.reused_chunks })} ${t('settings.backupKey.activeId', { id: r.backup_id })} ${took}`;
      } finally {
        setLocalRun(null);
      }
    });
  const verify = () =>
    work.maintenance(async () => {
      await cmd.verifyRepository(projectPath);
      return t('verify.ok');
    });
  const gc = () =>
    work.maintenance(async () => {
      if (!(await confirmAction(t('gc.confirm')))) return null;
      await cmd.gcRepository(projectPath);
      return t('gc.done');
    });
  const deleteHistory = async () => {
    if (!work.maintenanceIdle()) return;
    if (!(await confirmAction(t('settings.deleteHistory.firstConfirm')))) return;
    const code = historyDeletionCode();
    const typed = await promptText(t('settings.deleteHistory.secondConfirm', { code }), '', t('settings.deleteHistory.action'), t('settings.deleteHistory.cancel'));
    if (typed === null) return;
    if (!codeMatches(typed, code)) {
      setNotice({ level: 'warning', message: t('settings.deleteHistory.mismatch') });
      return;
    }
    await work.closingMaintenance(async () => {
      const cleanupWarning = (await cmd.deleteProjectHistoryAndClose(projectPath))?.cleanupWarning ?? null;
      if (cleanupWarning) {
        const known = cleanupWarning.startsWith('historyDeleteRollbackFailed::') || cleanupWarning.startsWith('historyDeleteRecoveryRequired::');
        await showWarningMessage(known ? describeError(cleanupWarning) : t('settings.deleteHistory.cleanupWarning'));
      }
      if (inShell) await closeCurrentWindow();
    });
  };
  return { localRun, localBackup, verify, gc, deleteHistory };
}

export type MaintenanceActions = ReturnType<typeof useMaintenanceActions>;
