import { useTranslation } from 'react-i18next';
import type { CloudBackupEntry, PluginInfo } from '../../commands/types';
import { cloudRestoreKey } from '../../foundation/paths';
import { Modal } from '../project/dialogs';

export interface FoundFolder {
  pluginName: string;
  folder: CloudBackupEntry;
}

/** Whether a backup was made with a key other than the active one. */
export function keyClash(folder: CloudBackupEntry, activeId: string | null): boolean {
  return !!folder.backup_id && folder.backup_id !== activeId;
}

export function folderTitle(folder: CloudBackupEntry): string {
  return folder.copy > 0 ? `${folder.name} (${folder.copy + 1})` : folder.name;
}

export function CloudRestoreDialog(p: {
  plugins: PluginInfo[];
  pluginName: string | null;
  setPluginName: (name: string) => void;
  loading: boolean;
  found: FoundFolder[] | null;
  chosen: string | null;
  setChosen: (key: string) => void;
  activeKeyId: string | null;
  onSearch: () => void;
  onCancel: () => void;
  onConfirm: (entry: FoundFolder) => void;
}) {
  const { t, i18n } = useTranslation();
  const displayName = (name: string) => {
    const plugin = p.plugins.find((x) => x.name === name);
    return plugin?.display_name || name;
  };
  const chosen = p.found?.find((f) => cloudRestoreKey(f.pluginName, f.folder) === p.chosen) ?? null;
  const clash = chosen ? keyClash(chosen.folder, p.activeKeyId) : false;
  const when = (text?: string) => {
    const d = text ? new Date(text) : null;
    return d && !Number.isNaN(d.getTime()) ? d.toLocaleString(i18n.language) : t('restoreBackup.lastSavedUnknown');
  };
  return (
    <Modal title={t('restoreBackup.selectCloudFolder')} onCancel={p.onCancel} className="cloud-restore-dialog">
      {p.plugins.length === 0 ? (
        <p>{t('settings.cloudBackup.empty')}</p>
      ) : (
        <div className="row-actions">
          <label className="field">
            <span>{t('restoreBackup.selectPlugin')}</span>
            <select value={p.pluginName ?? ''} disabled={p.loading} onChange={(e) => p.setPluginName(e.target.value)}>
              {p.plugins.map((plugin) => (
                <option key={plugin.name} value={plugin.name}>
                  {plugin.display_name || plugin.name}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="btn" disabled={!p.pluginName || p.loading} onClick={p.onSearch}>
            {p.loading && <span className="spinner" aria-hidden="true" />} {t('restoreBackup.search')}
          </button>
        </div>
      )}
      {p.found !== null &&
        (p.found.length === 0 ? (
          <p>{t('restoreBackup.noCloudFolders')}</p>
        ) : (
          <ul className="cloud-folders" role="radiogroup">
            {p.found.map((f) => {
              const key = cloudRestoreKey(f.pluginName, f.folder);
              return (
                <li key={key}>
                  <label className="radio">
                    <input type="radio" name="cloud-folder" checked={p.chosen === key} onChange={() => p.setChosen(key)} />
                    <span>
                      <b>{folderTitle(f.folder)}</b>
                      {f.folder.generation !== null && <span className="tag">{t('restoreBackup.generation')}</span>}
                      <br />
                      <small>
                        {t('restoreBackup.lastSaved')}: {when(f.folder.modified_time)}
                      </small>
                      <br />
                      <small>
                        {f.folder.device_name ? `${f.folder.device_name} · ` : ''}
                        {displayName(f.pluginName)} · <span className="mono">{(f.folder.backup_id ?? '').slice(0, 8)}</span>
                      </small>
                    </span>
                  </label>
                </li>
              );
            })}
          </ul>
        ))}
      {chosen && clash && (
        <p className="fd-error" role="alert">
          {t('settings.backupKey.mismatch', { backupId: chosen.folder.backup_id, activeId: p.activeKeyId ?? '—' })}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" className="btn" onClick={p.onCancel}>
          {t('restoreBackup.cancel')}
        </button>
        <button type="button" className="btn primary" disabled={!chosen || clash} onClick={() => chosen && p.onConfirm(chosen)}>
          {t('restoreBackup.chooseDestination')}
        </button>
      </div>
    </Modal>
  );
}
