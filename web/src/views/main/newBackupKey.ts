import { createManagedBackupKey, getManagedBackupKeyPhrase, isManagedBackupKeyCached } from '../../commands';
import { promptNewPassphrase } from './PassphraseDialog';

type Lookup = (key: string, options?: Record<string, unknown>) => string;

/** The passphrase a key made now is kept under: asked twice, so a slip of the hand cannot lock the key away. */
export const askNewPassphrase = (t: Lookup, prompt: string, ok: string) =>
  promptNewPassphrase({
    prompt,
    repeat: t('settings.backupKey.passphraseRepeat'),
    mismatch: t('settings.backupKey.passphraseMismatch'),
    ok,
    cancel: t('settings.backupKey.cancel'),
  });

export interface CreatedKey {
  id: string;
  passphrase: string;
  /** False when the keyring could not keep it (none, locked, declined): its passphrase is asked at every use. */
  cached: boolean;
}

/**
 * Makes the backup key (replacing the present one when `replace`) and shows
 * its recovery phrase at once: without the phrase or an exported key file,
 * a lost disk leaves backups that nothing can open. `created` hears the new
 * key before the phrase is shown. Null when the user cancelled.
 */
export async function createBackupKey(t: Lookup, replace: boolean, created: (key: CreatedKey) => void = () => undefined): Promise<CreatedKey | null> {
  const passphrase = await askNewPassphrase(t, t('settings.backupKey.createPrompt'), t('settings.backupKey.create'));
  if (passphrase === null) return null;
  const id = await createManagedBackupKey(passphrase, replace);
  // Made either way; a keyring that could not keep it only means asking.
  const cached = await isManagedBackupKeyCached().catch(() => false);
  const key = { id, passphrase, cached };
  created(key);
  const phrase = await getManagedBackupKeyPhrase(passphrase);
  // The phrase dialog is a view of its own, loaded only when a key is shown.
  const { showRecoveryPhrase } = await import('../settings/PhraseDialogs');
  await showRecoveryPhrase(t('settings.backupKey.phraseTitle', { id }), t('settings.backupKey.phraseNote'), phrase, cached ? undefined : t('settings.backupKey.keyringUnused'));
  return key;
}
