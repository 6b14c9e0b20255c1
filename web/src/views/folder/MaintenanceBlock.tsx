import { useTranslation } from 'react-i18next';
import { LocalRunLine } from '../main/LocalRun';
import type { MaintenanceActions } from './useMaintenanceActions';

export function MaintenanceBlock({ busy, off, actions, keyringWaiting, status }: {
  busy: boolean;
  /** Held off while any work of the window runs. */
  off: boolean;
  actions: MaintenanceActions;
  keyringWaiting: boolean;
  status: string | null;
}) {
  const { t } = useTranslation();
  return (
    <section className="settings-block maintenance">
      <h2>{t('settings.maintenance.title')}</h2>
      <div className="row-actions">
        <button type="button" className="btn small local-backup" disabled={off} onClick={() => void actions.localBackup()}>
          {busy && <span className="spinner" aria-hidden="true" />} {t('action.localBackup')}
        </button>
        <button type="button" className="btn small verify" disabled={off} onClick={() => void actions.verify()}>{t('action.verify')}</button>
        <button type="button" className="btn small gc" disabled={off} onClick={() => void actions.gc()}>{t('action.gc')}</button>
      </div>
      <details className="danger-zone">
        <summary>{t('settings.deleteHistory.dangerTitle')}</summary>
        <p className="hint">{t('settings.deleteHistory.desc')}</p>
        <button type="button" className="btn small danger delete-history" disabled={off} onClick={() => void actions.deleteHistory()}>{t('settings.deleteHistory.action')}</button>
      </details>
      {actions.localRun && <LocalRunLine run={actions.localRun} keyringWaiting={keyringWaiting} />}
      {status && <p className="hint status-line" role="status">{status}</p>}
    </section>
  );
}
