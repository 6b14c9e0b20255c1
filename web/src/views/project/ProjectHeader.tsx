import { useTranslation } from 'react-i18next';
import { openCloudBackupProgress, openFolderSettingsWindow, openProjectFolder } from '../../commands';
import { cloudBackupWindowTitle, folderSettingsWindowTitle } from '../../commands/titles';
import type { RemoteInfo, SavepointInfo } from '../../commands/types';
import { Icon } from '../../foundation/Icon';
import { formatFullTime, formatRelativeTime } from '../../foundation/time';
import { ActivityBars } from '../timeline/ActivityBars';

/** A Windows extended-length prefix is shown in its short form. */
export function shortPath(path: string): string {
  if (path.startsWith('\\\\?\\UNC\\')) return `\\\\${path.slice(8)}`;
  if (path.startsWith('\\\\?\\')) return path.slice(4);
  return path;
}

export function openFolderSettings(projectPath: string): void {
  void openFolderSettingsWindow(projectPath, folderSettingsWindowTitle(projectPath));
}

export function ProjectHero(p: {
  project: { name: string; path: string };
  history: SavepointInfo[];
  historyLoaded: boolean;
  historyHasMore: boolean;
  changesCount: number;
  statusLoaded: boolean;
  remoteInfo: RemoteInfo | null;
  debug: boolean;
  busy: boolean;
  now: number;
  language: string;
  activity: number[];
  onSyncRemote: () => void;
}) {
  const { t } = useTranslation();
  const newest = p.history[0] ? new Date(p.history[0].timestamp).getTime() : NaN;
  const external = p.remoteInfo?.kind === 'external';
  // A figure not read yet is shown as pending, never as a zero that is not true.
  const pending = (
    <span className="figure-pending" aria-label={t('viewer.loading')}>
      …
    </span>
  );
  return (
    <header className="hero">
      <div className="hero-main">
        <p className="kicker">
          {t('hero.kicker')}
          {p.debug && external && (
            <span className="badge" title={p.remoteInfo?.url}>
              <Icon name="server" size={12} /> {t('syncRemote.badge')}
            </span>
          )}
          {!p.debug && external && !p.remoteInfo?.trusted && (
            <button type="button" className="badge warn" title={t('syncRemote.untrustedHint')} onClick={() => openFolderSettings(p.project.path)}>
              <Icon name="info" size={12} /> {t('syncRemote.untrustedBadge')}
            </button>
          )}
        </p>
        <h1 className="hero-name">{p.project.name}</h1>
        <p className="hero-path mono" title={p.project.path}>
          {shortPath(p.project.path)}
        </p>
      </div>
      <dl className="hero-figures">
        <div>
          <dt>{t('hero.savepoints')}</dt>
          <dd>{p.historyLoaded ? `${p.history.length}${p.historyHasMore ? '+' : ''}` : pending}</dd>
        </div>
        <div>
          <dt>{t('hero.lastSaved')}</dt>
          <dd title={Number.isNaN(newest) ? undefined : formatFullTime(new Date(newest), p.language)}>
            {!p.historyLoaded ? pending : Number.isNaN(newest) ? '—' : formatRelativeTime(newest, p.now, p.language)}
          </dd>
        </div>
        <div>
          <dt>{t('hero.unsaved')}</dt>
          <dd className={p.changesCount > 0 ? 'hot' : undefined}>{p.statusLoaded ? p.changesCount : pending}</dd>
        </div>
      </dl>
      {p.historyLoaded && <ActivityBars counts={p.activity} />}
      <div className="hero-actions">
        <button type="button" className="btn" disabled={p.busy} onClick={() => void openProjectFolder(p.project.path)}>
          <Icon name="folder" /> {t('project.openFolder')}
        </button>
        <button type="button" className="btn" onClick={() => openFolderSettings(p.project.path)}>
          <Icon name="sliders" /> {t('project.folderSettings')}
        </button>
        {p.debug && external && (
          <button type="button" className="btn" disabled={p.busy} onClick={p.onSyncRemote}>
            <Icon name="refresh" /> {t('action.syncRemote')}
          </button>
        )}
      </div>
    </header>
  );
}

export function StatusBar(p: {
  projectPath: string;
  checking: boolean;
  /** Null until the position has been read. */
  atLatest: boolean | null;
  autoSavepointEnabled: boolean;
  autoSavepointMinutes: number;
  backingUp: boolean;
  cloudLast: number | null;
  now: number;
  language: string;
}) {
  const { t } = useTranslation();
  return (
    <footer className="statusbar">
      <span className={p.checking ? 'st busy' : 'st ok'}>
        <span className="dot" aria-hidden="true" /> {p.checking ? t('status.checking') : t('status.watching')}
      </span>
      {p.atLatest !== null && <span className={p.atLatest ? 'st' : 'st warn'}>{p.atLatest ? t('status.atLatest') : t('status.inPast')}</span>}
      <button type="button" className="st-btn" onClick={() => openFolderSettings(p.projectPath)}>
        <Icon name="clock" size={12} /> {p.autoSavepointEnabled ? t('status.autoOn', { minutes: p.autoSavepointMinutes }) : t('status.autoOff')}
      </button>
      {p.backingUp && (
        <button type="button" className="st-btn busy" title={t('status.backingUpHint')} onClick={() => void openCloudBackupProgress(cloudBackupWindowTitle())}>
          <span className="spinner" aria-hidden="true" /> {t('status.backingUp')}
        </button>
      )}
      {p.cloudLast !== null && (
        <span className="st" title={formatFullTime(new Date(p.cloudLast), p.language)}>
          <Icon name="cloud" size={12} /> {t('status.cloud', { time: formatRelativeTime(p.cloudLast, p.now, p.language) })}
        </span>
      )}
      <span className="st-keys">
        <kbd>↑</kbd>
        <kbd>↓</kbd> {t('status.hintSelect')} <kbd>/</kbd> {t('status.hintSearch')}
      </span>
    </footer>
  );
}
