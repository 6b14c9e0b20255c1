import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { patternLabel } from './logic';

/** Rows of patterns with Remove, and a field that adds one (Enter adds, outside an input-method composition). */
export function ExclusionList({ patterns, emptyKey, onAdd, onRemove, clearAlways }: {
  patterns: string[] | null; emptyKey: string; onAdd: (typed: string) => void; onRemove: (pattern: string) => void; clearAlways?: boolean;
}) {
  const { t } = useTranslation();
  const [typed, setTyped] = useState('');
  const add = () => {
    if (!clearAlways && (typed.trim() === '' || patterns === null)) return;
    onAdd(typed);
    setTyped('');
  };
  return (
    <div className="exclusions">
      {patterns === null ? (
        <p className="hint">{t('viewer.loading')}</p>
      ) : patterns.length === 0 ? (
        <p className="hint">{t(emptyKey)}</p>
      ) : (
        <ul className="pattern-list">
          {patterns.map((p) => (
            <li key={p} className="pattern-row">
              {p === '<hidden>' ? <span>{patternLabel(p, t)}</span> : <code>{p}</code>}
              <button type="button" className="btn small" onClick={() => onRemove(p)}>
                {t('settings.exclude.remove')}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="row-actions">
        <input
          className="pattern-input"
          aria-label={t('settings.exclude.fieldLabel')}
          value={typed}
          placeholder={t('settings.exclude.placeholder')}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
              e.preventDefault();
              add();
            }
          }}
        />
        <button type="button" className="btn small add-pattern" disabled={typed.trim() === ''} onClick={add}>
          {`+ ${t('settings.exclude.add')}`}
        </button>
      </div>
    </div>
  );
}
