import { describe, expect, it } from 'vitest';
import en from '../src/i18n/en.json';
import ja from '../src/i18n/ja.json';
import { NOTICE_LEVELS } from '../src/notices/describeError';

const tables = { ja: ja as Record<string, string>, en: en as Record<string, string> };
const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

// Codes that later fixes on the native side introduced on top of the 792.
const ADDED_CODES = [
  'savepointInProgress', 'orphanScanRequired', 'invalidWindowLabel', 'cloudLockLost', 'trayUnavailable',
  // Codes the native side sent with no text of their own: the page showed their English detail.
  'corruptHistory', 'zarnFailed', 'corruptBackupManifest', 'invalidMessage', 'messageTooLong', 'mergeApplyFailed',
  'mergePreparationFailed', 'watchFailed', 'invalidProjectName', 'invalidPluginZip', 'pluginSignatureInvalid',
  'invalidPluginSetting', 'missingPluginSetting', 'unknownPluginSetting', 'pluginHasNoSettings', 'invalidPassphrase',
  'unsupportedBackupKdf', 'unsupportedBackupKeyVersion', 'invalidBackupKeyPath', 'invalidBackupChunk',
  'invalidBackupPath', 'noCompareProvider', 'noPreviewProvider', 'permissionDenied', 'serviceUnreachable',
  // A desktop without a keyring, and a keychain that refuses the backup key.
  'keychainUnavailable', 'keychainFailed',
  // A cloud storage with no room left, and a lock on it that does not go stale by waiting.
  'cloudStorageFull', 'cloudLockStuck',
  // A file that no application on the desktop opens.
  'noDefaultApplication',
  // A plugin whose module the host refuses to run.
  'pluginModuleRefused',
  // A keyring that stays locked, and a project folder gone while it is open.
  'keychainLocked', 'projectFolderMissing',
  // A handler for a file that could not be started.
  'openFailed',
  // What a server sent that a fetch refuses, and a folder move that local files stand in the way of.
  'serverHistoryRefused', 'serverHistoryIncomplete', 'serverAnswerUnreadable', 'serverTooSlow', 'serverBranchMissing',
  'serverBranchDiverged', 'folderMoveBlocked',
  // A save point whose only changes were files another app kept writing while they were read.
  'savepointSourceChanged',
];
// The advice for the working file that no application opens: no version to export there.
const ADDED_ERRORS = ['error.workingFile.noDefaultApplication', 'error.workingFile.openFailed'];
// The file detail's export of the version shown, and what it says when done.
const ADDED_FILE = ['file.exportVersion', 'file.exported'];
// Texts added beside the first catalogue: the sign-in permission of a plugin,
// a desktop that shows no tray, and the main window while it reopens the projects;
// the question before a new backup key, its passphrase typed twice, and the
// name of the exclusion field.
const ADDED_SETTINGS = [
  'settings.plugins.perm.oauth', 'settings.tray.noHost', 'settings.backupKey.createQuestion', 'settings.backupKey.passphraseRepeat',
  'settings.backupKey.passphraseMismatch', 'settings.exclude.fieldLabel',
  // A key the keyring could not keep; a local backup cut by quitting.
  'settings.backupKey.keyringUnused', 'settings.history.localCancelled',
  // A backup run's length in each language's units.
  'settings.history.seconds', 'settings.history.minutesSeconds',
];
// The folder settings' own connected / not connected pill: both windows now
// show the plugin state texts.
const REMOVED_SETTINGS = ['settings.cloudBackup.connected', 'settings.cloudBackup.notConnected'];
// A long local backup or restore while it runs and when it ends.
const ADDED_OTHERS = [
  // A preview that arrived but cannot be drawn.
  'inspector.previewUndrawable',
  'closeDialog.minimizeNoTray', 'app.loading', 'localRun.elapsed', 'localRun.backup', 'localRun.took', 'localRun.restore', 'localRun.restored',
  // A run waiting for the keyring; quitting during a local backup or restore.
  'localRun.keyringWait', 'exitDuringBackup.localBackupTitle', 'exitDuringBackup.localBackupBody', 'exitDuringBackup.localRestoreTitle',
  'exitDuringBackup.localRestoreBody', 'exitDuringBackup.severalTitle', 'exitDuringBackup.keepRestoring',
  // The files done of all, while a save point or a local run goes.
  'localRun.files',
];

describe('translation catalogue', () => {
  it('has the same keys in both languages', () => {
    expect(Object.keys(tables.ja).sort()).toEqual(Object.keys(tables.en).sort());
    expect(Object.keys(tables.ja)).toHaveLength(792 + ADDED_CODES.length + ADDED_SETTINGS.length - REMOVED_SETTINGS.length + ADDED_OTHERS.length +
      ADDED_ERRORS.length + ADDED_FILE.length);
  });

  it('has the same placeholders for every key in both languages', () => {
    const mismatched = Object.keys(tables.ja).filter(
      (key) => placeholders(tables.ja[key]).join() !== placeholders(tables.en[key]).join(),
    );
    expect(mismatched).toEqual([]);
  });

  it('has no empty text', () => {
    for (const table of Object.values(tables)) {
      expect(Object.entries(table).filter(([, text]) => text.trim() === '')).toEqual([]);
    }
  });

  it('keeps the size of each key group', () => {
    const count = (group: string) => Object.keys(tables.en).filter((k) => k.split('.')[0] === group).length;
    expect(count('settings')).toBe(304 + ADDED_SETTINGS.length - REMOVED_SETTINGS.length);
    expect(count('error')).toBe(103 + ADDED_CODES.length + ADDED_ERRORS.length);
    expect(count('backup')).toBe(56);
    expect(count('file')).toBe(48 + ADDED_FILE.length);
    expect(count('landing')).toBe(7);
    expect(count('warning')).toBe(1);
  });

  it('has a text for every code the native side added', () => {
    expect(ADDED_CODES.filter((code) => !(`error.code.${code}` in tables.en) || !(`error.code.${code}` in tables.ja))).toEqual([]);
  });

  it('has a text for every code that has a notice level', () => {
    const missing = Object.keys(NOTICE_LEVELS).filter((code) => !(`error.code.${code}` in tables.en));
    expect(missing.sort()).toEqual([]);
  });

  // One text serves every count, so a count of one must read as well as many.
  it.each([
    ['file.compare.summary', { added: 1, removed: 1 }, /\b1 lines\b/],
    ['file.compare.skipped', { count: 1 }, /\b1 unchanged lines\b/],
    ['moveDialog.conflictNotice', { count: 1 }, /\bwere\b/],
  ])('%s reads right with a count of one', (key, values, wrong) => {
    const text = Object.entries(values).reduce((out, [name, v]) => out.replaceAll(`{{${name}}}`, String(v)), tables.en[key]);
    expect(text).not.toMatch(wrong);
  });

  it('keeps the stored marker texts exactly', () => {
    expect(tables.ja['savepoint.autoMessage']).toBe('自動保存');
    expect(tables.en['savepoint.autoMessage']).toBe('Auto-save');
    expect(tables.ja['moveDialog.conflictSuffix']).toBe(' (競合を保存)');
    expect(tables.en['file.viewOnlyConfirm']).toBe(
      'This opens the past version as a read-only temporary file in the associated app.\n\n' +
        '- Edits you save are not applied to your working folder.\n' +
        '- The temporary file is deleted automatically after 7 days.\n\nOpen it?',
    );
  });
});
