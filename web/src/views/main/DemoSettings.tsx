import { Suspense, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { lazyView } from '../../foundation/lazyView';
import { useModal } from '../../foundation/modal';

const SettingsPanel = lazyView(() => import('../settings/SettingsWindow'), 'SettingsPanel');

/** Outside the shell the settings open as a panel over the main window. */
export function DemoSettings({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  useModal(ref, onClose);
  return (
    <div className="modal-backdrop settings-modal">
      <div ref={ref} tabIndex={-1} className="modal settings-modal-panel" role="dialog" aria-modal="true" aria-label={t('settings.title')}>
        <Suspense fallback={<div className="app-loading" role="status"><span className="spinner" aria-hidden="true" /> {t('app.loading')}</div>}>
          <SettingsPanel initialTab={null} onClose={onClose} />
        </Suspense>
      </div>
    </div>
  );
}
