import { useEffect, useMemo, useState, type KeyboardEvent, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { openCurrentFile, revealFileInExplorer } from '../../commands';
import type { ChangeEntry, RecentOperation } from '../../commands/types';
import { ExtensionBadge } from '../../foundation/ExtensionBadge';
import { Icon, type IconName } from '../../foundation/Icon';
import { NoteField } from '../../foundation/NoteField';
import { splitPath } from '../../foundation/paths';
import { formatRelativeTime } from '../../foundation/time';
import { useWindowedRows } from '../../foundation/windowed';

export const CHANGE_KINDS = ['modified', 'added', 'deleted'] as const;
export type ChangeKind = (typeof CHANGE_KINDS)[number];
export type KindFilter = 'all' | ChangeKind;

export type KindLists = Record<ChangeKind, ChangeEntry[]>;

/** The changes of each kind, in the list's order: one pass, so a chip's click only picks a list. */
export function splitKinds(changes: readonly ChangeEntry[]): KindLists {
  const lists: KindLists = { modified: [], added: [], deleted: [] };
  for (const c of changes) if (Object.hasOwn(lists, c.kind)) lists[c.kind as ChangeKind].push(c);
  return lists;
}

/** Saving with Ctrl or ⌘ and Enter, never in the middle of an input-method composition. */
export function isSaveChord(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey'> & { nativeEvent?: { isComposing?: boolean }; keyCode?: number }): boolean {
  if (e.key !== 'Enter' || !(e.ctrlKey || e.metaKey)) return false;
  return !(e.nativeEvent?.isComposing || e.keyCode === 229);
}

export interface ChangesColumnProps {
  language: string;
  now: number;
  project: { name: string; path: string };
  busy: boolean;
  checking: boolean;
  /** The first status has arrived. */
  statusLoaded: boolean;
  changes: ChangeEntry[];
  atLatest: boolean;
  latestHash: string | null;
  recentOp: RecentOperation | null;
  restoreNote: string;
  note: string;
  requireSavepointNote: boolean;
  saving: boolean;
  cancelling: boolean;
  canSave: boolean;
  noteRef: RefObject<HTMLTextAreaElement | null>;
  savepointLabel: (hash: string) => string;
  onRescan: () => void;
  onRestore: (hash: string) => void;
  onUndoRecent: () => void;
  onConfirmRestore: () => void;
  setRestoreNote: (v: string) => void;
  setNote: (v: string) => void;
  onExcludeFile: (path: string) => void;
  setFocusFile: (f: { path: string; at: number }) => void;
  setDrawerOpen: (open: boolean) => void;
  onSave: () => void;
  onCancelSave: () => void;
  report: (failure: unknown) => void;
}

function RecentOperationBox(p: ChangesColumnProps & { op: RecentOperation }) {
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

function Composer(p: ChangesColumnProps) {
  const { t } = useTranslation();
  const id = `note-${p.project.path}`;
  const count = p.changes.length;
  const noteMissing = p.requireSavepointNote && p.note.trim() === '';
  const saveTitle = !p.atLatest ? t('position.saveDisabledHint') : noteMissing ? t('savepoint.noteRequired') : undefined;
  return (
    <div className={p.atLatest ? 'composer' : 'composer disabled'}>
      <label htmlFor={id}>{count > 0 ? t('composer.summary', { count }) : p.statusLoaded ? t('composer.nothing') : t('status.checking')}</label>
      <NoteField
        id={id}
        ref={p.noteRef}
        value={p.note}
        disabled={!p.atLatest}
        placeholder={t('savepoint.placeholder')}
        title={t('composer.noteHint')}
        onValue={p.setNote}
        onKeyDown={(e) => {
          if (e.key !== 'Enter') return;
          e.preventDefault();
          if (isSaveChord(e) && p.canSave) p.onSave();
        }}
      />
      <div className="composer-actions">
        <button type="button" className="btn primary save-btn" disabled={!p.canSave} title={saveTitle} onClick={p.onSave}>
          {p.saving ? (
            <>
              <span className="spinner" aria-hidden="true" /> {t('savepoint.creating')}
            </>
          ) : (
            <>
              <Icon name="save" /> {t('action.savepoint')}
            </>
          )}
        </button>
        {p.saving && (
          <button type="button" className="btn" title={t('savepoint.cancelHint')} disabled={p.cancelling} onClick={p.onCancelSave}>
            {p.cancelling ? t('savepoint.cancelling') : t('savepoint.cancel')}
          </button>
        )}
      </div>
    </div>
  );
}

/** Each row is one fixed height, so that only the rows in view need to be in the document. */
export const CHANGE_ROW_HEIGHT = 52;

function RowAction(a: { icon: IconName; label: string; title?: string; disabled?: boolean; onClick: () => void }) {
  return (
    <button type="button" className="icon-btn" aria-label={a.label} title={a.title ?? a.label} disabled={a.disabled} onClick={a.onClick}>
      <Icon name={a.icon} />
    </button>
  );
}

/** The texts every row shows, looked up once per list rather than once per row. */
function useRowTexts() {
  const { t } = useTranslation();
  return useMemo(
    () => ({
      kind: Object.fromEntries(CHANGE_KINDS.map((k) => [k, t(`changes.kind.${k}`)])) as Record<string, string>,
      kindShort: Object.fromEntries(CHANGE_KINDS.map((k) => [k, t(`changes.kindShort.${k}`)])) as Record<string, string>,
      open: t('file.openCurrent'),
      history: t('file.showHistory'),
      reveal: t('changes.revealInExplorer'),
      exclude: t('changes.exclude'),
      excludeHint: t('changes.excludeHint'),
    }),
    [t],
  );
}
type RowTexts = ReturnType<typeof useRowTexts>;

function ChangeRow({ c, index, tabIndex, texts, p }: { c: ChangeEntry; index: number; tabIndex: 0 | -1; texts: RowTexts; p: ChangesColumnProps }) {
  const { folder, name } = splitPath(c.path);
  return (
    <li className={`crow kind-${c.kind}`} data-row={index} tabIndex={tabIndex} style={{ height: CHANGE_ROW_HEIGHT }}>
      <span className={`kind-badge kind-${c.kind}`} title={texts.kind[c.kind] ?? c.kind}>
        {texts.kindShort[c.kind] ?? c.kind}
      </span>
      <span className="crow-name" title={c.path}>
        <b>{name}</b>
        <ExtensionBadge path={c.path} />
      </span>
      <small className="crow-folder" title={c.path}>
        {folder}
      </small>
      <span className="crow-actions">
        <RowAction icon="external" label={texts.open} disabled={c.kind === 'deleted'} onClick={() => openCurrentFile(p.project.path, c.path).catch(p.report)} />
        <RowAction
          icon="history"
          label={texts.history}
          onClick={() => {
            p.setFocusFile({ path: c.path, at: Date.now() });
            p.setDrawerOpen(true);
          }}
        />
        <RowAction icon="folder" label={texts.reveal} onClick={() => void revealFileInExplorer(p.project.path, c.path)} />
        <RowAction icon="x" label={texts.exclude} title={texts.excludeHint} disabled={p.busy} onClick={() => p.onExcludeFile(c.path)} />
      </span>
    </li>
  );
}

function ChangeRows({ rows, p }: { rows: ChangeEntry[]; p: ChangesColumnProps }) {
  const w = useWindowedRows<HTMLUListElement>(rows.length, CHANGE_ROW_HEIGHT);
  const texts = useRowTexts();
  return (
    <ul className="crows windowed" ref={w.ref} onScroll={w.onScroll} onKeyDown={w.onKeyDown} onFocus={w.onFocus} data-count={rows.length}>
      {w.before > 0 && <li className="crow-spacer" aria-hidden="true" style={{ height: w.before }} />}
      {/* Keyed by place, not by path: a chip's click or a scroll then refills the
          rows already drawn instead of building every one anew. */}
      {rows.slice(w.first, w.end).map((c, i) => (
        <ChangeRow key={w.first + i} c={c} index={w.first + i} tabIndex={w.tabIndex(w.first + i)} texts={texts} p={p} />
      ))}
      {w.after > 0 && <li className="crow-spacer" aria-hidden="true" style={{ height: w.after }} />}
    </ul>
  );
}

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
