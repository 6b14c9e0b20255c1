// Browser tests of the main window's project road: demo data, and a recording
// fake shell bridge whose answers come from a small in-page project.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { withFixture } from './fixture.mjs';
import { windowSizes } from './screens.mjs';
import { settled } from './settled.mjs';
import { click, clickAt, dblclick, hiddenFromUser, scrollTo, staysInside } from './visible.mjs';

export function register({ test, open, programCalls, equal, assert, shots, ja, en }) {
  const shell = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'shell');
  const mainSize = windowSizes(readFileSync(join(shell, 'window_labels.cpp'), 'utf8')).main;
  const shellProject = (opts = {}) =>
    open({ shell: true, locale: 'en-US', storage: { 'corvane.lang': 'en' }, ...opts, initScript: withFixture(opts.fx, opts.extra) });
  const named = (page, command) => page.evaluate((c) => window.__calls.filter((x) => x.command === c).map((x) => x.args), command);
  const waitCalls = (page, command, n = 1) =>
    page.waitForFunction(([c, k]) => window.__calls.filter((x) => x.command === c).length >= k, [command, n]);
  // The inspector has caught up with the selected save point.
  const inspectorShowsSelection = (page) =>
    page.waitForFunction(() => {
      const shown = document.querySelector('.inspector-panel:not(.settling) .insp-title')?.textContent;
      return shown !== undefined && shown === document.querySelector('.sp-row.selected .sp-message')?.textContent;
    });

  test('demo: open a project, record a save point with the keyboard, inspect it and a file', async () => {
    const { page, context, pageErrors } = await open({ locale: 'en-US', viewport: { width: 1280, height: 820 } });
    await page.waitForSelector('.project-view .sp-row');
    equal(await page.textContent('.tab-btn'), 'イラスト集7', 'restored tab with its pending count');
    equal(await page.locator('.crow').count(), 7, 'changed files');
    const save = page.locator('.save-btn');
    equal(await save.isDisabled(), true, 'a note is required');
    await click(page, page.getByRole('button', { name: `${en['changes.kind.added']} 2` }));
    equal(await page.locator('.crow').count(), 2, 'filtered by kind');
    await page.screenshot({ path: join(shots, 'project-1280.png') });
    const note = page.locator('.composer .note-field');
    await click(page, note);
    await note.fill('  Cleaned up the lines');
    await note.press('Enter');
    equal(await page.locator('.crow').count(), 2, 'Enter alone does not save');
    await note.press('Control+Enter');
    await page.waitForSelector(`.toast:has-text("${en['savepoint.created']}")`);
    equal(await page.textContent('.sp-row >> nth=0 >> .sp-message'), '  Cleaned up the lines', 'new save point on top, sent as typed');
    assert(await page.locator('.sp-row.lit').count() === 1, 'the new save point is lit');
    equal(await page.textContent('.crow-note'), en['changes.none'], 'no changes left; filter back to all');
    // Keyboard: "/" focuses the search, arrows move the selection.
    await page.locator('.sp-row >> nth=0').focus();
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => document.activeElement?.classList.contains('selected'));
    await page.keyboard.press('ArrowDown');
    await inspectorShowsSelection(page);
    equal(await page.textContent('.insp-title'), await page.textContent('.sp-row.selected .sp-message'), 'inspector follows the selection');
    await page.keyboard.press('/');
    equal(await page.evaluate(() => document.activeElement?.getAttribute('type')), 'search', 'slash focuses the search');
    await page.keyboard.press('Escape');
    // Files tab, then a text file's comparison with the previous save point.
    await click(page, page.getByRole('tab', { name: new RegExp(`^${en['inspector.tab.files']}`) }));
    await scrollTo(page, '.file-tree button.ft-row:has-text("memo.txt")');
    await click(page, page.locator('.file-tree button.ft-row:has-text("memo.txt")'));
    await scrollTo(page, page.getByRole('tab', { name: en['file.tab.compare'] }));
    await click(page, page.getByRole('tab', { name: en['file.tab.compare'] }));
    await page.waitForSelector('.diff-table');
    equal(await page.textContent('.diff-summary'), en['file.compare.summary'].replace('{{added}}', '2').replace('{{removed}}', '1'), 'diff summary');
    await page.locator('.file-detail').screenshot({ path: join(shots, 'file-detail-diff.png') });
    await page.screenshot({ path: join(shots, 'project-1280-compare.png') });
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('demo at 1000 px: the inspector is a drawer opened by a save point and closed by Escape', async () => {
    const { page, context } = await open({ locale: 'en-US', viewport: { width: 1000, height: 760 } });
    await page.waitForSelector('.project-view .sp-row');
    const inspector = page.locator('.inspector-col');
    const offscreen = async () => (await inspector.boundingBox()).x >= 1000;
    equal(await offscreen(), true, 'drawer closed');
    await click(page, page.locator('.sp-row >> nth=2'));
    await page.waitForFunction(() => document.querySelector('.inspector-col').getBoundingClientRect().x < 1000);
    await settled(page);
    const box = await inspector.boundingBox();
    equal(Math.round(box.width), 460, 'drawer width');
    await page.screenshot({ path: join(shots, 'project-1000-drawer.png') });
    await clickAt(page, 20, 400, '.drawer-backdrop');
    await settled(page);
    equal(await offscreen(), true, 'the backdrop closes it');
    await click(page, page.locator('.sp-row >> nth=2'));
    await settled(page);
    equal(await offscreen(), false, 'a save point opens it again');
    await page.keyboard.press('Escape');
    await settled(page);
    equal(await offscreen(), true, 'Escape closes it');
    await context.close();
  });

  test('demo: moving with unsaved changes asks first; the compare stage has a slider', async () => {
    const { page, context } = await open({ locale: 'en-US', viewport: { width: 1280, height: 820 } });
    await page.waitForSelector('.project-view .sp-row');
    await dblclick(page, page.locator('.sp-row >> nth=3'));
    await page.waitForSelector('.move-dialog');
    equal(await page.locator('.move-dialog button').allTextContents(), [
      en['moveDialog.cancel'], en['moveDialog.discard'], en['moveDialog.merge'], en['moveDialog.saveFirst'],
    ], 'move choices at the latest save point');
    await page.screenshot({ path: join(shots, 'move-dialog.png') });
    await click(page, `.move-dialog button:has-text("${en['moveDialog.cancel']}")`);
    equal(await page.locator('.move-dialog').count(), 0, 'cancelled');
    // The compare stage of the newest save point's image against the previous one.
    await click(page, page.locator('.sp-row >> nth=0'));
    await inspectorShowsSelection(page);
    await page.waitForSelector('.inspector-panel:not(.settling) .stage img');
    await click(page, `button[aria-label="${en['inspector.compare']}"]`);
    await page.waitForSelector('.stage-divider');
    equal(await page.getAttribute('.stage-divider', 'aria-valuenow'), '50', 'divider in the middle');
    await page.focus('.stage-divider');
    await page.keyboard.press('ArrowRight');
    equal(await page.getAttribute('.stage-divider', 'aria-valuenow'), '55', 'arrow moves by 5');
    const stage = await page.locator('.stage').boundingBox();
    await clickAt(page, stage.x + stage.width * 0.25, stage.y + stage.height / 2, '.stage');
    equal(Math.round(Number(await page.getAttribute('.stage-divider', 'aria-valuenow'))), 25, 'a press moves the divider');
    await page.locator('.compare-stage').screenshot({ path: join(shots, 'compare-slider.png') });
    await click(page, `button[aria-label="${en['inspector.layout.change']}"]`);
    equal(await page.evaluate(() => localStorage.getItem('corvane.compareLayout')), 'side', 'layout stored');
    await context.close();
  });

  test('a returning user sees a neutral loading state until the first answers, never an empty project', async () => {
    // The three answers wait until the test lets each go.
    const gated = `window.__gates = {};
      const gate = (name, value) => (window.__answers[name] = (args) => new Promise((r) => (window.__gates[name] = () => r(value(args)))));
      gate('get_open_projects', () => ['/p/Art']);
      gate('get_history', (a) => window.__fx.history.slice(0, a.limit));
      gate('get_status', () => window.__fx.changes);`;
    const { page, context, pageErrors } = await shellProject({ extra: gated });
    const release = (name) => page.evaluate((n) => window.__gates[n](), name);
    const figures = () => page.locator('.hero-figures dd').allTextContents();
    await page.waitForFunction(() => window.__gates.get_open_projects);
    equal(await page.textContent('.app-loading'), ` ${en['app.loading']}`, 'loading while the projects are read');
    equal(await page.locator('.landing').count(), 0, 'no first-use view for a returning user');
    await release('get_open_projects');
    await page.waitForFunction(() => window.__gates.get_history);
    // The window's own loading state stays until the shown folder's history is in.
    equal(await page.textContent('.app-loading'), ` ${en['app.loading']}`, 'loading while the history is read');
    equal(await page.locator('.project-view').count(), 0, 'no project drawn before its history');
    equal(await page.locator('.landing').count(), 0, 'still no first-use view');
    await page.screenshot({ path: join(shots, 'project-loading.png') });
    await release('get_history');
    await page.waitForSelector('.project-view .sp-row');
    const [savepoints, , unsaved] = await figures();
    equal([savepoints, unsaved], ['12', '…'], 'history read, status not yet');
    equal(await page.locator('.sp-row').count(), 12, 'timeline');
    equal(await page.textContent('.changes-col .col-head .pill'), '…', 'no count of changes before the check');
    equal(await page.textContent('.composer label'), en['status.checking'], 'the composer waits for the check');
    equal(await page.locator(`.changes-col :text("${en['changes.none']}")`).count(), 0, 'no "no changes" before the check');
    await release('get_status');
    await page.waitForFunction(() => document.querySelectorAll('.hero-figures dd')[2]?.textContent === '2');
    equal(await page.textContent('.composer label'), en['composer.summary'].replace('{{count}}', '2'), 'composer summary');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('the first reads start together: the history shows while the status check is still out', async () => {
    const gated = `window.__gates = {};
      const gate = (name, value) => (window.__answers[name] = (args) => new Promise((r) => (window.__gates[name] = () => r(value(args)))));
      gate('get_history_deletion_warnings', () => []);
      gate('get_history', (a) => window.__fx.history.slice(0, a.limit));
      gate('get_status', () => window.__fx.changes);`;
    const { page, context, pageErrors } = await shellProject({ extra: gated });
    const release = (name) => page.evaluate((n) => window.__gates[n](), name);
    const asked = async () => (await programCalls(page)).map((c) => c.command);
    await page.waitForFunction(() => window.__gates.get_history_deletion_warnings);
    const early = await asked();
    assert(early.includes('get_open_projects') && early.includes('get_active_project'), `the restore's reads wait on no answer: ${early}`);
    // The first folder's registration leaves as soon as the open folders are known: it does not wait on the warnings.
    equal(early.filter((c) => c === 'register_project').length, 1, 'the first folder alone is registered while the warnings are out');
    await release('get_history_deletion_warnings');
    await page.waitForFunction(() => window.__gates.get_history);
    for (const command of ['get_position', 'get_remote_info', 'get_status', 'get_recent_operation']) await waitCalls(page, command);
    await release('get_history');
    await page.waitForSelector('.project-view .sp-row');
    equal(await page.locator('.sp-row').count(), 12, 'the history, with the status still unanswered');
    equal(await page.locator('.hero-figures dd').nth(2).textContent(), '…', 'no count of changes before the check');
    await release('get_status');
    await page.waitForFunction(() => document.querySelectorAll('.hero-figures dd')[2]?.textContent === '2');
    equal((await named(page, 'get_history')).length, 1, 'the reads started before the view are not made twice');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test("a restored project's view is drawn with its first answers, not as a loading view first", async () => {
    // Every view of the project the page draws, as it draws it.
    const watched = `window.__drawn = [];
      new MutationObserver(() => {
        const view = document.querySelector('.project-view');
        if (view) window.__drawn.push({ rows: view.querySelectorAll('.sp-row').length, unsaved: view.querySelectorAll('.hero-figures dd')[2]?.textContent });
      }).observe(document, { childList: true, subtree: true });`;
    const { page, context, pageErrors } = await shellProject({ extra: watched });
    await page.waitForSelector('.project-view .sp-row');
    await page.waitForFunction(() => document.querySelectorAll('.hero-figures dd')[2]?.textContent === '2');
    const drawn = await page.evaluate(() => window.__drawn);
    equal(drawn[0]?.rows, 12, 'the first drawing of the view holds the history');
    // The count of changes is pending or exact, never a zero not yet read.
    equal(drawn.filter((d) => d.rows !== 12 || !['…', '2'].includes(d.unsaved)), [], 'never a loading view nor a false count');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test("the restore's reads are the window's first calls, sent before its first render", async () => {
    // What the page has drawn when each read is answered, which is just after it was sent.
    const watched = `window.__drawnAt = {};
      for (const name of ['get_history_deletion_warnings', 'get_open_projects', 'get_active_project']) {
        const answer = window.__answers[name];
        window.__answers[name] = (args) => {
          window.__drawnAt[name] = document.getElementById('root')?.childElementCount ?? -1;
          return typeof answer === 'function' ? answer(args) : answer;
        };
      }`;
    const { page, context, pageErrors } = await shellProject({ extra: `Object.assign(window.__answers, { get_history_deletion_warnings: [], get_open_projects: ['/p/Art'], get_active_project: null }); ${watched}` });
    await page.waitForSelector('.project-view .sp-row');
    const first = (await programCalls(page)).slice(0, 3).map((c) => c.command);
    equal(first.sort(), ['get_active_project', 'get_history_deletion_warnings', 'get_open_projects'], 'the first three calls');
    equal(await page.evaluate(() => window.__drawnAt), { get_history_deletion_warnings: 0, get_open_projects: 0, get_active_project: 0 }, 'nothing drawn yet');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('a failed history read ends the pass: the status that came first is not shown', async () => {
    const gated = `window.__gates = {};
      window.__answers.get_history = () => new Promise((_, fail) => (window.__gates.get_history = () => fail('unknown::the engine stopped')));`;
    const { page, context, pageErrors } = await shellProject({ extra: gated });
    await page.waitForFunction(() => window.__gates.get_history);
    await waitCalls(page, 'get_status');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await page.evaluate(() => window.__gates.get_history());
    await page.waitForSelector('.notice-bar');
    equal(await page.textContent('.changes-col .col-head .pill'), '…', 'the answered status waits for a pass that reads the history');
    equal(await page.locator('.sp-row').count(), 0, 'no history');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('start-up restore stops at zarnNotFound and stores the first restored project as active', async () => {
    const { page, context } = await shellProject({
      extra: `window.__answers.get_open_projects = ['/p/One', '/p/Two', '/p/Three'];
        window.__answers.get_active_project = '/p/Gone';
        window.__answers.register_project = (a) => { if (a.path === '/p/Two') throw 'zarnNotFound::zarn is missing'; return { name: a.path.split('/').pop(), path: a.path, newly_initialized: false }; };`,
    });
    await page.waitForSelector('.notice-error');
    await waitCalls(page, 'set_active_project');
    equal((await named(page, 'register_project')).map((a) => a.path), ['/p/One', '/p/Two'], 'the third is never registered');
    equal(await page.locator('.tab-btn').allTextContents(), ['One2'], 'only the first tab');
    equal((await named(page, 'set_active_project')).map((a) => a.projectPath), ['/p/One'], 'active stored');
    await context.close();
  });

  test('three changed events during a refresh pass cause exactly one more pass; other projects none', async () => {
    const { page, context } = await shellProject({
      extra: `window.__gate = null; window.__answers.get_status = () => window.__gate ? window.__gate.then(() => window.__fx.changes) : window.__fx.changes;`,
    });
    await page.waitForSelector('.crow');
    const passes = async () => (await named(page, 'get_history')).length;
    const before = await passes();
    await page.evaluate(() => {
      let open;
      window.__gate = new Promise((r) => (open = r));
      window.__openGate = open;
      window.__emit('corvane://changed', '/p/Art');
    });
    await page.waitForFunction((n) => window.__calls.filter((c) => c.command === 'get_history').length === n + 1, before);
    await page.evaluate(() => {
      for (let i = 0; i < 3; i++) window.__emit('corvane://changed', '/p/Art');
      window.__emit('corvane://changed', '/p/Other');
      window.__gate = null;
      window.__openGate();
    });
    await page.waitForFunction((n) => window.__calls.filter((c) => c.command === 'get_history').length >= n + 2, before);
    await settled(page);
    equal((await passes()) - before, 2, 'one pass plus exactly one more');
    await context.close();
  });

  test('after 250 loaded entries a refresh asks for 250; selecting an unloaded one pages in', async () => {
    const { page, context } = await shellProject({ fx: { count: 260, step: 60000 } });
    await page.waitForSelector('.sp-row');
    await scrollTo(page, `button:has-text("${en['history.loadMore']}")`);
    await click(page, `button:has-text("${en['history.loadMore']}")`);
    await page.waitForFunction(() => document.querySelectorAll('.sp-row').length >= 200);
    await page.evaluate(() => window.__emit('corvane://changed', '/p/Art'));
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'get_history' && c.args.after === null).length >= 2);
    const reads = (await named(page, 'get_history')).filter((a) => a.after === null).map((a) => a.limit);
    equal(reads, [100, 200], 'the refresh rereads everything loaded');
    // A file-search result older than the loaded history is paged in when chosen.
    await page.evaluate(() => (window.__answers.search_history_by_file = () => ({ entries: [window.__fx.history[255]], next: null })));
    await click(page, `button:has-text("${en['history.filters']}")`);
    await page.fill(`input[placeholder="${en['history.filterFilePlaceholder']}"]`, 'cover');
    await page.waitForSelector(`#sp-${'100000ff'}ab`);
    await click(page, `#sp-${'100000ff'}ab`);
    await page.waitForFunction(() => document.querySelector('.insp-title')?.textContent === 'note 255');
    const pages = (await named(page, 'get_history')).filter((a) => a.after !== null).map((a) => a.limit);
    equal(pages, [100, 100], 'pages of 100 until it was loaded');
    await context.close();
  });

  test('typing a file name searches once, 300 ms after the last key', async () => {
    const { page, context } = await shellProject({ clock: true });
    await page.waitForSelector('.sp-row');
    await click(page, `button:has-text("${en['history.filters']}")`);
    const input = page.locator(`input[placeholder="${en['history.filterFilePlaceholder']}"]`);
    for (const ch of 'note 1') {
      await input.press(ch === ' ' ? 'Space' : ch);
      await page.clock.runFor(50);
    }
    equal(await named(page, 'search_history_by_file'), [], 'nothing while typing');
    await page.clock.runFor(250);
    await waitCalls(page, 'search_history_by_file');
    await page.clock.runFor(1000);
    equal((await named(page, 'search_history_by_file')).map((a) => [a.query, a.after, a.limit]), [['note 1', null, 30]], 'one search');
    await page.waitForSelector(`.timeline-foot:has-text("${en['history.fileSearchDone']}")`);
    equal(await page.locator('.sp-row').count(), 3, 'note 1, note 10, note 11');
    await context.close();
  });

  test('automatic save points fold into runs per day; marked, selected and current ones stay', async () => {
    const messages = ['note a', '自動保存', 'Auto-save', 'Auto-save', '自動保存', 'note b'];
    const { page, context } = await shellProject({
      fx: { count: 6, messages, step: 60000, marks: { [(0x10000000 + 3).toString(16) + 'ab']: { kind: 'favorite', note: '' } } },
      storage: { 'corvane.lang': 'en', 'corvane.history.showAuto': '0' },
    });
    await page.waitForSelector('.sp-row');
    equal((await page.locator('.run-row').allTextContents()).map((x) => x.trim()), [`${en['history.autoRun'].replace('{{count}}', '2')}2`, `${en['history.autoRun'].replace('{{count}}', '1')}1`], 'a marked one splits the runs');
    await click(page, '.run-row >> nth=0');
    equal(await page.locator('.sp-row').count(), 5, 'expanded');
    await click(page, '.sp-row >> nth=0');
    equal(await page.locator('.run-row').count(), 2, 'clicking a normal save point folds again');
    await click(page, `button:has-text("${en['history.filterShowAuto']}")`);
    equal(await page.evaluate(() => localStorage.getItem('corvane.history.showAuto')), '1', 'stored');
    equal(await page.locator('.sp-row').count(), 6, 'all shown');
    await context.close();
  });

  test('date filters and the search text narrow the timeline', async () => {
    const { page, context } = await shellProject({ fx: { count: 6, step: 86400000 } });
    await page.waitForSelector('.sp-row');
    await click(page, `button:has-text("${en['history.filters']}")`);
    const day = await page.evaluate(() => {
      const d = new Date(window.__fx.history[2].timestamp);
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    });
    await page.fill(`.filter-panel input[type="date"] >> nth=0`, day);
    equal(await page.locator('.sp-row').count(), 3, 'from that day on');
    await page.fill('input[type="search"]', '10000000');
    equal(await page.locator('.sp-row').count(), 1, 'a hash prefix matches');
    await page.fill('input[type="search"]', 'zzz');
    equal(await page.textContent('.empty-line'), en['history.noMatch'], 'nothing left');
    await click(page, `button:has-text("${en['history.filtersClear']}")`);
    await page.locator('input[type="search"]').press('Escape');
    equal(await page.locator('.sp-row').count(), 6, 'cleared');
    await context.close();
  });

  test('the save button follows canSave and an IME composition never saves', async () => {
    const { page, context } = await shellProject();
    await page.waitForSelector('.crow');
    const note = page.locator('.composer .note-field');
    await note.fill('   ');
    equal(await page.locator('.save-btn').isDisabled(), true, 'blank note');
    equal(await page.getAttribute('.save-btn', 'title'), en['savepoint.noteRequired'], 'hint');
    await note.fill('ラフ');
    await note.dispatchEvent('keydown', { key: 'Enter', ctrlKey: true, isComposing: true, keyCode: 229 });
    await settled(page);
    equal((await named(page, 'create_savepoint')).length, 0, 'no save during composition');
    await note.press('Control+Enter');
    await waitCalls(page, 'create_savepoint');
    equal((await named(page, 'create_savepoint'))[0].message, 'ラフ', 'saved');
    await page.evaluate(() => (window.__answers.get_require_savepoint_note = false));
    await page.evaluate(() => window.dispatchEvent(new Event('corvane:settings-updated')));
    await page.waitForFunction(() => !document.querySelector('.save-btn').disabled);
    await click(page, '.save-btn');
    await page.waitForSelector(`.toast:has-text("${en['error.code.nothingStaged']}")`);
    equal((await named(page, 'create_savepoint'))[1].message, '', 'an empty note is sent as it is');
    await context.close();
  });

  test('a save point being recorded shows the files saved of all on a bar, for its own project only', async () => {
    const { page, context, pageErrors } = await shellProject();
    await page.waitForSelector('.crow');
    await page.evaluate(() => {
      const real = window.__answers.create_savepoint;
      window.__answers.create_savepoint = (a) => new Promise((r) => (window.__finishSave = () => r(real(a))));
    });
    await page.locator('.composer .note-field').fill('many files');
    await click(page, '.save-btn');
    await page.waitForSelector(`.save-btn:has-text("${en['savepoint.creating']}")`);
    equal(await page.locator('.composer .files-done').count(), 0, 'no count before the engine has one');
    await page.evaluate(() => {
      window.__emit('corvane://savepoint-progress', { project_path: '/p/Other', done: 5, total: 6 });
      window.__emit('corvane://savepoint-progress', { project_path: '/p/Art', done: 1200, total: 20000 });
    });
    await page.waitForSelector('.composer .files-done');
    equal(await page.textContent('.composer .files-done .hint'), en['localRun.files'].replace('{{done}}', '1,200').replace('{{total}}', '20,000'), 'files done of all');
    equal(await page.evaluate(() => [document.querySelector('.composer progress').value, document.querySelector('.composer progress').max]), [1200, 20000], 'a bar of the count');
    await page.evaluate(() => window.__finishSave());
    await page.waitForSelector(`.toast:has-text("${en['savepoint.created']}")`);
    equal(await page.locator('.composer .files-done').count(), 0, 'gone with the run');
    equal(pageErrors, [], 'page errors');
    await context.close();
  });

  test('the note fields stay one line: a pasted break is a space, Enter saves a mark but not a save point', async () => {
    const { page, context } = await shellProject();
    await page.waitForSelector('.crow');
    const note = page.locator('.composer .note-field');
    await note.fill('Inked\nthe cover');
    equal(await note.inputValue(), 'Inked the cover', 'a line break becomes a space');
    await note.press('Enter');
    equal(await note.inputValue(), 'Inked the cover', 'Enter adds no line');
    equal((await named(page, 'create_savepoint')).length, 0, 'Enter alone does not save');

    await click(page, '.sp-line .mark-btn >> nth=0');
    const markNote = page.locator('.mark-editor .note-field');
    await markNote.fill('for the\r\nclient');
    await markNote.dispatchEvent('keydown', { key: 'Enter', isComposing: true, keyCode: 229 });
    await settled(page);
    equal((await named(page, 'set_savepoint_mark')).length, 0, 'no save during a composition');
    await markNote.press('Enter');
    await waitCalls(page, 'set_savepoint_mark');
    equal((await named(page, 'set_savepoint_mark'))[0].note, 'for the client', 'Enter saves the mark note, on one line');
    await context.close();
  });

  test('the interval tick skips when off, at a past position, without changes or during a pending restore', async () => {
    const { page, context } = await shellProject({ clock: true, fx: { auto: false, minutes: 10 } });
    await page.waitForSelector('.crow');
    const tick = async () => {
      await page.clock.runFor(10 * 60_000);
      await settled(page);
    };
    await tick();
    equal((await named(page, 'get_position')).length, 1, 'off: the tick asks nothing');
    await page.evaluate(() => {
      window.__fx.auto = true;
      window.__fx.position = window.__fx.history[3].hash;
      window.dispatchEvent(new Event('corvane:settings-updated'));
    });
    await page.waitForFunction(() => window.__calls.filter((c) => c.command === 'get_position').length >= 2);
    const positionsBefore = (await named(page, 'get_position')).length;
    await tick();
    equal((await named(page, 'get_position')).length, positionsBefore + 1, 'a past position is checked');
    equal((await named(page, 'create_savepoint')).length, 0, 'and nothing is saved');
    await page.evaluate(() => {
      window.__fx.position = null;
      window.__fx.recent = { kind: 'restore', created_at: 1, source_hash: window.__fx.history[2].hash, paths: ['a'] };
      window.__emit('corvane://changed', '/p/Art');
    });
    await page.waitForSelector('.pending-restore');
    const positionsPending = (await named(page, 'get_position')).length;
    await tick();
    equal((await named(page, 'get_position')).length, positionsPending, 'pending restore: nothing asked');
    await page.evaluate(() => {
      window.__fx.recent = null;
      window.__emit('corvane://changed', '/p/Art');
    });
    await page.waitForFunction(() => !document.querySelector('.pending-restore'));
    await tick();
    await waitCalls(page, 'create_savepoint');
    equal((await named(page, 'create_savepoint'))[0].message, en['savepoint.autoMessage'], 'the automatic message');
    await page.waitForSelector(`.toast.quiet:has-text("${en['savepoint.autoCreated']}")`);
    await tick();
    equal((await named(page, 'create_savepoint')).length, 1, 'no changes left: nothing more');
    await context.close();
  });

  test('move dialog at a past position, merge notice, and restore-all with unsaved changes', async () => {
    const { page, context } = await shellProject({
      extra: `window.__answers.restore_savepoint_merge = () => ({ merged: ['x'], conflicts: [{ path: 'a', saved_as: 'b' }, { path: 'c', saved_as: 'd' }] });
        window.__answers.plan_restore_all = (a) => ({ at_latest: true, already_latest: false, added: Array.from({ length: 11 }, (_, i) => 'add/' + i + '.png'), modified: [], deleted: ['gone.txt'], unsaved: window.__fx.changes });
        window.__answers.restore_all_to_latest = () => ({ added: 11, modified: 0, deleted: 1 });`,
    });
    await page.waitForSelector('.crow');
    await dblclick(page, page.locator('.sp-row >> nth=2'));
    await click(page, `.move-dialog button:has-text("${en['moveDialog.merge']}")`);
    await page.waitForSelector('.notice-warning');
    equal(await page.textContent('.notice-message'), `${en['restore.done']} ${en['moveDialog.mergedNotice'].replace('{{count}}', '1')} ${en['moveDialog.conflictNotice'].replace('{{count}}', '2')}`, 'three sentences');
    equal((await named(page, 'restore_savepoint_merge'))[0].conflictSuffix, ' (conflict copy)', 'suffix');
    // Restore-all from the more-actions menu: the dialog lists 8 paths and how many more.
    await click(page, `button[aria-label="${en['inspector.moreActions']}"]`);
    await click(page, `.menu button:has-text("${en['restoreAll.action']}")`);
    await page.waitForSelector('.restore-all-dialog');
    equal(await page.textContent('.restore-all-dialog .plan-block >> nth=0 >> .more'), 'and 3 more', 'eleven paths');
    await click(page, `.restore-all-dialog button:has-text("${en['restoreAll.saveFirst']}")`);
    await waitCalls(page, 'restore_all_to_latest');
    equal((await named(page, 'create_savepoint'))[0].message, en['restoreAll.beforeMessage'], 'saved first with the fixed text');
    await context.close();
  });

  // Each side of the stage says why it is blank: refused for its size, a picture
  // the web view cannot draw (its bytes are cut here), or absent before.
  const UNDRAWABLE = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAF3AAABdwCAYAAAA';
  const PICTURE = 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#48c"/></svg>');
  const TOO_LARGE = 'previewTooLarge::file is 144000000 bytes, limit is 67108864';
  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`compare (${lang}): each side of the stage says why it is blank, in every layout`, async () => {
      const cases = [
        // [this version, the earlier one, what this side says, what the earlier side says]
        [{ url: UNDRAWABLE }, { url: PICTURE }, texts['inspector.previewUndrawable'], null],
        [{ url: PICTURE }, { reject: TOO_LARGE }, null, texts['error.code.previewTooLarge']],
        [{ reject: TOO_LARGE }, { url: PICTURE }, texts['error.code.previewTooLarge'], null],
        [{ url: PICTURE }, { reject: 'fileNotFound::not in this save point' }, null, texts['inspector.compareMissing']],
      ];
      for (const [shown, before, saysShown, saysBefore] of cases) {
        const answer = (side) => (side.reject ? `Promise.reject(${JSON.stringify(side.reject)})` : JSON.stringify(side.url));
        const { page, context, pageErrors } = await shellProject({
          locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang, 'corvane.compareLayout': 'slider' },
          extra: `window.__answers.get_preview_data_url = (a) => a.hash === window.__fx.history[1].hash ? ${answer(before)} : ${answer(shown)};`,
        });
        const where = `${lang} ${JSON.stringify([shown, before])}`;
        await page.waitForSelector('.inspector-panel:not(.settling) .stage img, .inspector-panel:not(.settling) .stage .stage-error');
        // Alone, the stage shows this version or says why not.
        await page.waitForFunction(() => !document.querySelector('.stage [role="status"]'));
        equal(await page.locator('.stage .stage-error').allTextContents(), saysShown ? [saysShown] : [], `${where}: alone`);
        await click(page, `button[aria-label="${texts['inspector.compare']}"]`);
        // The slider lays one side over the other: each side's words go below the stage, named.
        await page.waitForSelector('.stage-slider');
        const notes = [[texts['inspector.before'], saysBefore], [texts['inspector.after'], saysShown]].filter(([, said]) => said);
        await page.waitForFunction((n) => document.querySelectorAll('.stage-note').length === n, notes.length);
        equal(await page.locator('.stage-note').allTextContents(), notes.map(([side, said]) => `${side} ${said}`), `${where}: slider`);
        // Side by side, each pane says its own.
        await click(page, `button[aria-label="${texts['inspector.layout.change']}"]`);
        await page.waitForSelector('.stage-pair');
        const panes = await page.locator('.stage-pair figure').evaluateAll((figures) => figures.map((f) => f.querySelector('.stage-error')?.textContent ?? null));
        equal(panes, [saysBefore, saysShown], `${where}: side by side`);
        if (saysShown && saysBefore === null) await page.screenshot({ path: join(shots, `compare-sides-${lang}.png`) });
        equal(pageErrors, [], `${where}: page errors`);
        await context.close();
      }
    });
  }

  for (const lang of ['en', 'ja']) {
    test(`changes (${lang}): a folder's own row is folded into its files, an empty folder keeps its name, and the counts are of files`, async () => {
      const fx = {
        changes: [
          { path: 'layers/', kind: 'added' }, { path: 'layers/poster layers.psd', kind: 'added' }, { path: 'layers/sky.png', kind: 'added' },
          { path: 'old/', kind: 'deleted' }, { path: 'old/a.txt', kind: 'deleted' }, { path: 'empty/', kind: 'added' }, { path: 'notes.txt', kind: 'modified' },
        ],
      };
      const { page, context } = await shellProject({ fx, locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang }, viewport: { width: 1366, height: 768 } });
      await page.waitForSelector('.crow');
      equal(await page.locator('.crow .crow-name b').allTextContents(), ['poster layers.psd', 'sky.png', 'a.txt', 'empty/', 'notes.txt'], 'rows, each with a name');
      equal(await page.textContent('.chips .chip >> nth=0 >> .chip-count'), '5', 'all changes counted as files');
      equal(await page.textContent('.tab-badge'), '5', 'the tab counts files');
      await context.close();
    });

  }

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`dialogs (${lang}): Tab stays in the move and restore-all dialogs, one Escape closes each and the focus goes back to the opener`, async () => {
      const { page, context, pageErrors } = await shellProject({
        locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang }, viewport: { width: 1366, height: 768 },
        extra: `window.__answers.plan_restore_all = () => ({ at_latest: true, already_latest: false, added: ['a.png'], modified: [], deleted: [], unsaved: window.__fx.changes });`,
      });
      await page.waitForSelector('.crow');
      await dblclick(page, page.locator('.sp-row >> nth=2'));
      await page.waitForSelector('.move-dialog');
      await staysInside(page, '.move-dialog', 6, equal);
      // Enter acts on what has the focus, and that is inside the dialog.
      equal(await page.evaluate(() => document.activeElement?.closest('.move-dialog') !== null), true, 'focus in the dialog before Enter');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.move-dialog', { state: 'detached' });
      equal(await page.evaluate(() => document.activeElement?.classList.contains('sp-row')), true, 'focus back on the save point that was opened');
      equal((await named(page, 'restore_savepoint')).length + (await named(page, 'copy_versions_to_latest')).length, 0, 'nothing acted on behind the dialog');

      const more = page.locator(`button[aria-label="${texts['inspector.moreActions']}"]`);
      await click(page, more);
      await click(page, `.menu button:has-text("${texts['restoreAll.action']}")`);
      await page.waitForSelector('.restore-all-dialog');
      await staysInside(page, '.restore-all-dialog', 5, equal);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.restore-all-dialog', { state: 'detached' });
      equal(await more.evaluate((el) => el === document.activeElement), true, 'focus back on the more-actions button');
      equal((await named(page, 'restore_all_to_latest')).length, 0, 'nothing restored');
      equal(pageErrors, [], 'page errors');
      await context.close();
    });
  }

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`open this version (${lang}): every failure to open is said in words, and the advice names the export the detail has`, async () => {
      const { page, context, pageErrors } = await shellProject({
        locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang }, viewport: mainSize,
        extra: `window.__answers['plugin:dialog|message'] = true;
          window.__answers['plugin:dialog|save'] = '/Users/me/Desktop/cover.png';
          window.__answers.open_file_version = { reject: 'noDefaultApplication::No application is registered as handling this file' };
          window.__answers.open_current_file = { reject: 'openFailed::Unable to find terminal required for application' };`,
      });
      await page.waitForSelector('.file-tree');
      await click(page, '.file-tree button.ft-row:has-text("cover.png")');
      const openButton = `.file-detail button:has-text("${texts['file.openVersion']}") >> nth=0`;
      // Scrolled just into view, at the bottom, as a user on a short window reaches it.
      await page.locator(openButton).evaluate((el) => el.scrollIntoView({ block: 'end' }));
      await click(page, openButton);
      await waitCalls(page, 'open_file_version');
      // The read-only question went to the shell with the language its buttons are labelled in.
      const asked = await named(page, 'plugin:dialog|message');
      equal(asked.map((a) => [a.message, a.buttons, a.language]), [[texts['file.viewOnlyConfirm'], 'OkCancel', lang]], 'the question and its language');
      await page.waitForSelector('.file-detail .fd-error');
      equal(await page.textContent('.file-detail .fd-error'), texts['error.code.noDefaultApplication'], 'the failure in words');
      // It lands below the button, which sits at the bottom of the window: it is brought into view.
      await page.waitForFunction(() => {
        const r = document.querySelector('.file-detail .fd-error').getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight;
      });
      assert(!(await hiddenFromUser(page, '.file-detail .fd-error')), 'the failure is seen');
      await page.screenshot({ path: join(shots, `open-version-no-app-${lang}.png`) });
      // The advice names a button of this detail, and that button exports the version shown.
      assert(texts['error.code.noDefaultApplication'].includes(texts['file.exportVersion']), 'the text names the export');
      const exportButton = `.file-detail .fd-overview button:has-text("${texts['file.exportVersion']}")`;
      await click(page, exportButton);
      await waitCalls(page, 'export_preview_file');
      const hash = await page.evaluate(() => window.__fx.history[0].hash);
      equal((await named(page, 'export_preview_file')).map(({ recordingLocale, ...a }) => a),
        [{ projectPath: '/p/Art', hash, path: 'art/cover.png', dest: '/Users/me/Desktop/cover.png' }], 'the version shown, where the user chose');
      equal((await named(page, 'plugin:dialog|save')).map((a) => a.options.defaultPath), ['cover.png'], 'the file name proposed');
      await page.waitForSelector('.file-detail .fd-note');
      equal(await page.textContent('.file-detail .fd-note'), texts['file.exported'].replace('{{name}}', 'cover.png'), 'says where the copy went');
      // The working file's handler that cannot start: in words too, with no export to point to.
      await click(page, `.file-detail button:has-text("${texts['file.openCurrent']}")`);
      await page.waitForSelector('.file-detail .fd-error');
      equal(await page.textContent('.file-detail .fd-error'), texts['error.workingFile.openFailed'], 'the working file\'s failure in words');
      equal(pageErrors, [], 'page errors');
      await context.close();
    });
  }

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`timeline tips (${lang}): a row's tip is the page's own, and it goes when the rows move under a still pointer or the pointer leaves`, async () => {
      const { page, context, pageErrors } = await shellProject({
        fx: { changes: [], messages: ['Inked the whole second page, then the cover lettering'] },
        locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang }, viewport: mainSize,
      });
      const row = page.locator('.sp-row >> nth=0');
      await row.waitFor();
      // No toolkit tooltip anywhere in the timeline: that one would stay behind.
      equal(await page.locator('.timeline-col [title]').count(), 0, 'title tooltips in the timeline');
      const restOn = async (target) => {
        const box = await target.boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.waitForSelector('.page-tip', { state: 'visible' });
      };
      await restOn(row);
      equal(await page.textContent('.page-tip'), 'Inked the whole second page, then the cover lettering', 'the row tip');
      equal(await row.getAttribute('aria-describedby'), await page.getAttribute('.page-tip', 'id'), 'the tip describes its row');
      await page.screenshot({ path: join(shots, `timeline-tip-${lang}.png`) });
      // New working changes put the pending row above the rows; the pointer does not move.
      const before = await row.boundingBox();
      await page.evaluate(() => {
        window.__fx.changes = [{ path: 'art/cover.png', kind: 'modified' }];
        window.__emit('corvane://changed', '/p/Art');
      });
      await page.waitForSelector('.pending-row');
      assert((await row.boundingBox()).y > before.y, 'the rows moved down');
      await page.waitForSelector('.page-tip', { state: 'detached' });
      // The mark button's tip, and the pointer leaving it.
      await restOn(page.locator('.mark-btn >> nth=0'));
      equal(await page.textContent('.page-tip'), texts['mark.menu'], 'the mark button tip');
      await page.mouse.move(2, 2);
      await page.waitForSelector('.page-tip', { state: 'detached' });
      equal(pageErrors, [], 'page errors');
      await context.close();
    });
  }

  for (const [lang, texts] of [['en', en], ['ja', ja]]) {
    test(`tips outside the timeline (${lang}) are the page's own and go with their element or its menu`, async () => {
      const { page, context, pageErrors } = await shellProject({
        locale: lang === 'ja' ? 'ja-JP' : 'en-US', storage: { 'corvane.lang': lang }, viewport: mainSize,
      });
      await page.waitForSelector('.crow-name');
      const restOn = async (target) => {
        const box = await target.boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.waitForSelector('.page-tip', { state: 'visible' });
      };
      const noTip = async (why) => {
        await settled(page);
        equal(await page.locator('.page-tip').count(), 0, why);
      };
      // A changed file's path, then the list emptying under the still pointer.
      const name = page.locator('.crow-name >> nth=0');
      const path = await name.getAttribute('title');
      await restOn(name);
      equal(await page.textContent('.page-tip'), path, 'the path tip');
      equal(await name.getAttribute('title'), null, 'no toolkit tooltip while the page shows its own');
      await page.mouse.move(2, 2);
      await page.waitForSelector('.page-tip', { state: 'detached' });
      equal(await name.getAttribute('title'), path, 'the title is back once the pointer left');
      await restOn(name);
      await page.evaluate(() => {
        window.__fx.changes = [];
        window.__emit('corvane://changed', '/p/Art');
      });
      await page.waitForSelector('.crow-name', { state: 'detached' });
      await page.waitForSelector('.page-tip', { state: 'detached' });
      // "More actions", then its own menu opened under the pointer.
      await click(page, '.sp-row >> nth=0');
      const more = page.getByRole('button', { name: texts['inspector.moreActions'] });
      await more.waitFor();
      await restOn(more);
      equal(await page.textContent('.page-tip'), texts['inspector.moreActions'], 'the menu button tip');
      await page.mouse.down();
      await page.mouse.up();
      await page.waitForSelector('[role="menu"]');
      await noTip('no tip over the menu it opened');
      await page.keyboard.press('Escape');
      // A tab's close button, and the tab gone under the pointer.
      await restOn(page.locator('.tab-close'));
      equal(await page.textContent('.page-tip'), texts['project.close'], 'the close tip');
      await page.mouse.down();
      await page.mouse.up();
      await page.waitForSelector('.tab-close', { state: 'detached' });
      await noTip('no tip once the tab is closed');
      equal(pageErrors, [], 'page errors');
      await context.close();
    });
  }

  test('file copies: missing copies at once, a different file asks, and undo clears the result', async () => {
    const { page, context } = await shellProject({
      extra: `window.__answers.plan_copy_version = (a) => ({ at_latest: true, current: a.path === 'notes.txt' ? 'missing' : 'differs' });
        window.__answers.copy_version_to_latest = (a) => {
          const path = a.alongside ? 'art/cover (old-10000000).png' : a.path;
          window.__fx.recent = { kind: 'copy', created_at: Math.floor(Date.now() / 1000), source_hash: a.hash, paths: [path] };
          return { path, outcome: a.alongside ? 'alongside' : 'created', undoable: true };
        };
        window.__answers.undo_recent_operation = () => { window.__fx.recent = null; return []; };
        window.__answers.get_savepoint_changes = [{ path: 'art/cover.png', kind: 'modified' }, { path: 'notes.txt', kind: 'modified' }];`,
    });
    await page.waitForSelector('.file-tree');
    await click(page, '.file-tree button.ft-row:has-text("notes.txt")');
    await scrollTo(page, `.file-detail button:has-text("${en['file.copyToLatest']}")`);
    await click(page, `.file-detail button:has-text("${en['file.copyToLatest']}")`);
    await page.waitForSelector('.result-box');
    equal(await page.textContent('.result-box p'), en['file.copyDone.created'].replace('{{name}}', 'notes.txt'), 'copied without asking');
    equal((await named(page, 'copy_version_to_latest'))[0].alongside, false, 'not alongside');
    await scrollTo(page, `.result-box button:has-text("${en['recent.undo']}")`);
    await click(page, `.result-box button:has-text("${en['recent.undo']}")`);
    await page.waitForSelector(`.fd-note:has-text("${en['file.copyUndone']}")`);
    await click(page, '.file-tree button.ft-row:has-text("cover.png")');
    await scrollTo(page, `.file-detail button:has-text("${en['file.copyToLatest']}")`);
    await click(page, `.file-detail button:has-text("${en['file.copyToLatest']}")`);
    await page.waitForSelector('.choice-box');
    await scrollTo(page, `.choice-box button:has-text("${en['file.copyAlongside']}")`);
    await click(page, `.choice-box button:has-text("${en['file.copyAlongside']}")`);
    await page.waitForSelector('.result-box');
    equal(await page.textContent('.result-box p'), en['file.copyDone.alongside'].replace('{{name}}', 'cover (old-10000000).png'), 'placed alongside');
    // Bulk import where every picked file is unchanged.
    await page.evaluate(() => (window.__answers.plan_copy_versions = () => ({ at_latest: true, missing: [], same: ['art/cover.png'], differs: [] })));
    await click(page, `button:has-text("${en['bulk.start']}")`);
    await click(page, '.insp-list .ft-folder input[type="checkbox"] >> nth=0');
    await click(page, `button:has-text("${en['bulk.import']}")`);
    await page.waitForSelector(`.bulk-bar .fd-note:has-text("${en['bulk.allSame']}")`);
    equal((await named(page, 'copy_versions_to_latest')).length, 0, 'nothing copied');
    await context.close();
  });

  test('a plugin panel is shown only in an empty-sandbox frame', async () => {
    const { page, context } = await shellProject({
      extra: `window.__answers.get_plugin_panels = [{ name: 'Notes', html: '<p id="x">hi</p><script>parent.__pwned = 1</script>' }];`,
    });
    await page.waitForSelector('.file-tree');
    await click(page, `[role="tab"]:has-text("${en['inspector.tab.plugins']}")`);
    await page.waitForSelector('iframe.plugin-frame');
    equal(await page.getAttribute('iframe.plugin-frame', 'sandbox'), '', 'empty sandbox');
    // Its scripts would have run by the time its document is parsed.
    await page.frameLocator('iframe.plugin-frame').locator('#x').waitFor({ state: 'attached' });
    equal(await page.evaluate(() => window.__pwned ?? null), null, 'no script ran');
    await context.close();
  });

  test('the interface strings of the timeline are Japanese in a Japanese window', async () => {
    const { page, context } = await open({ locale: 'ja-JP' });
    await page.waitForSelector('.project-view .sp-row');
    equal(await page.textContent('.timeline-col h2'), ja['history.title'], 'timeline title');
    equal(await page.textContent('.changes-col h2'), ja['changes.title'], 'changes title');
    await context.close();
  });
  test('the "+" menu opens over the tab strip with projects open and each entry can be clicked', async () => {
    const many = Array.from({ length: 9 }, (_, i) => `/p/Illustration collection ${i + 1}`);
    const { page, context } = await shellProject({
      viewport: { width: 1080, height: 720 },
      extra: `window.__answers.get_open_projects = ${JSON.stringify(many)};
        window.__answers.get_edition = { edition: 'debug', commit: 'x' };
        window.__answers.list_backup_target_plugins = [{ name: 'cloudbox', display_name: 'CloudBox' }];
        window.__answers['plugin:dialog|open'] = null;`,
    });
    await page.waitForFunction((n) => document.querySelectorAll('.tab-btn').length === n, many.length);
    const entries = [en['project.select'], en['restoreBackup.action'], en['restoreBackup.cloudAction'], en['checkout.action']];
    for (const entry of entries) {
      await click(page, `button[aria-label="${en['project.openMenu']}"]`);
      await page.waitForSelector('.menu[role="menu"]');
      equal((await page.locator('.menu [role="menuitem"]').allTextContents()).map((x) => x.trim()), entries, 'menu entries');
      // Its tooltip would be drawn over its own menu.
      equal(await page.getAttribute(`button[aria-label="${en['project.openMenu']}"]`, 'title'), null, 'no tooltip while the menu is open');
      if (entry === entries[0]) await page.screenshot({ path: join(shots, 'main-plus-menu-1080.png') });
      await click(page, page.locator('.menu [role="menuitem"]', { hasText: entry }));
      await page.waitForSelector('.menu[role="menu"]', { state: 'detached' });
      await page.keyboard.press('Escape');
    }
    equal((await named(page, 'plugin:dialog|open')).length, 2, 'choosing a folder and a local backup ask for a file');
    await context.close();
  });

  test('the more-actions menu opened while a new choice settles stays open once the inspector catches up', async () => {
    const { page, context } = await shellProject({ clock: true, viewport: { width: 1280, height: 820 } });
    await click(page, page.locator('.sp-row >> nth=0'));
    await page.waitForSelector('.inspector-panel:not(.settling)');
    await click(page, page.locator('.sp-row >> nth=2'));
    await page.waitForSelector('.inspector-panel.settling');
    await click(page, `button[aria-label="${en['inspector.moreActions']}"]`);
    await page.waitForSelector('.insp-actions .menu');
    await page.clock.runFor(1000);
    await page.waitForSelector('.inspector-panel:not(.settling)');
    await settled(page);
    equal(await page.locator('.insp-actions .menu').count(), 1, 'the menu is still open');
    await click(page, `.menu button:has-text("${en['restoreAll.action']}")`);
    await waitCalls(page, 'plan_restore_all');
    equal((await named(page, 'plan_restore_all'))[0].hash, await page.evaluate(() => window.__fx.history[2].hash), 'for the chosen save point');
    await context.close();
  });

  test('a save point without the shown image is not asked for its preview', async () => {
    const withImage = (0x10000000).toString(16) + 'ab';
    const { page, context } = await shellProject({
      viewport: { width: 1280, height: 820 },
      extra: `window.__answers.get_savepoint_changes = (a) => a.hash === ${JSON.stringify(withImage)}
        ? [{ path: 'art/cover.png', kind: 'modified' }] : [{ path: 'notes.txt', kind: 'modified' }];`,
    });
    await click(page, page.locator('.sp-row >> nth=0'));
    await page.waitForSelector('.inspector-panel:not(.settling) .stage img');
    await click(page, page.locator('.sp-row >> nth=1'));
    await page.waitForSelector('.inspector-panel:not(.settling)');
    await page.waitForSelector('.stage', { state: 'detached' });
    await settled(page);
    equal((await named(page, 'get_preview_data_url')).map((a) => [a.hash, a.path]), [[withImage, 'art/cover.png']], 'previews asked for');
    await context.close();
  });
}
