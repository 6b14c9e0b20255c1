// Injected into the main window of corvane-gui-test for the signal road. The
// driver puts `window.__CORVANE_SIGNAL_ROAD__` in front of this script: the
// project, the run to start ("savepoint", "local" or "cloud"), where the
// archive goes, the reference backup target's signed ZIP, and the file that
// the driver makes once it holds the project's file the run will read. The
// page sets the project up, says so, waits for that file, starts the run and
// reports the exiting event; the driver sends the signal.
(() => {
  const bridge = window.__CORVANE_INTERNALS__;
  const road = window.__CORVANE_SIGNAL_ROAD__;
  if (!bridge || !road) return;
  const others = ['__CORVANE_SETTINGS__', '__CORVANE_FOLDER_SETTINGS__', '__CORVANE_APP_DATA_PLUGIN__', '__CORVANE_BACKUP_PROGRESS__', '__CORVANE_SAVEPOINT__'];
  if (others.some((name) => window[name] !== undefined)) return;
  const report = (line) =>
    bridge.invoke('plugin:log|log', { level: 'error', message: `gui-check ${line}` }).catch(() => undefined);
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const listen = (event, handler) => {
    const id = bridge.transformCallback((message) => handler(message.payload));
    return bridge.invoke('plugin:event|listen', { event, handler: id });
  };

  const start = () => {
    if (road.kind === 'savepoint') return bridge.invoke('create_savepoint', { projectPath: road.project, message: 'second' });
    if (road.kind === 'local') return bridge.invoke('backup_project_encrypted', { projectPath: road.project, destination: road.archive, passphrase: 'pw' });
    return bridge.invoke('backup_project_to_plugin', { projectPath: road.project, pluginName: 'folder-target', passphrase: 'pw' });
  };

  async function main() {
    await listen('corvane://exiting', () => report('main exiting'));
    await bridge.invoke('register_project', { path: road.project });
    await bridge.invoke('create_savepoint', { projectPath: road.project, message: 'first' });
    await bridge.invoke('create_managed_backup_key', { passphrase: 'pw', replace: false });
    if (road.kind === 'cloud') {
      const verified = await bridge.invoke('verify_plugin_zip', { zipPath: road.zip });
      await bridge.invoke('install_plugin', { sourceDir: verified });
      await bridge.invoke('authorize_backup_target_plugin', { pluginName: 'folder-target' });
    }
    report('main set-up');
    // The driver's word: the file can be read once it exists.
    for (;;) {
      try {
        await bridge.invoke('get_local_backup_id', { source: road.go });
        break;
      } catch {
        await wait(20);
      }
    }
    report('main started');
    start().then(
      (answer) => report(`main answered ${JSON.stringify(answer)}`),
      (failure) => report(`main failed ${failure}`),
    );
  }

  const run = () => main().catch((error) => report(`failed ${error}`));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();
