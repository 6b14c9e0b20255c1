import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from 'react';
import { inShell, setCurrentWindowTitle } from './shell';

export function useNow(intervalMs: number = 30_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), intervalMs);
    return () => window.clearInterval(timer);
  }, [intervalMs]);
  return now;
}

/** While open, a press outside the element or Escape closes it. */
export function useDismiss(ref: RefObject<HTMLElement | null>, open: boolean, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const onPointer = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    document.addEventListener('pointerdown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [ref, open, close]);
}

/** A highlight that follows the pointer reads these two properties. */
export function trackPointer(e: ReactPointerEvent<HTMLElement>): void {
  const el = e.currentTarget;
  const rect = el.getBoundingClientRect();
  el.style.setProperty('--mx', `${e.clientX - rect.left}px`);
  el.style.setProperty('--my', `${e.clientY - rect.top}px`);
}

/** Retitles the current window whenever the text changes (a language switch, say). */
export function useWindowTitle(title: string): void {
  useEffect(() => {
    if (!inShell) return;
    setCurrentWindowTitle(title).catch((error) => console.error('Failed to set window title', error));
  }, [title]);
}

/** False once the view has gone: late answers then change nothing. */
export function useAlive(): RefObject<boolean> {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

export interface BusyRun {
  /** The flag stays raised when the work succeeds: what follows it (a window closing, say) must not be raced. */
  keepOnSuccess?: boolean;
}

/**
 * The flag a view's controls are held off by while a piece of work runs, raised before the work starts and lowered
 * however it ends, so that a failure never leaves the view stuck. `busyRef` already reads true in the render that
 * started the work, where `busy` does only from the next one: guards against a second start read it.
 */
export function useBusy() {
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const raise = useCallback((on: boolean) => {
    busyRef.current = on;
    setBusy(on);
  }, []);
  const whileBusy = useCallback(
    async <T>(work: () => Promise<T>, { keepOnSuccess = false }: BusyRun = {}): Promise<T> => {
      raise(true);
      let succeeded = false;
      try {
        const result = await work();
        succeeded = true;
        return result;
      } finally {
        if (!(succeeded && keepOnSuccess)) raise(false);
      }
    },
    [raise],
  );
  return { busy, busyRef, whileBusy };
}
