import { useTranslation } from 'react-i18next';
import { TextDiffView } from './TextDiffView';
import type { Comparison } from './useComparison';

/** The comparison as it stands; without one, the way to open both versions side by side. */
export function FileCompareTab({ comparison, name, working, onOpenBoth }: {
  comparison: Comparison | null;
  name: string;
  working: boolean;
  onOpenBoth: () => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="fd-compare" aria-label={t('file.compare.title')} role="region">
      {comparison?.state === 'loading' && <p className="hint">{t('file.compare.loading')}</p>}
      {comparison?.state === 'text' && <TextDiffView diff={comparison.diff} />}
      {comparison?.state === 'plugin' && (
        <figure className="plugin-compare">
          <img src={comparison.result.image} alt={name} />
          <figcaption>
            {comparison.result.description} ({t('file.compare.pluginNote')})
          </figcaption>
        </figure>
      )}
      {comparison?.state === 'fallback' && (
        <div className="compare-fallback">
          <p>{comparison.reason}</p>
          <button type="button" className="btn" title={t('file.compare.openBothHint')} disabled={working} onClick={onOpenBoth}>
            {t('file.compare.openBoth')}
          </button>
        </div>
      )}
    </div>
  );
}
