import type { KeyboardEvent } from 'react';
import type { ChangeEntry } from '../../commands/types';

export const CHANGE_KINDS = ['modified', 'added', 'deleted'] as const;
export type ChangeKind = (typeof CHANGE_KINDS)[number];
export type KindFilter = 'all' | ChangeKind;

export type KindLists = Record<ChangeKind, ChangeEntry[]>;

/** The changes of each kind, in the list's order: one pass, so a chip's click only picks a list. */
export function splitKinds(changes: readonly ChangeEntry[]): KindLists {
  const lists: KindLists = { modified: [], added: [], deleted: [] };
  for (const c of changes) if (Object.hasOwn(lists, c.kind)) lists[c.kind as ChangeKind].push(c);
  return lists;
}

/** Saving with Ctrl or ⌘ and Enter, never in the middle of an input-method composition. */
export function isSaveChord(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey'> & { nativeEvent?: { isComposing?: boolean }; keyCode?: number }): boolean {
  if (e.key !== 'Enter' || !(e.ctrlKey || e.metaKey)) return false;
  return !(e.nativeEvent?.isComposing || e.keyCode === 229);
}
