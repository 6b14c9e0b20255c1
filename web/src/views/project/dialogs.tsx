import { useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { RestorePlan } from '../../commands/types';
import { useModal } from '../../foundation/modal';

export const LIST_LIMIT = 8;

/** A modal over the page; Escape or the backdrop cancels it. */
export function Modal({ title, onCancel, children, className }: { title: string; onCancel: () => void; children: ReactNode; className?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useModal(ref, onCancel);
  return (
    <div className="modal-backdrop" onPointerDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div ref={ref} tabIndex={-1} className={className ? `modal ${className}` : 'modal'} role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}

export function MoveDialog({
  atLatest,
  onCancel,
  onDiscard,
  onMerge,
  onSaveThenMove,
}: {
  atLatest: boolean;
  onCancel: () => void;
  onDiscard: () => void;
  onMerge: () => void;
  onSaveThenMove: () => void;
}) {
  const { t } = useTranslation();
  return (
    <Modal title={t('moveDialog.title')} onCancel={onCancel} className="move-dialog">
      <p>{t('moveDialog.desc')}</p>
      {!atLatest && <p className="hint">{t('moveDialog.cannotSaveHere')}</p>}
      <div className="modal-actions">
        <button type="button" className="btn" onClick={onCancel}>
          {t('moveDialog.cancel')}
        </button>
        <button type="button" className="btn danger" onClick={onDiscard}>
          {t('moveDialog.discard')}
        </button>
        <button type="button" className="btn" onClick={onMerge}>
          {t('moveDialog.merge')}
        </button>
        {atLatest && (
          <button type="button" className="btn primary" onClick={onSaveThenMove}>
            {t('moveDialog.saveFirst')}
          </button>
        )}
      </div>
    </Modal>
  );
}

/** The first paths of a list, then how many more there are. */
export function PathList({ paths }: { paths: readonly string[] }) {
  const { t } = useTranslation();
  return (
    <ul className="path-list">
      {paths.slice(0, LIST_LIMIT).map((path) => (
        <li key={path} className="mono">
          {path}
        </li>
      ))}
      {paths.length > LIST_LIMIT && <li className="more">{t('restoreAll.more', { count: paths.length - LIST_LIMIT })}</li>}
    </ul>
  );
}

export function RestoreAllDialog({
  plan,
  label,
  onCancel,
  onRun,
}: {
  plan: RestorePlan;
  label: string;
  onCancel: () => void;
  onRun: (saveFirst: boolean) => void;
}) {
  const { t } = useTranslation();
  const blocks = (['added', 'modified', 'deleted'] as const).filter((k) => plan[k].length > 0);
  return (
    <Modal title={t('restoreAll.title')} onCancel={onCancel} className="restore-all-dialog">
      <p>{t('restoreAll.desc', { message: label })}</p>
      <p>
        <b>{t('restoreAll.summary', { added: plan.added.length, modified: plan.modified.length, deleted: plan.deleted.length })}</b>
      </p>
      {blocks.map((k) => (
        <div key={k} className={`plan-block kind-${k}`}>
          <h3>{t(`restoreAll.${k}`)}</h3>
          <PathList paths={plan[k]} />
        </div>
      ))}
      {plan.unsaved.length > 0 && (
        <div className="plan-block unsaved">
          <h3>{t('restoreAll.unsavedTitle', { count: plan.unsaved.length })}</h3>
          <p>{t('restoreAll.unsavedDesc', { message: label })}</p>
          <PathList paths={plan.unsaved.map((c) => c.path)} />
        </div>
      )}
      <div className="modal-actions">
        <button type="button" className="btn" onClick={onCancel}>
          {t('restoreAll.cancel')}
        </button>
        {plan.unsaved.length > 0 ? (
          <>
            <button type="button" className="btn" onClick={() => onRun(false)}>
              {t('restoreAll.stash')}
            </button>
            <button type="button" className="btn primary" onClick={() => onRun(true)}>
              {t('restoreAll.saveFirst')}
            </button>
          </>
        ) : (
          <button type="button" className="btn primary" onClick={() => onRun(false)}>
            {t('restoreAll.run')}
          </button>
        )}
      </div>
    </Modal>
  );
}
