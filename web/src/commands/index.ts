// One page function per IPC command, each with its one fixed set of argument
// keys. Views never name a command themselves. Outside the shell every
// function answers from the demo data, does nothing, or fails.
import { invokeCommand } from '../foundation/invoke';
import { foldFolders } from '../foundation/paths';
import { inShell } from '../foundation/shell';
import { DEMO_PLUGINS, demoLastSaved, demoRawLevel, demoTargetStatus, demoTreeLevel } from './demo/cloud';
import {
  changesOf, demoDiff, fileHistory, filesAt, previewPicture, searchByFile, toInfo,
} from './demo/history';
import { scenarioData, scenarioFrom } from './demo/progress';
import * as demo from './demo/state';
import { takeFirstRead, takeFirstRegistration } from './firstCalls';
import type * as R from './types';

export const HISTORY_PAGE_SIZE = 100;
export const FILE_HISTORY_PAGE_SIZE = 20;
export const FILE_SEARCH_PAGE_SIZE = 30;
export const AUTO_SAVEPOINT_INTERVALS: readonly number[] = Array.from({ length: 11 }, (_, i) => 10 + 5 * i);
export const DEFAULT_AUTO_SAVEPOINT_INTERVAL = 30;

type Args = Record<string, unknown>;

function call<T>(command: string, args: Args, outside: () => T | Promise<T>): Promise<T> {
  if (inShell) return invokeCommand<T>(command, args);
  return Promise.resolve().then(outside);
}

const nothing = (): void => undefined;
const noShell = (): never => {
  throw new Error('the desktop app is needed for this action');
};
const now = () => Date.now();
const at = (path: string) => demo.project(path);

// Application core

export const getActiveProject = () =>
  takeFirstRead<string | null>('get_active_project') ?? call<string | null>('get_active_project', {}, () => null);
export const setActiveProject = (projectPath: string) => call<void>('set_active_project', { projectPath }, nothing);
export const getAutoSavepointEnabled = (projectPath: string) =>
  call<boolean | null>('get_auto_savepoint_enabled', { projectPath }, () => demo.settings.autoSavepointEnabled.get(projectPath) ?? null);
export const setAutoSavepointEnabled = (projectPath: string, enabled: boolean) =>
  call<void>('set_auto_savepoint_enabled', { projectPath, enabled }, () => {
    demo.settings.autoSavepointEnabled.set(projectPath, enabled);
  });
export const getAutoSavepointIntervalMinutes = () =>
  call<number>('get_auto_savepoint_interval_minutes', {}, () => demo.settings.autoSavepointIntervalMinutes);
export const setAutoSavepointIntervalMinutes = (minutes: number) =>
  call<number>('set_auto_savepoint_interval_minutes', { minutes }, () => (demo.settings.autoSavepointIntervalMinutes = minutes));
export const getAutoSavepointOnBackup = () => call<boolean>('get_auto_savepoint_on_backup', {}, () => demo.settings.autoSavepointOnBackup);
export const setAutoSavepointOnBackup = (enabled: boolean) =>
  call<void>('set_auto_savepoint_on_backup', { enabled }, () => {
    demo.settings.autoSavepointOnBackup = enabled;
  });
export const getRequireSavepointNote = () => call<boolean>('get_require_savepoint_note', {}, () => demo.settings.requireSavepointNote);
export const setRequireSavepointNote = (required: boolean) =>
  call<void>('set_require_savepoint_note', { required }, () => {
    demo.settings.requireSavepointNote = required;
  });
export const getExcludedPatterns = () => call<string[]>('get_excluded_patterns', {}, () => [...demo.settings.excludedPatterns]);
export const setExcludedPatterns = (patterns: string[]) =>
  call<string[]>('set_excluded_patterns', { patterns }, () => [...(demo.settings.excludedPatterns = demo.normalisePatterns(patterns))]);
