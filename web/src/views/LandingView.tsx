import { useTranslation } from 'react-i18next';
import { Icon } from '../foundation/Icon';

const STEPS = ['pick', 'save', 'return'] as const;

interface Props {
  onSelectFolder?: () => void;
  onRestoreLocal?: () => void;
  onRestoreCloud?: () => void;
  onCheckout?: () => void;
  cloudRestoreAvailable: boolean;
  showCheckout: boolean;
}

export function LandingView({ onSelectFolder, onRestoreLocal, onRestoreCloud, onCheckout, cloudRestoreAvailable, showCheckout }: Props) {
  const { t } = useTranslation();
  return (
    <section className="landing">
      <div className="landing-lead">
        <p className="kicker">{t('landing.kicker')}</p>
        <h2>{t('project.empty.title')}</h2>
        <p className="lead">{t('project.empty.body')}</p>
        <div className="landing-actions">
          <button type="button" className="btn primary" onClick={onSelectFolder} disabled={!onSelectFolder}>
            <Icon name="folder" /> {t('project.select')}
          </button>
          <button type="button" className="btn" onClick={onRestoreLocal} disabled={!onRestoreLocal}>
            <Icon name="archive" /> {t('restoreBackup.action')}
          </button>
          {cloudRestoreAvailable && (
            <button type="button" className="btn" onClick={onRestoreCloud} disabled={!onRestoreCloud}>
              <Icon name="cloud" /> {t('restoreBackup.cloudAction')}
            </button>
          )}
          {showCheckout && (
            <button type="button" className="btn" onClick={onCheckout} disabled={!onCheckout}>
              <Icon name="server" /> {t('checkout.action')}
            </button>
          )}
        </div>
      </div>
      <ol className="landing-steps">
        {STEPS.map((step, i) => (
          <li key={step} className="landing-step">
            <span className="step-number">{i + 1}</span>
            <div>
              <h3>{t(`landing.step.${step}.title`)}</h3>
              <p>{t(`landing.step.${step}.body`)}</p>
            </div>
          </li>
        ))}
      </ol>
      <svg className="landing-art" viewBox="0 0 240 160" aria-hidden="true">
        <rect x="20" y="30" width="200" height="110" rx="14" className="art-paper" />
        <path d="M40 120 Q90 60 130 100 T200 80" className="art-line" />
        <circle cx="180" cy="60" r="14" className="art-sun" />
        <path d="M40 50h60M40 64h40" className="art-ink" />
      </svg>
    </section>
  );
}
