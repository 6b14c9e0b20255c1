import { Suspense, useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../foundation/Icon';
import { setLanguage } from '../i18n';
import { setTheme, THEME_CHOICES, useThemeState } from '../foundation/theme';
import { dispatchSettingsUpdated, SETTINGS_UPDATED_DOM_EVENT } from '../foundation/broadcasts';
import { useDismiss } from '../foundation/hooks';
import { useModal } from '../foundation/modal';
import { initialOpenProjects, openProjectsReducer } from '../foundation/openProjects';
import { confirmAction } from '../foundation/confirm';
import { cloudRestoreKey } from '../foundation/paths';
import { describeThrown, logError } from '../foundation/logging';
import {
  closeProject, getAutoSavepointEnabled, getLocalBackupId, getManagedBackupKeyId, isBackupTargetPluginAuthorized,
  listBackupTargetPlugins, listCloudBackupFolders, openCloudBackupProgress, openSettingsWindow, refreshTrayTooltip,
  registerProject, restoreProjectFromEncryptedBackup, restoreProjectFromPlugin, runDueCloudBackups, setActiveProject,
  setAutoSavepointEnabled,
} from '../commands';
import { onBackupFailed, onCloseRequested, onExitDuringBackup, onExiting, onProjectClosed, onProjectSettingsUpdated } from '../commands/events';
import { pickArchive, pickArchiveRestoreFolder, pickCloudRestoreParent, pickProjectFolder } from '../commands/pickers';
import { cloudBackupWindowTitle, lastPathSegment, settingsWindowTitle } from '../commands/titles';
import type { PluginInfo } from '../commands/types';
import { describeError, failureText, isAuthorizationCancelled, toNotice, type Notice } from '../notices/describeError';
import { NoticeBar } from '../notices/NoticeBar';
import { LandingView } from './LandingView';
import { ProjectView } from './project/ProjectView';
import { followRestore } from './main/restoreSequence';
import { askBackupKeyPassphrase } from './main/askBackupKeyPassphrase';
import { AuthorizationWaitBar } from './main/AuthorizationWaitBar';
import { elapsedText, LocalRunLine, type LocalRunState } from './main/LocalRun';
import { CloudRestoreDialog, keyClash, type FoundFolder } from './main/CloudRestoreDialog';
import { inShell } from '../foundation/shell';
import { isDebugEdition, useEdition } from './main/edition';
import { lazyView } from '../foundation/lazyView';

const loadCloseDialogs = () => import('./main/CloseDialogs');
const CheckoutDialog = lazyView(loadCloseDialogs, 'CheckoutDialog');
const CloseDialog = lazyView(loadCloseDialogs, 'CloseDialog');
const ExitDuringBackupDialog = lazyView(loadCloseDialogs, 'ExitDuringBackupDialog');
const SettingsPanel = lazyView(() => import('./settings/SettingsWindow'), 'SettingsPanel');

const TOAST_MS = 2600;
export const DUE_BACKUP_FIRST_MS = 5_000;
export const DUE_BACKUP_EVERY_MS = 60_000;
export const TRAY_TOOLTIP_MS = 15_000;

type Unlisten = () => void;

/** Subscribes to shell events for the life of a view, even when it goes before the answers arrive. */
function useShellEvents(subscribe: () => Promise<Unlisten>[]): void {
  const ref = useRef(subscribe);
  useEffect(() => {
    let gone = false;
    const removers: Unlisten[] = [];
    for (const p of ref.current()) void p.then((u) => (gone ? u() : removers.push(u)));
    return () => {
      gone = true;
      removers.forEach((u) => u());
    };
  }, []);
}

interface CloudRestoreState {
  shown: boolean;
  loading: boolean;
  pluginName: string | null;
  found: FoundFolder[] | null;
  chosen: string | null;
  activeKeyId: string | null;
}

const NO_PATH = Symbol('none');

/** Outside the shell the settings open as a panel over the main window. */
function DemoSettings({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  useModal(ref, onClose);
  return (
    <div className="modal-backdrop settings-modal">
      <div ref={ref} tabIndex={-1} className="modal settings-modal-panel" role="dialog" aria-modal="true" aria-label={t('settings.title')}>
        <Suspense fallback={<div className="app-loading" role="status"><span className="spinner" aria-hidden="true" /> {t('app.loading')}</div>}>
          <SettingsPanel initialTab={null} onClose={onClose} />
        </Suspense>
      </div>
    </div>
  );
}

export function MainWindow() {
  const { t, i18n } = useTranslation();
  const [choice] = useThemeState();
  const [state, dispatch] = useReducer(openProjectsReducer, initialOpenProjects);
  const stateRef = useRef(state);
  stateRef.current = state;
  const [notice, setNotice] = useState<Notice | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [targets, setTargets] = useState<PluginInfo[]>([]);
  const [exiting, setExiting] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [closeAsked, setCloseAsked] = useState(false);
  const [exitAsked, setExitAsked] = useState(false);
  const [checkoutShown, setCheckoutShown] = useState(false);
  const [settingsShown, setSettingsShown] = useState(false);
  // A restore from a local archive in progress: other restores wait for it.
  const [localRun, setLocalRun] = useState<LocalRunState | null>(null);
  const localRunRef = useRef(false);
  const debug = isDebugEdition(useEdition());
  const [cloud, setCloud] = useState<CloudRestoreState>({
    shown: false, loading: false, pluginName: null, found: null, chosen: null, activeKeyId: null,
  });
  const restoring = useRef<Promise<void> | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(() => setToast(null), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [toast]);

  useEffect(() => {
    const load = () =>
      listBackupTargetPlugins().then(
        (list) => setTargets(Array.isArray(list) ? list : []),
        () => setTargets([]),
      );
    load();
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, load);
    return () => window.removeEventListener(SETTINGS_UPDATED_DOM_EVENT, load);
  }, []);

  const reportError = useCallback(
    (failure: unknown) => {
      if (isAuthorizationCancelled(failure)) return;
      const n = toNotice(failureText(failure), t);
      if (n.level === 'info') setToast(n.message);
      else setNotice(n);
    },
    [t],
  );

  // The start-up restore runs once per window; a failure of its reads reaches
  // the page's log of unhandled failures and restores nothing.
  useEffect(() => {
    if (restoring.current) return;
    const run = followRestore((n) => alive.current && setNotice(n)).then((outcome) => {
      if (alive.current) dispatch({ type: 'restore', projects: outcome.projects, active: outcome.active });
    });
    restoring.current = run.catch((failure) => {
      logError(`unhandled rejection: ${describeThrown(failure)}`);
      // Nothing could be restored: the first-use view, so that a folder can still be opened.
      if (alive.current) dispatch({ type: 'restore', projects: [], active: null });
    });
  }, []);

  // Due cloud backups: 5 s after start and every 60 s from the same moment, re-armed on a language switch.
  const language = i18n.language;
  useEffect(() => {
    const due = () =>
      runDueCloudBackups().catch((failure) => {
        if (!alive.current) return;
        const n = toNotice(failureText(failure), t);
        setNotice({ level: n.level === 'info' ? 'warning' : n.level, message: n.message });
      });
    const first = window.setTimeout(due, DUE_BACKUP_FIRST_MS);
    const every = window.setInterval(due, DUE_BACKUP_EVERY_MS);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(every);
    };
  }, [language, t]);

  useEffect(() => {
    // A failure is only logged, by the command layer and as an unhandled failure.
    const timer = window.setInterval(() => void refreshTrayTooltip(), TRAY_TOOLTIP_MS);
    return () => window.clearInterval(timer);
  }, []);

  useShellEvents(() => [
    onBackupFailed((payload) =>
      setNotice({ level: 'error', message: t('backup.scheduledFailed', { project: payload.project_name, detail: describeError(payload.error) }) }),
    ),
    onProjectSettingsUpdated(() => dispatchSettingsUpdated()),
    onProjectClosed((path) => dispatch({ type: 'close', path })),
    onExiting(() => setExiting(true)),
    onCloseRequested(() => setCloseAsked(true)),
    onExitDuringBackup(() => setExitAsked(true)),
  ]);

  // The active project is stored after the restore, one call after another.
  const lastSent = useRef<string | null | typeof NO_PATH>(NO_PATH);
  const chain = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    if (!state.restored) return;
    const path = state.activeProjectPath;
    if (path === lastSent.current) return;
    lastSent.current = path;
    if (path === null) return;
    chain.current = chain.current.then(() =>
      setActiveProject(path).catch((failure) => {
        lastSent.current = NO_PATH;
        reportError(failure);
      }),
    );
  }, [state.restored, state.activeProjectPath, reportError]);

  const addProject = async (path: string) => {
    setNotice(null);
    try {
      // A folder opened while the start-up restore runs waits for it, so the restore cannot drop its tab.
      await restoring.current;
      if (stateRef.current.projects.some((p) => p.path === path)) {
        dispatch({ type: 'select', path });
        return;
      }
      const project = await registerProject(path);
      dispatch({ type: 'open', project });
      if (project.newly_initialized) setToast(t('project.historyStarted'));
      const enabled = await getAutoSavepointEnabled(project.path);
      if (enabled === null) {
        const answer = await confirmAction(t('project.autoSavepointPrompt'));
        await setAutoSavepointEnabled(project.path, answer);
        dispatchSettingsUpdated();
      }
    } catch (failure) {
      reportError(failure);
    }
  };

  const selectFolder = async () => {
    const path = await pickProjectFolder(t('project.select')).catch((failure) => {
      reportError(failure);
      return null;
    });
    if (path) await addProject(path);
  };

  const closeTab = (path: string) => {
    // A failed close leaves the tab open; the command layer logs it.
    closeProject(path).then(() => dispatch({ type: 'close', path }), () => undefined);
  };

  const errorNotice = (message: string) => setNotice({ level: 'error', message });

  const restoreLocal = async () => {
    if (localRunRef.current) return;
    localRunRef.current = true;
    setNotice(null);
    try {
      const source = await pickArchive();
      if (!source) return;
      const archiveId = await getLocalBackupId(source);
      const activeId = await getManagedBackupKeyId();
      if (archiveId && archiveId !== activeId) {
        errorNotice(t('settings.backupKey.mismatch', { backupId: archiveId, activeId: activeId ?? '—' }));
        return;
      }
      if (archiveId && !(await confirmAction(t('settings.backupKey.restoreId', { id: archiveId })))) return;
      let passphrase: string | null;
      try {
        passphrase = await askBackupKeyPassphrase(t, false);
      } catch (failure) {
        errorNotice(failureText(failure));
        return;
      }
      if (passphrase === null) return;
      const dest = await pickArchiveRestoreFolder();
      if (!dest) return;
      const startedAt = Date.now();
      setLocalRun({ text: t('localRun.restore', { file: lastPathSegment(source), folder: dest }), startedAt });
      const project = await restoreProjectFromEncryptedBackup(source, passphrase, dest);
      dispatch({ type: 'open', project });
      setToast(t('localRun.restored', { name: project.name, time: elapsedText(Date.now() - startedAt) }));
    } catch (failure) {
      reportError(failure);
    } finally {
      localRunRef.current = false;
      if (alive.current) setLocalRun(null);
    }
  };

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
      let passphrase: string | null;
      try {
        passphrase = await askBackupKeyPassphrase(t, false);
      } catch (failure) {
        errorNotice(failureText(failure));
        return;
      }
      if (passphrase === null) return;
      setCloud((c) => ({ ...c, shown: false, found: null }));
      setNotice(null);
      if (!(await isBackupTargetPluginAuthorized(entry.pluginName))) setToast(t('settings.cloudBackup.connecting'));
      await openCloudBackupProgress(cloudBackupWindowTitle());
      const project = await restoreProjectFromPlugin(entry.pluginName, entry.folder.manifest_id, parent, passphrase);
      dispatch({ type: 'open', project });
      setToast(t('restoreBackup.done'));
    } catch (failure) {
      reportError(failure);
    }
  };

  const openSettings = () => {
    // Outside the shell there are no other windows: the panel opens over this one.
    if (!inShell) {
      setSettingsShown(true);
      return;
    }
    openSettingsWindow(null, settingsWindowTitle()).catch(reportError);
  };

  const menuRef = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  useDismiss(menuRef, menuOpen, closeMenu);
  const menuEntry = (label: string, icon: Parameters<typeof Icon>[0]['name'], action: () => void, disabled = false) => (
    <button
      type="button"
      role="menuitem"
      disabled={disabled}
      onClick={() => {
        setMenuOpen(false);
        action();
      }}
    >
      <Icon name={icon} /> {label}
    </button>
  );

  const onPendingChange = useCallback((path: string, count: number) => dispatch({ type: 'pending', path, count }), []);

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
          <nav className="tabs" aria-label={t('project.tabs')}>
            {state.projects.map((p) => {
              const pending = state.pendingByPath[p.path] ?? 0;
              const active = p.path === state.activeProjectPath;
              return (
                <div key={p.path} className={active ? 'tab-item active' : 'tab-item'}>
                  <button type="button" className="tab-btn" title={p.path} aria-current={active ? 'page' : undefined} onClick={() => dispatch({ type: 'select', path: p.path })}>
                    {p.name}
                    {pending > 0 && (
                      <span className="tab-badge" title={t('project.tabPending', { count: pending })}>
                        {pending}
                      </span>
                    )}
                  </button>
                  <button type="button" className="tab-close" aria-label={t('project.close')} title={t('project.close')} onClick={() => closeTab(p.path)}>
                    <Icon name="x" size={12} />
                  </button>
                </div>
              );
            })}
          </nav>
          {state.projects.length > 0 && (
            <div className="menu-anchor" ref={menuRef}>
              <button type="button" className="icon-btn" aria-label={t('project.openMenu')} title={menuOpen ? undefined : t('project.openMenu')} aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
                <Icon name="plus" />
              </button>
              {menuOpen && (
                <div className="menu" role="menu">
                  {menuEntry(t('project.select'), 'folder', () => void selectFolder())}
                  {menuEntry(t('restoreBackup.action'), 'archive', () => void restoreLocal(), localRun !== null)}
                  {targets.length > 0 && menuEntry(t('restoreBackup.cloudAction'), 'cloud', () => void openCloudRestore(), cloud.loading || localRun !== null)}
                  {debug && menuEntry(t('checkout.action'), 'server', () => setCheckoutShown(true))}
                </div>
              )}
            </div>
          )}
        </div>
        <div className="topbar-right">
          <div className="switch" role="group" aria-label={t('lang.label')}>
            {(['ja', 'en'] as const).map((lang) => (
              <button key={lang} type="button" aria-pressed={i18n.language.startsWith(lang)} onClick={() => void setLanguage(lang)}>
                {lang === 'ja' ? '日本語' : 'EN'}
              </button>
            ))}
          </div>
          <div className="switch" role="group" aria-label={t('theme.label')}>
            {THEME_CHOICES.map(({ choice: c, icon }) => (
              <button key={c} type="button" title={t(`theme.${c}`)} aria-label={t(`theme.${c}`)} aria-pressed={choice === c} onClick={() => setTheme(c)}>
                <Icon name={icon} />
              </button>
            ))}
          </div>
          <button type="button" className="icon-btn" aria-label={t('settings.open')} title={t('settings.open')} onClick={openSettings}>
            <Icon name="sliders" />
          </button>
        </div>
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
          setPluginName={(name) => setCloud((c) => ({ ...c, pluginName: name, found: null, chosen: null }))}
          loading={cloud.loading}
          found={cloud.found}
          chosen={cloud.chosen}
          setChosen={(key) => setCloud((c) => ({ ...c, chosen: key }))}
          activeKeyId={cloud.activeKeyId}
          onSearch={() => void searchCloud()}
          onCancel={() => setCloud((c) => ({ ...c, shown: false, found: null }))}
          onConfirm={(entry) => void restoreCloud(entry)}
        />
      )}
      {checkoutShown && (
        <Suspense fallback={null}>
          <CheckoutDialog
            onCancel={() => setCheckoutShown(false)}
            onDone={(project) => {
              setCheckoutShown(false);
              dispatch({ type: 'open', project });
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
          <ExitDuringBackupDialog onKeepRunning={() => setExitAsked(false)} />
        </Suspense>
      )}
      {localRun && <LocalRunLine run={localRun} className="floating" />}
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