export const getDefaultExcludedPatterns = () => call<string[]>('get_default_excluded_patterns', {}, () => ['<hidden>']);
export const getProjectExcludedPatterns = (projectPath: string) =>
  call<string[]>('get_project_excluded_patterns', { projectPath }, () => [...demo.settings.projectExcludedPatterns]);
export const setProjectExcludedPatterns = (projectPath: string, patterns: string[]) =>
  call<string[]>('set_project_excluded_patterns', { projectPath, patterns }, () => [
    ...(demo.settings.projectExcludedPatterns = demo.normalisePatterns(patterns)),
  ]);
export const getCloudBackupGenerations = () => call<number>('get_cloud_backup_generations', {}, () => demo.settings.cloudBackupGenerations);
export const setCloudBackupGenerations = (count: number) =>
  call<void>('set_cloud_backup_generations', { count }, () => {
    demo.settings.cloudBackupGenerations = count;
  });
export const getCloudTransferLimits = () =>
  call<R.TransferLimits>('get_cloud_transfer_limits', {}, () => ({ ...demo.settings.transferLimits }));
export const setCloudTransferLimits = (concurrency: number, limitMbps: number) =>
  call<void>('set_cloud_transfer_limits', { concurrency, limitMbps }, () => {
    demo.settings.transferLimits = { concurrency, limit_mbps: limitMbps };
  });
export const getDeviceIdentity = () => call<R.DeviceIdentity>('get_device_identity', {}, () => ({ ...demo.settings.device }));
export const setDeviceName = (name: string) =>
  call<R.DeviceIdentity>('set_device_name', { name }, () => ({ ...(demo.settings.device = { ...demo.settings.device, name }) }));
export const resetDeviceIdentity = () =>
  call<R.DeviceIdentity>('reset_device_identity', {}, () => ({
    ...(demo.settings.device = { ...demo.settings.device, device_id: '1'.repeat(32) }),
  }));
export const sendSupportMessage = (category: string, message: string, includeEnvironment: boolean, locale: string) =>
  call<void>('send_support_message', { category, message, includeEnvironment, locale }, nothing);
export const supportEnvironment = () => call<string>('support_environment', {}, () => 'Corvane 0.0.0 (debug) / windows x86_64');

// Project history engine client

export const registerProject = (path: string) =>
  takeFirstRegistration<R.RegisteredProject>(path) ?? call<R.RegisteredProject>('register_project', { path }, () => demo.register(path));
export const closeProject = (projectPath: string) => call<void>('close_project', { projectPath }, () => demo.close(projectPath));
export const getOpenProjects = () =>
  takeFirstRead<string[]>('get_open_projects') ?? call<string[]>('get_open_projects', {}, () => demo.openPaths());
export const getHistoryDeletionWarnings = () =>
  takeFirstRead<string[]>('get_history_deletion_warnings') ?? call<string[]>('get_history_deletion_warnings', {}, () => []);
export const deleteProjectHistoryAndClose = (projectPath: string) =>
  call<{ cleanupWarning: string | null }>('delete_project_history_and_close', { projectPath }, () => {
    demo.close(projectPath);
    return { cleanupWarning: null };
  });
// Change lists and restore plans name files: a folder's own row is folded into them.
const entryPath = (c: R.ChangeEntry) => c.path;
const samePath = (p: string) => p;
const fileChanges = (list: R.ChangeEntry[]) => (Array.isArray(list) ? foldFolders(list, entryPath) : list);

export const getStatus = (projectPath: string) =>
  call<R.ChangeEntry[]>('get_status', { projectPath }, () => at(projectPath).changes.map((c) => ({ ...c }))).then(fileChanges);
