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

  // What the main window waits for before it ends the run: each a condition,
  // with one generous backstop in case something never comes.
  const BACKSTOP_MS = 90000;
  const collect = (event, wanted) => {
    const seen = new Set();
    let done;
    const all = new Promise((resolve) => { done = resolve; });
    const listening = listen(event, (payload) => {
      seen.add(payload);
      if (wanted.every((w) => seen.has(w))) done(true);
    });
    return { listening, all: Promise.race([all, wait(BACKSTOP_MS).then(() => false)]), seen };
  };
  // Subscribed at once: the shell photographs each window a while after its load.
  const shots = kind === 'main' ? collect('gui-test://screenshot', ['main', 'settings']) : null;

  async function pageShown() {
    for (const deadline = Date.now() + BACKSTOP_MS; Date.now() < deadline; await wait(100)) {
      const root = document.getElementById('root');
      if (root && root.childElementCount > 0) return true;
    }
    return false;
  }

  async function secondary() {
    const answer = (event) => bridge.invoke('plugin:event|emit', { event, payload: kind });
    await listen('gui-test://ping', async (payload) => {
      await report(`${kind} event ping ${JSON.stringify(payload)}`);
      await answer('gui-test://pong');
    });
    if (kind === 'settings')
      await listen('corvane://settings-select-tab', async (payload) => {
        await report(`settings event select-tab ${JSON.stringify(payload)}`);
        await answer('gui-test://tab-selected');
      });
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
    await Promise.race([everyoneReady, wait(BACKSTOP_MS)]);
    report(`main ready ${[...ready].sort().join(',')}`);

    const pongs = collect('gui-test://pong', ['settings', 'folder', 'savepoint', 'appData', 'progress']);
    const selected = collect('gui-test://tab-selected', ['settings']);
    await Promise.all([pongs.listening, selected.listening, shots.listening]);
    await bridge.invoke('plugin:event|emit', { event: 'gui-test://ping', payload: { n: 1 } });
    await bridge.invoke('open_settings_window', { tab: 'cloud', title });
    // Every window has answered the events and the screenshots are written.
    await Promise.all([pongs.all, selected.all, shots.all]);
    report(`main screenshots ${[...shots.seen].sort().join(',')}`);
    report('main quitting');
    await bridge.invoke('resolve_close_dialog', { behavior: 'exit', saveChoice: false, showNextTime: true });
  }

  const run = kind === 'main' ? main : secondary;
  const start = () => run().catch((error) => report(`${kind} failed ${error}`));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
