import ja from '../../i18n/ja.json';
import type { ChangeEntry, DiffLine, FileHistoryEntry, FileHistoryPage, SavepointInfo, SavepointMark, VersionDiff } from '../types';

const HOUR = 3_600_000;

/** A demo save point: canned ones are aged relative to "now", new ones carry their time. */
export interface DemoSavepoint {
  hash: string;
  message: string;
  ageHours?: number;
  atMs?: number;
}

const AUTO = (ja as Record<string, string>)['savepoint.autoMessage'];

export const CANNED_TIMELINE: readonly DemoSavepoint[] = [
  { hash: 'a3f9c201', message: '表情差分を3パターン追加', ageHours: 0.6 },
  { hash: '7be41d92', message: '髪のハイライトを調整', ageHours: 3.2 },
  { hash: 'c0d5e7a4', message: AUTO, ageHours: 5.1 },
  { hash: '19e8b3f6', message: '衣装の塗りを仕上げ', ageHours: 8.4 },
  { hash: 'e5a7022c', message: '背景の色味を夕方に変更', ageHours: 26 },
  { hash: '4c61f8d0', message: '線画のはみ出しを修正', ageHours: 29 },
  { hash: 'b82d9e15', message: AUTO, ageHours: 31 },
  { hash: '0f3a6c77', message: '下塗りを全体に入れた', ageHours: 50 },
  { hash: 'd94b1e08', message: '線画を清書', ageHours: 55 },
  { hash: '6a2e5fb3', message: '背景のラフを追加', ageHours: 78 },
  { hash: '38c7d4e9', message: 'ポーズ案Bで進めることに決定', ageHours: 102 },
  { hash: 'f1b06a5d', message: 'ポーズのラフを2案', ageHours: 126 },
  { hash: '2d8f7c31', message: '資料を整理してラフ開始', ageHours: 200 },
  { hash: '9e4a13b0', message: 'はじめての保存ポイント', ageHours: 260 },
];

export const CANNED_CHANGES: readonly ChangeEntry[] = [
  { path: 'color/main_color.png', kind: 'modified' },
  { path: 'line/main_line.png', kind: 'modified' },
  { path: 'expressions/smile_02.png', kind: 'added' },
  { path: 'expressions/angry_01.png', kind: 'added' },
  { path: 'bg/sunset_sky.png', kind: 'modified' },
  { path: 'rough/pose_a.png', kind: 'deleted' },
  { path: 'notes/memo.txt', kind: 'modified' },
];

export const CATALOGUE: readonly string[] = [
  'rough/pose_a.png',
  'rough/pose_b.png',
  'line/main_line.png',
  'line/sub_line.png',
  'color/main_color.png',
  'color/palette.json',
  'bg/sunset_sky.png',
  'bg/city_rough.psd',
  'expressions/smile_01.png',
  'expressions/smile_02.png',
  'expressions/angry_01.png',
  'expressions/sad_01.png',
  'ref/costume_ref.jpg',
  'ref/lighting.webp',
  'export/preview_v1.png',
  'export/preview_v2.png',
  'notes/memo.txt',
  'notes/client_feedback.md',
  'export/print/',
];

/** The oldest canned save point carries the demo's own mark. */
export function cannedMarks(): Record<string, SavepointMark> {
  return {
    [CANNED_TIMELINE[CANNED_TIMELINE.length - 1].hash]: { kind: null, note: 'デモの最初の保存ポイント' },
    [CANNED_TIMELINE[3].hash]: { kind: 'final', note: '' },
  };
}

export function toInfo(sp: DemoSavepoint, now: number): SavepointInfo {
  const at = sp.atMs ?? now - (sp.ageHours ?? 0) * HOUR;
  return { hash: sp.hash, message: sp.message, timestamp: new Date(at).toISOString() };
}

function positionOf(history: readonly DemoSavepoint[], hash: string): number {
  const i = history.findIndex((sp) => sp.hash === hash);
  return i < 0 ? 0 : i;
}

export function filesAt(history: readonly DemoSavepoint[], hash: string): string[] {
  const i = positionOf(history, hash);
  const n = Math.max(4, CATALOGUE.length - Math.floor(0.8 * i));
  return CATALOGUE.slice(0, n).sort();
}

export function changesOf(history: readonly DemoSavepoint[], hash: string): ChangeEntry[] {
  const i = positionOf(history, hash);
  if (history.length > 0 && i === history.length - 1 && history[i].hash === hash) {
    return CATALOGUE.slice(0, 4).map((path) => ({ path, kind: 'added' }));
  }
  const kinds = ['modified', 'added', 'modified', 'deleted'];
  const seen = new Set<string>();
  const out: ChangeEntry[] = [];
  [0, 4, 7, 10].forEach((r, n) => {
    const path = CATALOGUE[(3 * i + r) % CATALOGUE.length];
    if (!seen.has(path)) {
      seen.add(path);
      out.push({ path, kind: kinds[n] });
    }
  });
  return out.slice(0, 2 + (i % 3));
}

