import { logError } from './logging';
import { bridge, inShell } from './shell';
import { readStored, STORAGE_KEYS } from './storage';

/** The stored interface language, else the browser's full language tag as it is. */
export function recordingLocale(): string {
  return readStored(STORAGE_KEYS.lang) ?? navigator.language;
}

/**
 * Log lines must not carry the user's folder names: every run of
 * non-blank characters that holds a path separator goes, whole.
 */
export function redactPaths(text: string): string {
  return text.replace(/[^\s]*[/\\][^\s]*/g, '[path]');
}

export async function invokeCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const payload = { ...args, recordingLocale: recordingLocale() };
  try {
    return (await bridge().invoke(command, payload)) as T;
  } catch (error) {
    if (inShell) logError(`invoke:${command} failed: ${redactPaths(String(error))}`);
    throw error;
  }
}
