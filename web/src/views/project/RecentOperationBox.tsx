import { useTranslation } from 'react-i18next';
import type { RecentOperation } from '../../commands/types';
import { Icon } from '../../foundation/Icon';
import { splitPath } from '../../foundation/paths';
import { formatRelativeTime } from '../../foundation/time';
import { isSaveChord } from './changeKinds';
import type { ChangesColumnProps } from './changesColumnProps';

/** The last restore waiting for its save point, or the last copy back, each with its undo. */
export function RecentOperationBox(p: ChangesColumnProps & { op: RecentOperation }) {
  const { t } = useTranslation();
  const { op } = p;
  if (op.kind === 'restore') {
    return (
      <div className="recent-box pending-restore" role="region" aria-label={t('restoreAll.confirm')}>
        <p>{t('restoreAll.pending', { message: p.savepointLabel(op.source_hash) })}</p>
        <small>{t('restoreAll.pendingCount', { count: op.paths.length })}</small>
        <label className="field">
          <span>{t('restoreAll.noteLabel')}</span>
          <input
            value={p.restoreNote}
            onChange={(e) => p.setRestoreNote(e.target.value)}
            onKeyDown={(e) => {
              if (!p.busy && isSaveChord(e)) {
                e.preventDefault();
                p.onConfirmRestore();
              }
            }}
          />
        </label>
        <div className="row-actions">
          <button type="button" className="btn primary" disabled={p.busy || !p.atLatest} onClick={p.onConfirmRestore}>
            <Icon name="check" /> {t('restoreAll.confirm')}
          </button>
          <button type="button" className="btn" disabled={p.busy} onClick={p.onUndoRecent}>
            <Icon name="undo" /> {t('recent.undo')}
          </button>
        </div>
      </div>
    );
  }
  const text =
    op.paths.length === 1 ? t('recent.copied', { name: splitPath(op.paths[0]).name }) : t('recent.copiedMany', { count: op.paths.length });
  return (
    <div className="recent-box">
      <p>
        {text} <small>{formatRelativeTime(op.created_at * 1000, p.now, p.language)}</small>
      </p>
      <button type="button" className="btn" disabled={p.busy} onClick={p.onUndoRecent}>
        <Icon name="undo" /> {t('recent.undo')}
      </button>
    </div>
  );
}
