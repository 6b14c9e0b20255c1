import { openFileVersion } from '../../commands';
import { confirmAction } from '../../foundation/confirm';
import { STORAGE_KEYS, storedViewOnlyAck, writeStored } from '../../foundation/storage';
import { t } from '../../i18n';

/** Asks once per installation whether old versions may open as read-only copies. */
export async function acceptViewOnly(): Promise<boolean> {
  if (storedViewOnlyAck()) return true;
  if (!(await confirmAction(t('file.viewOnlyConfirm')))) return false;
  writeStored(STORAGE_KEYS.viewOnlyAck, '1');
  return true;
}

export async function openVersions(projectPath: string, path: string, hashes: readonly string[]): Promise<void> {
  if (!(await acceptViewOnly())) return;
  for (const hash of hashes) await openFileVersion(projectPath, hash, path);
}
