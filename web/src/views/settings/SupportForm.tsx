import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { sendSupportMessage, supportEnvironment } from '../../commands';
import { useBusy } from '../../foundation/hooks';
import { currentLanguage } from '../../i18n';
import { failureText } from '../../notices/describeError';
import { SUPPORT_CATEGORIES, SUPPORT_MESSAGE_LIMIT, supportErrorKey } from './logic';

export function SupportForm() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [env, setEnv] = useState('');
  const [category, setCategory] = useState<string>('other');
  const [message, setMessage] = useState('');
  const [includeEnv, setIncludeEnv] = useState(true);
  const { busy: sending, whileBusy: whileSending } = useBusy();
  const [sent, setSent] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const toggle = () => {
    if (!open && env === '') supportEnvironment().then(setEnv, () => undefined);
    setOpen(!open);
  };
  const send = async () => {
    setError(null);
    setSent(false);
    await whileSending(async () => {
      try {
        await sendSupportMessage(category, message, includeEnv && env !== '', currentLanguage());
        setSent(true);
        setMessage('');
      } catch (f) {
        setError(t(supportErrorKey(failureText(f))));
      }
    });
  };
  return (
    <section className="settings-block support-form">
      <button type="button" className="section-toggle" aria-expanded={open} disabled={sending} onClick={toggle}>
        <span className={open ? 'chevron open' : 'chevron'}>▸</span> {t('settings.support.toggle')}
      </button>
      {open && (
        <div className="support-body">
          <p className="hint">{t('settings.support.desc')}</p>
          <select name="category" value={category} onChange={(e) => setCategory(e.target.value)}>
            {SUPPORT_CATEGORIES.map((c) => (
              <option key={c} value={c}>{t(`settings.support.category.${c}`)}</option>
            ))}
          </select>
          <textarea name="message" rows={5} maxLength={SUPPORT_MESSAGE_LIMIT} placeholder={t('settings.support.messagePlaceholder')} value={message}
            onChange={(e) => (setMessage(e.target.value), setSent(false))} />
          {env !== '' && (
            <label className="check-inline">
              <input type="checkbox" name="include-env" checked={includeEnv} onChange={(e) => setIncludeEnv(e.target.checked)} /> {t('settings.support.includeEnv', { env })}
            </label>
          )}
          <p className="hint">{t('settings.support.notSent')}</p>
          <button type="button" className="btn small send" disabled={sending || message.trim() === ''} onClick={() => void send()}>{t('settings.support.send')}</button>
          {sent && <p className="hint support-sent" role="status">{t('settings.support.sent')}</p>}
          {error && <p className="fd-error support-error">{error}</p>}
        </div>
      )}
    </section>
  );
}
