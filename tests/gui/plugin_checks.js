// Injected into the main window of corvane-gui-test when plugins the host
// refuses are installed: the page must come up, the translations it asked
// for at start must answer, and the plugins must be listed. Each step writes
// one "gui-check …" line through the page's logging bridge; then it quits.
(() => {
  const bridge = window.__CORVANE_INTERNALS__;
  if (!bridge) return;
  const report = (line) =>
    bridge.invoke('plugin:log|log', { level: 'error', message: `gui-check ${line}` }).catch(() => undefined);
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const outcome = (promise) =>
    promise.then((value) => `resolved ${JSON.stringify(value)}`, (error) => `rejected ${typeof error} ${error}`);

  async function pageShown() {
    for (let i = 0; i < 300; i++) {
      const root = document.getElementById('root');
      if (root && root.childElementCount > 0) return true;
      await wait(100);
    }
    return false;
  }

  async function main() {
    report(`main page-shown ${await pageShown()}`);
    report(`main translations ${await outcome(bridge.invoke('get_plugin_translations', { lang: 'en' }))}`);
    const listed = await bridge.invoke('list_plugins', {});
    report(`main plugins ${listed.map((plugin) => plugin.name).join(',')}`);
    report('main quitting');
    await bridge.invoke('resolve_close_dialog', { behavior: 'exit', saveChoice: false, showNextTime: true });
  }

  const start = () => main().catch((error) => report(`main failed ${error}`));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
