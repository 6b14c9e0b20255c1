import { failureText } from '../../notices/describeError';

/** A command's answer and the passphrase it was given ('' for the cached key). */
export interface WithKey<T> {
  result: T;
  passphrase: string;
}

/**
 * Runs a command that needs the backup key with the cached key first and,
 * when the key is not cached (a desktop without a keyring never caches it),
 * once more with the passphrase `ask` gives. Null when the user declined;
 * every other failure, also of the second call, is the caller's.
 */
export async function withBackupKey<T>(run: (passphrase: string) => Promise<T>, ask: () => Promise<string | null>): Promise<WithKey<T> | null> {
  try {
    return { result: await run(''), passphrase: '' };
  } catch (f) {
    if (!failureText(f).startsWith('backupKeyNotCached::')) throw f;
  }
  const typed = await ask();
  if (typed === null) return null;
  return { result: await run(typed), passphrase: typed };
}
