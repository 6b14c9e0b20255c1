import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { resolveTheme, type ThemeChoice } from '../src/foundation/theme';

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
