// The folder's own options, drawn from what their hooks read.
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import { ExclusionList } from '../settings/ExclusionList';
import { withoutPattern } from '../settings/logic';
import type { AutoSavepoint, ProjectPatterns, RemoteConnection } from './useFolderOptions';

export function AutoSavepointBlock({ auto, held }: { auto: AutoSavepoint; held: boolean }) {
  const { t } = useTranslation();
  return (
    <details className="settings-block" open>
      <summary>{t('settings.autoSavepoint.title')}</summary>
      <label className="toggle-row">
        <span className="toggle-text"><small className="auto-desc">{t('settings.autoSavepoint.desc', { minutes: auto.minutes ?? cmd.DEFAULT_AUTO_SAVEPOINT_INTERVAL })}</small></span>
        <input type="checkbox" role="switch" name="auto-savepoint" checked={auto.auto === true} disabled={auto.auto === null || auto.changing || held} onChange={(e) => void auto.change(e.target.checked)} />
      </label>
    </details>
  );
}

export function ProjectExclusionsBlock({ patterns, send }: ProjectPatterns) {
  const { t } = useTranslation();
  return (
    <details className="settings-block project-exclusions" open>
      <summary>{t('settings.projectExclude.title')}</summary>
      <p className="hint">{t('settings.projectExclude.desc')}</p>
      <ExclusionList
        patterns={patterns}
        emptyKey="settings.projectExclude.empty"
        clearAlways
        onAdd={(typed) => {
          const text = typed.trim();
          if (text && patterns) void send([...patterns, text]);
        }}
        onRemove={(p) => patterns && void send(withoutPattern(patterns, p))}
      />
    </details>
  );
}

/** Shown only for a folder checked out from a server. */
export function RemoteConnectionBlock({ remote, busy, act }: RemoteConnection) {
  const { t } = useTranslation();
  if (remote?.kind !== 'external') return null;
  return (
    <details className="settings-block remote" open>
      <summary>
        {t('settings.remoteConnection.title')} {!remote.trusted && <span aria-hidden="true">ⓘ</span>}
      </summary>
      <p className="hint">{t(remote.trusted ? 'settings.remoteConnection.trustedDesc' : 'settings.remoteConnection.untrustedDesc')}</p>
      <code>{remote.url}</code>
      <div className="row-actions">
        {remote.trusted ? (
          <button type="button" className="btn small revoke" disabled={busy} onClick={() => void act(true)}>{t('settings.remoteConnection.revoke')}</button>
        ) : (
          <button type="button" className="btn small approve" disabled={busy} onClick={() => void act(false)}>
            {busy && <span className="spinner" aria-hidden="true" />} {t('settings.remoteConnection.confirm')}
          </button>
        )}
      </div>
    </details>
  );
}
