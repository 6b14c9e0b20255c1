// Restoring a folder from a local encrypted archive: the archive, its key,
// the passphrase and the destination are asked in turn, and the run shows on
// a line of its own while other restores wait for it.
import { useRef, useState, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { getLocalBackupId, getManagedBackupKeyId, restoreProjectFromEncryptedBackup } from '../../commands';
import { pickArchive, pickArchiveRestoreFolder } from '../../commands/pickers';
import { lastPathSegment } from '../../commands/titles';
import type { RegisteredProject } from '../../commands/types';
import { confirmAction } from '../../foundation/confirm';
import { askRestorePassphrase } from './askBackupKeyPassphrase';
import { elapsedText, type LocalRunState } from './LocalRun';
import type { MainNotices } from './useMainNotices';

export function useArchiveRestore(
  alive: RefObject<boolean>,
  { setNotice, setToast, reportError, errorNotice }: MainNotices,
  open: (project: RegisteredProject) => void,
) {
  const { t } = useTranslation();
  const [localRun, setLocalRun] = useState<LocalRunState | null>(null);
  const localRunRef = useRef(false);

  const restoreLocal = async () => {
    if (localRunRef.current) return;
    localRunRef.current = true;
    setNotice(null);
    try {
      const source = await pickArchive();
      if (!source) return;
      const archiveId = await getLocalBackupId(source);
      const activeId = await getManagedBackupKeyId();
      if (archiveId && archiveId !== activeId) {
        errorNotice(t('settings.backupKey.mismatch', { backupId: archiveId, activeId: activeId ?? '—' }));
        return;
      }
      if (archiveId && !(await confirmAction(t('settings.backupKey.restoreId', { id: archiveId })))) return;
      const passphrase = await askRestorePassphrase(t, errorNotice);
      if (passphrase === null) return;
      const dest = await pickArchiveRestoreFolder();
      if (!dest) return;
      const startedAt = Date.now();
      setLocalRun({ text: t('localRun.restore', { file: lastPathSegment(source), folder: dest }), startedAt, kind: 'restore', path: dest });
      const project = await restoreProjectFromEncryptedBackup(source, passphrase, dest);
      open(project);
      // The archive is what the user restored; the project it made is the folder chosen for it.
      setToast(t('localRun.restored', { file: lastPathSegment(source), name: project.name, time: elapsedText(Date.now() - startedAt) }));
    } catch (failure) {
      reportError(failure);
    } finally {
      localRunRef.current = false;
      if (alive.current) setLocalRun(null);
    }
  };

  return { localRun, restoreLocal };
}
