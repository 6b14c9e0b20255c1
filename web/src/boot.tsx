import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { i18n, setUpTranslations } from './i18n';
import { inShell } from './foundation/shell';
import { followThemeChanges } from './foundation/theme';
import { describeThrown, logError } from './foundation/logging';
import { relaySettingsBroadcasts } from './foundation/broadcasts';
import { chooseRootView, type RootView, type WindowGlobals } from './foundation/rootView';
import { ErrorBoundary } from './foundation/ErrorBoundary';
import { cloudProbe, getEdition } from './commands';
import { MainWindow } from './views/MainWindow';
import { AppDataWindow, BackupProgressWindow, FolderSettingsWindow, SavepointWindow, SettingsWindow } from './views/SecondaryWindows';

function renderRoot(root: RootView) {
  switch (root.view) {
    case 'settings':
      return <SettingsWindow tab={root.tab} />;
    case 'appData':
      return <AppDataWindow pluginName={root.pluginName} />;
    case 'folderSettings':
      return <FolderSettingsWindow projectPath={root.projectPath} />;
    case 'backupProgress':
      return <BackupProgressWindow />;
    case 'savepoint':
      return <SavepointWindow target={root.target} />;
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
  setUpTranslations();
  followThemeChanges();
  if (inShell) void installDebugProbe();

  window.addEventListener('error', (event) => {
    const stack = event.error instanceof Error && event.error.stack ? event.error.stack : null;
    logError(`uncaught error: ${stack ?? event.message}`);
  });
  window.addEventListener('unhandledrejection', (event) => {
    logError(`unhandled rejection: ${describeThrown(event.reason)}`);
  });
  if (inShell) document.addEventListener('contextmenu', (event) => event.preventDefault());

  const root = chooseRootView(window as unknown as WindowGlobals, inShell, window.location.search);

  // The first render waits on no answer from the shell: the subscription is
  // sent first, so the shell has it before any call the views make.
  const relayed = relaySettingsBroadcasts().catch((error) => logError(`settings event listener: ${describeThrown(error)}`));

  const element = document.getElementById('root');
  if (!element) return relayed;
  createRoot(element).render(
    <I18nextProvider i18n={i18n}>
      <ErrorBoundary>{renderRoot(root)}</ErrorBoundary>
    </I18nextProvider>,
  );
  return relayed;
}