export const rescanProject = (projectPath: string) => call<void>('rescan_project', { projectPath }, nothing);
export const getHistory = (projectPath: string, after: string | null = null, limit: number = HISTORY_PAGE_SIZE) =>
  call<R.SavepointInfo[]>('get_history', { projectPath, after, limit }, () => {
    const history = at(projectPath).history;
    let start = 0;
    if (after !== null) {
      const i = history.findIndex((sp) => sp.hash === after);
      if (i < 0) return [];
      start = i + 1;
    }
    const t = now();
    return history.slice(start, start + limit).map((sp) => toInfo(sp, t));
  });
export const getSavepoint = (projectPath: string, hash: string) =>
  call<R.SavepointInfo | null>('get_savepoint', { projectPath, hash }, () => {
    const sp = at(projectPath).history.find((s) => s.hash === hash);
    return sp ? toInfo(sp, now()) : null;
  });
export const getSavepointChanges = (projectPath: string, hash: string) =>
  call<R.ChangeEntry[]>('get_savepoint_changes', { projectPath, hash }, () => changesOf(at(projectPath).history, hash)).then(fileChanges);
export const getPosition = (projectPath: string) =>
  call<R.HistoryPosition>('get_position', { projectPath }, () => demo.position(projectPath));
export const createSavepoint = (projectPath: string, message: string) =>
  call<R.SavepointCreated>('create_savepoint', { projectPath, message }, () => demo.createSavepoint(projectPath, message));
export const cancelSavepoint = (projectPath: string) => call<void>('cancel_savepoint', { projectPath }, nothing);
export const getSavepointMarks = (projectPath: string) =>
  call<Record<string, R.SavepointMark>>('get_savepoint_marks', { projectPath }, () =>
    Object.fromEntries(Object.entries(at(projectPath).marks).map(([h, m]) => [h, { ...m }])),
  );
export const setSavepointMark = (projectPath: string, hash: string, kind: string | null, note: string) =>
  call<void>('set_savepoint_mark', { projectPath, hash, kind, note }, () => demo.setMark(projectPath, hash, kind, note));
export const getRemoteInfo = (projectPath: string) =>
  call<R.RemoteInfo | null>('get_remote_info', { projectPath }, () => at(projectPath).remote);
export const confirmRemoteConnection = (projectPath: string) =>
  call<R.RemoteInfo>('confirm_remote_connection', { projectPath }, () => demo.setRemoteTrust(projectPath, true));
export const revokeRemoteTrust = (projectPath: string) =>
  call<R.RemoteInfo>('revoke_remote_trust', { projectPath }, () => demo.setRemoteTrust(projectPath, false));
export const testRemoteConnection = (host: string, port: number) =>
  call<void>('test_remote_connection', { host, port }, nothing);
export const checkoutExternalProject = (destPath: string, host: string, port: number, repoName: string) =>
  call<R.RegisteredProject>('checkout_external_project', { destPath, host, port, repoName }, () =>
    demo.checkout(destPath, host, port, repoName),
  );
export const syncProjectWithRemote = (projectPath: string) =>
  call<R.HistoryPosition>('sync_project_with_remote', { projectPath }, () => demo.position(projectPath));
export const verifyRepository = (projectPath: string) => call<string>('verify_repository', { projectPath }, () => '');
export const gcRepository = (projectPath: string) => call<string>('gc_repository', { projectPath }, () => '');

// Desktop shell

export const openSettingsWindow = (tab: R.SettingsTab | null, title: string) =>
  call<void>('open_settings_window', { tab: tab ?? null, title }, nothing);
/** A tab asked of the settings window before its page listened, taken once. */
export const takeSettingsTab = () => call<R.SettingsTab | null>('take_settings_tab', {}, () => null);
export const openFolderSettingsWindow = (projectPath: string, title: string) =>
  call<void>('open_folder_settings_window', { projectPath, title }, nothing);
export const openSavepointWindow = (label: string, kind: 'changes' | 'filelist', projectPath: string, hash: string) =>
  call<void>('open_savepoint_window', { label, kind, projectPath, hash }, nothing);
