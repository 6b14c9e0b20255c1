import { useTranslation } from 'react-i18next';
import type { CloseBehavior } from '../../commands/types';
import { minimizeHint } from './logic';

export type CloseChoice = Exclude<CloseBehavior, null>;

/** What closing the main window does: hide it in the tray, or quit. Minimising is not offered without a tray. */
export function CloseBehaviorChoice({ name, value, trayOff, trayHost, disabled, dimUnavailable = false, onChoose }: {
  name: string;
  value: CloseBehavior | undefined;
  trayOff: boolean;
  trayHost: boolean;
  disabled: boolean;
  /** Greys the minimise box as well while the tray is off, as the close dialog draws it. */
  dimUnavailable?: boolean;
  onChoose: (choice: CloseChoice) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="choice-list" role="radiogroup">
      <label className={dimUnavailable && trayOff ? 'choice-box disabled' : 'choice-box'}>
        <input type="radio" name={name} value="minimize" checked={value === 'minimize'} disabled={disabled || trayOff} onChange={() => onChoose('minimize')} />
        <span>
          <strong>{t('closeDialog.minimize')}</strong>
          <small>{t(minimizeHint(trayOff, trayHost))}</small>
        </span>
      </label>
      <label className="choice-box">
        <input type="radio" name={name} value="exit" checked={value === 'exit'} disabled={disabled} onChange={() => onChoose('exit')} />
        <span>
          <strong>{t('closeDialog.exit')}</strong>
          <small>{t('closeDialog.exitDesc')}</small>
        </span>
      </label>
    </div>
  );
}
