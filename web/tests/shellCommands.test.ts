import { beforeEach, describe, expect, it, vi } from 'vitest';

const fake = await vi.hoisted(async () => {
  const { installFakeBridge } = await import('./fakeBridge');
  window.localStorage.clear();
  return installFakeBridge();
});

import * as commands from '../src/commands';
import { invokeCommand } from '../src/foundation/invoke';
import { broadcastSettingsUpdate, relaySettingsBroadcasts, SETTINGS_UPDATED_DOM_EVENT } from '../src/foundation/broadcasts';
import { i18n, mergePluginTexts, setLanguage, setUpTranslations } from '../src/i18n';
import { onChanged, onCloudBackupProgress } from '../src/commands/events';

type Fn = (...args: unknown[]) => Promise<unknown>;

// Every command with the argument keys it must be sent with, and sample arguments.
const TABLE: [string, string, unknown[], string[]][] = [
  ['getActiveProject', 'get_active_project', [], []],
  ['setActiveProject', 'set_active_project', ['/p'], ['projectPath']],
  ['getAutoSavepointEnabled', 'get_auto_savepoint_enabled', ['/p'], ['projectPath']],
  ['setAutoSavepointEnabled', 'set_auto_savepoint_enabled', ['/p', true], ['projectPath', 'enabled']],
  ['getAutoSavepointIntervalMinutes', 'get_auto_savepoint_interval_minutes', [], []],
  ['setAutoSavepointIntervalMinutes', 'set_auto_savepoint_interval_minutes', [15], ['minutes']],
  ['getAutoSavepointOnBackup', 'get_auto_savepoint_on_backup', [], []],
  ['setAutoSavepointOnBackup', 'set_auto_savepoint_on_backup', [true], ['enabled']],
  ['getRequireSavepointNote', 'get_require_savepoint_note', [], []],
  ['setRequireSavepointNote', 'set_require_savepoint_note', [false], ['required']],
  ['getExcludedPatterns', 'get_excluded_patterns', [], []],
  ['setExcludedPatterns', 'set_excluded_patterns', [['*.tmp']], ['patterns']],
  ['getDefaultExcludedPatterns', 'get_default_excluded_patterns', [], []],
  ['getProjectExcludedPatterns', 'get_project_excluded_patterns', ['/p'], ['projectPath']],
  ['setProjectExcludedPatterns', 'set_project_excluded_patterns', ['/p', []], ['projectPath', 'patterns']],
  ['getCloudBackupGenerations', 'get_cloud_backup_generations', [], []],
  ['setCloudBackupGenerations', 'set_cloud_backup_generations', [3], ['count']],
  ['getCloudTransferLimits', 'get_cloud_transfer_limits', [], []],
  ['setCloudTransferLimits', 'set_cloud_transfer_limits', [4, 0], ['concurrency', 'limitMbps']],
  ['getDeviceIdentity', 'get_device_identity', [], []],
  ['setDeviceName', 'set_device_name', ['pc'], ['name']],
  ['resetDeviceIdentity', 'reset_device_identity', [], []],
  ['sendSupportMessage', 'send_support_message', ['bug', 'm', true, 'ja'], ['category', 'message', 'includeEnvironment', 'locale']],
  ['supportEnvironment', 'support_environment', [], []],
  ['registerProject', 'register_project', ['/p'], ['path']],
  ['closeProject', 'close_project', ['/p'], ['projectPath']],
  ['getOpenProjects', 'get_open_projects', [], []],
  ['getHistoryDeletionWarnings', 'get_history_deletion_warnings', [], []],
  ['deleteProjectHistoryAndClose', 'delete_project_history_and_close', ['/p'], ['projectPath']],
  ['getStatus', 'get_status', ['/p'], ['projectPath']],
  ['rescanProject', 'rescan_project', ['/p'], ['projectPath']],
  ['getHistory', 'get_history', ['/p'], ['projectPath', 'after', 'limit']],
  ['getSavepoint', 'get_savepoint', ['/p', 'h'], ['projectPath', 'hash']],
  ['getSavepointChanges', 'get_savepoint_changes', ['/p', 'h'], ['projectPath', 'hash']],
  ['getPosition', 'get_position', ['/p'], ['projectPath']],
  ['createSavepoint', 'create_savepoint', ['/p', ''], ['projectPath', 'message']],
  ['cancelSavepoint', 'cancel_savepoint', ['/p'], ['projectPath']],
  ['getSavepointMarks', 'get_savepoint_marks', ['/p'], ['projectPath']],
  ['setSavepointMark', 'set_savepoint_mark', ['/p', 'h', 'final', ''], ['projectPath', 'hash', 'kind', 'note']],
  ['getRemoteInfo', 'get_remote_info', ['/p'], ['projectPath']],
  ['confirmRemoteConnection', 'confirm_remote_connection', ['/p'], ['projectPath']],
  ['revokeRemoteTrust', 'revoke_remote_trust', ['/p'], ['projectPath']],
  ['testRemoteConnection', 'test_remote_connection', ['h', 1], ['host', 'port']],
  ['checkoutExternalProject', 'checkout_external_project', ['/d', 'h', 1, 'r'], ['destPath', 'host', 'port', 'repoName']],
  ['syncProjectWithRemote', 'sync_project_with_remote', ['/p'], ['projectPath']],
  ['verifyRepository', 'verify_repository', ['/p'], ['projectPath']],
  ['gcRepository', 'gc_repository', ['/p'], ['projectPath']],
  ['openSettingsWindow', 'open_settings_window', [null, 't'], ['tab', 'title']],
  ['takeSettingsTab', 'take_settings_tab', [], []],
  ['openFolderSettingsWindow', 'open_folder_settings_window', ['/p', 't'], ['projectPath', 'title']],
  ['openSavepointWindow', 'open_savepoint_window', ['changes-h', 'changes', '/p', 'h'], ['label', 'kind', 'projectPath', 'hash']],
  ['openCloudBackupProgress', 'open_cloud_backup_progress', ['t'], ['title']],
  ['openCloudAppDataWindow', 'open_cloud_app_data_window', ['box', 't'], ['pluginName', 'title']],
  ['openLogFolder', 'open_log_folder', [], []],
  ['openProjectFolder', 'open_project_folder', ['/p'], ['projectPath']],
  ['revealFileInExplorer', 'reveal_file_in_explorer', ['/p', 'a'], ['projectPath', 'path']],
  ['refreshTrayTooltip', 'refresh_tray_tooltip', [], []],
  ['getTrayEnabled', 'get_tray_enabled', [], []],
  ['getTrayAvailable', 'get_tray_available', [], []],
  ['setTrayEnabled', 'set_tray_enabled', [true], ['enabled']],
  ['getTrayHistoryCount', 'get_tray_history_count', [], []],
  ['setTrayHistoryCount', 'set_tray_history_count', [5], ['count']],
  ['getTrayHistoryMinutes', 'get_tray_history_minutes', [], []],
  ['setTrayHistoryMinutes', 'set_tray_history_minutes', [30], ['minutes']],
  ['getCloseBehavior', 'get_close_behavior', [], []],
  ['setCloseBehavior', 'set_close_behavior', ['exit'], ['behavior']],
  ['getShowCloseDialog', 'get_show_close_dialog', [], []],
  ['setShowCloseDialog', 'set_show_close_dialog', [true], ['show']],
  ['resolveCloseDialog', 'resolve_close_dialog', ['exit', true, false], ['behavior', 'saveChoice', 'showNextTime']],
  ['cancelBackupAndExit', 'cancel_backup_and_exit', [], []],
  ['getLaunchAtStartup', 'get_launch_at_startup', [], []],
  ['setLaunchAtStartup', 'set_launch_at_startup', [true], ['enabled']],
  ['getEdition', 'get_edition', [], []],
  ['getFileHistory', 'get_file_history', ['/p', 'a'], ['projectPath', 'path', 'after', 'limit']],
  ['searchHistoryByFile', 'search_history_by_file', ['/p', 'q'], ['projectPath', 'query', 'after', 'limit']],
  ['diffFileVersions', 'diff_file_versions', ['/p', null, 'h', 'a'], ['projectPath', 'left', 'right', 'path']],
  ['compareWithPlugin', 'compare_with_plugin', ['/p', null, 'h', 'a', 'en'], ['projectPath', 'left', 'right', 'path', 'lang']],
  ['getPreviewDataUrl', 'get_preview_data_url', ['/p', 'h', 'a'], ['projectPath', 'hash', 'path']],
  ['exportPreviewFile', 'export_preview_file', ['/p', 'h', 'a', '/d'], ['projectPath', 'hash', 'path', 'dest']],
  ['openFileVersion', 'open_file_version', ['/p', 'h', 'a'], ['projectPath', 'hash', 'path']],
  ['openCurrentFile', 'open_current_file', ['/p', 'a'], ['projectPath', 'path']],
  ['listAllFilesAt', 'list_all_files_at', ['/p', 'h'], ['projectPath', 'hash']],
  ['planCopyVersion', 'plan_copy_version', ['/p', 'h', 'a'], ['projectPath', 'hash', 'path']],
  ['copyVersionToLatest', 'copy_version_to_latest', ['/p', 'h', 'a', false], ['projectPath', 'hash', 'path', 'alongside']],
  ['planCopyVersions', 'plan_copy_versions', ['/p', 'h', ['a']], ['projectPath', 'hash', 'paths']],
  ['copyVersionsToLatest', 'copy_versions_to_latest', ['/p', 'h', ['a'], true], ['projectPath', 'hash', 'paths', 'alongside']],
  ['planRestoreAll', 'plan_restore_all', ['/p', 'h'], ['projectPath', 'hash']],
  ['restoreAllToLatest', 'restore_all_to_latest', ['/p', 'h'], ['projectPath', 'hash']],
  ['restoreSavepoint', 'restore_savepoint', ['/p', 'h', true], ['projectPath', 'hash', 'discard']],
  ['restoreSavepointMerge', 'restore_savepoint_merge', ['/p', 'h', ' (c)'], ['projectPath', 'hash', 'conflictSuffix']],
  ['getRecentOperation', 'get_recent_operation', ['/p'], ['projectPath']],
  ['undoRecentOperation', 'undo_recent_operation', ['/p'], ['projectPath']],
  ['checkLocalBackupDestination', 'check_local_backup_destination', ['/p', '/d'], ['projectPath', 'destination']],
  ['backupProjectEncrypted', 'backup_project_encrypted', ['/p', '/d', ''], ['projectPath', 'destination', 'passphrase']],
  ['restoreProjectFromEncryptedBackup', 'restore_project_from_encrypted_backup', ['/s', '', '/d'], ['source', 'passphrase', 'destProjectPath']],
  ['getLocalBackupId', 'get_local_backup_id', ['/s'], ['source']],
  ['localBackupNameId', 'local_backup_name_id', ['/p'], ['projectPath']],
  ['createManagedBackupKey', 'create_managed_backup_key', ['pw', false], ['passphrase', 'replace']],
  ['getManagedBackupKeyId', 'get_managed_backup_key_id', [], []],
  ['isManagedBackupKeyCached', 'is_managed_backup_key_cached', [], []],
  ['exportManagedBackupKey', 'export_managed_backup_key', ['/k'], ['path']],
  ['importManagedBackupKey', 'import_managed_backup_key', ['/k', 'pw'], ['path', 'passphrase']],
  ['importManagedBackupKeyFromPhrase', 'import_managed_backup_key_from_phrase', ['w', 'pw'], ['phrase', 'passphrase']],
  ['getManagedBackupKeyPhrase', 'get_managed_backup_key_phrase', [''], ['passphrase']],
  ['backupPhraseWordList', 'backup_phrase_word_list', [], []],
  ['deleteManagedBackupKey', 'delete_managed_backup_key', [], []],
  ['getBackupHistory', 'get_backup_history', [], ['limit']],
  ['getUnseenBackupFailures', 'get_unseen_backup_failures', [], []],
  ['markBackupHistorySeen', 'mark_backup_history_seen', [], []],
  ['clearBackupHistory', 'clear_backup_history', [], []],
  ['listPlugins', 'list_plugins', [], []],
  ['setPluginEnabled', 'set_plugin_enabled', ['x', true], ['name', 'enabled']],
  ['previewPluginInstall', 'preview_plugin_install', ['/d'], ['sourceDir']],
  ['installPlugin', 'install_plugin', ['/d'], ['sourceDir']],
  ['uninstallPlugin', 'uninstall_plugin', ['x'], ['name']],
  ['verifyPluginZip', 'verify_plugin_zip', ['/z'], ['zipPath']],
  ['cleanupPluginZipTemp', 'cleanup_plugin_zip_temp', ['/t'], ['tempDir']],
  ['configurePluginSettings', 'configure_plugin_settings', ['x', '{}'], ['pluginName', 'configJson']],
  ['getPluginTranslations', 'get_plugin_translations', ['en'], ['lang']],
  ['getPluginPanels', 'get_plugin_panels', [], []],
  ['listBackupTargetPlugins', 'list_backup_target_plugins', [], []],
  ['getBackupTargetStatus', 'get_backup_target_status', ['x'], ['pluginName']],
  ['authorizeBackupTargetPlugin', 'authorize_backup_target_plugin', ['x'], ['pluginName']],
  ['deauthorizeBackupTargetPlugin', 'deauthorize_backup_target_plugin', ['x'], ['pluginName']],
  ['isBackupTargetPluginAuthorized', 'is_backup_target_plugin_authorized', ['x'], ['pluginName']],
  ['cancelBackupTargetAuthorization', 'cancel_backup_target_authorization', [], []],
  ['isBackupTargetAuthorizing', 'is_backup_target_authorizing', [], []],
  ['cloudTreeList', 'cloud_tree_list', ['x', ['keys']], ['pluginName', 'path', 'pageToken']],
  ['cloudTreeDeleteFolder', 'cloud_tree_delete_folder', ['x', ['keys', 'k']], ['pluginName', 'path']],
  ['cloudTreeDeleteManifest', 'cloud_tree_delete_manifest', ['x', 'm'], ['pluginName', 'manifestId']],
  ['cloudRawList', 'cloud_raw_list', ['x', []], ['pluginName', 'path', 'pageToken']],
  ['cloudRawDelete', 'cloud_raw_delete', ['x', ['a']], ['pluginName', 'path']],
  ['cloudRawDeleteMany', 'cloud_raw_delete_many', ['x', [['a']]], ['pluginName', 'paths']],
  ['clearCloudLocks', 'clear_cloud_locks', ['x'], ['pluginName']],
  ['backupProjectToPlugin', 'backup_project_to_plugin', ['/p', 'x', ''], ['projectPath', 'pluginName', 'passphrase', 'copyIndex', 'scheduleIntervalMinutes']],
  ['restoreProjectFromPlugin', 'restore_project_from_plugin', ['x', 'm', '/d', ''], ['pluginName', 'manifestId', 'destParentPath', 'passphrase']],
  ['listCloudBackupFolders', 'list_cloud_backup_folders', ['x'], ['pluginName']],
  ['setCloudBackupSchedule', 'set_cloud_backup_schedule', ['/p', 'x', '', 60], ['projectPath', 'pluginName', 'passphrase', 'intervalMinutes']],
  ['getCloudBackupSchedule', 'get_cloud_backup_schedule', ['/p'], ['projectPath']],
  ['clearCloudBackupSchedule', 'clear_cloud_backup_schedule', ['/p', 'x'], ['projectPath', 'pluginName']],
  ['runDueCloudBackups', 'run_due_cloud_backups', [], []],
  ['getCloudBackupProgress', 'get_cloud_backup_progress', [], []],
  ['getCloudBackupItems', 'get_cloud_backup_items', [], []],
  ['getCloudLastSaved', 'get_cloud_last_saved', ['/p'], ['projectPath']],
  ['cloudUsage', 'cloud_usage', ['x'], ['pluginName', 'passphrase']],
  ['cloudMeasureKeyFolder', 'cloud_measure_key_folder', ['x', 'id'], ['pluginName', 'backupId']],
  ['cloudKeyMigrationStatus', 'cloud_key_migration_status', ['x', 'id'], ['pluginName', 'backupId']],
  ['scanCloudOrphans', 'scan_cloud_orphans', ['x'], ['pluginName', 'passphrase']],
  ['deleteCloudOrphans', 'delete_cloud_orphans', ['x'], ['pluginName', 'passphrase']],
  ['verifyCloudBackups', 'verify_cloud_backups', ['x', true], ['pluginName', 'deep', 'passphrase']],
  ['cloudProbe', 'cloud_probe', ['x', 10], ['pluginName', 'children']],
];

