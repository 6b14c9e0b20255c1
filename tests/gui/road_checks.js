// Injected into every window of corvane-gui-test for the road a person takes:
// the main window opens a folder, records a save point from the composer and
// opens the settings window; the settings window switches tabs and turns the
// require-note setting off, which the main window must then follow. Each step
// writes one "gui-check …" line through the page's logging bridge.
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
  const emit = (event, payload) => bridge.invoke('plugin:event|emit', { event, payload });

  // Every wait is on a condition; the time is only a backstop for a step that never comes,
  // long enough that a loaded machine does not reach it.
  const backstop = 90000;

  // The first element the probe finds within the time, or null.
  async function until(probe, ms = backstop) {
    for (const deadline = Date.now() + ms; Date.now() < deadline; await wait(100)) {
      const found = probe();
      if (found) return found;
    }
    return null;
  }
  const enabled = (selector) => () => {
    const element = document.querySelector(selector);
    return element && !element.disabled ? element : null;
  };

  // React keeps its own copy of an input's value: set it through the native
  // setter so the input event carries the new text.
  function typeInto(input, text) {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set;
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }

  // Resolves with the next payload of a shell event that passes the test.
  function nextEvent(event, test = () => true) {
    return new Promise((resolve) => {
      void listen(event, (payload) => {
        if (test(payload)) resolve(payload);
      });
    });
  }
  const within = (promise, ms, fallback) => Promise.race([promise, wait(ms).then(() => fallback)]);

  const saveState = () => (enabled('.composer .save-btn')() ? 'enabled' : 'disabled');
  const topMessage = () => document.querySelector('.timeline-col .sp-item .sp-message')?.textContent ?? null;

  async function main() {
    const settingsReady = nextEvent('road://settings-tab', (tab) => tab === 'app');
    const settingsCloud = nextEvent('road://settings-tab', (tab) => tab === 'cloud');
    const settingsChanged = nextEvent('road://settings-changed');
    let relayed = false;
    window.addEventListener('corvane:settings-updated', () => {
      relayed = true;
    });

    const choose = await until(enabled('.landing .landing-actions .btn.primary'));
    report(`main landing ${choose !== null}`);
    if (!choose) return;
    choose.click();
    const tab = await until(() => document.querySelector('.tabs .tab-item.active .tab-btn'));
    report(`main project-tab ${tab ? tab.getAttribute('title') : 'none'}`);

    const note = await until(enabled('.composer .note-field'));
    // Counted once the history has loaded (its rows or its empty state), not while it shows
    // placeholders: a count taken then would make the new save point look like two.
    await until(() => document.querySelector('.timeline-col .sp-item, .timeline-col .timeline-body > .empty'));
    const before = document.querySelectorAll('.timeline-col .sp-item').length;
    const changed = await until(() => document.querySelector('.changes-col .crow .crow-name b'));
    report(`main change ${changed ? changed.textContent : 'none'}`);
    if (!note) return;
    const text = 'First draft of the notes';
    typeInto(note, text);
    const save = await until(enabled('.composer .save-btn'));
    report(`main save-enabled-with-note ${save !== null}`);
    if (!save) return;
    save.click();
    const top = await until(() => (topMessage() === text ? text : null));
    report(`main timeline-top ${top ?? topMessage()}`);
    const after = document.querySelectorAll('.timeline-col .sp-item').length;
    report(`main timeline-grew ${after - before}`);
    // The composer clears the note when the save answers, which the watcher's refresh of the
    // timeline can come before.
    const cleared = await until(() => (note.value === '' ? note : null));
    report(`main note-cleared ${cleared !== null}`);
    // The rescan button is usable again once the view is no longer busy, so a
    // disabled save button then is the require-note rule alone.
    const idle = await until(enabled('.changes-col .col-head .icon-btn'));
    report(`main idle ${idle !== null}`);
    report(`main save-with-empty-note ${saveState()}`);

    // The "+" menu beside the tabs, open for the photograph: each entry must
    // be what is drawn at its centre, not clipped away by the tab strip.
    document.querySelector('.tabs-bar .menu-anchor > .icon-btn')?.click();
    const onTop = (el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && (hit === el || el.contains(hit));
    };
    // Waited for as a whole: what the check asserts is every entry drawn, not the entries there.
    const entries = await until(() => {
      const items = [...document.querySelectorAll('.menu [role="menuitem"]')];
      return items.length && items.every(onTop) ? items : null;
    });
    report(`main plus-menu-visible ${entries !== null}`);

    // The driver photographs the screen on this line; the window stays still meanwhile.
    report('main shot-ready');
    await wait(2500);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    document.querySelector('.tabs-bar .menu-anchor > .icon-btn[aria-expanded="true"]')?.click();

    // Opening the folder already told this window about its own settings.
    relayed = false;
    const broadcast = nextEvent('corvane://app-settings-updated');
    const opener = await until(enabled('.topbar-right > button.icon-btn'));
    opener?.click();
    report(`main settings-opened ${(await within(settingsReady, backstop, null)) !== null}`);
    // The settings page subscribes to tab requests just after its first paint and one sent
    // before that is lost: ask again each second rather than guess how long the paint takes.
    let switched = null;
    for (const deadline = Date.now() + backstop; Date.now() < deadline && switched === null; ) {
      await bridge.invoke('open_settings_window', { tab: 'cloud', title: 'Corvane test' });
      switched = await within(settingsCloud, 1000, null);
    }
    report(`main settings-switched ${switched !== null}`);
    report(`main settings-changed ${await within(settingsChanged, backstop, 'none')}`);
    report(`main broadcast ${JSON.stringify(await within(broadcast, backstop, 'none'))}`);
    await until(enabled('.composer .save-btn'));
    report(`main relayed ${relayed}`);
    report(`main save-with-empty-note ${saveState()}`);

    report('main quitting');
    await bridge.invoke('resolve_close_dialog', { behavior: 'exit', saveChoice: false, showNextTime: true });
  }

  async function settings() {
    const shownTab = () => document.querySelector('.settings-content')?.getAttribute('data-tab') ?? null;
    const showing = (tab) => () => (shownTab() === tab ? tab : null);
    const switched = nextEvent('corvane://settings-select-tab');
    report(`settings tab ${await until(() => shownTab())}`);
    await emit('road://settings-tab', shownTab());

    report(`settings select-tab ${JSON.stringify(await within(switched, backstop, 'none'))}`);
    report(`settings tab ${(await until(showing('cloud'))) ?? shownTab()}`);
    await emit('road://settings-tab', shownTab());

    document.querySelector('.settings-tabs [data-tab="app"]')?.click();
    report(`settings tab ${(await until(showing('app'))) ?? shownTab()}`);
    const box = await until(enabled('input[name="require-note"]'));
    report(`settings require-note ${box ? box.checked : 'missing'}`);
    if (!box) return;
    box.click();
    const settled = await until(() => {
      const now = document.querySelector('input[name="require-note"]');
      return now && !now.disabled && !now.checked ? now : null;
    });
    report(`settings require-note ${settled ? settled.checked : 'unchanged'}`);
    await emit('road://settings-changed', settled ? 'require-note-off' : 'none');
  }

  // Only the main window and the settings window take part; the other kinds carry a global of their own.
  const others = ['__CORVANE_FOLDER_SETTINGS__', '__CORVANE_APP_DATA_PLUGIN__', '__CORVANE_BACKUP_PROGRESS__', '__CORVANE_SAVEPOINT__'];
  const run = window.__CORVANE_SETTINGS__ !== undefined ? settings : others.some((name) => window[name] !== undefined) ? null : main;
  if (!run) return;
  const start = () => run().catch((error) => report(`failed ${error}`));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
