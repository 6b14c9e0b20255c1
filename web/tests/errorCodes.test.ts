import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import en from '../src/i18n/en.json';
import ja from '../src/i18n/ja.json';
import { describeError, NOTICE_LEVELS } from '../src/notices/describeError';
import { SUPPORT_ERROR_CODES } from '../src/views/settings/logic';

const WEB = join(dirname(fileURLToPath(import.meta.url)), '..');
const LIST = join(WEB, '..', 'src', 'core', 'error_codes.list');

/** The list's codes with the notice level each has there ('' for none). */
function readList(text: string): Map<string, string> {
  const codes = new Map<string, string>();
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const [code, level = ''] = line.split(' ');
    codes.set(code, level);
  }
  return codes;
}

const LISTED = readList(readFileSync(LIST, 'utf8'));

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name: string) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sources(path) : /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const unlisted = (codes: Iterable<string>) => [...codes].filter((code) => !LISTED.has(code));

describe('the page knows only the listed failure codes', () => {
  it('reads a list of codes', () => {
    expect(LISTED.size).toBeGreaterThan(100);
    expect(LISTED.get('nothingStaged')).toBe('info');
    expect(LISTED.get('notFound')).toBe('');
  });

  it('gives a notice level exactly to the codes the list gives one, the same one', () => {
    expect(unlisted(Object.keys(NOTICE_LEVELS))).toEqual([]);
    const fromList = Object.fromEntries([...LISTED].filter(([, level]) => level !== ''));
    expect({ ...NOTICE_LEVELS }).toEqual(fromList);
  });

  it('has texts only for listed codes, in every language', () => {
    // The revoked device's text is put together from parts of its own.
    const asked: string[] = [];
    describeError('deviceRevoked::d|Mika|2026-01-02T03:04:05Z', (key) => (asked.push(key), key), () => true);
    const parts = asked.map((key) => key.slice('error.code.'.length)).filter((key) => key !== 'deviceRevoked');
    expect(parts.length).toBeGreaterThan(0);
    for (const texts of [en, ja] as Record<string, string>[]) {
      const codes = Object.keys(texts)
        .filter((key) => key.startsWith('error.code.'))
        .map((key) => key.slice('error.code.'.length))
        .filter((code) => !parts.includes(code));
      expect(unlisted(codes)).toEqual([]);
    }
  });

  it('branches and writes only on listed codes in its sources', () => {
    expect(unlisted(SUPPORT_ERROR_CODES)).toEqual([]);
    // A save point's message that records a restore opens with this marker; it is no failure.
    const markers = new Set(['restoredTo']);
    const found = new Set<string>();
    for (const file of sources(join(WEB, 'src'))) {
      for (const match of readFileSync(file, 'utf8').matchAll(/['"`]([a-z][A-Za-z]*)::/g)) {
        if (!markers.has(match[1])) found.add(match[1]);
      }
    }
    expect(found.size).toBeGreaterThan(5);
    expect(unlisted(found)).toEqual([]);
  });
});
