import { useTranslation } from 'react-i18next';
import type { SavepointInfo } from '../../commands/types';
import { Icon } from '../../foundation/Icon';
import { MenuButton } from '../../foundation/MenuButton';
import { formatFullTime, formatRelativeTime } from '../../foundation/time';
import { displayMessage } from '../project/displayMessage';

export interface InspectorHeaderProps {
  savepoint: SavepointInfo;
  isCurrent: boolean;
  busy: boolean;
  canRestoreAll: boolean;
  now: number;
  onClose: () => void;
  onRestore: (hash: string) => void;
  onRestoreAll: (hash: string) => void;
  onOpenWindow: () => void;
}

function readDate(timestamp: string): Date | null {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** The chosen save point's name, time and actions, above the inspector's body. */
export function InspectorHeader(p: InspectorHeaderProps) {
  const { t, i18n } = useTranslation();
  const lang = i18n.language;
  const sp = p.savepoint;
  const title = displayMessage(sp.message, t) || sp.hash.slice(0, 8);
  const when = readDate(sp.timestamp);
  return (
    <>
      <div className="insp-head">
        <span className="eyebrow">{t('inspector.eyebrow')}</span>
        <span className="mono">{sp.hash.slice(0, 8)}</span>
        {p.isCurrent && <span className="tag here">{t('position.current')}</span>}
        <button type="button" className="icon-btn drawer-close" aria-label={t('settings.close')} title={t('settings.close')} onClick={p.onClose}>
          <Icon name="x" />
        </button>
      </div>
      <h2 className="insp-title">{title}</h2>
      <p className="insp-time">
        {when ? formatFullTime(when, lang) : '—'}
        {when && ` · ${formatRelativeTime(when.getTime(), p.now, lang)}`}
      </p>
      <div className="row-actions insp-actions">
        <button type="button" className="btn primary" disabled={p.isCurrent || p.busy} onClick={() => p.onRestore(sp.hash)}>
          <Icon name="history" /> {p.isCurrent ? t('inspector.restoreCurrent') : t('action.restore')}
        </button>
        <button type="button" className="btn" onClick={p.onOpenWindow}>
          <Icon name="external" /> {t('inspector.openWindow')}
        </button>
        {/* The menu acts on the chosen save point, as the header does, so only a new
            choice closes it; the body catching up with a choice made just before
            the menu was opened leaves it open. */}
        <MenuButton
          label={t('inspector.moreActions')}
          icon="more"
          closeOn={sp.hash}
          entries={[{ label: t('restoreAll.action'), icon: 'swap', title: t('restoreAll.actionHint'), disabled: p.busy || !p.canRestoreAll, action: () => p.onRestoreAll(sp.hash) }]}
        />
      </div>
    </>
  );
}
