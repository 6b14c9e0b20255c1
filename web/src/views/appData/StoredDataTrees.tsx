import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import type { Page, RawEntry, TreeNode } from '../../commands/types';
import { confirmAction } from '../../foundation/confirm';
import { formatBytes } from '../../foundation/formatBytes';
import { describeError, failureText } from '../../notices/describeError';
import {
  ancestorSelected, backupIdOf, generationCount, joinPath, keyWarnings, mayBeInUse, metaNumber, osLabel, selectPath, treeDate,
} from './treeLogic';

export interface TreeContext {
  pluginName: string;
  busy: boolean;
  reload: () => void;
  report: (text: string) => void;
}
const reportFailure = (ctx: TreeContext, f: unknown) => ctx.report(describeError(failureText(f)));

/** One level, page by page: the first page when shown, "Show more" for the rest. */
function useLevel<T>(load: (token: string | null) => Promise<Page<T>>, ctx: TreeContext) {
  const [items, setItems] = useState<T[] | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const fetchPage = async (from: string | null) => {
    setLoading(true);
    try {
      const page = await load(from);
      const items = page?.items ?? [];
      setItems((old) => (from === null ? items : [...(old ?? []), ...items]));
      setToken(page?.next_page_token ?? null);
    } catch (f) {
      reportFailure(ctx, f);
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => void fetchPage(null), []);
  return { items, setItems, token, loading, more: () => void fetchPage(token) };
}

function Row({ depth, open, onToggle, lead, badge, name, detail, date, size, actions, className }: {
  depth: number; open?: boolean; onToggle?: () => void; lead?: ReactNode; badge?: ReactNode; name: ReactNode; detail?: ReactNode;
  date?: string; size?: string; actions?: ReactNode; className?: string;
}) {
  return (
    <div className={className ? `tree-row ${className}` : 'tree-row'} style={{ paddingLeft: 8 + depth * 18 }}>
      <span className="tree-toggle">
        {onToggle && (
          <button type="button" className="icon-btn small" aria-expanded={open} onClick={onToggle}>{open ? '▾' : '▸'}</button>
        )}
      </span>
      <span className="tree-lead">{lead}</span>
      <span className="tree-badge">{badge && <span className="tag kind">{badge}</span>}</span>
      <span className="tree-name">
        <span>{name}</span>
        {detail && <small className="hint tree-detail">{detail}</small>}
      </span>
      <span className="tree-date">{date}</span>
      <span className="tree-size">{size}</span>
      <span className="tree-actions">{actions}</span>
    </div>
  );
}

function LevelFoot({ items, token, loading, more }: { items: unknown[] | null; token: string | null; loading: boolean; more: () => void }) {
  const { t } = useTranslation();
  if (items === null) return loading ? <p className="hint tree-loading">{t('settings.cloudBackup.appData.loading')}</p> : null;
  return (
    <>
      {items.length === 0 && <p className="hint tree-empty">{t('settings.cloudBackup.appData.empty')}</p>}
      {token && (
        <button type="button" className="btn small more" disabled={loading} onClick={more}>{t('settings.cloudBackup.appData.more')}</button>
      )}
    </>
  );
}

function Header({ label }: { label: string }) {
  const { t } = useTranslation();
  return <Row depth={0} className="tree-header" name={label} date={t('settings.cloudBackup.appData.colDate')} size={t('settings.cloudBackup.appData.colSize')} />;
}

function MoreMenu({ label, disabled, onPick }: { label: string; disabled: boolean; onPick: () => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <span className="menu-anchor">
      <button type="button" className="btn small more-menu" aria-label={t('settings.cloudBackup.appData.moreMenu')} title={t('settings.cloudBackup.appData.moreMenu')} disabled={disabled} onClick={() => setOpen(!open)}>…</button>
      {open && (
        <span className="menu" role="menu">
          <button type="button" role="menuitem" className="danger" disabled={disabled} onClick={() => (setOpen(false), onPick())}>{label}</button>
        </span>
      )}
    </span>
  );
}

async function confirmTreeDeletion(node: TreeNode, ctx: TreeContext, t: (k: string, v?: Record<string, unknown>) => string): Promise<boolean> {
  const now = Date.now();
  const warnings: string[] = [];
  let self = false;
  let question: string;
  const name = node.label;
  if (node.kind === 'key') {
    question = t(node.current_key ? 'settings.cloudBackup.appData.confirmDeleteCurrentKey' : 'settings.cloudBackup.appData.confirmDeleteKey', { name });
    if (node.children) {
      const answer = await cmd.cloudTreeList(ctx.pluginName, node.children, null).catch(() => null);
      const w = keyWarnings(answer, now);
      self = w.self;
      if (w.others) warnings.push(t('settings.cloudBackup.appData.warnOthers'));
      if (w.active) warnings.push(t('settings.cloudBackup.appData.warnActiveKey'));
    }
  } else if (node.kind === 'device') {
    question = t('settings.cloudBackup.appData.confirmDeleteDevice', { name });
    self = node.this_device;
    if (!self && mayBeInUse(node.meta?.last_backup_at, now)) warnings.push(t('settings.cloudBackup.appData.warnActive'));
  } else if (node.kind === 'project') {
    question = t('settings.cloudBackup.appData.confirmDeleteProject', { name });
  } else {
    question = t('settings.cloudBackup.appData.confirmDeleteGeneration');
  }
  if (!(await confirmAction([...warnings, question].join('\n')))) return false;
  if (self && !(await confirmAction(t('settings.cloudBackup.appData.warnSelf')))) return false;
  return true;
}

/** A project level also tells its row what it loaded, so the row counts the earlier versions. */
function BackupLevel({ path, depth, ctx, onItems }: { path: string[]; depth: number; ctx: TreeContext; onItems?: (items: TreeNode[]) => void }) {
  const { t, i18n } = useTranslation();
  const lang = i18n.language;
  const level = useLevel((token) => cmd.cloudTreeList(ctx.pluginName, path, token), ctx);
  useEffect(() => {
    if (onItems && level.items) onItems(level.items);
  }, [level.items]);
  const [opened, setOpened] = useState<Set<string>>(new Set());
  const [measures, setMeasures] = useState<Record<string, 'running' | { bytes: number; count: number }>>({});
  const [migrations, setMigrations] = useState<Record<string, { ok: boolean; text: string }>>({});
  const [loadedChildren, setLoadedChildren] = useState<Record<string, TreeNode[]>>({});

  const measure = async (node: TreeNode) => {
    const k = joinPath(node.path);
    setMeasures((m) => ({ ...m, [k]: 'running' }));
    try {
      const r = await cmd.cloudMeasureKeyFolder(ctx.pluginName, backupIdOf(node));
      setMeasures((m) => ({ ...m, [k]: { bytes: r.chunk_bytes + r.manifest_bytes, count: r.chunk_count + r.manifest_count } }));
    } catch (f) {
      setMeasures(({ [k]: _, ...rest }) => rest);
      reportFailure(ctx, f);
    }
  };
  const migration = async (node: TreeNode) => {
    try {
      const r = await cmd.cloudKeyMigrationStatus(ctx.pluginName, backupIdOf(node));
      const text = r.missing.length === 0
        ? t('settings.cloudBackup.appData.migrationDone', { count: r.total })
        : t('settings.cloudBackup.appData.migrationMissing', { count: r.missing.length, total: r.total, list: r.missing.join(', ') });
      setMigrations((m) => ({ ...m, [joinPath(node.path)]: { ok: r.missing.length === 0, text } }));
    } catch (f) {
      reportFailure(ctx, f);
    }
  };
  const remove = async (node: TreeNode) => {
    if (!(await confirmTreeDeletion(node, ctx, t))) return;
    try {
      if (node.kind === 'manifest') await cmd.cloudTreeDeleteManifest(ctx.pluginName, joinPath(node.path));
      else await cmd.cloudTreeDeleteFolder(ctx.pluginName, node.path);
      ctx.reload();
    } catch (f) {
      reportFailure(ctx, f);
    }
  };

  const rows = (level.items ?? []).filter((n) => ['key', 'device', 'project', 'manifest'].includes(n.kind));
  return (
    <>
      {rows.map((node) => {
        const k = joinPath(node.path);
        const open = opened.has(k);
        const toggle = node.children ? () => setOpened((s) => { const n = new Set(s); if (!n.delete(k)) n.add(k); return n; }) : undefined;
        const del = node.can_delete;
        let badge: string | undefined;
        let name: ReactNode = node.label;
        let detail: ReactNode;
        let date = '';
        let size = '';
        let actions: ReactNode = null;
        let highlight = '';
        if (node.kind === 'key') {
          badge = t('settings.cloudBackup.appData.kindKey');
          highlight = node.current_key ? 'current' : '';
          name = <>{node.label} <span className="pill">{t(node.current_key ? 'settings.cloudBackup.appData.keyCurrentBadge' : 'settings.cloudBackup.appData.keyOtherBadge')}</span></>;
          const m = measures[k];
          const mig = migrations[k];
          detail = (
            <>
              {node.meta?.created_by_name && <span className="created">{t('settings.cloudBackup.appData.createdOn', { name: node.meta.created_by_name, date: treeDate(node.meta.created_at, lang) })}</span>}
              {m && m !== 'running' && <span className="measured"> {t('settings.cloudBackup.appData.measured', { size: formatBytes(m.bytes, lang), count: m.count })}</span>}
              {mig && <span className={mig.ok ? 'migration' : 'migration warning'}> {mig.text}</span>}
            </>
          );
          const approx = metaNumber(node.meta, 'chunk_bytes');
          if (approx !== null) size = t('settings.cloudBackup.appData.approx', { size: formatBytes(approx, lang) });
          actions = (
            <>
              <button type="button" className="btn small measure" disabled={ctx.busy || m === 'running'} onClick={() => void measure(node)}>{t('settings.cloudBackup.appData.measure')}</button>
              {!node.current_key && <button type="button" className="btn small migration-btn" disabled={ctx.busy} onClick={() => void migration(node)}>{t('settings.cloudBackup.appData.migration')}</button>}
              {del && <MoreMenu label={t('settings.cloudBackup.appData.deleteKey')} disabled={ctx.busy} onPick={() => void remove(node)} />}
            </>
          );
        } else if (node.kind === 'device') {
          badge = t('settings.cloudBackup.appData.kindDevice');
          highlight = node.this_device ? 'current' : '';
          name = <>{node.label || t('settings.cloudBackup.appData.unknownDevice')}{node.this_device && <span className="pill"> {t('settings.cloudBackup.appData.thisDeviceBadge')}</span>}</>;
          detail = osLabel(node.meta?.os);
          date = treeDate(node.meta?.last_backup_at, lang);
          if (del) actions = <MoreMenu label={t('settings.cloudBackup.appData.deleteDevice')} disabled={ctx.busy} onPick={() => void remove(node)} />;
        } else if (node.kind === 'project') {
          badge = t('settings.cloudBackup.appData.kindProject');
          detail = t('settings.cloudBackup.appData.generationCount', { count: generationCount(node, open ? (loadedChildren[k] ?? null) : null) });
          date = treeDate(node.meta?.last_backup_at, lang);
          const logical = metaNumber(node.meta, 'logical_bytes');
          if (logical !== null) size = formatBytes(logical, lang);
        } else {
          name = t(node.generation !== null ? 'settings.cloudBackup.appData.generationName' : 'settings.cloudBackup.appData.currentManifest');
          date = treeDate(node.generation ?? node.modified_ms, lang);
          if (node.size !== null) size = formatBytes(node.size, lang);
        }
        if ((node.kind === 'project' || node.kind === 'manifest') && del) {
          actions = <button type="button" className="btn small danger delete" disabled={ctx.busy} onClick={() => void remove(node)}>{t('settings.cloudBackup.appData.delete')}</button>;
        }
        return (
          <div key={k} className="tree-node" data-kind={node.kind} data-path={k}>
            <Row depth={depth} open={open} onToggle={toggle} badge={badge} name={name} detail={detail} date={date} size={size} actions={actions} className={highlight} />
            {open && node.children && (
              <BackupLevel path={node.children} depth={depth + 1} ctx={ctx} onItems={node.kind === 'project' ? (items) => setLoadedChildren((c) => ({ ...c, [k]: items })) : undefined} />
            )}
          </div>
        );
      })}
      <div style={{ paddingLeft: 8 + depth * 18 }}>
        <LevelFoot items={level.items} token={level.token} loading={level.loading} more={level.more} />
      </div>
    </>
  );
}

export function BackupsTree({ ctx }: { ctx: TreeContext }) {
  const { t } = useTranslation();
  return (
    <div className="cloud-tree backups-tree">
      <p className="hint delete-notice">{t('settings.cloudBackup.appData.deleteNotice')}</p>
      <Header label={t('settings.cloudBackup.appData.colBackups')} />
      <BackupLevel path={['keys']} depth={0} ctx={ctx} />
    </div>
  );
}

interface RawProps { ctx: TreeContext; selection: ReadonlySet<string>; toggle: (path: string, on: boolean) => void; deleting: boolean; onRootItems?: (items: RawEntry[]) => void }

function RawLevel({ path, depth, props }: { path: string[]; depth: number; props: RawProps }) {
  const { t, i18n } = useTranslation();
  const { ctx, selection, toggle, deleting, onRootItems } = props;
  const level = useLevel((token) => cmd.cloudRawList(ctx.pluginName, path, token), ctx);
  const [opened, setOpened] = useState<Set<string>>(new Set());
  useEffect(() => {
    if (onRootItems && level.items) onRootItems(level.items);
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
              onToggle={entry.is_folder ? () => setOpened((s) => { const n = new Set(s); if (!n.delete(k)) n.add(k); return n; }) : undefined}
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
  const [deleting, setDeleting] = useState(false);
  const [root, setRoot] = useState<RawEntry[]>([]);
  const rootKeys = root.map((e) => joinPath(e.path));
  const allSelected = rootKeys.length > 0 && rootKeys.every((k) => selection.has(k));
  const deleteSelected = async () => {
    if (!(await confirmAction(t('settings.cloudBackup.appData.confirmForceDeleteMany', { count: selection.size })))) return;
    setDeleting(true);
    setDeletingMode(true);
    try {
      await cmd.cloudRawDeleteMany(ctx.pluginName, [...selection].map((p) => p.split('/')));
      setSelection(new Set());
      ctx.reload();
    } catch (f) {
      reportFailure(ctx, f);
    } finally {
      setDeleting(false);
      setDeletingMode(false);
      setRebuild((n) => n + 1);
    }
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
