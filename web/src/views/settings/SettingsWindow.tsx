import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { getUnseenBackupFailures, openLogFolder, takeSettingsTab } from '../../commands';
import { onSettingsSelectTab } from '../../commands/events';
import { settingsWindowTitle } from '../../commands/titles';
import type { SettingsTab } from '../../commands/types';
import { BACKUP_HISTORY_SEEN_DOM_EVENT } from '../../foundation/broadcasts';
import { useWindowTitle } from '../../foundation/hooks';
import { describeError, failureText } from '../../notices/describeError';
import { BackupHistoryTab } from './BackupHistoryTab';
import { CloudStorageTab } from './CloudStorageTab';
import { GeneralSettings, SavepointSettings } from './GeneralSettings';
import { PluginsTab } from './PluginsTab';
import { SupportForm } from './SupportForm';

export const TABS: { id: SettingsTab; key: string }[] = [
  { id: 'app', key: 'settings.tab.app' },
  { id: 'cloud', key: 'settings.tab.cloudStorage' },
  { id: 'plugins', key: 'settings.tab.plugins' },
  { id: 'history', key: 'settings.tab.history' },
];

function AppTab() {
  const { t } = useTranslation();
  const [logError, setLogError] = useState<string | null>(null);
  return (
    <>
      <SupportForm />
      <GeneralSettings />
      <SavepointSettings />
      <details className="settings-block advanced">
        <summary>{t('settings.advanced.title')}</summary>
        <h3>{t('settings.log.title')}</h3>
        <button type="button" className="btn small open-log" onClick={() => openLogFolder().then(() => setLogError(null), (f) => setLogError(describeError(failureText(f))))}>
          {t('settings.log.open')}
        </button>
        <p className="hint">{t('settings.log.desc')}</p>
        {logError && <p className="fd-error">{logError}</p>}
      </details>
    </>
  );
}

export function SettingsPanel({ initialTab, onClose }: { initialTab: SettingsTab | null; onClose?: () => void }) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<SettingsTab>(initialTab ?? 'app');
  const [unseen, setUnseen] = useState(0);

  useEffect(() => {
    const count = () => getUnseenBackupFailures().then(setUnseen, () => undefined);
    void count();
    window.addEventListener(BACKUP_HISTORY_SEEN_DOM_EVENT, count);
    return () => window.removeEventListener(BACKUP_HISTORY_SEEN_DOM_EVENT, count);
  }, []);
  useEffect(() => {
    if (onClose) return;
    let gone = false;
    let remove: (() => void) | null = null;
    const select = (next: SettingsTab | null) => {
      if (!gone && next && TABS.some((x) => x.id === next)) setTab(next);
    };
    // A tab sent while this page was still starting waits in the shell; the
    // event's own tab is taken there too, so it is not shown again later.
    const takeWaiting = () => takeSettingsTab().then(select, () => undefined);
    void onSettingsSelectTab((next) => {
      select(next);
      void takeWaiting();
    }).then((u) => {
      if (gone) return u();
      remove = u;
      void takeWaiting();
    });
    return () => {
      gone = true;
      remove?.();
    };
  }, [onClose]);

  return (
    <div className={onClose ? 'settings-panel modal-panel' : 'settings-panel'}>
      <header className="window-head settings-head">
        <h1>{t('settings.title')}</h1>
        {onClose && (
          <button type="button" className="btn small" onClick={onClose}>{t('settings.close')}</button>
        )}
        <nav className="settings-tabs" role="tablist">
          {TABS.map(({ id, key }) => (
            <button key={id} type="button" role="tab" data-tab={id} aria-selected={tab === id} className={tab === id ? 'tab active' : 'tab'} onClick={() => setTab(id)}>
              {t(key)}
              {id === 'history' && unseen > 0 && (
                <span className="tab-badge unseen" aria-label={t('settings.history.unseen', { count: unseen })}>{`⚠ ${unseen}`}</span>
              )}
            </button>
          ))}
        </nav>
      </header>
      <div className="settings-content" key={tab} data-tab={tab}>
        {tab === 'app' && <AppTab />}
        {tab === 'cloud' && <CloudStorageTab onSelectTab={setTab} />}
        {tab === 'plugins' && <PluginsTab onSelectTab={setTab} />}
        {tab === 'history' && <BackupHistoryTab />}
      </div>
    </div>
  );
}

export function SettingsWindow({ tab }: { tab: SettingsTab | null }) {
  useWindowTitle(settingsWindowTitle());
  useTranslation();
  return (
    <div className="app secondary-window settings-window" data-root-view="settings">
      <SettingsPanel initialTab={tab} />
    </div>
  );
}
