import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../../foundation/Icon';
import { CHANGE_KINDS, splitKinds, type KindFilter } from './changeKinds';
import { ChangeRows } from './ChangeRows';
import type { ChangesColumnProps } from './changesColumnProps';
import { Composer } from './Composer';
import { RecentOperationBox } from './RecentOperationBox';

export { splitKinds } from './changeKinds';

export function ChangesColumn(p: ChangesColumnProps) {
  const { t } = useTranslation();
  const total = p.changes.length;
  const [kindFilter, setKindFilter] = useState<KindFilter>('all');
  const byKind = useMemo(() => splitKinds(p.changes), [p.changes]);
  // A filter whose kind is gone (say, after a save) goes back to all.
  useEffect(() => {
    if (kindFilter !== 'all' && byKind[kindFilter].length === 0) setKindFilter('all');
  }, [kindFilter, byKind]);
  const shown = kindFilter === 'all' ? p.changes : byKind[kindFilter];
  return (
    <section className="col changes-col" aria-label={t('changes.title')}>
      <div className="col-head">
        <h2>{t('changes.title')}</h2>
        <span className={total > 0 ? 'pill hot' : 'pill'}>{p.statusLoaded ? total : '…'}</span>
        <button
          type="button"
          className="icon-btn"
          aria-label={t('changes.rescan')}
          title={t('changes.rescanHint')}
          disabled={p.busy || p.checking}
          onClick={p.onRescan}
        >
          <Icon name="refresh" className={p.checking ? 'spin' : undefined} />
        </button>
      </div>
      {!p.atLatest && (
        <div className="past-banner">
          <p>{t('position.pastNotice')}</p>
          <button type="button" className="btn" disabled={p.busy || !p.latestHash} onClick={() => p.latestHash && p.onRestore(p.latestHash)}>
            <Icon name="arrow-left" /> {t('position.backToLatest')}
          </button>
        </div>
      )}
      {p.recentOp && <RecentOperationBox {...p} op={p.recentOp} />}
      {total > 0 && (
        <div className="chips" role="group" aria-label={t('changes.filter')}>
          <button type="button" className="chip" aria-pressed={kindFilter === 'all'} onClick={() => setKindFilter('all')}>
            {t('changes.filterAll')} <span className="chip-count">{total}</span>
          </button>
          {CHANGE_KINDS.filter((k) => byKind[k].length > 0).map((k) => (
            <button key={k} type="button" className={`chip kind-${k}`} aria-pressed={kindFilter === k} onClick={() => setKindFilter(k)}>
              {t(`changes.kind.${k}`)} <span className="chip-count">{byKind[k].length}</span>
            </button>
          ))}
        </div>
      )}
      {p.checking && total === 0 ? (
        <ul className="crows">
          {[0, 1, 2, 3].map((i) => (
            <li key={i} className="crow placeholder" aria-hidden="true" />
          ))}
          <li className="crow-note">{t('changes.checking')}</li>
        </ul>
      ) : total === 0 ? (
        <ul className="crows">
          <li className="crow-note">{t('changes.none')}</li>
        </ul>
      ) : (
        <ChangeRows rows={shown} p={p} />
      )}
      <Composer {...p} />
    </section>
  );
}