export const openCloudBackupProgress = (title: string) => call<void>('open_cloud_backup_progress', { title }, nothing);
export const openCloudAppDataWindow = (pluginName: string, title: string) =>
  call<void>('open_cloud_app_data_window', { pluginName, title }, nothing);
export const openLogFolder = () => call<void>('open_log_folder', {}, nothing);
export const openProjectFolder = (projectPath: string) => call<void>('open_project_folder', { projectPath }, nothing);
export const revealFileInExplorer = (projectPath: string, path: string) =>
  call<void>('reveal_file_in_explorer', { projectPath, path }, nothing);
export const refreshTrayTooltip = () => call<void>('refresh_tray_tooltip', {}, nothing);
export const getTrayEnabled = () => call<boolean>('get_tray_enabled', {}, () => demo.settings.trayEnabled);
/** False on a desktop that shows no tray icons at all, whatever the setting says. */
export const getTrayAvailable = () => call<boolean>('get_tray_available', {}, () => true);
export const setTrayEnabled = (enabled: boolean) =>
  call<void>('set_tray_enabled', { enabled }, () => {
    demo.settings.trayEnabled = enabled;
  });
export const getTrayHistoryCount = () => call<number>('get_tray_history_count', {}, () => demo.settings.trayHistoryCount);
export const setTrayHistoryCount = (count: number) =>
  call<void>('set_tray_history_count', { count }, () => {
    demo.settings.trayHistoryCount = count;
  });
export const getTrayHistoryMinutes = () => call<number>('get_tray_history_minutes', {}, () => demo.settings.trayHistoryMinutes);
export const setTrayHistoryMinutes = (minutes: number) =>
  call<void>('set_tray_history_minutes', { minutes }, () => {
    demo.settings.trayHistoryMinutes = minutes;
  });
export const getCloseBehavior = () => call<R.CloseBehavior>('get_close_behavior', {}, () => demo.settings.closeBehavior);
export const setCloseBehavior = (behavior: R.CloseBehavior) =>
  call<void>('set_close_behavior', { behavior }, () => {
    demo.settings.closeBehavior = behavior;
  });
export const getShowCloseDialog = () => call<boolean>('get_show_close_dialog', {}, () => demo.settings.showCloseDialog);
export const setShowCloseDialog = (show: boolean) =>
  call<void>('set_show_close_dialog', { show }, () => {
    demo.settings.showCloseDialog = show;
  });
export const resolveCloseDialog = (behavior: 'minimize' | 'exit', saveChoice: boolean, showNextTime: boolean) =>
  call<void>('resolve_close_dialog', { behavior, saveChoice, showNextTime }, () => {
    if (saveChoice) demo.settings.closeBehavior = behavior;
    demo.settings.showCloseDialog = showNextTime;
  });
export const cancelBackupAndExit = () => call<void>('cancel_backup_and_exit', {}, nothing);
export const getLaunchAtStartup = () => call<boolean>('get_launch_at_startup', {}, () => demo.settings.launchAtStartup);
export const setLaunchAtStartup = (enabled: boolean) =>
  call<void>('set_launch_at_startup', { enabled }, () => {
    demo.settings.launchAtStartup = enabled;
  });
/** The theme the page draws, for the paper of the windows the shell makes next. */
export const rememberPageTheme = (theme: 'light' | 'dark') => call<void>('remember_page_theme', { theme }, nothing);
export const getEdition = () => call<R.EditionInfo>('get_edition', {}, () => ({ edition: 'debug', commit: 'preview' }));

// Version browsing, comparison and restore

export const getFileHistory = (projectPath: string, path: string, after: string | null = null, limit: number = FILE_HISTORY_PAGE_SIZE) =>
  call<R.FileHistoryPage<R.FileHistoryEntry>>('get_file_history', { projectPath, path, after, limit }, () =>
    fileHistory(at(projectPath).history, path, after, limit, now()),
  );
