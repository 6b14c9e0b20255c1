import { useTranslation } from 'react-i18next';
import type { FileHistoryEntry } from '../../commands/types';
import { formatFullTime } from '../../foundation/time';
import { displayMessage } from '../project/displayMessage';

/** The version a history row opens: before a deletion, the row below it. */
export function rowVersion(entries: readonly FileHistoryEntry[], index: number): string | null {
  const e = entries[index];
  if (e.kind !== 'deleted') return e.hash;
  return entries[index + 1]?.hash ?? null;
}

function formatWhen(timestamp: string, lang: string): string {
  const d = new Date(timestamp);
  if (Number.isNaN(d.getTime())) return '';
  return formatFullTime(d, lang);
}

export interface FileHistoryTabProps {
  hash: string;
  entries: FileHistoryEntry[];
  next: string | null;
  loading: boolean;
  loaded: boolean;
  working: boolean;
  onMore: (after: string) => void;
  onOpen: (version: string) => void;
  onCopy: (version: string) => void;
  onExport: (version: string) => void;
}

/** The file's save points, newest first, each with its version to open or copy back. */
export function FileHistoryTab(p: FileHistoryTabProps) {
  const { t, i18n } = useTranslation();
  const { entries, next } = p;
  return (
    <div className="fd-history">
      {!p.loaded ? (
        <p className="hint">{t('file.historyLoading')}</p>
      ) : entries.length === 0 ? (
        <p className="hint">{t('file.historyEmpty')}</p>
      ) : (
        <ul className="fh-list">
          {entries.map((e, i) => {
            const version = rowVersion(entries, i);
            const text = displayMessage(e.message, t) || e.hash.slice(0, 8);
            return (
              <li key={e.hash} className={e.hash === p.hash ? 'fh-row current' : 'fh-row'}>
                <span className={`kind-badge kind-${e.kind}`} title={t(`changes.kind.${e.kind}`)}>
                  {t(`changes.kindShort.${e.kind}`)}
                </span>
                <span className="fh-main">
                  <span className="fh-message" title={e.message}>
                    {text}
                  </span>
                  <small>
                    <span className="mono">{e.hash.slice(0, 8)}</span> {formatWhen(e.timestamp, i18n.language)}
                  </small>
                  {e.renamed_to && <small>{t('file.renamedTo', { name: e.renamed_to })}</small>}
                  {e.renamed_from && <small>{t('file.renamedFrom', { name: e.renamed_from })}</small>}
                </span>
                <span className="row-actions">
                  <button type="button" className="btn small" disabled={p.working || !version} onClick={() => version && p.onOpen(version)}>
                    {e.kind === 'deleted' ? t('file.openBeforeDeletion') : t('file.openThisVersion')}
                  </button>
                  <button
                    type="button"
                    className="btn small"
                    title={t('file.copyToLatestHint')}
                    disabled={p.working || !version}
                    onClick={() => version && p.onCopy(version)}
                  >
                    {t('file.copyToLatest')}
                  </button>
                  <button type="button" className="btn small" disabled={p.working || !version} onClick={() => version && p.onExport(version)}>
                    {t('file.exportVersion')}
                  </button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {next ? (
        <button type="button" className="btn" disabled={p.loading} onClick={() => p.onMore(next)}>
          {p.loading ? t('file.historyLoading') : t('file.historyMore')}
        </button>
      ) : (
        p.loaded && entries.length > 0 && <p className="hint">{t('file.historyEnd')}</p>
      )}
    </div>
  );
}
