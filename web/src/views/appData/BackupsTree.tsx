import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import * as cmd from '../../commands';
import type { TreeNode } from '../../commands/types';
import { formatBytes } from '../../foundation/formatBytes';
import { confirmTreeDeletion } from './confirmTreeDeletion';
import { backupIdOf, generationCount, joinPath, metaNumber, osLabel, toggled, treeDate } from './treeLogic';
import { Header, LevelFoot, MoreMenu, reportFailure, Row, useLevel, type TreeContext } from './treeParts';

/** A project level also tells its row what it loaded, so the row counts the earlier versions. */
function BackupLevel({ path, depth, ctx, onItems }: { path: string[]; depth: number; ctx: TreeContext; onItems?: (items: TreeNode[]) => void }) {
  const { t, i18n } = useTranslation();
  const lang = i18n.language;
  const level = useLevel((token) => cmd.cloudTreeList(ctx.pluginName, path, token), ctx);
  useEffect(() => {
    if (onItems && level.items) onItems(level.items);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the row hears once per loading, not again for each callback its parent draws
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
        const toggle = node.children ? () => setOpened((s) => toggled(s, k)) : undefined;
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
