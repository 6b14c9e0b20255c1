// One listener function per shell event the page follows. Each resolves to a
// function that removes the handler.
import { inShell, shellListen } from '../foundation/shell';
import { scenarioFrom, startLiveUpdates } from './demo/progress';
import type { CloudBackupProgress, CloudItemsEvent, DeleteProgress, SettingsTab } from './types';

type Unlisten = () => void;
const noop: Unlisten = () => undefined;

function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  if (!inShell) return Promise.resolve(noop);
  return shellListen(event, (payload) => handler(payload as T));
}

export const onChanged = (handler: (projectPath: string) => void) => listen<string>('corvane://changed', handler);
export const onProjectClosed = (handler: (projectPath: string) => void) => listen<string>('corvane://project-closed', handler);
export const onProjectSettingsUpdated = (handler: (projectPath: string) => void) =>
  listen<string>('corvane://project-settings-updated', handler);
export const onCloudConnectionChanged = (handler: () => void) => listen<unknown>('corvane://cloud-connection-changed', () => handler());
export const onBackupFailed = (handler: (payload: { project_path?: string; project_name: string; error: string }) => void) =>
  listen('corvane://backup-failed', handler);
export const onSettingsSelectTab = (handler: (tab: SettingsTab) => void) => listen<SettingsTab>('corvane://settings-select-tab', handler);
export const onCloseRequested = (handler: () => void) => listen<unknown>('corvane://close-requested', () => handler());
/** The payload names the work that quitting would cut ({runs: [...]}, see exitQuestion.ts). */
export const onExitDuringBackup = (handler: (payload: unknown) => void) => listen<unknown>('corvane://exit-during-backup', handler);
export const onExiting = (handler: () => void) => listen<unknown>('corvane://exiting', () => handler());
/** True while a keyring call is under way (the keyring may be asking the user to unlock it), then false. */
export const onKeyringWait = (handler: (waiting: boolean) => void) => listen<unknown>('corvane://keyring-wait', (payload) => handler(payload === true));
/** Files done of all, while a save point is recorded or a local archive is written or restored. */
export interface RunCountEvent {
  done: number;
  total: number;
}
export const onSavepointProgress = (handler: (payload: RunCountEvent & { project_path: string }) => void) =>
  listen('corvane://savepoint-progress', handler);
export const onLocalRunProgress = (handler: (payload: RunCountEvent & { kind: 'backup' | 'restore'; path: string }) => void) =>
  listen('corvane://local-run-progress', handler);
export const onCloudBackupItems = (handler: (payload: CloudItemsEvent) => void) => listen('cloud-backup-items', handler);
export const onCloudAppDataDeleteProgress = (handler: (payload: DeleteProgress) => void) =>
  listen('cloud-app-data-delete-progress', handler);

/** Outside the shell the demo scenario keeps feeding this stream until removed. */
export function onCloudBackupProgress(handler: (record: CloudBackupProgress) => void): Promise<Unlisten> {
  if (!inShell) return Promise.resolve(startLiveUpdates(scenarioFrom(window.location.search), handler));
  return listen('cloud-backup-progress', handler);
}
