import { currentLanguage, hasText, t as translate } from '../i18n';

export type NoticeLevel = 'info' | 'warning' | 'error';
export interface Notice {
  level: NoticeLevel;
  message: string;
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

const INFO = [
  'nothingStaged', 'backupScheduleRemoved', 'alreadyOpen', 'cancelled', 'backupCancelled', 'nothingToUndo', 'alreadyLatest',
  'savepointInProgress',
];
const WARNING = [
  'historyDeleteRollbackFailed', 'historyDeleteRecoveryRequired', 'historyDeleteCleanupPending', 'branchAdvanced',
  'invalidHead', 'openBlocked', 'noDefaultApplication', 'openFailed', 'fileNotFound', 'tooManyFiles', 'undoConflict', 'undoUnavailable', 'unknownRevision',
  'notADirectory', 'backupNotFound', 'wrongPassphrase', 'backupIdMismatch', 'backupDestinationExists',
  'invalidBackupKeyFile', 'invalidBackupPhrase', 'backupKeyNotCached', 'keyMissing', 'keyChanged', 'keyLocked',
  'backupKeyUnavailableForDelete', 'cloudBusy', 'cloudBackupBusy', 'cloudServerError', 'backupKeyExists',
  'invalidBackupInterval', 'invalidDriveFolder', 'unsupportedBackupVersion', 'newerBackupVersion', 'unsavedChanges',
  'invalidBackupDestination', 'backupFileTooLarge', 'backupSourceChanged', 'savepointSourceChanged', 'backupConflict',
  'cloudTransferFailed', 'backupConflictLocal', 'destinationNotEmpty', 'rateLimited', 'notConfigured', 'notAuthorized',
  'disconnectPending', 'invalidRemote', 'noRemote', 'syncFailed', 'syncFailedRemoteConnect', 'syncFailedBranchAdvanced',
  'syncFailedRepoNotFound', 'remoteUnreachable', 'remoteNotTrusted', 'insufficientDiskSpace', 'recordingSpaceUnavailable',
  'pluginDowngrade', 'pluginRequiresNewerHost', 'pluginUpdateRequired', 'orphanScanRequired', 'trayUnavailable',
  'cloudStorageFull', 'cloudLockStuck', 'keychainLocked', 'projectFolderMissing', 'serverHistoryRefused',
  'serverHistoryIncomplete', 'serverAnswerUnreadable', 'serverTooSlow', 'serverBranchMissing', 'serverBranchDiverged',
  'folderMoveBlocked',
];
// A backup stopped by a special file in the project is a real failure of
// that backup, not a passing condition; it is shown as an error.
const ERROR = ['unsafeRestorePath', 'unsupportedBackupEntry'];

export const NOTICE_LEVELS: Readonly<Record<string, NoticeLevel>> = Object.freeze({
  ...Object.fromEntries(INFO.map((c) => [c, 'info' as const])),
  ...Object.fromEntries(WARNING.map((c) => [c, 'warning' as const])),
  ...Object.fromEntries(ERROR.map((c) => [c, 'error' as const])),
});

export function splitErrorText(text: string): { code: string; detail: string } | null {
  const at = text.indexOf('::');
  if (at < 0) return null;
  return { code: text.slice(0, at), detail: text.slice(at + 2) };
}

function fields(detail: string, count: number): string[] {
  const parts = detail.split('|');
  return Array.from({ length: count }, (_, i) => parts[i] ?? '');
}

function formatDateTime(text: string): string | null {
  if (!text.trim()) return null;
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleString(currentLanguage());
}

/**
 * Where a failure happened, when that changes the advice: opening the working
 * file has no version to export, so its texts say what to do instead.
 */
export type FailurePlace = 'workingFile';

export function describeError(
  text: string,
  t: Translate = translate,
  exists: (key: string) => boolean = hasText,
  place?: FailurePlace,
): string {
  const parts = splitErrorText(text);
  if (!parts) return text;
  const { code, detail } = parts;
  if (place && exists(`error.${place}.${code}`)) return t(`error.${place}.${code}`, { detail });
  switch (code) {
    case 'deviceRevoked': {
      const [, by, at] = fields(detail, 3);
      const base = t('error.code.deviceRevoked');
      const when = formatDateTime(at);
      if (!by && when === null) return base;
      const unknown = t('error.code.deviceRevokedUnknown');
      return `${base}\n${t('error.code.deviceRevokedBy', { by: by || unknown, at: when ?? unknown })}`;
    }
    case 'insufficientDiskSpace': {
      const [needed, free] = fields(detail, 2);
      return t('error.code.insufficientDiskSpace', { needed, free });
    }
    case 'pluginDowngrade': {
      const [name, version, floor] = fields(detail, 3);
      return t('error.code.pluginDowngrade', { name, version, floor });
    }
    case 'pluginRequiresNewerHost': {
      const [name, required, current] = fields(detail, 3);
      return t('error.code.pluginRequiresNewerHost', { name, required, current });
    }
    default: {
      const key = `error.code.${code}`;
      return exists(key) ? t(key, { detail }) : detail;
    }
  }
}

export function noticeLevel(text: string): NoticeLevel {
  const parts = splitErrorText(text);
  return (parts && NOTICE_LEVELS[parts.code]) || 'error';
}

export function toNotice(text: string, t: Translate = translate, place?: FailurePlace): Notice {
  return { level: noticeLevel(text), message: describeError(text, t, hasText, place) };
}

export function isAuthorizationCancelled(failure: unknown): boolean {
  const text = String(failure);
  return text.startsWith('cancelled::authorization') || text.includes('authorization was cancelled');
}

/** A rejection converted to the error text the rules above read. */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
