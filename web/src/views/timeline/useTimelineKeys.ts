import { useCallback, useEffect, useRef, type KeyboardEvent, type RefObject } from 'react';
import type { SavepointInfo } from '../../commands/types';
import { stepSelection } from './pipeline';

function inTextField(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.getAttribute('role') === 'listbox' || (el as HTMLElement).isContentEditable;
}

export interface TimelineKeysInput {
  isActive: boolean;
  drawerOpen: boolean;
  setDrawerOpen: (open: boolean) => void;
  searchRef: RefObject<HTMLInputElement | null>;
  visibleHistory: SavepointInfo[];
  currentHash: string | null;
  setSelectedHash: (hash: string) => void;
}

/** The window's "/" and Escape keys for the active view, and the timeline body's arrow keys. */
export function useTimelineKeys(input: TimelineKeysInput): (e: KeyboardEvent) => void {
  const ref = useRef(input);
  ref.current = input;
  const { isActive } = input;
  useEffect(() => {
    if (!isActive) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      const now = ref.current;
      const focused = document.activeElement;
      if (e.key === '/' && !e.ctrlKey && !e.metaKey && !inTextField(focused)) {
        e.preventDefault();
        now.searchRef.current?.focus();
      } else if (e.key === 'Escape' && now.drawerOpen && !inTextField(focused)) {
        now.setDrawerOpen(false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isActive]);

  return useCallback((e: KeyboardEvent) => {
    const now = ref.current;
    const place = stepSelection(now.visibleHistory, now.currentHash, e.key);
    if (place === null) return;
    e.preventDefault();
    const sp = now.visibleHistory[place];
    now.setSelectedHash(sp.hash);
    requestAnimationFrame(() => document.getElementById(`sp-${sp.hash}`)?.focus());
  }, []);
}
