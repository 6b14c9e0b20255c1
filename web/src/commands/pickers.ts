// File and folder pickers through the shell's dialog service. Each resolves
// to the chosen path, or null when the user cancels; anything but a single
// path counts as cancelled. Pickers without a fixed title take one from the
// caller, in the interface language; the shell's own fallback title is not.
import { inShell, invokeDialog } from '../foundation/shell';

interface Filter { name: string; extensions: string[] }
interface DialogOptions { directory?: boolean; title?: string; defaultPath?: string; filters?: Filter[] }

const ARCHIVE_FILTER: Filter = { name: 'Corvane encrypted archive', extensions: ['corvane'] };
const KEY_FILTER: Filter = { name: 'Corvane backup key', extensions: ['zarnkey', 'json'] };
const PLUGIN_FILTER: Filter = { name: 'Corvane plugin', extensions: ['zip'] };

function singlePath(result: unknown): string | null {
  return typeof result === 'string' ? result : null;
}

async function pick(kind: 'open' | 'save', options: DialogOptions, outside: string | null): Promise<string | null> {
  if (!inShell) return outside;
  const result = await invokeDialog(kind, { options: { ...options, multiple: false } });
  return singlePath(result);
}

export const pickProjectFolder = (title: string) => pick('open', { directory: true, title }, '/demo/魔法少女キャラデザ');
export const pickCheckoutDestination = () =>
  pick('open', { directory: true, title: 'チェックアウト先のフォルダを選ぶ' }, '/demo/チェックアウト先');
export const pickExportDestination = (fileName: string, title: string) => pick('save', { title, defaultPath: fileName }, null);
export const pickArchiveDestination = (proposedName: string = 'backup.corvane') =>
  pick('save', { title: '暗号化アーカイブの保存先', defaultPath: proposedName, filters: [ARCHIVE_FILTER] }, `/demo/${proposedName}`);
export const pickArchive = () => pick('open', { title: '暗号化アーカイブを選ぶ', filters: [ARCHIVE_FILTER] }, '/demo/backup.corvane');
export const pickKeyFileDestination = () =>
  pick('save', { title: 'バックアップ鍵ファイルを保存', defaultPath: 'backup.zarnkey', filters: [KEY_FILTER] }, '/demo/backup.zarnkey');
export const pickKeyFile = () => pick('open', { title: 'バックアップ鍵ファイルを選ぶ', filters: [KEY_FILTER] }, '/demo/backup.zarnkey');
export const pickArchiveRestoreFolder = () => pick('open', { directory: true, title: '復元先のフォルダを選ぶ' }, '/demo/復元先');
export const pickPluginFolder = () => pick('open', { directory: true, title: 'プラグインのフォルダを選ぶ' }, null);
export const pickPluginZip = () => pick('open', { title: '公式プラグインのZIPを選ぶ', filters: [PLUGIN_FILTER] }, null);
export const pickCloudRestoreParent = () =>
  pick('open', { directory: true, title: '復元するフォルダを新規作成する場所を選ぶ' }, '/demo/復元先の親フォルダ');

/** A warning message box (inside the shell only). */
export async function showWarningMessage(message: string): Promise<void> {
  if (!inShell) return;
  await invokeDialog('message', { message, kind: 'warning' });
}
