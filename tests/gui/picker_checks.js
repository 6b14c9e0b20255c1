// Injected into the main window of corvane-gui-test for the folder picker's
// road: the page asks for a project folder with its own button, and the
// toolkit's picker shows (no scripted answer); the driver types into it. The
// page reports each tab that opens until the driver ends the application.
(() => {
  const bridge = window.__CORVANE_INTERNALS__;
  if (!bridge) return;
  const others = ['__CORVANE_SETTINGS__', '__CORVANE_FOLDER_SETTINGS__', '__CORVANE_APP_DATA_PLUGIN__', '__CORVANE_BACKUP_PROGRESS__', '__CORVANE_SAVEPOINT__'];
  if (others.some((name) => window[name] !== undefined)) return;
  const report = (line) =>
    bridge.invoke('plugin:log|log', { level: 'error', message: `gui-check ${line}` }).catch(() => undefined);
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function main() {
    let choose = null;
    while (!(choose = document.querySelector('.landing .landing-actions .btn.primary'))) await wait(100);
    report('main landing true');
    choose.click();
    const reported = new Set();
    for (;;) {
      for (const tab of document.querySelectorAll('.tabs .tab-item .tab-btn')) {
        const name = tab.firstChild?.textContent?.trim() ?? '';  // the name, not the count badge after it
        if (!reported.has(name)) {
          reported.add(name);
          report(`main project-tab ${name}`);
        }
      }
      await wait(100);
    }
  }
  const start = () => main().catch((error) => report(`failed ${error}`));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