beforeEach(() => {
  fake.calls.length = 0;
  fake.answers = {};
  window.localStorage.clear();
});

describe('command layer inside the shell', () => {
  it('has one function for each of the page\'s commands', () => {
    const exported = Object.entries(commands).filter(([, v]) => typeof v === 'function').map(([k]) => k).sort();
    expect(exported).toEqual(TABLE.map(([fn]) => fn).sort());
    expect(new Set(TABLE.map(([, c]) => c)).size).toBe(TABLE.length);
  });

  it.each(TABLE)('%s sends %s with its exact argument keys and recordingLocale', async (fn, command, args, keys) => {
    window.localStorage.setItem('corvane.lang', 'ja');
    await (commands as unknown as Record<string, Fn>)[fn](...args);
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].command).toBe(command);
    expect(Object.keys(fake.calls[0].args)).toEqual([...keys, 'recordingLocale']);
    expect(fake.calls[0].args.recordingLocale).toBe('ja');
  });

  it('sends null for left-out optional arguments and the page sizes', async () => {
    await commands.openSettingsWindow(null, 'Settings');
    await commands.getHistory('/p');
    await commands.getFileHistory('/p', 'a.png');
    await commands.searchHistoryByFile('/p', 'a');
    await commands.backupProjectToPlugin('/p', 'box', '');
    expect(fake.calls.map((c) => c.args)).toMatchObject([
      { tab: null, title: 'Settings' },
      { after: null, limit: 100 },
      { after: null, limit: 20 },
      { after: null, limit: 30 },
      { copyIndex: null, scheduleIntervalMinutes: null },
    ]);
  });

  it('sends the full browser language tag when no language is stored', async () => {
    Object.defineProperty(navigator, 'language', { value: 'en-GB', configurable: true });
    await commands.getStatus('/p');
    expect(fake.calls[0].args.recordingLocale).toBe('en-GB');
  });
});

