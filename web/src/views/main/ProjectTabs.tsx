import { useTranslation } from 'react-i18next';
import { Icon } from '../../foundation/Icon';
import type { OpenProjectsState } from '../../foundation/openProjects';

/** One tab per open folder, with its count of unsaved changes and a close button. */
export function ProjectTabs({ state, onSelect, onClose }: {
  state: OpenProjectsState;
  onSelect: (path: string) => void;
  onClose: (path: string) => void;
}) {
  const { t } = useTranslation();
  return (
    <nav className="tabs" aria-label={t('project.tabs')}>
      {state.projects.map((p) => {
        const pending = state.pendingByPath[p.path] ?? 0;
        const active = p.path === state.activeProjectPath;
        return (
          <div key={p.path} className={active ? 'tab-item active' : 'tab-item'}>
            <button type="button" className="tab-btn" title={p.path} aria-current={active ? 'page' : undefined} onClick={() => onSelect(p.path)}>
              {p.name}
              {pending > 0 && (
                <span className="tab-badge" title={t('project.tabPending', { count: pending })}>
                  {pending}
                </span>
              )}
            </button>
            <button type="button" className="tab-close" aria-label={t('project.close')} title={t('project.close')} onClick={() => onClose(p.path)}>
              <Icon name="x" size={12} />
            </button>
          </div>
        );
      })}
    </nav>
  );
}
