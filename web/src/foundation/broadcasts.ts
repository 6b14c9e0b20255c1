import { inShell, shellEmit, shellListen } from './shell';

export const APP_SETTINGS_UPDATED_EVENT = 'corvane://app-settings-updated';
export const SETTINGS_UPDATED_DOM_EVENT = 'corvane:settings-updated';
export const BACKUP_HISTORY_SEEN_DOM_EVENT = 'corvane:backup-history-seen';

export function dispatchSettingsUpdated(kind?: unknown): void {
  window.dispatchEvent(new CustomEvent(SETTINGS_UPDATED_DOM_EVENT, { detail: kind }));
}

/** Tells every window (this one included) that application settings changed. */
export async function broadcastSettingsUpdate(kind: string = 'settings'): Promise<void> {
  if (!inShell) {
    dispatchSettingsUpdated(kind);
    return;
  }
  try {
    await shellEmit(APP_SETTINGS_UPDATED_EVENT, kind);
  } catch (error) {
    console.error('Failed to broadcast settings update', error);
  }
}

export async function relaySettingsBroadcasts(): Promise<void> {
  if (!inShell) return;
  await shellListen(APP_SETTINGS_UPDATED_EVENT, (payload) => dispatchSettingsUpdated(payload));
}

export function dispatchBackupHistorySeen(): void {
  window.dispatchEvent(new Event(BACKUP_HISTORY_SEEN_DOM_EVENT));
}
