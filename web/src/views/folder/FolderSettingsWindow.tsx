import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import { folderSettingsWindowTitle, lastPathSegment, settingsWindowTitle } from '../../commands/titles';
import { useWindowTitle } from '../../foundation/hooks';
import { Icon } from '../../foundation/Icon';
import { failureText, toNotice, type Notice } from '../../notices/describeError';
import { NoticeBar } from '../../notices/NoticeBar';
import { AuthorizationWaitBar } from '../main/AuthorizationWaitBar';
import { isDebugEdition, useEdition } from '../main/edition';
import { useKeyringWait } from '../main/LocalRun';
import { CloudTargetsBlock } from './CloudTargetsBlock';
import { AutoSavepointBlock, ProjectExclusionsBlock, RemoteConnectionBlock } from './FolderOptionBlocks';
import { MaintenanceBlock } from './MaintenanceBlock';
import { shortestInterval } from './schedule';
import { useCloudTargets } from './useCloudTargets';
import { useAutoSavepoint, useProjectPatterns, useRemoteConnection } from './useFolderOptions';
import { useFolderWork } from './useFolderWork';
import { useMaintenanceActions } from './useMaintenanceActions';
import { useTargetActions } from './useTargetActions';

export function FolderSettingsWindow({ projectPath }: { projectPath: string }) {
  const { t } = useTranslation();
  useWindowTitle(folderSettingsWindowTitle(projectPath));
  const shortest = shortestInterval(isDebugEdition(useEdition()));
  const keyringWaiting = useKeyringWait();
  const [notice, setNotice] = useState<Notice | null>(null);
  // Kept in this order: their first reads leave in it when the window opens.
  const auto = useAutoSavepoint(projectPath);
  const patterns = useProjectPatterns(projectPath);
  const remote = useRemoteConnection(projectPath, setNotice);
  const cloud = useCloudTargets(projectPath);
  const work = useFolderWork(cloud.loadTargets, setNotice);
  const maintenance = useMaintenanceActions(projectPath, work, setNotice);
  const targetActions = useTargetActions(projectPath, shortest, cloud, work);

  const anyRunning = work.running.size > 0;
  const openCloudSettings = () => void cmd.openSettingsWindow('cloud', settingsWindowTitle()).catch((f) => setNotice(toNotice(failureText(f), t)));
  return (
    <div className="app secondary-window folder-settings" data-root-view="folderSettings">
      <NoticeBar notice={notice} onClose={() => setNotice(null)} />
      <AuthorizationWaitBar active={work.busy || anyRunning} />
      <header className="window-head folder-head">
        <Icon name="folder" />
        <div>
          <p className="kicker">{t('project.folderSettings')}</p>
          <h1>{lastPathSegment(projectPath)}</h1>
          <p className="hint mono" title={projectPath}>{projectPath}</p>
        </div>
      </header>
      <div className="settings-content">
        <MaintenanceBlock busy={work.busy} off={work.busy || anyRunning} actions={maintenance} keyringWaiting={keyringWaiting} status={work.status} />
        <AutoSavepointBlock auto={auto} held={work.busy} />
        <ProjectExclusionsBlock {...patterns} />
        <RemoteConnectionBlock {...remote} />
        <CloudTargetsBlock
          cloud={cloud}
          work={{ busy: work.busy, running: work.running, info: work.info, shortest, actions: targetActions }}
          onOpenCloudSettings={openCloudSettings}
        />
      </div>
    </div>
  );
}
