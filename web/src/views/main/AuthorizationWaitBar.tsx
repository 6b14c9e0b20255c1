import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cancelBackupTargetAuthorization, isBackupTargetAuthorizing } from '../../commands';

export const AUTHORIZING_POLL_MS = 700;

export function AuthorizationWaitBar({ active }: { active: boolean }) {
  const { t } = useTranslation();
  const [waiting, setWaiting] = useState(false);
  useEffect(() => {
    if (!active) {
      setWaiting(false);
      return;
    }
    let current = true;
    const ask = () =>
      isBackupTargetAuthorizing().then(
        (v) => current && setWaiting(v === true),
        () => undefined,
      );
    void ask();
    const timer = window.setInterval(() => void ask(), AUTHORIZING_POLL_MS);
    return () => {
      current = false;
      window.clearInterval(timer);
    };
  }, [active]);
  if (!active || !waiting) return null;
  return (
    <div className="auth-wait" role="status">
      <span className="spinner" aria-hidden="true" /> {t('settings.cloudBackup.connecting')}
      <button type="button" className="btn small" onClick={() => void cancelBackupTargetAuthorization()}>
        {t('settings.cloudBackup.cancelConnect')}
      </button>
    </div>
  );
}
