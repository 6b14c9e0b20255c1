import { t } from '../i18n';
import { localBackupNameId } from './index';

/** The last non-empty segment at "/" or "\", or the whole path when there is none. */
export function lastPathSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((s) => s !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

export const settingsWindowTitle = () => t('windowTitle.settings');
export const folderSettingsWindowTitle = (projectPath: string) =>
  t('windowTitle.folderSettings', { name: lastPathSegment(projectPath) });
export const cloudBackupWindowTitle = () => t('windowTitle.cloudBackup');
export const appDataWindowTitle = (pluginName: string) => t('windowTitle.appData', { name: pluginName });

export function savepointWindowLabel(kind: 'changes' | 'filelist', hash: string): string {
  return `${kind}-${hash}`;
}

const UNSAFE_FILE_NAME = /[\\/:*?"<>|]/g;

export function backupFileName(projectName: string, shortId: string | null, date: Date = new Date()): string {
  const base = projectName.replace(UNSAFE_FILE_NAME, '_').trim() || 'backup';
  const day = `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
  return `${base}${shortId ? `_${shortId}` : ''}_${day}.corvane`;
}

/** The proposed archive name; a failing identifier lookup only drops the identifier. */
export async function proposeBackupFileName(projectName: string, projectPath: string): Promise<string> {
  let id: string | null;
  try {
    id = await localBackupNameId(projectPath);
  } catch {
    id = null;
  }
  return backupFileName(projectName, id);
}