export const searchHistoryByFile = (projectPath: string, query: string, after: string | null = null, limit: number = FILE_SEARCH_PAGE_SIZE) =>
  call<R.FileHistoryPage<R.SavepointInfo>>('search_history_by_file', { projectPath, query, after, limit }, () =>
    searchByFile(at(projectPath).history, query, after, limit, now()),
  );
export const diffFileVersions = (projectPath: string, left: string | null, right: string, path: string) =>
  call<R.VersionDiff>('diff_file_versions', { projectPath, left, right, path }, () => demoDiff(path, left));
export const compareWithPlugin = (projectPath: string, left: string | null, right: string, path: string, lang: string) =>
  call<R.PluginCompareResult>('compare_with_plugin', { projectPath, left, right, path, lang }, () => {
    throw new Error('noCompareProvider::browser preview has no plugins');
  });
export const getPreviewDataUrl = (projectPath: string, hash: string, path: string) =>
  call<string>('get_preview_data_url', { projectPath, hash, path }, () => previewPicture(path, hash));
export const exportPreviewFile = (projectPath: string, hash: string, path: string, dest: string) =>
  call<void>('export_preview_file', { projectPath, hash, path, dest }, nothing);
export const openFileVersion = (projectPath: string, hash: string, path: string) =>
  call<void>('open_file_version', { projectPath, hash, path }, nothing);
export const openCurrentFile = (projectPath: string, path: string) =>
  call<void>('open_current_file', { projectPath, path }, nothing);
export const listAllFilesAt = (projectPath: string, hash: string) =>
  call<string[]>('list_all_files_at', { projectPath, hash }, () => filesAt(at(projectPath).history, hash));
export const planCopyVersion = (projectPath: string, hash: string, path: string) =>
  call<R.SingleCopyPlan>('plan_copy_version', { projectPath, hash, path }, () => ({ at_latest: true, current: 'differs' }));
export const copyVersionToLatest = (projectPath: string, hash: string, path: string, alongside: boolean) =>
  call<R.CopyOutcome>('copy_version_to_latest', { projectPath, hash, path, alongside }, () => demo.copyOutcome(path, hash, alongside));
export const planCopyVersions = (projectPath: string, hash: string, paths: string[]) =>
  call<R.CopyPlan>('plan_copy_versions', { projectPath, hash, paths }, () => ({ at_latest: true, missing: [], same: [], differs: [...paths] }));
export const copyVersionsToLatest = (projectPath: string, hash: string, paths: string[], alongside: boolean) =>
  call<R.CopyOutcome[]>('copy_versions_to_latest', { projectPath, hash, paths, alongside }, () =>
    paths.map((p) => demo.copyOutcome(p, hash, alongside)),
  );
export const planRestoreAll = (projectPath: string, hash: string) =>
  call<R.RestorePlan>('plan_restore_all', { projectPath, hash }, () => {
    const p = at(projectPath);
    const pos = demo.position(projectPath);
    return {
      at_latest: pos.at_latest,
      already_latest: hash === pos.latest,
      added: ['expressions/sad_01.png'],
      modified: ['color/main_color.png'],
      deleted: ['expressions/smile_02.png'],
      unsaved: p.changes.map((c) => ({ ...c })),
    };
  }).then((plan) =>
    plan
      ? { ...plan, added: foldFolders(plan.added, samePath), modified: foldFolders(plan.modified, samePath), deleted: foldFolders(plan.deleted, samePath), unsaved: fileChanges(plan.unsaved) }
      : plan,
  );
export const restoreAllToLatest = (projectPath: string, hash: string) =>
  call<R.RestoreSummary>('restore_all_to_latest', { projectPath, hash }, () => {
    demo.recordRestore(projectPath, hash, ['expressions/sad_01.png', 'color/main_color.png', 'expressions/smile_02.png']);
    return { added: 1, modified: 1, deleted: 1 };
  });
export const restoreSavepoint = (projectPath: string, hash: string, discard: boolean) =>
  call<void>('restore_savepoint', { projectPath, hash, discard }, () => {
    const p = at(projectPath);
    p.changes = [];
    p.position = hash;
  });
