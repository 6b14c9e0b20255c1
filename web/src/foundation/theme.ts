import { useEffect, useState } from 'react';
import { readStored, STORAGE_KEYS, writeStored } from './storage';

export type ThemeChoice = 'system' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';
export const THEME_EVENT = 'corvane:theme';
export const THEME_CHOICES: readonly { choice: ThemeChoice; icon: 'monitor' | 'sun' | 'moon' }[] = [
  { choice: 'system', icon: 'monitor' },
  { choice: 'light', icon: 'sun' },
  { choice: 'dark', icon: 'moon' },
];

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function storedThemeChoice(): ThemeChoice {
  const v = readStored(STORAGE_KEYS.theme);
  return v === 'light' || v === 'dark' ? v : 'system';
}

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(choice: ThemeChoice, prefersDark: boolean = systemPrefersDark()): ResolvedTheme {
  if (choice === 'system') return prefersDark ? 'dark' : 'light';
  return choice;
}

// Told each theme the window comes to draw, so that the shell paints the
// next windows' paper in it, after a restart too.
let tellDrawn: ((theme: ResolvedTheme) => void) | null = null;
let lastTold: ResolvedTheme | null = null;

export function applyTheme(choice: ThemeChoice = storedThemeChoice()): void {
  const resolved = resolveTheme(choice);
  const root = document.documentElement;
  root.setAttribute('data-theme', resolved);
  root.style.colorScheme = resolved;
  if (tellDrawn && resolved !== lastTold) {
    lastTold = resolved;
    tellDrawn(resolved);
  }
}

export function setTheme(choice: ThemeChoice): void {
  writeStored(STORAGE_KEYS.theme, choice === 'system' ? null : choice);
  applyTheme(choice);
  window.dispatchEvent(new Event(THEME_EVENT));
}

/** Keeps the page themed when the system preference or another window's choice changes; `drawn` hears each theme drawn. */
export function followThemeChanges(drawn?: (theme: ResolvedTheme) => void): void {
  tellDrawn = drawn ?? null;
  lastTold = null;
  applyTheme();
  if (typeof window.matchMedia === 'function') {
    window.matchMedia(DARK_QUERY).addEventListener('change', () => applyTheme());
  }
  window.addEventListener('storage', (e) => {
    if (e.key === STORAGE_KEYS.theme || e.key === null) applyTheme();
  });
}

export function useThemeState(): [ThemeChoice, ResolvedTheme] {
  const read = (): [ThemeChoice, ResolvedTheme] => {
    const choice = storedThemeChoice();
    return [choice, resolveTheme(choice)];
  };
  const [state, setState] = useState(read);
  useEffect(() => {
    const update = () => setState(read());
    window.addEventListener(THEME_EVENT, update);
    window.addEventListener('storage', update);
    const mq = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
    mq?.addEventListener('change', update);
    return () => {
      window.removeEventListener(THEME_EVENT, update);
      window.removeEventListener('storage', update);
      mq?.removeEventListener('change', update);
    };
  }, []);
  return state;
}
