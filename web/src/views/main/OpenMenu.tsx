import { useCallback, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../../foundation/Icon';
import { useDismiss } from '../../foundation/hooks';

export interface OpenMenuEntry {
  label: string;
  icon: Parameters<typeof Icon>[0]['name'];
  action: () => void;
  disabled?: boolean;
}

/** The "+" beside the tabs: the ways to open another folder. */
export function OpenMenu({ entries }: { entries: OpenMenuEntry[] }) {
  const { t } = useTranslation();
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  useDismiss(menuRef, menuOpen, closeMenu);
  return (
    <div className="menu-anchor" ref={menuRef}>
      <button type="button" className="icon-btn" aria-label={t('project.openMenu')} title={menuOpen ? undefined : t('project.openMenu')} aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
        <Icon name="plus" />
      </button>
      {menuOpen && (
        <div className="menu" role="menu">
          {entries.map(({ label, icon, action, disabled = false }) => (
            <button
              key={label}
              type="button"
              role="menuitem"
              disabled={disabled}
              onClick={() => {
                setMenuOpen(false);
                action();
              }}
            >
              <Icon name={icon} /> {label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
