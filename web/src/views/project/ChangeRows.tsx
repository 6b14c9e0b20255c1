import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { openCurrentFile, revealFileInExplorer } from '../../commands';
import type { ChangeEntry } from '../../commands/types';
import { ExtensionBadge } from '../../foundation/ExtensionBadge';
import { Icon, type IconName } from '../../foundation/Icon';
import { splitPath } from '../../foundation/paths';
import { useWindowedRows } from '../../foundation/windowed';
import { CHANGE_KINDS } from './changeKinds';
import type { ChangesColumnProps } from './changesColumnProps';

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
        <RowAction icon="external" label={texts.open} disabled={c.kind === 'deleted'} onClick={() => openCurrentFile(p.project.path, c.path).catch((f) => p.report(f, 'workingFile'))} />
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

export function ChangeRows({ rows, p }: { rows: ChangeEntry[]; p: ChangesColumnProps }) {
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
