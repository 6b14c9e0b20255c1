import { Suspense, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { openSettingsWindow } from '../commands';
import { onBackupFailed, onCloseRequested, onExitDuringBackup, onExiting, onProjectClosed, onProjectSettingsUpdated } from '../commands/events';
import { settingsWindowTitle } from '../commands/titles';
import type { RegisteredProject } from '../commands/types';
import { dispatchSettingsUpdated } from '../foundation/broadcasts';
import { useAlive } from '../foundation/hooks';
import { lazyView } from '../foundation/lazyView';
import { MenuButton, type MenuEntry } from '../foundation/MenuButton';
import { inShell } from '../foundation/shell';
import { describeError } from '../notices/describeError';
import { NoticeBar } from '../notices/NoticeBar';
import { LandingView } from './LandingView';
import { AuthorizationWaitBar } from './main/AuthorizationWaitBar';
import { CloudRestoreDialog } from './main/CloudRestoreDialog';
import { DemoSettings } from './main/DemoSettings';
import { isDebugEdition, useEdition } from './main/edition';
import { runningWorkOf, type RunningWork } from './main/exitQuestion';
import { LocalRunLine, useKeyringWait } from './main/LocalRun';
import { ProjectTabs } from './main/ProjectTabs';
import { useArchiveRestore } from './main/useArchiveRestore';
import { useBackgroundRuns } from './main/useBackgroundRuns';
import { useBackupTargets } from './main/useBackupTargets';
import { useCloudRestore } from './main/useCloudRestore';
import { useMainNotices } from './main/useMainNotices';
import { useProjectTabs } from './main/useProjectTabs';
import { useShellEvents } from './main/useShellEvents';
import { WindowSwitches } from './main/WindowSwitches';
import { ProjectView } from './project/ProjectView';

const loadCloseDialogs = () => import('./main/CloseDialogs');
const CheckoutDialog = lazyView(loadCloseDialogs, 'CheckoutDialog');
const CloseDialog = lazyView(loadCloseDialogs, 'CloseDialog');
const ExitDuringBackupDialog = lazyView(loadCloseDialogs, 'ExitDuringBackupDialog');

export function MainWindow() {
  const { t } = useTranslation();
  const debug = isDebugEdition(useEdition());
  const alive = useAlive();
  const notices = useMainNotices();
  const { notice, setNotice, toast, setToast, reportError } = notices;
  const targets = useBackupTargets();
  const { state, dispatch, selectFolder, closeTab, onPendingChange } = useProjectTabs(alive, notices);
  const open = (project: RegisteredProject) => dispatch({ type: 'open', project });
  const { localRun, restoreLocal } = useArchiveRestore(alive, notices, open);
  const keyringWaiting = useKeyringWait();
  const cloudRestore = useCloudRestore(targets, notices, open);
  const { cloud, openCloudRestore } = cloudRestore;
  const [exiting, setExiting] = useState(false);
  const [closeAsked, setCloseAsked] = useState(false);
  const [exitAsked, setExitAsked] = useState<RunningWork[] | null>(null);
  const [checkoutShown, setCheckoutShown] = useState(false);
  const [settingsShown, setSettingsShown] = useState(false);
  useBackgroundRuns(alive, setNotice);

  useShellEvents(() => [
    onBackupFailed((payload) =>
      setNotice({ level: 'error', message: t('backup.scheduledFailed', { project: payload.project_name, detail: describeError(payload.error) }) }),
    ),
    onProjectSettingsUpdated(() => dispatchSettingsUpdated()),
    onProjectClosed((path) => dispatch({ type: 'close', path })),
    onExiting(() => setExiting(true)),
    onCloseRequested(() => setCloseAsked(true)),
    onExitDuringBackup((payload) => setExitAsked(runningWorkOf(payload))),
  ]);

  const openSettings = () => {
    // Outside the shell there are no other windows: the panel opens over this one.
    if (!inShell) {
      setSettingsShown(true);
      return;
    }
    openSettingsWindow(null, settingsWindowTitle()).catch(reportError);
  };

  const menuEntries: MenuEntry[] = [
    { label: t('project.select'), icon: 'folder', action: () => void selectFolder() },
    { label: t('restoreBackup.action'), icon: 'archive', action: () => void restoreLocal(), disabled: localRun !== null },
    ...(targets.length > 0
      ? [{ label: t('restoreBackup.cloudAction'), icon: 'cloud', action: () => void openCloudRestore(), disabled: cloud.loading || localRun !== null } as const]
      : []),
    ...(debug ? [{ label: t('checkout.action'), icon: 'server', action: () => setCheckoutShown(true) } as const] : []),
  ];

  return (
    <div className="app main-window" data-root-view="main">
      {exiting && (
        <div className="exiting-overlay" role="status">
          <span className="spinner" aria-hidden="true" /> {t('app.exiting')}
        </div>
      )}
      <header className="topbar">
        <h1 className="brand" title={t('app.tagline')}>
          Corvane
        </h1>
        <div className="tabs-bar">
          <ProjectTabs state={state} onSelect={(path) => dispatch({ type: 'select', path })} onClose={closeTab} />
          {state.projects.length > 0 && <MenuButton label={t('project.openMenu')} icon="plus" entries={menuEntries} />}
        </div>
        <WindowSwitches onOpenSettings={openSettings} />
      </header>
      <main className={state.projects.length ? 'content projects' : 'content'}>
        {!state.restored ? (
          <div className="app-loading" role="status">
            <span className="spinner" aria-hidden="true" /> {t('app.loading')}
          </div>
        ) : state.projects.length === 0 ? (
          <LandingView
            onSelectFolder={() => void selectFolder()}
            onRestoreLocal={localRun ? undefined : () => void restoreLocal()}
            onRestoreCloud={cloud.loading || localRun ? undefined : () => void openCloudRestore()}
            cloudRestoreAvailable={targets.length > 0}
            showCheckout={debug}
            onCheckout={() => setCheckoutShown(true)}
          />
        ) : (
          state.projects.map((p) => (
            <ProjectView key={p.path} project={p} isActive={p.path === state.activeProjectPath} onPendingChange={onPendingChange} />
          ))
        )}
      </main>
      {cloud.shown && (
        <CloudRestoreDialog
          plugins={targets}
          pluginName={cloud.pluginName}
          setPluginName={cloudRestore.setPluginName}
          loading={cloud.loading}
          found={cloud.found}
          chosen={cloud.chosen}
          setChosen={cloudRestore.setChosen}
          activeKeyId={cloud.activeKeyId}
          onSearch={() => void cloudRestore.searchCloud()}
          onCancel={cloudRestore.cancel}
          onConfirm={(entry) => void cloudRestore.restoreCloud(entry)}
        />
      )}
      {checkoutShown && (
        <Suspense fallback={null}>
          <CheckoutDialog
            onCancel={() => setCheckoutShown(false)}
            onDone={(project) => {
              setCheckoutShown(false);
              open(project);
              setToast(t('checkout.done'));
            }}
          />
        </Suspense>
      )}
      {settingsShown && <DemoSettings onClose={() => setSettingsShown(false)} />}
      {closeAsked && (
        <Suspense fallback={null}>
          <CloseDialog onResolved={() => setCloseAsked(false)} />
        </Suspense>
      )}
      {exitAsked && (
        <Suspense fallback={null}>
          <ExitDuringBackupDialog runs={exitAsked} onKeepRunning={() => setExitAsked(null)} />
        </Suspense>
      )}
      {localRun && <LocalRunLine run={localRun} keyringWaiting={keyringWaiting} className="floating" />}
      <AuthorizationWaitBar active />
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
      <NoticeBar notice={notice} onClose={() => setNotice(null)} />
    </div>
  );
}
