import { getManagedBackupKeyId, isManagedBackupKeyCached } from '../../commands';
import { confirmAction } from '../../foundation/confirm';
import { failureText } from '../../notices/describeError';
import { createBackupKey } from './newBackupKey';
import { promptPassphrase } from './PassphraseDialog';

type Lookup = (key: string, options?: Record<string, unknown>) => string;

/**
 * The passphrase a backup-key command needs: empty when the cached key can be
 * used, the typed text, or null when the user declined. Never trimmed.
 */
export async function askBackupKeyPassphrase(t: Lookup, mayCreate: boolean): Promise<string | null> {
  const id = await getManagedBackupKeyId();
  if (id === null) {
    if (!mayCreate) throw new Error(t('settings.backupKey.missing'));
    if (!(await confirmAction(t('settings.backupKey.createQuestion')))) return null;
    const made = await createBackupKey(t, false);
    // Not '': on a desktop without a keyring the new key is not cached.
    return made === null ? null : made.passphrase;
  }
  if (await isManagedBackupKeyCached()) return '';
  return promptPassphrase(t('settings.backupKey.unlockPrompt'), t('settings.backupKey.confirm'), t('settings.backupKey.cancel'));
}

/** For a restore, which needs an existing key: null also when asking failed, which is said as it is. */
export async function askRestorePassphrase(t: Lookup, errorNotice: (message: string) => void): Promise<string | null> {
  try {
    return await askBackupKeyPassphrase(t, false);
  } catch (failure) {
    errorNotice(failureText(failure));
    return null;
  }
}
