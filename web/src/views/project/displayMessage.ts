import type { Translate } from '../../i18n';

const RESTORED = 'restoredTo::';

type Lookup = (key: string, values?: Record<string, unknown>) => string;

/**
 * The text shown for a save-point message. A restore marker carries the hash
 * and the message of the save point it restored, which may itself be a marker.
 */
export function displayMessage(message: string, t: Translate): string {
  if (!message.startsWith(RESTORED)) return message;
  const rest = message.slice(RESTORED.length);
  const sep = rest.indexOf('::');
  if (sep < 0) return message;
  const hash = rest.slice(0, sep).slice(0, 8);
  const inner = rest.slice(sep + 2);
  const lookup = t as Lookup;
  if (inner === '') return lookup('history.restoredToNoMessage', { hash });
  return lookup('history.restoredTo', { message: displayMessage(inner, t), hash });
}

/** The display message, or the short hash when that is empty. */
export function savepointTitle(sp: { hash: string; message: string }, t: Translate): string {
  return displayMessage(sp.message, t) || sp.hash.slice(0, 8);
}
