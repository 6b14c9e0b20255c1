import { beforeAll, describe, expect, it } from 'vitest';
import type { HistoryEntry } from '../src/commands/types';
import { i18n, t } from '../src/i18n';
import en from '../src/i18n/en.json';
import ja from '../src/i18n/ja.json';
import { describeError, noticeLevel } from '../src/notices/describeError';
import { exitQuestion, runningWorkOf } from '../src/views/main/exitQuestion';
import { entryErrorText } from '../src/views/settings/logic';

const EN = en as Record<string, string>;
const JA = ja as Record<string, string>;

beforeAll(async () => {
  await i18n.changeLanguage('en');
});

describe('the exit question names the work that quitting would cut', () => {
  it.each([
    ['a cloud backup keeps the texts it had', { runs: ['cloud_backup'] }, 'exitDuringBackup.title', ['exitDuringBackup.body'], 'exitDuringBackup.keep'],
    ['the old payload is a cloud backup', null, 'exitDuringBackup.title', ['exitDuringBackup.body'], 'exitDuringBackup.keep'],
    ['a local backup', { runs: ['local_backup'] }, 'exitDuringBackup.localBackupTitle', ['exitDuringBackup.localBackupBody'], 'exitDuringBackup.keep'],
    ['a local restore', { runs: ['local_restore'] }, 'exitDuringBackup.localRestoreTitle', ['exitDuringBackup.localRestoreBody'], 'exitDuringBackup.keepRestoring'],
    ['several, each said, in a fixed order', { runs: ['local_restore', 'cloud_backup', 'local_backup'] }, 'exitDuringBackup.severalTitle',
      ['exitDuringBackup.body', 'exitDuringBackup.localBackupBody', 'exitDuringBackup.localRestoreBody'], 'exitDuringBackup.keep'],
    ['names it does not know are passed over', { runs: ['verify', 'local_backup'] }, 'exitDuringBackup.localBackupTitle', ['exitDuringBackup.localBackupBody'], 'exitDuringBackup.keep'],
  ])('%s', (_name, payload, title, paragraphs, keep) => {
    const question = exitQuestion(runningWorkOf(payload));
    expect(question).toEqual({ title, paragraphs, keep });
    for (const key of [question.title, ...question.paragraphs, question.keep]) {
      expect(EN[key], key).toBeTruthy();
      expect(JA[key], key).toBeTruthy();
    }
  });
});

describe('the backup history says what a cancelled run left', () => {
  const entry = (kind: HistoryEntry['kind'], error: string | null): HistoryEntry => ({
    at_ms: 1, duration_ms: 2, project_path: '/p/Book', project_name: 'Book', kind, trigger: 'manual', ok: false, error, transferred: 0, skipped: 0,
    destination: '/backups/Book.corvane', notified: false, warning: null,
  });
  it.each([
    ['a cut local backup says so, not the cloud text', entry('local_archive', 'backupCancelled::the local backup was cancelled before it finished'),
      EN['settings.history.localCancelled']],
    ['a cut cloud backup keeps the code text', entry('cloud', 'backupCancelled::the cloud backup was cancelled before it finished'), EN['error.code.backupCancelled']],
    ['a failed local backup shows its failure', entry('local_archive', 'projectFolderMissing::/p/Book'), describeError('projectFolderMissing::/p/Book')],
  ])('%s', (_name, e, text) => {
    expect(entryErrorText(e, t, describeError)).toBe(text);
  });
});

describe('a project folder that went and a keyring that stays locked', () => {
  it('names the folder and where it was, with no internal name, in both languages', async () => {
    for (const [lang, table] of [['en', EN], ['ja', JA]] as const) {
      await i18n.changeLanguage(lang);
      const text = describeError('projectFolderMissing::/home/me/Illustrations/Book');
      expect(text).toContain('/home/me/Illustrations/Book');
      expect(text).toBe(table['error.code.projectFolderMissing'].replace('{{detail}}', '/home/me/Illustrations/Book'));
      expect(text).not.toMatch(/zarn|Reinstall|再インストール/i);
      expect(noticeLevel('projectFolderMissing::/x')).toBe('warning');
      expect(describeError('keychainLocked::the keyring stays locked: Cannot create an item in a locked collection')).toBe(table['error.code.keychainLocked']);
    }
    await i18n.changeLanguage('en');
  });
});
