import type { KeyboardEvent, RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import type { HistoryPosition, SavepointInfo, SavepointMark } from '../../commands/types';
import { Icon } from '../../foundation/Icon';
import { Placeholders } from '../../foundation/Placeholders';
import { formatClock } from '../../foundation/time';
import { useTooltip } from '../../foundation/Tooltip';
import { displayMessage } from '../project/displayMessage';
import type { FileSearch } from '../project/useProjectData';
import { MarkBadge, MarkEditor, type MarkKind } from './Marks';
import { readTime, type TimelineFilters, type TimelineGroup } from './pipeline';

export interface TimelineColumnProps {
  language: string;
  history: SavepointInfo[];
  /** The first page of history has arrived. */
  historyLoaded: boolean;
  historyHasMore: boolean;
  query: string;
  setQuery: (q: string) => void;
  searchRef: RefObject<HTMLInputElement | null>;
  filtersOpen: boolean;
  setFiltersOpen: (open: boolean) => void;
  filterCount: number;
  filters: TimelineFilters;
  updateFilters: (patch: Partial<TimelineFilters>) => void;
  toggleShowAuto: () => void;
  setExpandedRuns: (update: (prev: Set<string>) => Set<string>) => void;
  changes: unknown[];
  filtersActive: boolean;
  noteRef: RefObject<HTMLTextAreaElement | null>;
  groups: TimelineGroup[];
  fileActive: boolean;
  fileSearch: FileSearch | null;
  selected: SavepointInfo | null;
  position: HistoryPosition | null;
  litHash: string | null;
  autoMessages: ReadonlySet<string>;
  marks: Record<string, SavepointMark>;
  busy: boolean;
  atLatest: boolean;
  markEditing: string | null;
  setMarkEditing: (hash: string | null) => void;
  onSaveMark: (hash: string, kind: MarkKind | null, note: string) => void;
  selectSavepoint: (hash: string) => void;
  onRestore: (hash: string) => void;
  loadMoreFileSearch: () => void;
  loadingMoreHistory: boolean;
  loadMoreHistory: () => void;
  onTimelineKey: (e: KeyboardEvent) => void;
}

function ItemRow({ sp, p }: { sp: SavepointInfo; p: TimelineColumnProps }) {
  const { t } = useTranslation();
  const text = displayMessage(sp.message, t);
  const current = p.position?.current === sp.hash;
  const auto = p.autoMessages.has(sp.message);
  const mark = p.marks[sp.hash];
  const latest = p.history[0]?.hash === sp.hash && !current;
  const d = readTime(sp.timestamp);
  const classes = ['sp-row'];
  if (p.selected?.hash === sp.hash) classes.push('selected');
  if (current) classes.push('current');
  if (p.litHash === sp.hash) classes.push('lit');
  if (auto) classes.push('auto');
  const editing = p.markEditing === sp.hash;
  // The row's tip is the whole note, which the row may cut.
  const rowTip = useTooltip(text);
  const markTip = useTooltip(t('mark.menu'));
  return (
    <li className="sp-item">
      {rowTip.tip}
      {markTip.tip}
      <div className="sp-line">
        <button
          type="button"
          id={`sp-${sp.hash}`}
          className={classes.join(' ')}
          {...rowTip.tipProps}
          aria-current={p.selected?.hash === sp.hash ? 'true' : undefined}
          onClick={() => {
            if (!auto) p.setExpandedRuns(() => new Set());
            p.selectSavepoint(sp.hash);
          }}
          onDoubleClick={() => {
            if (!current && !p.busy) p.onRestore(sp.hash);
          }}
        >
          <span className="sp-node" aria-hidden="true" />
          <span className="sp-main">
            <span className="sp-message">{text || sp.hash.slice(0, 8)}</span>
            <span className="sp-meta">
              <span className="sp-time">{d ? formatClock(d, p.language) : '—'}</span>
              <span className="mono sp-hash">{sp.hash.slice(0, 7)}</span>
              {current && <span className="tag here">{t('position.current')}</span>}
              {latest && <span className="tag latest">{t('timeline.latest')}</span>}
              {mark && <MarkBadge mark={mark} />}
            </span>
            {mark?.note && <span className="sp-note">{mark.note}</span>}
          </span>
        </button>
        <button
          type="button"
          className="icon-btn mark-btn"
          aria-label={t('mark.menu')}
          {...markTip.tipProps}
          aria-expanded={editing}
          onClick={() => p.setMarkEditing(editing ? null : sp.hash)}
        >
          <Icon name="bookmark" />
        </button>
      </div>
      {editing && (
        <MarkEditor mark={mark} onSave={(kind, note) => p.onSaveMark(sp.hash, kind, note)} onClose={() => p.setMarkEditing(null)} />
      )}
    </li>
  );
}

function Footer(p: TimelineColumnProps) {
  const { t } = useTranslation();
  if (p.fileActive && p.fileSearch) {
    const s = p.fileSearch;
    if (s.loading) return <p className="timeline-foot">{t('history.fileSearching')}</p>;
    if (s.next) {
      return (
        <div className="timeline-foot">
          <p>{t('history.fileSearchMore')}</p>
          <button type="button" className="btn" onClick={p.loadMoreFileSearch}>
            {t('history.fileSearchContinue')}
          </button>
        </div>
      );
    }
    return <p className="timeline-foot">{t('history.fileSearchDone')}</p>;
  }
  if (!p.fileActive && p.historyHasMore) {
    return (
      <div className="timeline-foot">
        <button type="button" className="btn" disabled={p.loadingMoreHistory} onClick={p.loadMoreHistory}>
          {p.loadingMoreHistory ? t('history.loadingMore') : t('history.loadMore')}
        </button>
      </div>
    );
  }
  return null;
}

export function TimelineColumn(p: TimelineColumnProps) {
  const { t } = useTranslation();
  const pending = p.changes.length > 0 && !p.filtersActive;
  const searchPending = p.fileActive && (p.fileSearch?.loading ?? true);
  const clearTip = useTooltip(p.query ? t('history.clearSearch') : null);
  const pendingTip = useTooltip(pending ? (p.atLatest ? t('timeline.pendingHint') : t('position.saveDisabledHint')) : null);
  return (
    <section className="col timeline-col" aria-label={t('history.title')}>
      <div className="col-head">
        <h2>{t('history.title')}</h2>
        <span className="pill">{p.historyLoaded ? `${p.history.length}${p.historyHasMore ? '+' : ''}` : '…'}</span>
      </div>
      {clearTip.tip}
      {pendingTip.tip}
      <div className="search-field">
        <Icon name="search" />
        <input
          ref={p.searchRef}
          type="search"
          value={p.query}
          placeholder={t('history.search')}
          aria-label={t('history.search')}
          onChange={(e) => p.setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              p.setQuery('');
              e.currentTarget.blur();
            }
          }}
        />
        {p.query ? (
          <button type="button" className="icon-btn" aria-label={t('history.clearSearch')} {...clearTip.tipProps} onClick={() => p.setQuery('')}>
            <Icon name="x" size={12} />
          </button>
        ) : (
          <kbd>/</kbd>
        )}
      </div>
      <div className="chips tools">
        <button type="button" className="chip" aria-expanded={p.filtersOpen} onClick={() => p.setFiltersOpen(!p.filtersOpen)}>
          <Icon name="sliders" size={12} /> {t('history.filters')}
          {p.filterCount > 0 && <span className="chip-count">{p.filterCount}</span>}
        </button>
        <button type="button" className="chip" aria-pressed={p.filters.showAuto} onClick={p.toggleShowAuto}>
          {t('history.filterShowAuto')} {p.filters.showAuto ? 'ON' : 'OFF'}
        </button>
        {p.filterCount > 0 && (
          <button type="button" className="chip" onClick={() => p.updateFilters({ from: '', to: '', file: '', markedOnly: false })}>
            {t('history.filtersClear')}
          </button>
        )}
      </div>
      {p.filtersOpen && (
        <div className="filter-panel">
          <label className="field">
            <span>{t('history.filterFrom')}</span>
            <input type="date" value={p.filters.from} max={p.filters.to || undefined} onChange={(e) => p.updateFilters({ from: e.target.value })} />
          </label>
          <label className="field">
            <span>{t('history.filterTo')}</span>
            <input type="date" value={p.filters.to} min={p.filters.from || undefined} onChange={(e) => p.updateFilters({ to: e.target.value })} />
          </label>
          <label className="field wide">
            <span>{t('history.filterFile')}</span>
            <input value={p.filters.file} placeholder={t('history.filterFilePlaceholder')} onChange={(e) => p.updateFilters({ file: e.target.value })} />
          </label>
          <label className="check">
            <input type="checkbox" checked={p.filters.markedOnly} onChange={(e) => p.updateFilters({ markedOnly: e.target.checked })} />
            {t('history.filterMarkedOnly')}
          </label>
        </div>
      )}
      <div className="timeline-body" onKeyDown={p.onTimelineKey}>
        {!p.historyLoaded ? (
          <Placeholders count={3} label={t('viewer.loading')} />
        ) : p.history.length === 0 ? (
          <div className="empty">
            <h3>{t('history.emptyTitle')}</h3>
            <p>{t('history.emptyBody')}</p>
          </div>
        ) : (
          <>
            {pending && (
              <button
                type="button"
                className="pending-row"
                {...pendingTip.tipProps}
                onClick={() => p.noteRef.current?.focus()}
              >
                <span className="sp-node pending" aria-hidden="true" />
                {t('timeline.pending', { count: p.changes.length })}
              </button>
            )}
            {p.groups.length === 0 && !searchPending && <p className="empty-line">{t('history.noMatch')}</p>}
            {p.groups.map((g) => (
              <div key={g.key} className="day-group">
                <h3 className="day-head">
                  {g.label} <span className="day-count">{g.items.length}</span>
                </h3>
                <ul className="sp-list">
                  {g.rows.map((row) =>
                    row.kind === 'item' ? (
                      <ItemRow key={row.sp.hash} sp={row.sp} p={p} />
                    ) : (
                      <li key={`run-${row.key}`} className="sp-item">
                        <button type="button" className="run-row" onClick={() => p.setExpandedRuns((prev) => new Set(prev).add(row.key))}>
                          <Icon name="layers" size={12} /> {t('history.autoRun', { count: row.items.length })}
                          <span className="chip-count">{row.items.length}</span>
                        </button>
                      </li>
                    ),
                  )}
                </ul>
              </div>
            ))}
          </>
        )}
        <Footer {...p} />
      </div>
    </section>
  );
}