export const restoreSavepointMerge = (projectPath: string, hash: string, conflictSuffix: string) =>
  call<R.MergeRestoreResult>('restore_savepoint_merge', { projectPath, hash, conflictSuffix }, () => {
    at(projectPath).changes = [];
    return { merged: [], conflicts: [] };
  });
export const getRecentOperation = (projectPath: string) =>
  call<R.RecentOperation | null>('get_recent_operation', { projectPath }, () => at(projectPath).recent).then((op) =>
    op && Array.isArray(op.paths) ? { ...op, paths: foldFolders(op.paths, samePath) } : op,
  );
export const undoRecentOperation = (projectPath: string) =>
  call<unknown>('undo_recent_operation', { projectPath }, () => {
    at(projectPath).recent = null;
    return [];
  });

// Encrypted local backup and backup key

export const checkLocalBackupDestination = (projectPath: string, destination: string) =>
  call<void>('check_local_backup_destination', { projectPath, destination }, nothing);
export const backupProjectEncrypted = (projectPath: string, destination: string, passphrase: string) =>
  call<R.EncryptedBackupReport>('backup_project_encrypted', { projectPath, destination, passphrase }, () => ({
    backup_id: 'demo', encrypted_chunks: 0, reused_chunks: 0, restored_files: 0,
  }));
export const restoreProjectFromEncryptedBackup = (source: string, passphrase: string, destProjectPath: string) =>
  call<R.RegisteredProject>('restore_project_from_encrypted_backup', { source, passphrase, destProjectPath }, () =>
    demo.register(destProjectPath),
  );
export const getLocalBackupId = (source: string) => call<string | null>('get_local_backup_id', { source }, () => null);
export const localBackupNameId = (projectPath: string) => call<string>('local_backup_name_id', { projectPath }, () => 'demo');
export const createManagedBackupKey = (passphrase: string, replace: boolean) =>
  call<string>('create_managed_backup_key', { passphrase, replace }, () => 'demo-backup-id');
export const getManagedBackupKeyId = () => call<string | null>('get_managed_backup_key_id', {}, () => null);
export const isManagedBackupKeyCached = () => call<boolean>('is_managed_backup_key_cached', {}, () => false);
export const exportManagedBackupKey = (path: string) => call<string>('export_managed_backup_key', { path }, noShell);
export const importManagedBackupKey = (path: string, passphrase: string) =>
  call<string>('import_managed_backup_key', { path, passphrase }, noShell);
export const importManagedBackupKeyFromPhrase = (phrase: string, passphrase: string) =>
  call<string>('import_managed_backup_key_from_phrase', { phrase, passphrase }, noShell);
export const getManagedBackupKeyPhrase = (passphrase: string) =>
  call<string>('get_managed_backup_key_phrase', { passphrase }, () =>
    Array.from({ length: 36 }, (_, i) => `word${i + 1}`).join(' '),
  );
export const backupPhraseWordList = () => call<string[]>('backup_phrase_word_list', {}, () => []);
export const deleteManagedBackupKey = () => call<void>('delete_managed_backup_key', {}, noShell);
export const getBackupHistory = (limit: number | null = null) =>
  call<R.HistoryEntry[]>('get_backup_history', { limit }, () => []);
export const getUnseenBackupFailures = () => call<number>('get_unseen_backup_failures', {}, () => 0);
export const markBackupHistorySeen = () => call<void>('mark_backup_history_seen', {}, nothing);
export const clearBackupHistory = () => call<void>('clear_backup_history', {}, nothing);

// Plugin host

export const listPlugins = () => call<R.PluginInfo[]>('list_plugins', {}, () => DEMO_PLUGINS.map((p) => ({ ...p })));
export const setPluginEnabled = (name: string, enabled: boolean) =>
  call<void>('set_plugin_enabled', { name, enabled }, nothing);
