import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import type { HistoryEntry } from '../../commands/types';
import { dispatchBackupHistorySeen } from '../../foundation/broadcasts';
import { confirmAction } from '../../foundation/confirm';
import { Icon } from '../../foundation/Icon';
import { describeError, failureText } from '../../notices/describeError';
import { durationText, entryErrorText, isCancelledEntry, isFailedEntry } from './logic';

export const HISTORY_TAB_LIMIT = 200;

export function BackupHistoryTab() {
  const { t, i18n } = useTranslation();
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [failedOnly, setFailedOnly] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const refresh = useCallback(async () => {
    setError(null);
    try {
      setEntries((await cmd.getBackupHistory(HISTORY_TAB_LIMIT)) ?? []);
      await cmd.markBackupHistorySeen();
      dispatchBackupHistorySeen();
    } catch (f) {
      setError(describeError(failureText(f)));
    }
  }, []);
  useEffect(() => void refresh(), [refresh]);
  const clear = async () => {
    if (!(await confirmAction(t('settings.history.confirmClear')))) return;
    try {
      await cmd.clearBackupHistory();
      setEntries([]);
    } catch (f) {
      setError(describeError(failureText(f)));
    }
  };
  const list = entries ?? [];
  const failures = list.filter(isFailedEntry).length;
  const shown = failedOnly ? list.filter(isFailedEntry) : list;
  return (
    <section className="settings-block history-tab">
      <h2>{t('settings.history.title')}</h2>
      <p className="hint">{t('settings.history.desc')}</p>
      <div className="row-actions">
        <button type="button" className="btn small refresh" onClick={() => void refresh()}>{t('settings.history.refresh')}</button>
        <button type="button" className="btn small clear" disabled={list.length === 0} onClick={() => void clear()}>{t('settings.history.clear')}</button>
        <label className="check-inline">
          <input type="checkbox" name="failed-only" checked={failedOnly} onChange={(e) => setFailedOnly(e.target.checked)} /> {t('settings.history.failedOnly')}
        </label>
        {list.length > 0 && <span className="hint history-summary">{t('settings.history.summary', { count: list.length, failed: failures })}</span>}
      </div>
      {error && <p className="fd-error history-error">{error}</p>}
      {entries !== null && shown.length === 0 ? (
        failedOnly && list.length > 0 ? (
          <p className="empty-line"><Icon name="check" /> {t('settings.history.noFailures')}</p>
        ) : (
          <div className="empty-line">
            <Icon name="history" /> {t('settings.history.empty')}
            <p className="hint">{t('settings.history.emptyHint')}</p>
          </div>
        )
      ) : (
        <ul className="history-list">
          {shown.map((e, i) => {
            const cancelled = isCancelledEntry(e);
            const result = e.ok ? 'ok' : cancelled ? 'cancelled' : 'failed';
            const kind = `${t(`settings.history.kind.${e.kind}`)}${e.kind === 'cloud' && e.destination ? ` (${e.destination})` : ''}`;
            return (
              <li key={`${e.at_ms}-${i}`} className={`history-item result-${result}`}>
                <div className="history-line">
                  <strong title={e.project_path}>{e.project_name}</strong>
                  <span className={`pill result-${result}`}>{t(`settings.history.${result}`)}</span>
                  <span className="hint">{`${kind} · ${t(`settings.history.trigger.${e.trigger}`)}`}</span>
                  <span className="hint">{`${new Date(e.at_ms).toLocaleString(i18n.language)} · ${durationText(e.duration_ms, t)}`}</span>
                </div>
                {e.ok ? (
                  <p className="hint">
                    {t(e.kind === 'cloud' ? 'settings.history.cloudCounts' : 'settings.history.localCounts', { transferred: e.transferred, skipped: e.skipped })}
                    {e.warning === 'slowTransfer' && <span className="fd-error"> {t('settings.history.slowTransfer')}</span>}
                  </p>
                ) : (
                  <p className="fd-error">{entryErrorText(e, t, (error) => describeError(error))}</p>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
