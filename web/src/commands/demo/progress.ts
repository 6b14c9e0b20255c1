import type { CloudBackupProgress, CloudTransferItem } from '../types';
import { DEMO_PLUGINS } from './cloud';

export type Scenario = 'uploading' | 'download' | 'empty' | 'completed' | 'failed' | 'parallel' | 'stress';

const MIB = 1024 * 1024;
const TOTAL_FILES = 38;
const TOTAL_BYTES = 1224 * MIB;
const STRESS_ITEMS = 25_000;

export function scenarioFrom(search: string): Scenario {
  const v = new URLSearchParams(search).get('progress');
  const known: Scenario[] = ['download', 'empty', 'completed', 'failed', 'parallel', 'stress'];
  return known.includes(v as Scenario) ? (v as Scenario) : 'uploading';
}

function chunkName(i: number): string {
  const h = (i * 2654435761) >>> 0;
  return `chunks/${(h & 0xff).toString(16).padStart(2, '0')}/${h.toString(16).padStart(8, '0')}.bin`;
}

function record(plugin: number, direction: 'upload' | 'download', extra: Partial<CloudBackupProgress>, now: number): CloudBackupProgress {
  const started = now - 4 * 60_000;
  return {
    plugin_name: DEMO_PLUGINS[plugin].name,
    service_name: DEMO_PLUGINS[plugin].display_name,
    direction,
    phase: direction === 'upload' ? 'uploading' : 'downloading',
    started_at_ms: started,
    // The transfer has moved 412 MiB at 6 MiB/s by now.
    transfer_started_at_ms: now - Math.round((412 / 6) * 1000),
    finished_at_ms: 0,
    current_file: chunkName(14),
    item_status: null,
    item_size: null,
    completed_files: 14,
    total_files: TOTAL_FILES,
    uploaded_bytes: 412 * MIB,
    total_bytes: TOTAL_BYTES,
    finished: false,
    error: null,
    ...extra,
  };
}

function items(statuses: string[]): CloudTransferItem[] {
  const list: CloudTransferItem[] = statuses.map((status, i) => ({ name: chunkName(i), status, size: 32 * MIB }));
  list.push({ name: 'manifest.json.enc', status: 'pending', size: 48_128 });
  return list;
}

function runningItems(direction: 'upload' | 'download'): CloudTransferItem[] {
  const done = direction === 'upload' ? 'uploaded' : 'downloaded';
  const moving = direction === 'upload' ? 'uploading' : 'downloading';
  return items([done, done, 'skipped', moving, 'pending', 'pending']);
}

export interface DemoTransfers {
  records: CloudBackupProgress[];
  items: Record<string, CloudTransferItem[]>;
}

export function scenarioData(scenario: Scenario, now: number): DemoTransfers {
  const first = DEMO_PLUGINS[0].name;
  const second = DEMO_PLUGINS[1].name;
  switch (scenario) {
    case 'empty':
      return { records: [], items: {} };
    case 'download':
      return { records: [record(0, 'download', {}, now)], items: { [first]: runningItems('download') } };
    case 'completed':
      return {
        records: [record(0, 'upload', { phase: 'completed', completed_files: TOTAL_FILES, uploaded_bytes: TOTAL_BYTES, finished: true, finished_at_ms: now - 60_000, current_file: null }, now)],
        items: { [first]: items(['uploaded', 'uploaded', 'skipped', 'uploaded']) },
      };
    case 'failed':
      return {
        records: [record(0, 'upload', { phase: 'failed', completed_files: 15, finished: true, finished_at_ms: now - 90_000, error: 'cloudServerError::503' }, now)],
        items: { [first]: items(['uploaded', 'retrying', 'failed', 'pending']) },
      };
    case 'parallel':
      return {
        records: [
          record(0, 'upload', {}, now),
          record(1, 'upload', { phase: 'completed', completed_files: TOTAL_FILES, uploaded_bytes: TOTAL_BYTES, finished: true, finished_at_ms: now - 30_000, current_file: null }, now),
        ],
        items: { [first]: runningItems('upload'), [second]: items(['uploaded', 'skipped']) },
      };
    case 'stress':
      return {
        records: [record(0, 'upload', { completed_files: 0, total_files: STRESS_ITEMS, uploaded_bytes: 0, total_bytes: STRESS_ITEMS * 4 * MIB }, now)],
        items: {
          [first]: Array.from({ length: STRESS_ITEMS }, (_, i) => ({ name: chunkName(i), status: 'pending', size: 4 * MIB })),
        },
      };
    default:
      return { records: [record(0, 'upload', {}, now)], items: { [first]: runningItems('upload') } };
  }
}

/**
 * Feeds the progress listener the way a running transfer would; the returned
 * function stops it.
 */
export function startLiveUpdates(scenario: Scenario, handler: (record: CloudBackupProgress) => void): () => void {
  if (scenario === 'stress') {
    const base = scenarioData('stress', Date.now()).records[0];
    const w = window as unknown as { __stressEvents: number };
    w.__stressEvents = 0;
    let next = 0;
    const timer = window.setInterval(() => {
      if (next >= STRESS_ITEMS) {
        window.clearInterval(timer);
        return;
      }
      const i = next++;
      handler({
        ...base,
        current_file: chunkName(i),
        item_status: 'uploaded',
        item_size: 4 * MIB,
        completed_files: i + 1,
        uploaded_bytes: (i + 1) * 4 * MIB,
      });
      w.__stressEvents = next;
    }, 5);
    return () => window.clearInterval(timer);
  }
  if (scenario !== 'uploading' && scenario !== 'download' && scenario !== 'parallel') return () => undefined;
  const running = scenarioData(scenario, Date.now()).records.filter((r) => !r.finished);
  const timer = window.setInterval(() => {
    const now = Date.now();
    for (const r of running) {
      const grown = Math.floor(((now - r.transfer_started_at_ms) / 1000) * 6 * MIB);
      handler({ ...r, uploaded_bytes: Math.min(r.total_bytes, grown) });
    }
  }, 1000);
  return () => window.clearInterval(timer);
}
