import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { cloudProbe, getEdition, rememberPageTheme } from './commands';
import { relaySettingsBroadcasts } from './foundation/broadcasts';
import { ErrorBoundary } from './foundation/ErrorBoundary';
import { describeThrown, logError } from './foundation/logging';
import { listenForModals } from './foundation/modal';
import { chooseRootView, type RootView, type WindowGlobals } from './foundation/rootView';
import { inShell } from './foundation/shell';
import { followThemeChanges } from './foundation/theme';
import { TitleTips } from './foundation/Tooltip';
import { i18n, setUpTranslations } from './i18n';
import { beginRestore } from './views/main/restoreSequence';
import { MainWindow } from './views/MainWindow';

// Each secondary window's code is a chunk of its own: the main window neither
// parses nor runs it, and a secondary window loads only its own before its
// first render, so it never draws a placeholder first.
async function rootElement(root: RootView) {
  switch (root.view) {
    case 'settings': {
      const { SettingsWindow } = await import('./views/settings/SettingsWindow');
      return <SettingsWindow tab={root.tab} />;
    }
    case 'appData': {
      const { AppDataWindow } = await import('./views/appData/AppDataWindow');
      return <AppDataWindow pluginName={root.pluginName} />;
    }
    case 'folderSettings': {
      const { FolderSettingsWindow } = await import('./views/folder/FolderSettingsWindow');
      return <FolderSettingsWindow projectPath={root.projectPath} />;
    }
    case 'backupProgress': {
      const { BackupProgressWindow } = await import('./views/progress/BackupProgressWindow');
      return <BackupProgressWindow />;
    }
    case 'savepoint': {
      const { SavepointWindow } = await import('./views/savepoint/SavepointWindow');
      return <SavepointWindow target={root.target} />;
    }
    case 'main':
      return <MainWindow />;
  }
}

async function installDebugProbe(): Promise<void> {
  try {
    const info = await getEdition();
    if (info.edition === 'debug') {
      (window as unknown as Record<string, unknown>).corvaneCloudProbe = (pluginName: string, children: number) =>
        cloudProbe(pluginName, children);
    }
  } catch {
    // Already logged by the invoke wrapper; the page works without the probe.
  }
}

export async function boot(): Promise<void> {
  const root = chooseRootView(window as unknown as WindowGlobals, inShell, window.location.search);
  // The main window's first answers take longest: its restore's reads are
  // the first calls, made before the translations' and the first render.
  if (root.view === 'main') void beginRestore();
  setUpTranslations();
  followThemeChanges(inShell ? (theme) => void rememberPageTheme(theme).catch(() => undefined) : undefined);
  listenForModals();
  if (inShell) void installDebugProbe();

  window.addEventListener('error', (event) => {
    const stack = event.error instanceof Error && event.error.stack ? event.error.stack : null;
    logError(`uncaught error: ${stack ?? event.message}`);
  });
  window.addEventListener('unhandledrejection', (event) => {
    logError(`unhandled rejection: ${describeThrown(event.reason)}`);
  });
  if (inShell) document.addEventListener('contextmenu', (event) => event.preventDefault());

  // The first render waits on no answer from the shell: the subscription is
  // sent first, so the shell has it before any call the views make.
  const relayed = relaySettingsBroadcasts().catch((error) => logError(`settings event listener: ${describeThrown(error)}`));

  const element = document.getElementById('root');
  if (!element) return relayed;
  // A window whose code cannot be loaded shows the error boundary's text, not a blank page.
  const view = await rootElement(root).catch((error: unknown) => {
    const Unloaded = () => {
      throw error;
    };
    return <Unloaded />;
  });
  // Drawn now rather than in a later task, so the page's first frame already holds the view.
  const reactRoot = createRoot(element);
  flushSync(() =>
    reactRoot.render(
      <I18nextProvider i18n={i18n}>
        <ErrorBoundary>{view}</ErrorBoundary>
        <TitleTips />
      </I18nextProvider>,
    ),
  );
  return relayed;
}
