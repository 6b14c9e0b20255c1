// What the main window runs on its own while it is open: the cloud backups
// that fall due, and the tray's tooltip.
import { useEffect, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { refreshTrayTooltip, runDueCloudBackups } from '../../commands';
import { failureText, toNotice, type Notice } from '../../notices/describeError';

export const DUE_BACKUP_FIRST_MS = 5_000;
export const DUE_BACKUP_EVERY_MS = 60_000;
export const TRAY_TOOLTIP_MS = 15_000;

export function useBackgroundRuns(alive: RefObject<boolean>, setNotice: (notice: Notice) => void): void {
  const { t, i18n } = useTranslation();
  // Due cloud backups: 5 s after start and every 60 s from the same moment, re-armed on a language switch.
  const language = i18n.language;
  useEffect(() => {
    const due = () =>
      runDueCloudBackups().catch((failure) => {
        if (!alive.current) return;
        const n = toNotice(failureText(failure), t);
        setNotice({ level: n.level === 'info' ? 'warning' : n.level, message: n.message });
      });
    const first = window.setTimeout(due, DUE_BACKUP_FIRST_MS);
    const every = window.setInterval(due, DUE_BACKUP_EVERY_MS);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(every);
    };
  }, [language, t, alive, setNotice]);

  useEffect(() => {
    // A failure is only logged, by the command layer and as an unhandled failure.
    const timer = window.setInterval(() => void refreshTrayTooltip(), TRAY_TOOLTIP_MS);
    return () => window.clearInterval(timer);
  }, []);
}