/** Walks older save points after `after`, collecting those `matches` accepts. */
function walk<E>(
  history: readonly DemoSavepoint[],
  after: string | null,
  limit: number,
  collect: (sp: DemoSavepoint) => E | null,
): FileHistoryPage<E> {
  let start = 0;
  if (after !== null) {
    const i = history.findIndex((sp) => sp.hash === after);
    if (i < 0) return { entries: [], next: null };
    start = i + 1;
  }
  const entries: E[] = [];
  for (let i = start; i < history.length; i++) {
    const e = collect(history[i]);
    if (e !== null) entries.push(e);
    if (entries.length >= limit) {
      return { entries, next: i === history.length - 1 ? null : history[i].hash };
    }
  }
  return { entries, next: null };
}

export function fileHistory(
  history: readonly DemoSavepoint[],
  path: string,
  after: string | null,
  limit: number,
  now: number,
): FileHistoryPage<FileHistoryEntry> {
  return walk(history, after, limit, (sp) => {
    const change = changesOf(history, sp.hash).find((c) => c.path === path);
    return change ? { ...toInfo(sp, now), kind: change.kind, renamed_to: null, renamed_from: null } : null;
  });
}

export function searchByFile(
  history: readonly DemoSavepoint[],
  query: string,
  after: string | null,
  limit: number,
  now: number,
): FileHistoryPage<SavepointInfo> {
  const q = query.trim().toLowerCase();
  if (!q) return { entries: [], next: null };
  return walk(history, after, limit, (sp) =>
    changesOf(history, sp.hash).some((c) => c.path.toLowerCase().includes(q)) ? toInfo(sp, now) : null,
  );
}

function hue(text: string): number {
  let h = 0;
  for (const ch of text) h = (31 * h + ch.charCodeAt(0)) % 360;
  return h;
}

function xmlEscape(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** An 800×600 picture standing in for a stored image, different per file and version. */
export function previewPicture(path: string, hash: string): string {
  const a = hue(path);
  const b = hue(hash);
  const name = xmlEscape(path.split('/').pop() ?? path);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="800" height="600" viewBox="0 0 800 600">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="hsl(${a},70%,72%)"/><stop offset="1" stop-color="hsl(${b},60%,45%)"/>` +
    `</linearGradient></defs>` +
    `<rect width="800" height="600" fill="url(#g)"/>` +
    `<circle cx="610" cy="170" r="80" fill="hsl(${(a + 40) % 360},90%,85%)" opacity="0.9"/>` +
    `<path d="M0 470 Q200 340 420 450 T800 420 V600 H0 Z" fill="hsl(${b},35%,30%)" opacity="0.75"/>` +
    `<path d="M0 520 Q260 430 520 520 T800 500 V600 H0 Z" fill="hsl(${a},30%,22%)" opacity="0.85"/>` +
    `<text x="40" y="70" font-family="sans-serif" font-size="34" fill="#fff">${name}</text>` +
    `<text x="40" y="110" font-family="monospace" font-size="22" fill="#fff" opacity="0.8">${xmlEscape(hash)}</text>` +
    `</svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

const TEXT_FILE = /\.(txt|md|json)$/i;

/** A canned line comparison for the demo's text files; other files are not text. */
export function demoDiff(path: string, left: string | null): VersionDiff {
  if (!TEXT_FILE.test(path)) return { status: 'notText', added: 0, removed: 0, lines: [], truncated: false };
  const line = (tag: DiffLine['tag'], text: string, o: number | null, n: number | null): DiffLine => ({ tag, text, old: o, new: n, skipped: 0 });
  if (left === null) {
    return { status: 'text', added: 2, removed: 0, truncated: false, lines: [line('add', '# メモ', null, 1), line('add', '表情差分は3パターン', null, 2)] };
  }
  return {
    status: 'text',
    added: 2,
    removed: 1,
    truncated: false,
    lines: [
      line('same', '# メモ', 1, 1),
      line('same', '', 2, 2),
      { tag: 'skip', text: '', old: null, new: null, skipped: 12 },
      line('del', '表情差分は2パターン', 15, null),
      line('add', '表情差分は3パターン(笑顔・怒り・驚き)', null, 15),
      line('add', '背景は夕方の空に決定', null, 16),
      line('same', '締め切り: 来週金曜', 16, 17),
    ],
  };
}
