import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { followThemeChanges, resolveTheme, setTheme, type ThemeChoice } from '../src/foundation/theme';

// The head's plain script must choose what the main code's theme will choose,
// or the first frame would flip once the main code has loaded.
const script = readFileSync(join(__dirname, '../public/theme-first.js'), 'utf8');

function runWith(stored: string | null, systemDark: boolean): string | null {
  if (stored === null) localStorage.removeItem('corvane.theme');
  else localStorage.setItem('corvane.theme', stored);
  window.matchMedia = ((query: string) => ({ matches: systemDark && query.includes('dark'), media: query })) as unknown as typeof window.matchMedia;
  document.documentElement.removeAttribute('data-theme');
  new Function(script)();
  return document.documentElement.getAttribute('data-theme');
}

describe('the first-frame theme script', () => {
  afterEach(() => localStorage.clear());

  it.each([
    [null, false],
    [null, true],
    ['dark', false],
    ['light', true],
    ['system', true],
    ['purple', true],
  ])('stored %s, system dark %s: the theme the main code picks', (stored, systemDark) => {
    const choice: ThemeChoice = stored === 'light' || stored === 'dark' ? stored : 'system';
    expect(runWith(stored, systemDark)).toBe(resolveTheme(choice, systemDark));
  });
});

describe('the theme the shell is told', () => {
  afterEach(() => localStorage.clear());

  it('hears each theme the window comes to draw, once, so the next windows start on its paper', () => {
    localStorage.setItem('corvane.theme', 'dark');
    window.matchMedia = ((query: string) => ({ matches: false, media: query, addEventListener: () => undefined })) as unknown as typeof window.matchMedia;
    const told = vi.fn();
    followThemeChanges(told);
    expect(told.mock.calls).toEqual([['dark']]);
    setTheme('dark');
    expect(told.mock.calls).toEqual([['dark']]);
    setTheme('system');
    setTheme('light');
    setTheme('dark');
    expect(told.mock.calls).toEqual([['dark'], ['light'], ['dark']]);
  });
});
