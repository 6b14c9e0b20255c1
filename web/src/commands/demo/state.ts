import type {
  ChangeEntry, CloudScheduleView, CopyOutcome, DeviceIdentity, RecentOperation, RegisteredProject,
  RemoteInfo, SavepointCreated, SavepointMark,
} from '../types';
import { demoSchedules } from './cloud';
import { CANNED_CHANGES, CANNED_TIMELINE, cannedMarks, toInfo, type DemoSavepoint } from './history';

// Everything the demo remembers lives in memory for one page load.

interface DemoProject {
  name: string;
  path: string;
  history: DemoSavepoint[];
  changes: ChangeEntry[];
  /** Unset means the working copy is at the latest save point. */
  position: string | null;
  remote: RemoteInfo | null;
  marks: Record<string, SavepointMark>;
  recent: RecentOperation | null;
}

export const DEMO_OPEN_PROJECT = '/demo/イラスト集';

const fresh = () => new URLSearchParams(window.location.search).has('fresh');

export function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((s) => s !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

function newProject(path: string): DemoProject {
  const history = fresh() ? [] : CANNED_TIMELINE.map((sp) => ({ ...sp }));
  return {
    name: lastSegment(path),
    path,
    history,
    changes: CANNED_CHANGES.map((c) => ({ ...c })),
    position: null,
    remote: null,
    marks: fresh() ? {} : cannedMarks(),
    recent: history.length
      ? { kind: 'copy', created_at: Math.floor(Date.now() / 1000) - 20 * 60, source_hash: history[3].hash, paths: ['color/main_color.png'] }
      : null,
  };
}

const projects = new Map<string, DemoProject>();
// A fresh start is the first run: no folder is open yet.
if (!fresh()) projects.set(DEMO_OPEN_PROJECT, newProject(DEMO_OPEN_PROJECT));

export function openPaths(): string[] {
  return [...projects.keys()];
}

export function project(path: string): DemoProject {
  const p = projects.get(path);
  if (!p) throw new Error('noProject::no project registered');
  return p;
}

export function register(path: string): RegisteredProject {
  const added = !projects.has(path);
  if (added) projects.set(path, newProject(path));
  return { name: lastSegment(path), path, newly_initialized: added };
}

export function close(path: string): void {
  projects.delete(path);
}

function randomHash(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, '0')).join('');
}

export function createSavepoint(path: string, message: string): SavepointCreated {
  const p = project(path);
  if (p.changes.length === 0) throw new Error('nothingStaged::Nothing staged');
  const sp: DemoSavepoint = { hash: randomHash(), message, atMs: Date.now() };
  p.history.unshift(sp);
  p.changes = [];
  p.position = null;
  p.recent = null;
  return { savepoint: toInfo(sp, Date.now()), sync_warning: null };
}

export function position(path: string) {
  const p = project(path);
  const latest = p.history[0]?.hash ?? '';
  const current = p.position ?? latest;
  return { current, latest, at_latest: current === latest };
}

export function setRemoteTrust(path: string, trusted: boolean): RemoteInfo {
  const p = project(path);
  if (!p.remote) throw new Error('noRemote::this project has no remote server configured');
  p.remote = { ...p.remote, trusted };
  return p.remote;
}

export function checkout(destPath: string, host: string, port: number, repoName: string): RegisteredProject {
  const registered = register(destPath);
  project(destPath).remote = { url: `grpc://${host}:${port}/${repoName}`, kind: 'external', trusted: true };
  return registered;
}

export function setMark(path: string, hash: string, kind: string | null, note: string): void {
  const p = project(path);
  if (!kind && note.trim() === '') delete p.marks[hash];
  else p.marks[hash] = { kind: (kind || null) as SavepointMark['kind'], note: note.trim() };
}

export function alongsideName(path: string, hash: string): string {
  const slash = path.lastIndexOf('/');
  const dot = path.lastIndexOf('.');
  const suffix = ` (old-${hash.slice(0, 8)})`;
  return dot > slash + 1 ? `${path.slice(0, dot)}${suffix}${path.slice(dot)}` : `${path}${suffix}`;
}

export function copyOutcome(path: string, hash: string, alongside: boolean): CopyOutcome {
  return alongside
    ? { path: alongsideName(path, hash), outcome: 'alongside', undoable: true }
    : { path, outcome: 'replaced', undoable: true };
}

export function recordRestore(path: string, hash: string, paths: string[]): void {
  project(path).recent = { kind: 'restore', created_at: Math.floor(Date.now() / 1000), source_hash: hash, paths };
}

export function normalisePatterns(patterns: readonly string[]): string[] {
  const out: string[] = [];
  for (const raw of patterns) {
    const p = raw.trim();
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

/** The demo's settings, starting at the defaults the native side would answer. */
export const settings = {
  autoSavepointEnabled: new Map<string, boolean>(),
  autoSavepointIntervalMinutes: 30,
  autoSavepointOnBackup: true,
  requireSavepointNote: true,
  excludedPatterns: ['<hidden>'] as string[],
  projectExcludedPatterns: [] as string[],
  cloudBackupGenerations: 3,
  transferLimits: { concurrency: 4, limit_mbps: 0 },
  device: { device_id: '0'.repeat(32), name: 'demo', name_confirmed: true } as DeviceIdentity,
  trayEnabled: true,
  trayHistoryCount: 5,
  trayHistoryMinutes: 30,
  closeBehavior: null as 'minimize' | 'exit' | null,
  showCloseDialog: true,
  launchAtStartup: false,
  schedules: null as CloudScheduleView[] | null,
};

export function schedules(): CloudScheduleView[] {
  settings.schedules ??= demoSchedules(Date.now());
  return settings.schedules;
}
