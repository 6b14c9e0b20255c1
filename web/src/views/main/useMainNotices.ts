// The main window's two ways of telling: a notice that stays until it is
// closed, and a toast that goes by itself.
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { failureText, isAuthorizationCancelled, toNotice, type Notice } from '../../notices/describeError';

const TOAST_MS = 2600;

export function useMainNotices() {
  const { t } = useTranslation();
  const [notice, setNotice] = useState<Notice | null>(null);
  const [toast, setToast] = useState<string | null>(null);

  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(() => setToast(null), TOAST_MS);
    return () => window.clearTimeout(timer);
  }, [toast]);

  const reportError = useCallback(
    (failure: unknown) => {
      if (isAuthorizationCancelled(failure)) return;
      const n = toNotice(failureText(failure), t);
      if (n.level === 'info') setToast(n.message);
      else setNotice(n);
    },
    [t],
  );
  const errorNotice = (message: string) => setNotice({ level: 'error', message });

  return { notice, setNotice, toast, setToast, reportError, errorNotice };
}

export type MainNotices = ReturnType<typeof useMainNotices>;
