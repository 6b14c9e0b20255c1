// The small in-page project that the browser tests and the page benchmark answer from.
// Runs in the page before its scripts: one open project with a history of
// `window.__fx.count` save points, changes, and answers that tests can change.
export const FIXTURE = `
(() => {
  const now = Date.now();
  const fx = (window.__fx = window.__fx || {});
  fx.count ??= 12;
  // Large lists are made here rather than sent in: \`changeCount\` working changes, \`spChangeCount\` changes and \`fileCount\` files in every save point.
  const many = (n) => Array.from({ length: n }, (_, i) => ({ path: 'chapter-' + String(i % 40).padStart(2, '0') + '/scene-' + i + (i % 3 ? '.psd' : '.png'), kind: ['modified', 'added', 'deleted'][i % 3] }));
  fx.changes ??= fx.changeCount ? many(fx.changeCount) : [{ path: 'art/cover.png', kind: 'modified' }, { path: 'notes.txt', kind: 'added' }];
  if (fx.spChangeCount) fx.spChanges = many(fx.spChangeCount);
  fx.history ??= Array.from({ length: fx.count }, (_, i) => ({
    hash: (0x10000000 + i).toString(16) + 'ab',
    message: fx.messages?.[i] ?? 'note ' + i,
    timestamp: new Date(now - (i + 1) * (fx.step ?? 3600000)).toISOString(),
  }));
  fx.position ??= null;
  const a = window.__answers;
  const def = (k, v) => { if (!(k in a)) a[k] = v; };
  def('get_history_deletion_warnings', []);
  def('get_open_projects', ['/p/Art']);
  def('register_project', (args) => ({ name: args.path.split('/').pop(), path: args.path, newly_initialized: false }));
  def('get_active_project', null);
  def('list_backup_target_plugins', []);
  def('get_history', (args) => {
    let start = 0;
    if (args.after) start = fx.history.findIndex((s) => s.hash === args.after) + 1;
    return fx.history.slice(start, start + args.limit);
  });
  def('get_position', () => {
    const latest = fx.history[0]?.hash ?? '';
    const current = fx.position ?? latest;
    return { current, latest, at_latest: current === latest };
  });
  def('get_remote_info', null);
  def('get_status', () => fx.changes);
  def('get_recent_operation', () => fx.recent ?? null);
  def('get_savepoint_marks', () => fx.marks ?? {});
  def('get_plugin_panels', []);
  def('get_auto_savepoint_enabled', () => fx.auto ?? false);
  def('get_require_savepoint_note', () => fx.requireNote ?? true);
  def('get_auto_savepoint_interval_minutes', () => fx.minutes ?? 30);
  def('get_cloud_last_saved', {});
  def('get_cloud_backup_progress', []);
  def('get_savepoint_changes', () => fx.spChanges ?? [{ path: 'art/cover.png', kind: 'modified' }]);
  def('list_all_files_at', () => (fx.fileCount ? many(fx.fileCount).map((c) => c.path) : ['art/cover.png', 'notes.txt']));
  def('get_file_history', { entries: [], next: null });
  def('search_history_by_file', (args) => ({ entries: fx.history.filter((s) => s.message.includes(args.query)).slice(0, args.limit), next: null }));
  def('create_savepoint', (args) => {
    if (!fx.changes.length) throw 'nothingStaged::Nothing staged';
    const sp = { hash: 'ffff' + (fx.history.length + 1).toString(16).padStart(6, '0'), message: args.message || 'Savepoint', timestamp: new Date().toISOString() };
    fx.history.unshift(sp);
    fx.changes = [];
    return { savepoint: sp, sync_warning: fx.syncWarning ?? null };
  });
  def('get_preview_data_url', (args) => 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="' + (args.hash.startsWith('1000000') ? '#c84' : '#48c') + '"/></svg>'));
})();
`;

/** The init script: the fixture's settings, a test's own answers, then the fixture. */
export const withFixture = (fx = {}, extra = '') => `window.__answers = window.__answers || {}; window.__fx = ${JSON.stringify(fx)}; ${extra}\n${FIXTURE}`;
