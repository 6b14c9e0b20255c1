import { useCallback, useEffect, useRef, useState } from 'react';
import { useDismiss } from './hooks';
import { Icon } from './Icon';

export interface MenuEntry {
  label: string;
  icon: Parameters<typeof Icon>[0]['name'];
  action: () => void;
  disabled?: boolean;
  title?: string;
}

/**
 * An icon button that opens a menu of actions; a press outside, Escape or a
 * choice closes it, and so does a new `closeOn` (what the entries act on).
 */
export function MenuButton({ label, icon, entries, closeOn }: {
  label: string;
  icon: Parameters<typeof Icon>[0]['name'];
  entries: MenuEntry[];
  closeOn?: unknown;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  useDismiss(menuRef, menuOpen, closeMenu);
  useEffect(closeMenu, [closeOn, closeMenu]);
  return (
    <div className="menu-anchor" ref={menuRef}>
      {/* Its tooltip would be drawn over its own menu. */}
      <button type="button" className="icon-btn" aria-label={label} title={menuOpen ? undefined : label} aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
        <Icon name={icon} />
      </button>
      {menuOpen && (
        <div className="menu" role="menu">
          {entries.map(({ label: entry, icon: entryIcon, action, disabled = false, title }) => (
            <button
              key={entry}
              type="button"
              role="menuitem"
              title={title}
              disabled={disabled}
              onClick={() => {
                setMenuOpen(false);
                action();
              }}
            >
              <Icon name={entryIcon} /> {entry}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
