import { useTranslation } from 'react-i18next';
import type { HistoryPosition, PluginPanel, SavepointInfo } from '../../commands/types';
import { Placeholders } from '../../foundation/Placeholders';
import { InspectorPanel } from './InspectorPanel';

export interface InspectorColumnProps {
  project: { name: string; path: string };
  selected: SavepointInfo | null;
  /** The history has not arrived yet: there is nothing to choose from, nor an empty project. */
  loading: boolean;
  previous: SavepointInfo | null;
  position: HistoryPosition | null;
  busy: boolean;
  panels: PluginPanel[];
  now: number;
  focusFile: { path: string; at: number } | null;
  latestHash: string | null;
  onWideChange: (wide: boolean) => void;
  onRestore: (hash: string) => void;
  onRestoreAll: (hash: string) => void;
  onClose: () => void;
}

export function InspectorColumn(p: InspectorColumnProps) {
  const { t } = useTranslation();
  return (
    <aside className="col inspector-col" aria-label={t('inspector.eyebrow')}>
      {p.selected ? (
        <InspectorPanel
          projectPath={p.project.path}
          savepoint={p.selected}
          previous={p.previous}
          isCurrent={p.position?.current === p.selected.hash}
          busy={p.busy}
          panels={p.panels}
          now={p.now}
          focusFile={p.focusFile}
          onWideChange={p.onWideChange}
          onRestore={p.onRestore}
          onRestoreAll={p.onRestoreAll}
          canRestoreAll={p.selected.hash !== p.latestHash}
          onClose={p.onClose}
        />
      ) : p.loading ? (
        <Placeholders count={3} label={t('viewer.loading')} />
      ) : (
        <div className="empty">
          <h3>{t('inspector.emptyTitle')}</h3>
          <p>{t('inspector.emptyBody')}</p>
        </div>
      )}
    </aside>
  );
}
