// The parts both stored-data trees are built of: a level read page by page,
// its rows, its foot and the column header.
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { Page } from '../../commands/types';
import { useBusy } from '../../foundation/hooks';
import { describeError, failureText } from '../../notices/describeError';

export interface TreeContext {
  pluginName: string;
  busy: boolean;
  reload: () => void;
  report: (text: string) => void;
}
export const reportFailure = (ctx: TreeContext, f: unknown) => ctx.report(describeError(failureText(f)));

/** One level, page by page: the first page when shown, "Show more" for the rest. */
export function useLevel<T>(load: (token: string | null) => Promise<Page<T>>, ctx: TreeContext) {
  const [items, setItems] = useState<T[] | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const { busy: loading, whileBusy: whileLoading } = useBusy();
  const fetchPage = async (from: string | null) => {
    await whileLoading(async () => {
      try {
        const page = await load(from);
        const items = page?.items ?? [];
        setItems((old) => (from === null ? items : [...(old ?? []), ...items]));
        setToken(page?.next_page_token ?? null);
      } catch (f) {
        reportFailure(ctx, f);
      }
    });
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the first page is read once, when the level is shown; later pages are asked for
  useEffect(() => void fetchPage(null), []);
  return { items, setItems, token, loading, more: () => void fetchPage(token) };
}

export function Row({ depth, open, onToggle, lead, badge, name, detail, date, size, actions, className }: {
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

export function LevelFoot({ items, token, loading, more }: { items: unknown[] | null; token: string | null; loading: boolean; more: () => void }) {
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

export function Header({ label }: { label: string }) {
  const { t } = useTranslation();
  return <Row depth={0} className="tree-header" name={label} date={t('settings.cloudBackup.appData.colDate')} size={t('settings.cloudBackup.appData.colSize')} />;
}

export function MoreMenu({ label, disabled, onPick }: { label: string; disabled: boolean; onPick: () => void }) {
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
