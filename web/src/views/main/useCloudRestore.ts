// Restoring a folder from a cloud backup: the dialog's choice of plugin and
// found backup, the key check, the passphrase and the destination, then the
// run in the progress window.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  getManagedBackupKeyId, isBackupTargetPluginAuthorized, listCloudBackupFolders, openCloudBackupProgress, restoreProjectFromPlugin,
} from '../../commands';
import { pickCloudRestoreParent } from '../../commands/pickers';
import { cloudBackupWindowTitle } from '../../commands/titles';
import type { PluginInfo, RegisteredProject } from '../../commands/types';
import { cloudRestoreKey } from '../../foundation/paths';
import { askRestorePassphrase } from './askBackupKeyPassphrase';
import { keyClash, type FoundFolder } from './CloudRestoreDialog';
import type { MainNotices } from './useMainNotices';

export interface CloudRestoreState {
  shown: boolean;
  loading: boolean;
  pluginName: string | null;
  found: FoundFolder[] | null;
  chosen: string | null;
  activeKeyId: string | null;
}

export function useCloudRestore(
  targets: PluginInfo[],
  { setNotice, setToast, reportError, errorNotice }: MainNotices,
  open: (project: RegisteredProject) => void,
) {
  const { t } = useTranslation();
  const [cloud, setCloud] = useState<CloudRestoreState>({
    shown: false, loading: false, pluginName: null, found: null, chosen: null, activeKeyId: null,
  });

  const openCloudRestore = async () => {
    setCloud((c) => ({ ...c, loading: true }));
    try {
      const activeKeyId = await getManagedBackupKeyId();
      setCloud((c) => ({
        ...c,
        shown: true,
        activeKeyId,
        found: null,
        chosen: null,
        pluginName: targets.some((p) => p.name === c.pluginName) ? c.pluginName : (targets[0]?.name ?? null),
      }));
    } catch (failure) {
      reportError(failure);
    } finally {
      setCloud((c) => ({ ...c, loading: false }));
    }
  };

  const searchCloud = async () => {
    const pluginName = cloud.pluginName;
    if (!pluginName) return;
    setCloud((c) => ({ ...c, loading: true, found: null, chosen: null }));
    try {
      const folders = await listCloudBackupFolders(pluginName);
      const found = folders.map((folder) => ({ pluginName, folder }));
      setCloud((c) => ({ ...c, found, chosen: found[0] ? cloudRestoreKey(pluginName, found[0].folder) : null }));
    } catch (failure) {
      reportError(failure);
    } finally {
      setCloud((c) => ({ ...c, loading: false }));
    }
  };

  const restoreCloud = async (entry: FoundFolder) => {
    try {
      const activeId = await getManagedBackupKeyId();
      if (keyClash(entry.folder, activeId)) {
        errorNotice(t('settings.backupKey.mismatch', { backupId: entry.folder.backup_id, activeId: activeId ?? '—' }));
        return;
      }
      const parent = await pickCloudRestoreParent();
      if (!parent) return;
      const passphrase = await askRestorePassphrase(t, errorNotice);
      if (passphrase === null) return;
      setCloud((c) => ({ ...c, shown: false, found: null }));
      setNotice(null);
      if (!(await isBackupTargetPluginAuthorized(entry.pluginName))) setToast(t('settings.cloudBackup.connecting'));
      await openCloudBackupProgress(cloudBackupWindowTitle());
      const project = await restoreProjectFromPlugin(entry.pluginName, entry.folder.manifest_id, parent, passphrase);
      open(project);
      setToast(t('restoreBackup.done'));
    } catch (failure) {
      reportError(failure);
    }
  };

  const setPluginName = (name: string | null) => setCloud((c) => ({ ...c, pluginName: name, found: null, chosen: null }));
  const setChosen = (key: string | null) => setCloud((c) => ({ ...c, chosen: key }));
  const cancel = () => setCloud((c) => ({ ...c, shown: false, found: null }));

  return { cloud, openCloudRestore, searchCloud, restoreCloud, setPluginName, setChosen, cancel };
}
