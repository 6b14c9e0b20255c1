import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const SRC = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name: string) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sources(path) : /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const SINKS = /dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write|createContextualFragment/;

describe('the page renders no text as HTML', () => {
  it('has no raw-HTML sink in its sources', () => {
    const offending = sources(SRC).filter((file) => SINKS.test(readFileSync(file, 'utf8')));
    expect(offending).toEqual([]);
  });

  it('gives plugin markup only to a frame with an empty sandbox', () => {
    for (const file of sources(SRC)) {
      const text = readFileSync(file, 'utf8');
      if (!/srcDoc|srcdoc/.test(text)) continue;
      expect(file).toMatch(/PluginPanelFrame\.tsx$/);
      expect(text).toContain('sandbox=""');
    }
  });
});
