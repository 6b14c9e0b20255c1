import { useTranslation } from 'react-i18next';
import type { ChangeEntry, PluginPanel } from '../../commands/types';
import { Icon } from '../../foundation/Icon';
import { Placeholders } from '../../foundation/Placeholders';
import { FileTree, type FileTreeProps } from '../files/FileTree';
import { PluginPanelFrame } from './PluginPanelFrame';

export type InspectorTab = 'changes' | 'files' | 'plugins';

export interface InspectorListProps {
  tab: InspectorTab;
  panels: PluginPanel[];
  error: string | null;
  changes: ChangeEntry[] | null;
  files: string[] | null;
  bulk: boolean;
  onToggleBulk: () => void;
  tree: Omit<FileTreeProps, 'items'>;
}

/** The body's list for the open tab: the changes, every file, or the plugins' panels. */
export function InspectorList(p: InspectorListProps) {
  const { t } = useTranslation();
  if (p.tab === 'plugins') {
    return (
      <div className="plugin-panels">
        {p.panels.map((panel) => (
          <div key={panel.name} className="plugin-panel">
            <h4>{panel.name}</h4>
            <PluginPanelFrame panel={panel} />
          </div>
        ))}
      </div>
    );
  }
  if (p.error) {
    return (
      <p className="fd-error" role="alert">
        {p.error}
      </p>
    );
  }
  const bulkToggle = (
    <button type="button" className="chip bulk-toggle" aria-pressed={p.bulk} onClick={p.onToggleBulk}>
      <Icon name="check" size={12} /> {p.bulk ? t('bulk.stop') : t('bulk.start')}
    </button>
  );
  if (p.tab === 'changes') {
    if (p.changes === null) return <Placeholders count={3} label={t('viewer.loading')} />;
    if (p.changes.length === 0) return <p className="hint">{t('savepoint.changesEmpty')}</p>;
    return (
      <>
        <KindSummary changes={p.changes} />
        {bulkToggle}
        <FileTree items={p.changes} {...p.tree} />
      </>
    );
  }
  if (p.files === null) return <Placeholders count={4} label={t('viewer.loading')} />;
  if (p.files.length === 0) return <p className="hint">{t('inspector.filesEmpty')}</p>;
  return (
    <>
      {bulkToggle}
      <FileTree items={p.files.map((path) => ({ path }))} {...p.tree} />
    </>
  );
}

function KindSummary({ changes }: { changes: ChangeEntry[] }) {
  const { t } = useTranslation();
  const kinds = (['modified', 'added', 'deleted'] as const).map((k) => ({ k, n: changes.filter((c) => c.kind === k).length })).filter((x) => x.n > 0);
  return (
    <div className="kind-summary">
      <div className="kind-bar">
        {kinds.map(({ k, n }) => (
          <span key={k} className={`kind-seg kind-${k}`} style={{ flexGrow: n }} />
        ))}
      </div>
      <ul className="kind-legend">
        {kinds.map(({ k, n }) => (
          <li key={k}>
            <span className={`ft-dot kind-${k}`} /> {t(`changes.kind.${k}`)} {n}
          </li>
        ))}
      </ul>
    </div>
  );
}
