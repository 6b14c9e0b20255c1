import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../foundation/Icon';
import { setLanguage } from '../i18n';
import { setTheme, THEME_CHOICES, useThemeState } from '../foundation/theme';
import { SETTINGS_UPDATED_DOM_EVENT } from '../foundation/broadcasts';
import { listBackupTargetPlugins, openSettingsWindow, registerProject } from '../commands';
import { pickProjectFolder } from '../commands/pickers';
import { settingsWindowTitle } from '../commands/titles';
import type { PluginInfo } from '../commands/types';
import { failureText, isAuthorizationCancelled, toNotice, type Notice } from '../notices/describeError';
import { NoticeBar } from '../notices/NoticeBar';
import { LandingView } from './LandingView';

const TOAST_MS = 2600;

export function MainWindow() {
  const { t, i18n } = useTranslation();
  const [choice] = useThemeState();
  const [notice, setNotice] = useState<Notice | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [targets, setTargets] = useState<PluginInfo[]>([]);

  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(() => setToast(null), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [toast]);

  useEffect(() => {
    const load = () =>
      listBackupTargetPlugins().then(
        (list) => setTargets(Array.isArray(list) ? list : []),
        () => setTargets([]),
      );
    load();
    window.addEventListener(SETTINGS_UPDATED_DOM_EVENT, load);
    return () => window.removeEventListener(SETTINGS_UPDATED_DOM_EVENT, load);
  }, []);

  const reportError = useCallback(
    (failure: unknown) => {
      if (isAuthorizationCancelled(failure)) return;
      const n = toNotice(failureText(failure), t);
      if (n.level === 'info') setToast(n.message);
      else setNotice(n);
    },
    [t],
  );

  const selectFolder = async () => {
    setNotice(null);
    try {
      const path = await pickProjectFolder();
      if (!path) return;
      const project = await registerProject(path);
      if (project.newly_initialized) setToast(t('project.historyStarted'));
    } catch (failure) {
      reportError(failure);
    }
  };

  const openSettings = () => {
    openSettingsWindow(null, settingsWindowTitle()).catch(reportError);
  };

  return (
    <div className="app main-window" data-root-view="main">
      <header className="topbar">
        <h1 className="brand" title={t('app.tagline')}>
          Corvane
        </h1>
        <nav className="tabs" aria-label={t('project.tabs')} />
        <div className="topbar-right">
          <div className="switch" role="group" aria-label={t('lang.label')}>
            {(['ja', 'en'] as const).map((lang) => (
              <button
                key={lang}
                type="button"
                aria-pressed={i18n.language.startsWith(lang)}
                onClick={() => void setLanguage(lang)}
              >
                {lang === 'ja' ? '日本語' : 'EN'}
              </button>
            ))}
          </div>
          <div className="switch" role="group" aria-label={t('theme.label')}>
            {THEME_CHOICES.map(({ choice: c, icon }) => (
              <button key={c} type="button" title={t(`theme.${c}`)} aria-label={t(`theme.${c}`)} aria-pressed={choice === c} onClick={() => setTheme(c)}>
                <Icon name={icon} />
              </button>
            ))}
          </div>
          <button type="button" className="icon-btn" aria-label={t('settings.open')} title={t('settings.open')} onClick={openSettings}>
            <Icon name="sliders" />
          </button>
        </div>
      </header>
      <main className="content">
        <LandingView onSelectFolder={() => void selectFolder()} cloudRestoreAvailable={targets.length > 0} showCheckout={false} />
      </main>
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
      <NoticeBar notice={notice} onClose={() => setNotice(null)} />
    </div>
  );
}
