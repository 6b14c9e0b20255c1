// The progress window's intake. Progress records arrive every few
// milliseconds during a large transfer; they are gathered and applied at most
// once per flush, and item lists are only ever copied once per flush.
import type { CloudBackupProgress, CloudTransferItem } from '../../commands/types';

export const FLUSH_DELAY_MS = 150;

export interface ItemList {
  items: CloudTransferItem[];
  index: Map<string, number>;
}

export interface ProgressState {
  records: Record<string, CloudBackupProgress>;
  lists: Record<string, ItemList>;
}

interface ItemUpdate { plugin: string; name: string; status: string; size: number | null }

export function makeList(items: CloudTransferItem[]): ItemList {
  const index = new Map<string, number>();
  items.forEach((item, i) => index.set(item.name, i));
  return { items, index };
}

type Timer = { set: (fn: () => void, ms: number) => unknown; clear: (id: unknown) => void };
const windowTimer: Timer = {
  set: (fn, ms) => window.setTimeout(fn, ms),
  clear: (id) => window.clearTimeout(id as number),
};

export class ProgressIntake {
  state: ProgressState = { records: {}, lists: {} };
  private pending = new Map<string, CloudBackupProgress>();
  private updates: ItemUpdate[] = [];
  private armed: unknown = null;
  private fromEvents = new Set<string>();
  private listsFromEvents = new Set<string>();
  private closed = false;

  constructor(private readonly publish: (state: ProgressState) => void, private readonly timer: Timer = windowTimer) {}

  progressEvent(record: CloudBackupProgress): void {
    if (this.closed) return;
    this.fromEvents.add(record.plugin_name);
    this.pending.set(record.plugin_name, record);
    if (record.current_file && record.item_status) {
      this.updates.push({ plugin: record.plugin_name, name: record.current_file, status: record.item_status, size: record.item_size });
    }
    if (this.armed === null) this.armed = this.timer.set(() => this.flush(), FLUSH_DELAY_MS);
  }

  /** A whole list replaces the target's list at once and voids its queued updates. */
  itemsEvent(plugin: string, items: CloudTransferItem[]): void {
    if (this.closed) return;
    this.listsFromEvents.add(plugin);
    this.updates = this.updates.filter((u) => u.plugin !== plugin);
    this.state = { ...this.state, lists: { ...this.state.lists, [plugin]: makeList(items ?? []) } };
    this.publish(this.state);
  }

  progressSnapshot(records: CloudBackupProgress[]): void {
    if (this.closed) return;
    const merged = { ...this.state.records };
    for (const r of records ?? []) if (!this.fromEvents.has(r.plugin_name)) merged[r.plugin_name] = r;
    this.state = { ...this.state, records: merged };
    this.publish(this.state);
  }

  itemsSnapshot(lists: Record<string, CloudTransferItem[]>): void {
    if (this.closed) return;
    const merged = { ...this.state.lists };
    for (const [plugin, items] of Object.entries(lists ?? {})) if (!this.listsFromEvents.has(plugin)) merged[plugin] = makeList(items ?? []);
    this.state = { ...this.state, lists: merged };
    this.publish(this.state);
  }

  flush(): void {
    this.armed = null;
    if (this.closed) return;
    const records = { ...this.state.records };
    for (const [plugin, r] of this.pending) records[plugin] = r;
    this.pending.clear();
    const updates = this.updates;
    this.updates = [];
    let lists = this.state.lists;
    const copied = new Set<string>();
    for (const u of updates) {
      const list = lists[u.plugin];
      const at = list?.index.get(u.name);
      if (!list || at === undefined) continue;
      if (!copied.has(u.plugin)) {
        if (lists === this.state.lists) lists = { ...lists };
        lists[u.plugin] = { items: [...list.items], index: list.index };
        copied.add(u.plugin);
      }
      const target = lists[u.plugin];
      const old = target.items[at];
      target.items[at] = { ...old, status: u.status, size: u.size ?? old.size };
    }
    this.state = { records, lists };
    this.publish(this.state);
  }

  close(): void {
    this.closed = true;
    if (this.armed !== null) this.timer.clear(this.armed);
    this.armed = null;
  }
}

export const isTransferPhase = (phase: string) => phase === 'uploading' || phase === 'downloading';

export function percentOf(r: CloudBackupProgress): number {
  const ratio = r.total_bytes > 0 ? r.uploaded_bytes / r.total_bytes : r.total_files > 0 ? r.completed_files / r.total_files : 0;
  return Math.min(100, Math.floor(ratio * 100));
}

export function elapsedText(startedMs: number, finishedMs: number, now: number): string {
  const seconds = Math.max(0, Math.floor(((finishedMs || now) - startedMs) / 1000));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}`;
}

export const ROW_HEIGHT = 34;

interface Sample { at: number; bytes: number; started: number }
export const SPEED_WINDOW_MS = 10_000;

/** Mebibits per second over the last ten seconds of one transfer. */
export class SpeedMeter {
  private samples: Sample[] = [];
  speed = 0;
  sample(now: number, bytes: number, started: number): number {
    const newest = this.samples[this.samples.length - 1];
    const fresh = !newest || newest.started !== started;
    if (newest && (fresh || newest.bytes > bytes)) this.samples = [];
    // Bytes already counted at the first sample were sent since the run
    // started (chunks uploaded while the snapshot was still being sealed):
    // they are measured from then, not taken as sent in no time.
    if (fresh && bytes > 0 && started > 0 && started < now) this.samples.push({ at: started, bytes: 0, started });
    this.samples.push({ at: now, bytes, started });
    while (this.samples.length > 2 && now - this.samples[1].at >= SPEED_WINDOW_MS) this.samples.shift();
    const oldest = this.samples[0];
    const seconds = (now - oldest.at) / 1000;
    if (seconds > 0) this.speed = ((bytes - oldest.bytes) * 8) / seconds / 1024 / 1024;
    return this.speed;
  }
}
