import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import type { RawEntry } from '../../commands/types';
import { confirmAction } from '../../foundation/confirm';
import { formatBytes } from '../../foundation/formatBytes';
import { useBusy } from '../../foundation/hooks';
import { ancestorSelected, joinPath, selectPath, toggled, treeDate } from './treeLogic';
import { Header, LevelFoot, reportFailure, Row, useLevel, type TreeContext } from './treeParts';

interface RawProps { ctx: TreeContext; selection: ReadonlySet<string>; toggle: (path: string, on: boolean) => void; deleting: boolean; onRootItems?: (items: RawEntry[]) => void }

function RawLevel({ path, depth, props }: { path: string[]; depth: number; props: RawProps }) {
  const { t, i18n } = useTranslation();
  const { ctx, selection, toggle, deleting, onRootItems } = props;
  const level = useLevel((token) => cmd.cloudRawList(ctx.pluginName, path, token), ctx);
  const [opened, setOpened] = useState<Set<string>>(new Set());
  useEffect(() => {
    if (onRootItems && level.items) onRootItems(level.items);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the list hears once per loading, not again for each callback its parent draws
  }, [level.items]);
  const forceDelete = async (entry: RawEntry) => {
    const name = joinPath(entry.path);
    const key = entry.is_folder ? 'settings.cloudBackup.appData.confirmForceDeleteFolder' : 'settings.cloudBackup.appData.confirmForceDelete';
    if (!(await confirmAction(t(key, { name })))) return;
    try {
      await cmd.cloudRawDelete(ctx.pluginName, entry.path);
      level.setItems((items) => (items ?? []).filter((e) => joinPath(e.path) !== name));
      ctx.reload();
    } catch (f) {
      reportFailure(ctx, f);
    }
  };
  return (
    <>
      {(level.items ?? []).map((entry) => {
        const k = joinPath(entry.path);
        const open = opened.has(k);
        const underSelected = ancestorSelected(selection, k);
        return (
          <div key={k} className="tree-node raw-node" data-path={k}>
            <Row
              depth={depth}
              open={open}
              onToggle={entry.is_folder ? () => setOpened((s) => toggled(s, k)) : undefined}
              lead={<input type="checkbox" aria-label={k} checked={selection.has(k) || underSelected} disabled={ctx.busy || deleting || underSelected} onChange={(e) => toggle(k, e.target.checked)} />}
              name={<span className="mono">{entry.path[entry.path.length - 1]}</span>}
              date={treeDate(entry.modified_ms, i18n.language)}
              size={entry.size !== null ? formatBytes(entry.size, i18n.language) : ''}
              actions={<button type="button" className="btn small danger force-delete" disabled={ctx.busy || deleting} onClick={() => void forceDelete(entry)}>{t('settings.cloudBackup.appData.forceDelete')}</button>}
            />
            {open && <RawLevel path={entry.path} depth={depth + 1} props={{ ...props, onRootItems: undefined }} />}
          </div>
        );
      })}
      <div style={{ paddingLeft: 8 + depth * 18 }}>
        <LevelFoot items={level.items} token={level.token} loading={level.loading} more={level.more} />
      </div>
    </>
  );
}

/** `version` rebuilds the levels on a window reload; the selection outlives it. */
export function RawObjectList({ ctx, version, setDeletingMode }: { ctx: TreeContext; version: number; setDeletingMode: (on: boolean) => void }) {
  const { t } = useTranslation();
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [rebuild, setRebuild] = useState(0);
  const { busy: deleting, whileBusy: whileDeleting } = useBusy();
  const [root, setRoot] = useState<RawEntry[]>([]);
  const rootKeys = root.map((e) => joinPath(e.path));
  const allSelected = rootKeys.length > 0 && rootKeys.every((k) => selection.has(k));
  const deleteSelected = async () => {
    if (!(await confirmAction(t('settings.cloudBackup.appData.confirmForceDeleteMany', { count: selection.size })))) return;
    setDeletingMode(true);
    await whileDeleting(async () => {
      try {
        await cmd.cloudRawDeleteMany(ctx.pluginName, [...selection].map((p) => p.split('/')));
        setSelection(new Set());
        ctx.reload();
      } catch (f) {
        reportFailure(ctx, f);
      }
    });
    setDeletingMode(false);
    setRebuild((n) => n + 1);
  };
  return (
    <div className="cloud-tree raw-tree">
      <div className="selection-bar row-actions">
        <label className="check-inline">
          <input type="checkbox" name="select-all" checked={allSelected} disabled={ctx.busy || deleting || rootKeys.length === 0}
            onChange={(e) => setSelection(e.target.checked ? new Set(rootKeys) : new Set())} /> {t('settings.cloudBackup.appData.selectAll')}
        </label>
        <span className="hint selected-count">{selection.size > 0 ? t('settings.cloudBackup.appData.selectedCount', { count: selection.size }) : t('settings.cloudBackup.appData.selectHint')}</span>
        {selection.size > 0 && (
          <button type="button" className="btn small clear-selection" disabled={deleting} onClick={() => setSelection(new Set())}>{t('settings.cloudBackup.appData.clearSelection')}</button>
        )}
        <button type="button" className="btn small danger delete-selected" disabled={ctx.busy || deleting || selection.size === 0} onClick={() => void deleteSelected()}>
          {t('settings.cloudBackup.appData.forceDeleteSelected', { count: selection.size })}
        </button>
      </div>
      <Header label={t('settings.cloudBackup.appData.colRaw')} />
      <RawLevel key={`${version}-${rebuild}`} path={[]} depth={0} props={{ ctx, selection, deleting, toggle: (p, on) => setSelection((s) => selectPath(s, p, on)), onRootItems: setRoot }} />
    </div>
  );
}