export const previewPluginInstall = (sourceDir: string) =>
  call<R.PluginInfo>('preview_plugin_install', { sourceDir }, noShell);
export const installPlugin = (sourceDir: string) => call<void>('install_plugin', { sourceDir }, noShell);
export const uninstallPlugin = (name: string) => call<void>('uninstall_plugin', { name }, noShell);
export const verifyPluginZip = (zipPath: string) => call<string>('verify_plugin_zip', { zipPath }, noShell);
export const cleanupPluginZipTemp = (tempDir: string) => call<void>('cleanup_plugin_zip_temp', { tempDir }, nothing);
export const configurePluginSettings = (pluginName: string, configJson: string) =>
  call<void>('configure_plugin_settings', { pluginName, configJson }, nothing);
export const getPluginTranslations = (lang: string) =>
  call<Record<string, string>>('get_plugin_translations', { lang }, () => ({}));
export const getPluginPanels = () => call<R.PluginPanel[]>('get_plugin_panels', {}, () => []);

// Cloud storage layer

export const listBackupTargetPlugins = () =>
  call<R.PluginInfo[]>('list_backup_target_plugins', {}, () =>
    DEMO_PLUGINS.filter((p) => p.enabled && !p.error && p.extension_points.includes('BackupTarget')).map((p) => ({ ...p })),
  );
export const getBackupTargetStatus = (pluginName: string) =>
  call<R.BackupTargetStatus>('get_backup_target_status', { pluginName }, () => demoTargetStatus(pluginName));
export const authorizeBackupTargetPlugin = (pluginName: string) =>
  call<void>('authorize_backup_target_plugin', { pluginName }, nothing);
export const deauthorizeBackupTargetPlugin = (pluginName: string) =>
  call<void>('deauthorize_backup_target_plugin', { pluginName }, nothing);
export const isBackupTargetPluginAuthorized = (pluginName: string) =>
  call<boolean>('is_backup_target_plugin_authorized', { pluginName }, () => false);
export const cancelBackupTargetAuthorization = () => call<void>('cancel_backup_target_authorization', {}, nothing);
export const isBackupTargetAuthorizing = () => call<boolean>('is_backup_target_authorizing', {}, () => false);
export const cloudTreeList = (pluginName: string, path: string[], pageToken: string | null = null) =>
  call<R.Page<R.TreeNode>>('cloud_tree_list', { pluginName, path, pageToken }, () => ({
    items: demoTreeLevel(path, now()), next_page_token: null,
  }));
export const cloudTreeDeleteFolder = (pluginName: string, path: string[]) =>
  call<void>('cloud_tree_delete_folder', { pluginName, path }, nothing);
export const cloudTreeDeleteManifest = (pluginName: string, manifestId: string) =>
  call<void>('cloud_tree_delete_manifest', { pluginName, manifestId }, nothing);
export const cloudRawList = (pluginName: string, path: string[], pageToken: string | null = null) =>
  call<R.Page<R.RawEntry>>('cloud_raw_list', { pluginName, path, pageToken }, () => ({
    items: demoRawLevel(path, now()), next_page_token: null,
  }));
export const cloudRawDelete = (pluginName: string, path: string[]) => call<number>('cloud_raw_delete', { pluginName, path }, () => 0);
export const cloudRawDeleteMany = (pluginName: string, paths: string[][]) =>
  call<number>('cloud_raw_delete_many', { pluginName, paths }, () => 0);
export const clearCloudLocks = (pluginName: string) => call<number>('clear_cloud_locks', { pluginName }, () => 0);

// Cloud backup and restore

export const backupProjectToPlugin = (
  projectPath: string,
  pluginName: string,
  passphrase: string,
  copyIndex: number | null = null,
  scheduleIntervalMinutes: number | null = null,
) =>
  call<R.CloudBackupSummary>('backup_project_to_plugin', { projectPath, pluginName, passphrase, copyIndex, scheduleIntervalMinutes }, () => ({
    transferred_files: 0, skipped_files: 0,
  }));
