import type { Ref } from 'react';
import { useTranslation } from 'react-i18next';

/** The question a copy asks when the folder's file differs: replace it, keep both, or neither. */
export function CopyChoice({ body, replaceLabel, alongsideLabel, working, onChoose, onCancel, boxRef }: {
  body: string;
  replaceLabel: string;
  alongsideLabel: string;
  working: boolean;
  onChoose: (alongside: boolean) => void;
  /** Never held off: the question can always be put away. */
  onCancel: () => void;
  boxRef?: Ref<HTMLDivElement>;
}) {
  const { t } = useTranslation();
  return (
    <div className="choice-box" role="group" aria-label={t('file.copyChoiceTitle')} ref={boxRef}>
      <p>{body}</p>
      <div className="row-actions">
        <button type="button" className="btn" disabled={working} onClick={() => onChoose(false)}>
          {replaceLabel}
        </button>
        <button type="button" className="btn" disabled={working} onClick={() => onChoose(true)}>
          {alongsideLabel}
        </button>
        <button type="button" className="btn" onClick={onCancel}>
          {t('file.copyCancel')}
        </button>
      </div>
      <p className="hint">{t('file.copyChoiceHint')}</p>
    </div>
  );
}
