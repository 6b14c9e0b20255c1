import { useTranslation } from 'react-i18next';
import type { Notice } from './describeError';

export function NoticeBar({ notice, onClose }: { notice: Notice | null; onClose: () => void }) {
  const { t } = useTranslation();
  if (!notice) return null;
  return (
    <div className={`notice-bar notice-${notice.level}`} role="alert">
      <strong className="notice-title">{t(notice.level === 'error' ? 'error.title' : 'warning.title')}</strong>
      <span className="notice-message">{notice.message}</span>
      <button type="button" className="notice-close" aria-label={t('settings.close')} onClick={onClose}>
        ×
      </button>
    </div>
  );
}