export const restoreProjectFromPlugin = (pluginName: string, manifestId: string, destParentPath: string, passphrase: string) =>
  call<R.RegisteredProject>('restore_project_from_plugin', { pluginName, manifestId, destParentPath, passphrase }, () =>
    demo.register(destParentPath),
  );
export const listCloudBackupFolders = (pluginName: string) =>
  call<R.CloudBackupEntry[]>('list_cloud_backup_folders', { pluginName }, () => []);
export const setCloudBackupSchedule = (projectPath: string, pluginName: string, passphrase: string, intervalMinutes: number) =>
  call<R.CloudScheduleView>('set_cloud_backup_schedule', { projectPath, pluginName, passphrase, intervalMinutes }, () => ({
    enabled: true, plugin_name: pluginName, interval_minutes: intervalMinutes, next_backup_at: null,
  }));
export const getCloudBackupSchedule = (projectPath: string) =>
  call<R.CloudScheduleView[]>('get_cloud_backup_schedule', { projectPath }, () => demo.schedules().map((s) => ({ ...s })));
export const clearCloudBackupSchedule = (projectPath: string, pluginName: string) =>
  call<void>('clear_cloud_backup_schedule', { projectPath, pluginName }, nothing);
export const runDueCloudBackups = () => call<R.DueBackupResult[]>('run_due_cloud_backups', {}, () => []);
export const getCloudBackupProgress = () =>
  call<R.CloudBackupProgress[]>('get_cloud_backup_progress', {}, () => scenarioData(scenarioFrom(window.location.search), now()).records);
export const getCloudBackupItems = () =>
  call<Record<string, R.CloudTransferItem[]>>('get_cloud_backup_items', {}, () => scenarioData(scenarioFrom(window.location.search), now()).items);
export const getCloudLastSaved = (projectPath: string) =>
  call<Record<string, number>>('get_cloud_last_saved', { projectPath }, () => demoLastSaved(now()));

// Cloud maintenance and the stored-data browser

export const cloudUsage = (pluginName: string, passphrase = '') =>
  call<R.CloudUsage>('cloud_usage', { pluginName, passphrase }, () => ({
    total_bytes: 0, file_count: 0, manifest_bytes: 0, chunk_bytes: 0, unreferenced_bytes: 0, unreferenced_count: 0, backups: [],
  }));
export const cloudMeasureKeyFolder = (pluginName: string, backupId: string) =>
  call<R.KeyFolderMeasure>('cloud_measure_key_folder', { pluginName, backupId }, () => ({
    chunk_bytes: 0, chunk_count: 0, manifest_bytes: 0, manifest_count: 0,
  }));
export const cloudKeyMigrationStatus = (pluginName: string, backupId: string) =>
  call<R.KeyMigrationStatus>('cloud_key_migration_status', { pluginName, backupId }, () => ({ total: 0, covered: 0, missing: [] }));
export const scanCloudOrphans = (pluginName: string, passphrase = '') =>
  call<R.OrphanSummary>('scan_cloud_orphans', { pluginName, passphrase }, () => ({ count: 0, bytes: 0, skipped_recent: 0 }));
export const deleteCloudOrphans = (pluginName: string, passphrase = '') =>
  call<R.OrphanSummary>('delete_cloud_orphans', { pluginName, passphrase }, () => ({ count: 0, bytes: 0, skipped_recent: 0 }));
export const verifyCloudBackups = (pluginName: string, deep: boolean, passphrase = '') =>
  call<R.VerifyReport>('verify_cloud_backups', { pluginName, deep, passphrase }, () => ({ deep, manifests: [], chunks_checked: 0 }));
export const cloudProbe = (pluginName: string, children: number) =>
  call<R.ProbeReport>('cloud_probe', { pluginName, children }, noShell);
