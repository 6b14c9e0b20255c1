import type { SettingsTab } from '../commands/types';

export type RootView =
  | { view: 'settings'; tab: SettingsTab | null }
  | { view: 'appData'; pluginName: string }
  | { view: 'folderSettings'; projectPath: string }
  | { view: 'backupProgress' }
  | { view: 'savepoint'; target: SavepointTarget }
  | { view: 'main' };

export interface SavepointTarget {
  kind: 'changes' | 'filelist';
  projectPath: string;
  hash: string;
}

export interface WindowGlobals {
  __CORVANE_SETTINGS__?: unknown;
  __CORVANE_APP_DATA_PLUGIN__?: unknown;
  __CORVANE_FOLDER_SETTINGS__?: unknown;
  __CORVANE_BACKUP_PROGRESS__?: unknown;
  __CORVANE_SAVEPOINT__?: unknown;
}

/** undefined, null, false, 0 and "" mean the shell did not set the global. */
function present(value: unknown): boolean {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== '';
}

/** The first present global wins, in a fixed order. */
export function chooseRootView(globals: WindowGlobals, inShell: boolean, search: string): RootView {
  if (present(globals.__CORVANE_SETTINGS__)) {
    const tab = (globals.__CORVANE_SETTINGS__ as { tab?: SettingsTab | null }).tab ?? null;
    return { view: 'settings', tab };
  }
  let appData = globals.__CORVANE_APP_DATA_PLUGIN__;
  if (!present(appData) && !inShell) appData = new URLSearchParams(search).get('appData');
  if (present(appData)) return { view: 'appData', pluginName: String(appData) };
  if (present(globals.__CORVANE_FOLDER_SETTINGS__)) {
    return { view: 'folderSettings', projectPath: String((globals.__CORVANE_FOLDER_SETTINGS__ as { projectPath?: unknown }).projectPath ?? '') };
  }
  if (present(globals.__CORVANE_BACKUP_PROGRESS__)) return { view: 'backupProgress' };
  if (present(globals.__CORVANE_SAVEPOINT__)) {
    // Handed on as injected; the view reads its fields while rendering.
    return { view: 'savepoint', target: globals.__CORVANE_SAVEPOINT__ as SavepointTarget };
  }
  return { view: 'main' };
}