describe('invokeCommand failures', () => {
  it('logs a redacted line and rejects with the untouched error text', async () => {
    fake.answers.get_status = () => Promise.reject('noProject::/Users/me/Secret Art is gone');
    await expect(invokeCommand('get_status', { projectPath: '/x' })).rejects.toBe('noProject::/Users/me/Secret Art is gone');
    const log = fake.calls.find((c) => c.command === 'plugin:log|log');
    expect(log?.args).toEqual({ level: 'error', message: 'invoke:get_status failed: [path] Art is gone' });
  });

  it('logs a text without paths unchanged', async () => {
    fake.answers.cloud_usage = () => Promise.reject('cloudBusy::another backup is running');
    await expect(invokeCommand('cloud_usage', {})).rejects.toBe('cloudBusy::another backup is running');
    expect(fake.calls.find((c) => c.command === 'plugin:log|log')?.args.message).toBe(
      'invoke:cloud_usage failed: cloudBusy::another backup is running',
    );
  });
});

describe('broadcasts and the language', () => {
  it('emits settings updates to every window and relays them as a DOM event', async () => {
    await relaySettingsBroadcasts();
    const seen: unknown[] = [];
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, (e) => seen.push((e as CustomEvent).detail));
    await broadcastSettingsUpdate();
    expect(fake.calls.find((c) => c.command === 'plugin:event|emit')?.args).toEqual({
      event: 'corvane://app-settings-updated',
      payload: 'settings',
    });
    fake.emit('corvane://app-settings-updated', 'settings');
    expect(seen).toEqual(['settings']);
  });

  it('stores, switches and broadcasts the language; a received switch sends nothing back', async () => {
    setUpTranslations();
    await setLanguage('en');
    expect(window.localStorage.getItem('corvane.lang')).toBe('en');
    expect(i18n.language).toBe('en');
    expect(fake.calls.some((c) => c.command === 'plugin:event|emit' && c.args.payload === 'en')).toBe(true);
    await Promise.resolve();
    fake.calls.length = 0;
    fake.emit('corvane://language-changed', 'ja');
    await vi.waitFor(() => expect(i18n.language).toBe('ja'));
    expect(fake.calls.filter((c) => c.command === 'plugin:event|emit')).toEqual([]);
    // The new language's plugin texts are asked for.
    expect(fake.calls.some((c) => c.command === 'get_plugin_translations' && c.args.lang === 'ja')).toBe(true);
    fake.calls.length = 0;
    fake.emit('corvane://language-changed', 'ja');
    await Promise.resolve();
    expect(fake.calls).toEqual([]);
  });

  it('lets plugin texts add keys but never replace one', () => {
    mergePluginTexts('en', { 'closeDialog.title': 'Hijacked', 'error.code.myPluginError': 'My plugin failed', bad: 3 });
    expect(i18n.t('closeDialog.title', { lng: 'en' })).toBe('Closing the window');
    expect(i18n.t('error.code.myPluginError', { lng: 'en' })).toBe('My plugin failed');
    mergePluginTexts('en', { 'error.code.myPluginError': 'Second try' });
    expect(i18n.t('error.code.myPluginError', { lng: 'en' })).toBe('My plugin failed');
    expect(i18n.exists('bad')).toBe(false);
  });

  it('leaves a placeholder without a value as written', () => {
    expect(i18n.t('project.tabPending', { lng: 'en' })).toBe('{{count}} unsaved changes');
    expect(i18n.t('project.tabPending', { lng: 'en', count: 1 })).toBe('1 unsaved changes');
    expect(i18n.t('file.renamedTo', { lng: 'en', name: '<b>x</b>' })).toBe('Possibly renamed to: <b>x</b>');
  });

  it('registers listeners through the shell and removes them', async () => {
    const seen: string[] = [];
    const off = await onChanged((p) => seen.push(p));
    fake.emit('corvane://changed', '/p');
    off();
    fake.emit('corvane://changed', '/q');
    expect(seen).toEqual(['/p']);
    expect(fake.calls.some((c) => c.command === 'plugin:event|unlisten')).toBe(true);
    const offProgress = await onCloudBackupProgress(() => undefined);
    expect(fake.calls.some((c) => c.command === 'plugin:event|listen' && c.args.event === 'cloud-backup-progress')).toBe(true);
    offProgress();
  });
});
