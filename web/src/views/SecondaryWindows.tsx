// The root views of the secondary windows. Each holds its window's title in
// step with the interface language; their panels are added view by view.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useWindowTitle } from '../foundation/hooks';
import { appDataWindowTitle, cloudBackupWindowTitle, folderSettingsWindowTitle, settingsWindowTitle } from '../commands/titles';
import type { SettingsTab } from '../commands/types';
import type { SavepointTarget } from '../foundation/rootView';

function Frame({ view, title, children }: { view: string; title: string; children?: ReactNode }) {
  return (
    <div className="app secondary-window" data-root-view={view}>
      <header className="window-head">
        <h1>{title}</h1>
      </header>
      {children}
    </div>
  );
}

export function SettingsWindow({ tab }: { tab: SettingsTab | null }) {
  const { t } = useTranslation();
  const title = settingsWindowTitle();
  useWindowTitle(title);
  return (
    <Frame view="settings" title={t('settings.title')}>
      <p data-initial-tab={tab ?? ''}>{t(`settings.tab.${tab === 'cloud' ? 'cloudStorage' : (tab ?? 'app')}`)}</p>
    </Frame>
  );
}

export function AppDataWindow({ pluginName }: { pluginName: string }) {
  const { t } = useTranslation();
  useWindowTitle(appDataWindowTitle(pluginName));
  return <Frame view="appData" title={t('settings.cloudBackup.appData.title', { name: pluginName })} />;
}

export function FolderSettingsWindow({ projectPath }: { projectPath: string }) {
  useTranslation();
  const title = folderSettingsWindowTitle(projectPath);
  useWindowTitle(title);
  return <Frame view="folderSettings" title={title} />;
}

export function BackupProgressWindow() {
  const { t } = useTranslation();
  useWindowTitle(cloudBackupWindowTitle());
  return <Frame view="backupProgress" title={t('backup.progress.title')} />;
}

export function SavepointWindow({ target }: { target: SavepointTarget }) {
  const { t } = useTranslation();
  const heading = t(target.kind === 'filelist' ? 'action.viewFileList' : 'action.viewChanges');
  return (
    <Frame view="savepoint" title={heading}>
      <p className="mono">{target.hash}</p>
    </Frame>
  );
}
