// Pure rules of the settings views, kept apart so they can be tested alone.
import type { HistoryEntry, PluginPermissions } from '../../commands/types';

type Lookup = (key: string, values?: Record<string, unknown>) => string;

/** A number field's text as a whole number in bounds; an empty or unreadable text counts as `empty`. */
export function clampField(text: string, min: number, max: number, empty: number = 0): number {
  const n = Number(text.trim() === '' ? NaN : text);
  const value = Number.isFinite(n) ? Math.trunc(n) : empty;
  return Math.min(max, Math.max(min, value));
}

export const HIDDEN_TOKEN = '<hidden>';
export const patternLabel = (pattern: string, t: Lookup) => (pattern === HIDDEN_TOKEN ? t('settings.exclude.hiddenFiles') : pattern);
export const withPattern = (list: string[], typed: string): string[] | null => {
  const text = typed.trim();
  return text === '' ? null : [...list, text];
};
export const withoutPattern = (list: string[], pattern: string) => list.filter((p) => p !== pattern);

/** Every permission a plugin asks for, in a fixed order; "none" only when it asks for nothing at all. */
export function permissionSummary(p: PluginPermissions, t: Lookup): string[] {
  const out: string[] = [];
  if (p.filesystem && p.filesystem !== 'none') out.push(t(`settings.plugins.perm.filesystem.${p.filesystem}`));
  if (p.read_fragments) out.push(t('settings.plugins.perm.readFragments'));
  if (p.cloud_storage) out.push(t('settings.plugins.perm.cloudStorage'));
  if (p.network) {
    const hosts = p.allowed_hosts ?? [];
    out.push(hosts.length ? t('settings.plugins.perm.networkHosts', { hosts: hosts.join(', ') }) : t('settings.plugins.perm.networkNoHosts'));
  }
  if (p.crypto) out.push(t('settings.plugins.perm.crypto'));
  // The sign-in permission opens a loopback listener and the browser and
  // reaches the keychain: a user must see it before installing.
  if (p.oauth) out.push(t('settings.plugins.perm.oauth'));
  return out.length ? out : [t('settings.plugins.perm.none')];
}

export const isCancelledEntry = (e: HistoryEntry) => (e.error ?? '').startsWith('backupCancelled::');
export const isFailedEntry = (e: HistoryEntry) => !e.ok && !isCancelledEntry(e);

/**
 * What a failed or cancelled entry says. A cancelled local archive run has a
 * text of its own: the code's text speaks of the cloud.
 */
export function entryErrorText(e: HistoryEntry, t: (key: string) => string, describe: (error: string) => string): string {
  if (isCancelledEntry(e) && e.kind === 'local_archive') return t('settings.history.localCancelled');
  return describe(e.error ?? '');
}

/** A run's length in the interface language's units: one decimal below 10 s, whole seconds from there on. */
export function durationText(ms: number, t: Lookup): string {
  const seconds = ms / 1000;
  if (seconds < 60) return t('settings.history.seconds', { seconds: seconds < 10 ? seconds.toFixed(1) : Math.round(seconds) });
  const minutes = Math.floor(seconds / 60);
  return t('settings.history.minutesSeconds', { minutes, seconds: Math.round(seconds - minutes * 60) });
}

export const SUPPORT_CATEGORIES = ['payment', 'refund', 'bug', 'other'] as const;
export const SUPPORT_MESSAGE_LIMIT = 1800;
/** The support service's codes that have a text of their own. */
export const SUPPORT_ERROR_CODES: readonly string[] = ['rateLimited', 'invalidRequest', 'messageTooLong'];
export function supportErrorKey(failure: string): string {
  const code = failure.includes('::') ? failure.slice(0, failure.indexOf('::')) : '';
  return SUPPORT_ERROR_CODES.includes(code) ? `settings.support.error.${code}` : 'settings.support.error.other';
}

/** A text cut at every run of characters that are not ASCII letters, lower-cased. */
export function splitPhraseWords(text: string): string[] {
  return text.split(/[^A-Za-z]+/).filter((w) => w !== '').map((w) => w.toLowerCase());
}

export const PHRASE_WORDS = 36;

/** The fields after words were put in from field `at` on; and the index of the last one filled. */
export function fillWords(fields: string[], at: number, words: string[]): { fields: string[]; last: number } {
  const next = [...fields];
  let last = at;
  for (let i = 0; i < words.length && at + i < next.length; i++) {
    next[at + i] = words[i];
    last = at + i;
  }
  return { fields: next, last };
}

export interface PhraseCount { valid: number; invalid: boolean[]; complete: boolean }
export function countPhrase(fields: string[], list: ReadonlySet<string>): PhraseCount {
  const invalid = fields.map((f) => {
    const w = f.trim().toLowerCase();
    return w !== '' && list.size > 0 && !list.has(w);
  });
  const valid = fields.filter((f, i) => f.trim() !== '' && !invalid[i]).length;
  return { valid, invalid, complete: valid === fields.length };
}

/** Repeat-style number (0..5) per word that occurs more than once, in order of first appearance. */
export function repeatStyles(words: string[]): Map<string, { style: number; count: number }> {
  const counts = new Map<string, number>();
  for (const w of words) counts.set(w, (counts.get(w) ?? 0) + 1);
  const out = new Map<string, { style: number; count: number }>();
  for (const w of words) {
    const c = counts.get(w) ?? 0;
    if (c > 1 && !out.has(w)) out.set(w, { style: out.size % 6, count: c });
  }
  return out;
}

type Random = () => number;
const random32: Random = () => crypto.getRandomValues(new Uint32Array(1))[0];
const random16: Random = () => crypto.getRandomValues(new Uint16Array(1))[0];

export const keyDeletionCode = (draw: Random = random32) => String(draw() % 1_000_000).padStart(6, '0');
export const historyDeletionCode = (draw: Random = random16) => String(1000 + (draw() % 9000));
export const codeMatches = (typed: string, code: string) => typed.trim() === code;

/** The hint under "minimise": why it cannot be chosen (no tray on this desktop, or the setting is off), or what it does. */
export const minimizeHint = (trayOff: boolean, trayHost: boolean) =>
  !trayHost ? 'closeDialog.minimizeNoTray' : trayOff ? 'closeDialog.minimizeDisabled' : 'closeDialog.minimizeDesc';
