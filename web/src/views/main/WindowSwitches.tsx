import { useTranslation } from 'react-i18next';
import { Icon } from '../../foundation/Icon';
import { setTheme, THEME_CHOICES, useThemeState } from '../../foundation/theme';
import { setLanguage } from '../../i18n';

/** The language and theme switches and the settings button at the right of the top bar. */
export function WindowSwitches({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { t, i18n } = useTranslation();
  const [choice] = useThemeState();
  return (
    <div className="topbar-right">
      <div className="switch" role="group" aria-label={t('lang.label')}>
        {(['ja', 'en'] as const).map((lang) => (
          <button key={lang} type="button" aria-pressed={i18n.language.startsWith(lang)} onClick={() => void setLanguage(lang)}>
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
      <button type="button" className="icon-btn" aria-label={t('settings.open')} title={t('settings.open')} onClick={onOpenSettings}>
        <Icon name="sliders" />
      </button>
    </div>
  );
}
