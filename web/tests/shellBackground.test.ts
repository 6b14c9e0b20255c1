import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// The shell paints a new window in the page's paper colour before the page
// has drawn anything; both sides must name the same colours.
const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

function shellPaper(name: string): string {
  const source = readFileSync(join(ROOT, 'src', 'shell', 'gtk', 'gtk_shell.cpp'), 'utf8');
  const m = source.match(new RegExp(`${name}\\{0x(\\w\\w) / 255\\.0, 0x(\\w\\w) / 255\\.0, 0x(\\w\\w) / 255\\.0`));
  if (!m) throw new Error(`no ${name} in gtk_shell.cpp`);
  return `#${m[1]}${m[2]}${m[3]}`.toLowerCase();
}

function pagePaper(theme: 'light' | 'dark'): string {
  const css = readFileSync(join(ROOT, 'web', 'src', 'style.css'), 'utf8');
  const block = theme === 'light' ? css.slice(0, css.indexOf('}')) : css.slice(css.indexOf(":root[data-theme='dark']"));
  const m = block.match(/--paper:\s*(#[0-9a-f]{6})/i);
  if (!m) throw new Error(`no --paper for ${theme}`);
  return m[1].toLowerCase();
}

describe('the window background before the page paints', () => {
  it.each([
    ['light', 'page_paper_light'],
    ['dark', 'page_paper_dark'],
  ] as const)('is the page paper colour of the %s theme', (theme, name) => {
    expect(shellPaper(name)).toBe(pagePaper(theme));
  });
});
