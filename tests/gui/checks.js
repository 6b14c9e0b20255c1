// Injected into every window of corvane-gui-test after the window's global.
// Each check writes one "gui-check …" line through the page's logging
// bridge; the driver reads them from the log. The main window ends the run.
(() => {
  const bridge = window.__CORVANE_INTERNALS__;
  if (!bridge) return;
  const report = (line) =>
    bridge.invoke('plugin:log|log', { level: 'error', message: `gui-check ${line}` }).catch(() => undefined);
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const listen = (event, handler) => {
    const id = bridge.transformCallback((message) => handler(message.payload));
    return bridge.invoke('plugin:event|listen', { event, handler: id });
  };
  const outcome = (promise) =>
    promise.then((value) => `resolved ${JSON.stringify(value)}`, (error) => `rejected ${typeof error} ${error}`);

  const globals = {
    settings: window.__CORVANE_SETTINGS__,
    folder: window.__CORVANE_FOLDER_SETTINGS__,
    appData: window.__CORVANE_APP_DATA_PLUGIN__,
    progress: window.__CORVANE_BACKUP_PROGRESS__,
    savepoint: window.__CORVANE_SAVEPOINT__,
  };
  const kind = Object.keys(globals).find((key) => globals[key] !== undefined) ?? 'main';

  async function pageShown() {
    for (let i = 0; i < 150; i++) {
      const root = document.getElementById('root');
      if (root && root.childElementCount > 0) return true;
      await wait(100);
    }
    return false;
  }

  async function secondary() {
    await listen('gui-test://ping', (payload) => report(`${kind} event ping ${JSON.stringify(payload)}`));
    if (kind === 'settings')
      await listen('corvane://settings-select-tab', (payload) => report(`settings event select-tab ${JSON.stringify(payload)}`));
    report(`${kind} global ${JSON.stringify(globals[kind])}`);
    report(`${kind} page-shown ${await pageShown()}`);
    if (kind === 'progress') report(`progress dialog ${await outcome(bridge.invoke('plugin:dialog|message', { message: 'x' }))}`);
    if (kind === 'folder') report(`folder set_title ${await outcome(bridge.invoke('plugin:window|set_title', { value: 'T' }))}`);
    await bridge.invoke('plugin:event|emit', { event: 'gui-test://ready', payload: kind });
  }

  async function main() {
    const ready = new Set();
    let allReady;
    const everyoneReady = new Promise((resolve) => { allReady = resolve; });
    await listen('gui-test://ready', (payload) => {
      ready.add(payload);
      if (ready.size === 5) allReady();
    });
    await listen('gui-test://ping', (payload) => report(`main event ping ${JSON.stringify(payload)}`));
    report(`main page-shown ${await pageShown()}`);
    report(`main edition ${await outcome(bridge.invoke('get_edition', {}))}`);
    report(`main set_title ${await outcome(bridge.invoke('plugin:window|set_title', { value: 'T' }))}`);
    report(`main unknown ${await outcome(bridge.invoke('no_such_command', {}))}`);
    report(`main tray ${await outcome(bridge.invoke('get_tray_enabled', {}))}`);
    report(`main bad-label ${await outcome(bridge.invoke('open_savepoint_window',
      { label: 'settings', kind: 'changes', projectPath: '/tmp/p', hash: 'abc123' }))}`);

    const title = 'Corvane test';
    await bridge.invoke('open_settings_window', { tab: null, title });
    await bridge.invoke('open_folder_settings_window', { projectPath: '/tmp/corvane-gui-project', title });
    await bridge.invoke('open_savepoint_window',
      { label: 'changes-abc123', kind: 'changes', projectPath: '/tmp/corvane-gui-project', hash: 'abc123' });
    await bridge.invoke('open_cloud_app_data_window', { pluginName: 'my-plugin.x', title });
    await bridge.invoke('open_cloud_backup_progress', { title });
    await Promise.race([everyoneReady, wait(30000)]);
    report(`main ready ${[...ready].sort().join(',')}`);

    await bridge.invoke('plugin:event|emit', { event: 'gui-test://ping', payload: { n: 1 } });
    await bridge.invoke('open_settings_window', { tab: 'cloud', title });
    // Room for the events and the screenshots (taken 2 s after each load).
    await wait(3000);
    report('main quitting');
    await bridge.invoke('resolve_close_dialog', { behavior: 'exit', saveChoice: false, showNextTime: true });
  }

  const run = kind === 'main' ? main : secondary;
  const start = () => run().catch((error) => report(`${kind} failed ${error}`));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
