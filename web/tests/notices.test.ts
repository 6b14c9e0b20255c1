import { beforeAll, describe, expect, it } from 'vitest';
import { i18n, t } from '../src/i18n';
import en from '../src/i18n/en.json';
import { describeError, isAuthorizationCancelled, noticeLevel, toNotice } from '../src/notices/describeError';

const EN = en as Record<string, string>;

beforeAll(async () => {
  await i18n.changeLanguage('en');
});

describe('describeError', () => {
  it.each([
    ['a text without a code', 'something broke', 'something broke'],
    ['a known code', 'noProject::no project registered', EN['error.code.noProject']],
    ['an unknown code', 'weirdThing::the native detail', 'the native detail'],
    ['a detail holding "::"', 'mysteryCode::left::right', 'left::right'],
    ['detail inserted', 'syncFailed::push rejected', 'Save point created, but syncing with the server failed: push rejected'],
    ['disk space fields', 'insufficientDiskSpace::1.2 GiB|300 MiB', EN['error.code.insufficientDiskSpace'].replace('{{needed}}', '1.2 GiB').replace('{{free}}', '300 MiB')],
    ['too few fields', 'insufficientDiskSpace::1.2 GiB', EN['error.code.insufficientDiskSpace'].replace('{{needed}}', '1.2 GiB').replace('{{free}}', '')],
    ['plugin downgrade', 'pluginDowngrade::Box|1.0.0|1.2.0', '"Box" version 1.0.0 is older than a version that was installed before (1.2.0), so it can\'t be installed. Please choose a newer ZIP file.'],
    ['newer host', 'pluginRequiresNewerHost::Box|2.0.0|1.0.0', '"Box" needs Corvane 2.0.0 or later (this is 1.0.0). Please update Corvane.'],
    ['a damaged history names the path', 'corruptHistory::Damaged history: art/cover.psd of save point 3 cannot be read',
      'The history of this folder is damaged: some of what it stores cannot be read whole, so nothing was written from it. (Damaged history: art/cover.psd of save point 3 cannot be read)'],
    ['a full cloud storage says what to do', 'cloudStorageFull::the cloud storage is full',
      'The cloud storage is full, so nothing more can be stored in it. Free up space there (or move to a larger plan), then try again.'],
    ['no application for the file suggests Export', 'noDefaultApplication::No application is registered as handling this file',
      'No application on this computer opens this kind of file. Use "Export this version" to save a copy where you choose, then open it from there.'],
    ['a handler that cannot start is put in words', 'openFailed::Unable to find terminal required for application', EN['error.code.openFailed']],
    ['a silent engine stop', 'zarnFailed::zarn stopped without a message (signal 9)',
      'The history engine stopped unexpectedly (zarn stopped without a message (signal 9)). Nothing was changed; please try again.'],
  ])('%s', (_name, text, expected) => {
    expect(describeError(text, t)).toBe(expected);
  });

  // Every way opening a file fails reads in words, and the advice names a button the place has.
  it.each([
    ['noDefaultApplication::No application is registered as handling this file', undefined, 'error.code.noDefaultApplication', true],
    ['openFailed::Unable to find terminal required for application', undefined, 'error.code.openFailed', true],
    ['noDefaultApplication::No application is registered as handling this file', 'workingFile', 'error.workingFile.noDefaultApplication', false],
    ['openFailed::Failed to execute child process', 'workingFile', 'error.workingFile.openFailed', false],
    ['fileNotFound::the file does not exist in the working folder: a.txt', 'workingFile', 'error.code.fileNotFound', false],
  ] as const)('%s opened from %s reads %s', (text, place, key, namesExport) => {
    const message = describeError(text, t, undefined, place);
    expect(message).toBe(EN[key]);
    expect(message.includes(`"${EN['file.exportVersion']}"`)).toBe(namesExport);
  });

  it('names the deleting device and the time on a second line', () => {
    const at = '2025-03-04T05:06:07Z';
    const message = describeError(`deviceRevoked::revoked|Studio PC|${at}`, t);
    const [first, second] = message.split('\n');
    expect(first).toBe(EN['error.code.deviceRevoked']);
    expect(second).toBe(`Deleted by: Studio PC / When: ${new Date(at).toLocaleString('en')}`);
  });

  it('shows only the first line without a name and without a valid time', () => {
    expect(describeError('deviceRevoked::revoked||not a date', t)).toBe(EN['error.code.deviceRevoked']);
  });

  it('puts the unknown text in place of a missing name', () => {
    const second = describeError('deviceRevoked::revoked||2025-03-04T05:06:07Z', t).split('\n')[1];
    expect(second.startsWith('Deleted by: unknown / When: ')).toBe(true);
  });

  it('translates in Japanese too', async () => {
    await i18n.changeLanguage('ja');
    expect(describeError('cloudBusy::busy', t)).toMatch(/^別のバックアップ/);
    expect(describeError('cloudStorageFull::the cloud storage is full', t)).toMatch(/^クラウドストレージの容量がいっぱい/);
    expect(describeError('noDefaultApplication::No application is registered as handling this file', t)).toMatch(/開くアプリがありません。「この版を書き出す」/);
    expect(describeError('openFailed::Unable to find terminal required for application', t)).toMatch(/^この種類のファイルに使われているアプリを起動できませんでした/);
    await i18n.changeLanguage('en');
  });
});

describe('noticeLevel', () => {
  it.each([
    ['plain text', 'error'],
    ['noProject::x', 'error'],
    ['unknownCode::x', 'error'],
    ['cloudBusy::x', 'warning'],
    ['alreadyLatest::x', 'info'],
    ['nothingStaged::Nothing staged', 'info'],
    ['unsafeRestorePath::x', 'error'],
    ['insufficientDiskSpace::a|b', 'warning'],
    ['savepointInProgress::x', 'info'],
    ['orphanScanRequired::x', 'warning'],
    ['unsupportedBackupEntry::x', 'error'],
    ['cloudLockLost::x', 'error'],
    ['invalidWindowLabel::x', 'error'],
    ['cloudStorageFull::the cloud storage is full', 'warning'],
    ['noDefaultApplication::No application is registered as handling this file', 'warning'],
    ['openFailed::Unable to find terminal required for application', 'warning'],
  ])('%s is %s', (text, level) => {
    expect(noticeLevel(text)).toBe(level);
  });

  it('pairs level and message', () => {
    expect(toNotice('cloudBusy::x', t)).toEqual({ level: 'warning', message: EN['error.code.cloudBusy'] });
  });
});

describe('isAuthorizationCancelled', () => {
  it.each([
    ['cancelled::authorization was cancelled', true],
    ['pluginError::authorization was cancelled by the user', true],
    ['cancelled::savepoint creation was cancelled', false],
    ['notAuthorized::x', false],
  ])('%s', (text, expected) => {
    expect(isAuthorizationCancelled(text)).toBe(expected);
  });
});
